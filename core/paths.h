#pragma once

#include <QString>

// The local settings file: OEM identifier, device identity, options, I2C command lists.
inline constexpr const char *kLocalSettingsFileName = "lunivo.ini";

// The program folder holds the settings files; it is handed around with its
// trailing separator, so that a settings file is the folder followed by the bare
// file name.
// The folder with one trailing separator (added when missing).
QString ProgramFolder(const QString &folder);
// The running executable's program folder (see SettingsFolderFor).
QString ProgramFolderFromExecutable();

// The folder that holds the settings files for a program installed in
// exeFolder: exeFolder itself when the program may write there (a copy kept
// in a folder of its own), otherwise userFolder (an installed copy in
// /usr/bin, say, keeps each user's settings in that user's own folder).
QString SettingsFolderFor(const QString &exeFolder, const QString &userFolder);
// The per-user folder of an installed program (~/.config/calder), created when missing.
QString UserSettingsFolder();
