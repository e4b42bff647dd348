#include "paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "core/platform.h"

QString g_path;

void SetProgramFolder(const QString &folder)
{
    QString f = QDir::fromNativeSeparators(folder);
    if (!f.endsWith(u'/')) f += u'/';
    g_path = f;
}

QString SettingsFolderFor(const QString &exeFolder, const QString &userFolder)
{
    return Platform::FolderIsWritable(exeFolder) ? exeFolder : userFolder;
}

QString UserSettingsFolder()
{
    const QString folder = Platform::UserSettingsFolderPath();
    QDir().mkpath(folder);
    return folder;
}

void InitProgramFolderFromExecutable()
{
    const QString chosen = SettingsFolderFor(QCoreApplication::applicationDirPath(), QString());
    SetProgramFolder(chosen.isEmpty() ? UserSettingsFolder() : chosen);
}
