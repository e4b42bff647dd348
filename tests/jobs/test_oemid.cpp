#include "core/errors.h"
#include "core/inifile.h"
#include "jobs/oemid.h"
#include "support/testutil.h"
#include "writeblock.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

class OemIdTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString folder() const { return dir.path() + QLatin1Char('/'); }
    QString file() const { return dir.filePath(QStringLiteral("lunivo.ini")); }
};

TEST_F(OemIdTest, DialogStoresTheTextOrTheDefaultAndKeepsOtherKeys)
{
    const struct {
        const char *typed;
        const char *stored;
    } cases[] = {{"", "lunivo"}, {"acme", "acme"}, {"lunivo", "lunivo"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        WriteFileBytes(file(), "[USB]\nID=vid_16d0&pid_0e3c\n[oem]\nid=previous\n");
        EXPECT_EQ(ReadStoredOemId(folder()), QStringLiteral("previous"));
        EXPECT_EQ(StoreOemIdFromDialog(folder(), QString::fromLatin1(c.typed)), QString::fromLatin1(c.stored));
        EXPECT_EQ(ReadStoredOemId(folder()), QString::fromLatin1(c.stored));
        const IniFile ini = IniFile::load(file());
        EXPECT_EQ(ini.readString(QStringLiteral("USB"), QStringLiteral("ID"), {}), QStringLiteral("vid_16d0&pid_0e3c"));
        EXPECT_EQ(ini.sectionKeys(QStringLiteral("OEM")), QStringList{QStringLiteral("id")});
    }
}

TEST_F(OemIdTest, WithoutAFileTheDialogStartsEmptyAndOkCreatesIt)
{
    EXPECT_EQ(ReadStoredOemId(folder()), QString());
    StoreOemIdFromDialog(folder(), QString());
    EXPECT_EQ(ReadFileBytes(file()), QByteArray("[OEM]\nID=lunivo\n"));
}

TEST_F(OemIdTest, DialogStoreFailureIsReported)
{
    WriteFileBytes(file(), "[OEM]\nID=acme\n");
    {
        WriteBlock block(dir.path());
        EXPECT_THROW(StoreOemIdFromDialog(folder(), QStringLiteral("other")), CalderError);
    }
    EXPECT_EQ(ReadStoredOemId(folder()), QStringLiteral("acme"));
}

TEST_F(OemIdTest, LeavingTheIdentityFieldStoresBothEvenAnEmptyIdentifier)
{
    EXPECT_EQ(StoreIdentity(folder(), QString(), QStringLiteral("vid_16d0&pid_0e3b")), QString());
    const IniFile ini = IniFile::load(file());
    EXPECT_EQ(ini.sections(), (QStringList{QStringLiteral("OEM"), QStringLiteral("USB")}));
    EXPECT_TRUE(ini.hasKey(QStringLiteral("OEM"), QStringLiteral("ID")));
    EXPECT_EQ(ini.readString(QStringLiteral("OEM"), QStringLiteral("ID"), QStringLiteral("absent")), QString());
    EXPECT_EQ(ini.readString(QStringLiteral("USB"), QStringLiteral("ID"), {}), QStringLiteral("vid_16d0&pid_0e3b"));
}

// The field is left in passing, so nothing is thrown; the line for the log
// names the identity lost, the file and the cause.
TEST_F(OemIdTest, IdentityStoreFailureGivesTheLineThatNamesItsCause)
{
    WriteFileBytes(file(), "[OEM]\nID=acme\n");
    const QByteArray before = ReadFileBytes(file());
    QString line;
    {
        WriteBlock block(dir.path());
        line = StoreIdentity(folder(), QStringLiteral("acme"), QStringLiteral("vid_1&pid_2"));
    }
    EXPECT_EQ(ReadFileBytes(file()), before);
    EXPECT_TRUE(line.startsWith(QStringLiteral("The device identity \"vid_1&pid_2\" was not stored, so the next start "
                                               "shows the one stored before. Cannot write ")
                                + file() + QStringLiteral(": ")))
        << line.toStdString();
    // Root ignores the folder's mode and meets the file-size limit instead.
    EXPECT_TRUE(line.contains(QStringLiteral("Permission denied")) || line.contains(QStringLiteral("File too large")))
        << line.toStdString();
}

TEST_F(OemIdTest, UnreadableFileGivesAnEmptyDialogField)
{
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("lunivo.ini")));
    EXPECT_EQ(ReadStoredOemId(folder()), QString());
    EXPECT_TRUE(StoreIdentity(folder(), QStringLiteral("acme"), QStringLiteral("vid_1&pid_2"))
                    .contains(QStringLiteral("it is not a regular file")));
    EXPECT_TRUE(QFileInfo(file()).isDir());
}

TEST(AccessWordTest, OnlyTheExactWordMatches)
{
    const struct {
        const char *typed;
        bool matches;
    } cases[] = {{"Pluvo", true}, {"pluvo", false}, {"PLUVO", false}, {"Pluvo ", false}, {" Pluvo", false}, {"", false}, {"Pluv", false}};
    for (const auto &c : cases)
        EXPECT_EQ(AccessWordMatches(QString::fromLatin1(c.typed), QStringLiteral("Pluvo")), c.matches) << '"' << c.typed << '"';
}

} // namespace
