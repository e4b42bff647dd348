#include "paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <unistd.h>

QString g_path;

void SetProgramFolder(const QString &folder)
{
    QString f = QDir::fromNativeSeparators(folder);
    if (!f.endsWith(u'/')) f += u'/';
    g_path = f;
}

QString SettingsFolderFor(const QString &exeFolder, const QString &userFolder)
{
    // access() asks the kernel, so read-only mounts and ACLs count too.
    return ::access(QFile::encodeName(exeFolder).constData(), W_OK) == 0 ? exeFolder : userFolder;
}

QString UserSettingsFolder()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    const QString folder = (base.isEmpty() ? QDir::homePath() + QStringLiteral("/.config") : base)
        + QStringLiteral("/calder");
    QDir().mkpath(folder);
    return folder;
}

void InitProgramFolderFromExecutable()
{
    const QString chosen = SettingsFolderFor(QCoreApplication::applicationDirPath(), QString());
    SetProgramFolder(chosen.isEmpty() ? UserSettingsFolder() : chosen);
}
