#pragma once
// The local settings file "lunivo.ini" in the program folder: the I2C command
// lists of the device events, the user options, the OEM identifier and the
// device identity. Every operation opens the file, works and releases it, so a
// change made by hand between two operations is seen by the next one.

#include "device/useroptions.h"
#include "monitor/programmingmode.h"

#include <QList>
#include <QString>

#include <array>

inline constexpr const char *kLocalSettingsFileName = "lunivo.ini";
inline constexpr const char *kDefaultDeviceIdentity = "vid_16d0&pid_0e3b";

inline constexpr int EVENT_COUNT = 16;
// Event sections; the index places an event's commands in the device image.
inline constexpr std::array<const char *, EVENT_COUNT> kEventNames{
    "OnReset", "On384Set", "On352Set", "On192Set", "On176Set", "On96Set",  "On88Set",  "On48Set",
    "On44Set", "OnDSD64",  "OnDSD128", "OnDSD256", "OnDSD512", "OnMute",   "OnUnMute", "OnVolume"};

// The event's name, or an empty text for an index outside 0..15.
QString EventName(int index);
// The event's index (names match without regard to letter case), or -1.
int EventIndex(const QString &name);

// One command of an event as stored: the texts of the four keys, unconverted.
struct I2CCommandText {
    QString address;
    QString reg;
    QString value;
    QString description;
    friend bool operator==(const I2CCommandText &, const I2CCommandText &) = default;
};

class LocalSettings {
public:
    // folder is the program folder with its trailing separator.
    explicit LocalSettings(QString folder);
    QString filePath() const;

    // Reads. A missing file reads as empty; a file that exists but cannot be
    // read throws CalderError naming it.

    // The event's commands: n = 0, 1, 2, ... up to the first missing or empty pN_Address.
    QList<I2CCommandText> readEvent(const QString &event) const;
    // All sixteen events in index order, from one reading of the file.
    std::array<QList<I2CCommandText>, EVENT_COUNT> readAllEvents() const;
    // The ten USER_OPTIONS integers in kUserOptionKeys order; missing or non-numeric gives 0.
    StoredOptionValues readUserOptionValues() const;
    // OEM/ID with the caller's default for an absent key.
    QString readOemId(const QString &def = QString()) const;
    // USB/ID, default kDefaultDeviceIdentity.
    QString readDeviceIdentity() const;
    // Programming/Verify and Programming/Fast: 1 turns the mode on; absent, 0
    // or anything else keeps the open-loop programming.
    ProgrammingMode readProgrammingMode() const;

    // Writes. Each one replaces the file atomically and throws CalderError
    // naming the file when it cannot be written.

    void writeOemId(const QString &oemId);
    // OEM/ID, then USB/ID.
    void writeIdentity(const QString &oemId, const QString &deviceIdentity);
    // Rebuilds the event's section from the rows (appended after the other
    // sections; no rows, no section), then writes the ten USER_OPTIONS keys and
    // "AudioDevice". An empty event name (nothing selected) does nothing.
    void updateIni(const QString &event, const QList<I2CCommandText> &rows, const UserOptions &options,
                   const QString &deviceIdentity);

private:
    QString m_folder;
};
