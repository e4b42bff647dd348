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
    QTemporaryDir home;
    const QByteArray old = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path()));
    const QString folder = UserSettingsFolder();
    if (old.isNull()) qunsetenv("XDG_CONFIG_HOME");
    else qputenv("XDG_CONFIG_HOME", old);
    EXPECT_EQ(folder, home.path() + QStringLiteral("/calder"));
    EXPECT_TRUE(QDir(folder).exists());
}

TEST(ProgramFolder, SetProgramFolderAddsOneTrailingSeparator)
{
    const QString saved = g_path;
    SetProgramFolder(QStringLiteral("/opt/calder"));
    EXPECT_EQ(g_path, QStringLiteral("/opt/calder/"));
    SetProgramFolder(QStringLiteral("/opt/calder/"));
    EXPECT_EQ(g_path, QStringLiteral("/opt/calder/"));
    g_path = saved;
}

} // namespace
