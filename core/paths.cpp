#include "paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "core/platform.h"

QString ProgramFolder(const QString &folder)
{
    QString f = QDir::fromNativeSeparators(folder);
    if (!f.endsWith(u'/')) f += u'/';
    return f;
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

QString ProgramFolderFromExecutable()
{
    const QString chosen = SettingsFolderFor(QCoreApplication::applicationDirPath(), QString());
    return ProgramFolder(chosen.isEmpty() ? UserSettingsFolder() : chosen);
}
