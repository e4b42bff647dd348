#pragma once
// The local settings file "lunivo.ini" in the program folder: the I2C command
// lists of the device events, the user options, the OEM identifier and the
// device identity. Every operation opens the file, works and releases it, so a
// change made by hand between two operations is seen by the next one.

#include "core/i2ccommands.h"
#include "core/paths.h"
#include "core/programmingmode.h"
#include "core/useroptions.h"

#include <QList>
#include <QString>

#include <array>

inline constexpr const char *kDefaultDeviceIdentity = "vid_16d0&pid_0e3b";

class LocalSettings {
public:
    // folder is the program folder with its trailing separator.
    explicit LocalSettings(QString folder);
    QString filePath() const;

    // Reads. A missing file reads as empty; a file that exists but cannot be
    // read throws CalderError naming it, unless a window set it aside when it
    // started (jobs/settingsfiles.h): it then reads as empty.

    // The event's commands: n = 0, 1, 2, ... up to the first missing or empty pN_Address.
    QList<I2CCommandText> readEvent(const QString &event) const;
    // All sixteen events in index order, from one reading of the file.
    std::array<QList<I2CCommandText>, EVENT_COUNT> readAllEvents() const;
    // The ten USER_OPTIONS integers in kUserOptionKeys order; missing or non-numeric gives 0.
    StoredOptionValues readUserOptionValues() const;
    // OEM/ID with the caller's default for an absent key.
    QString readOemId(const QString &def = QString()) const;
    // USER_OPTIONS/BitOffset as text, "0" when absent: the "Bit Offset" field,
    // which the window does not store; a hand-written key serves calder-cli.
    QString readBitOffset() const;
    // USB/ID in lower case, as the identity field holds it; default kDefaultDeviceIdentity.
    QString readDeviceIdentity() const;
    // Programming/Verify and Programming/Fast: 1 turns the mode on; absent, 0
    // or anything else keeps the open-loop programming.
    ProgrammingMode readProgrammingMode() const;
    // The window's production station: Programming/Watch (1: each module is
    // programmed as it is plugged in) and Programming/Report (the record file;
    // empty: none).
    struct StationSettings {
        bool watch = false;
        QString report;
    };
    StationSettings readStationSettings() const;

    // Writes. Each one replaces the file atomically and throws CalderError
    // naming the file when it cannot be written or was set aside.

    void writeOemId(const QString &oemId);
    // OEM/ID, then USB/ID.
    void writeIdentity(const QString &oemId, const QString &deviceIdentity);
    void writeStationSettings(const StationSettings &settings);
    // Programming/Verify and Programming/Fast, 1 or 0 each. Fast mode always
    // verifies, so it stores Verify=1 too: a file edited back to Fast=0 keeps
    // the read-back.
    void writeProgrammingMode(const ProgrammingMode &mode);
    // Rebuilds the event's section from the rows (appended after the other
    // sections; no rows, no section), then writes the ten USER_OPTIONS keys and
    // "AudioDevice". An empty event name (nothing selected) does nothing.
    void updateIni(const QString &event, const QList<I2CCommandText> &rows, const UserOptions &options,
                   const QString &deviceIdentity);
    // The same ten USER_OPTIONS keys and "AudioDevice" alone: "Write Flash"
    // and "Test" store the options whose bits they send.
    void writeUserOptions(const UserOptions &options, const QString &deviceIdentity);

private:
    QString m_folder;
};
