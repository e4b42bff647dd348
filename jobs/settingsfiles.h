#pragma once
// The window's own settings files, "lunivo.ini" and "params.ini", as a window
// finds them when it starts. One that exists but cannot be read (no regular
// file, over the size limit, a read error) is set aside for as long as the
// check lives: it reads as empty, so the window runs on the defaults, and
// every store into it is refused, so that those defaults never replace what
// the file holds. The command-line tool sets nothing aside: an unreadable
// file stops its command.

#include "core/inifile.h"

#include <QString>
#include <QStringList>

class SettingsFilesCheck {
public:
    // Reads each settings file of folder once and sets aside those that fail.
    explicit SettingsFilesCheck(const QString &folder);
    // The files are no longer set aside.
    ~SettingsFilesCheck();
    SettingsFilesCheck(const SettingsFilesCheck &) = delete;
    SettingsFilesCheck &operator=(const SettingsFilesCheck &) = delete;

    // One message for each file set aside: the file, why it cannot be read,
    // what the window does without it and what to do.
    const QStringList &messages() const { return m_messages; }

private:
    QStringList m_paths;
    QStringList m_messages;
};

// How the settings files are opened. For a file set aside: an empty document
// to read from, and for a store CalderError("Cannot write PATH: ...") with the
// cause and the next step. Otherwise IniFile::load.
IniFile LoadSettingsFile(const QString &path);
IniFile LoadSettingsFileForStore(const QString &path);
