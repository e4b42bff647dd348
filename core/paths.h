#pragma once

#include <QString>

// The program folder with its trailing separator; settings files are g_path
// followed by the bare file name.
extern QString g_path;

// The local settings file: OEM identifier, device identity, options, I2C command lists.
inline constexpr const char *kLocalSettingsFileName = "lunivo.ini";

// Sets g_path from a folder (a trailing separator is added when missing).
void SetProgramFolder(const QString &folder);
// Sets g_path from the running executable's folder (see SettingsFolderFor).
void InitProgramFolderFromExecutable();

// The folder that holds the settings files for a program installed in
// exeFolder: exeFolder itself when the program may write there (a copy kept
// in a folder of its own), otherwise userFolder (an installed copy in
// /usr/bin, say, keeps each user's settings in that user's own folder).
QString SettingsFolderFor(const QString &exeFolder, const QString &userFolder);
// The per-user folder of an installed program (~/.config/calder), created when missing.
QString UserSettingsFolder();
