#include "core/paths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(ProgramFolder, AWritableProgramFolderKeepsItsSettings)
{
    QTemporaryDir dir;
    EXPECT_EQ(SettingsFolderFor(dir.path(), QStringLiteral("/user")), dir.path());
}

TEST(ProgramFolder, AFolderTheProgramCannotWriteGivesTheUsersFolder)
{
    QTemporaryDir dir;
    // Missing folders cannot be written by anyone, root included.
    const QString gone = dir.filePath(QStringLiteral("not-there"));
    EXPECT_EQ(SettingsFolderFor(gone, QStringLiteral("/user")), QStringLiteral("/user"));
}

TEST(ProgramFolder, TheUsersFolderIsCreatedUnderTheConfigHome)
{
    // The user's configuration home: XDG_CONFIG_HOME here, %APPDATA% on Windows.
    QTemporaryDir home;
    const char *vars[] = {"XDG_CONFIG_HOME", "APPDATA"};
    QByteArray old[2];
    for (int i = 0; i < 2; ++i) {
        old[i] = qgetenv(vars[i]);
        qputenv(vars[i], QFile::encodeName(QDir::toNativeSeparators(home.path())));
    }
    const QString folder = UserSettingsFolder();
    for (int i = 0; i < 2; ++i) {
        if (old[i].isNull()) qunsetenv(vars[i]);
        else qputenv(vars[i], old[i]);
    }
    EXPECT_EQ(QDir::cleanPath(folder).toLower(), QDir::cleanPath(home.path() + QStringLiteral("/calder")).toLower());
    EXPECT_TRUE(QDir(folder).exists());
}

TEST(ProgramFolder, ProgramFolderHasOneTrailingSeparator)
{
    EXPECT_EQ(ProgramFolder(QStringLiteral("/opt/calder")), QStringLiteral("/opt/calder/"));
    EXPECT_EQ(ProgramFolder(QStringLiteral("/opt/calder/")), QStringLiteral("/opt/calder/"));
}

} // namespace
