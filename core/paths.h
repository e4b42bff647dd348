#pragma once

#include <QString>

// The program folder with its trailing separator; settings files are g_path
// followed by the bare file name.
extern QString g_path;

// Sets g_path from a folder (a trailing separator is added when missing).
void SetProgramFolder(const QString &folder);
// Sets g_path from the running executable's folder.
void InitProgramFolderFromExecutable();
