#include "core/errors.h"
#include "core/inifile.h"
#include "jobs/params.h"
#include "support/testutil.h"
#include "writeblock.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

const QStringList kStoredKeys{QStringLiteral("DeviceName"),        QStringLiteral("Manufacturer"),
                              QStringLiteral("VID"),               QStringLiteral("PID"),
                              QStringLiteral("FeedBack"),          QStringLiteral("FeedBack1"),
                              QStringLiteral("FeedBack2"),         QStringLiteral("FeedBack3"),
                              QStringLiteral("DeviceNameUSB10"),   QStringLiteral("ManufacturerUSB10"),
                              QStringLiteral("VIDUSB10"),          QStringLiteral("PIDUSB10")};

DescriptorParams SampleParams()
{
    DescriptorParams p;
    p.highSpeed.deviceName = QStringLiteral("Studio DAC HS");
    p.highSpeed.manufacturer = QStringLiteral("Acme Audio");
    p.highSpeed.vid = QStringLiteral("Pluvo"); // no number (and no access word here): stored unchanged all the same
    p.highSpeed.pid = QStringLiteral("0x0e3b");
    p.power = QStringLiteral("500");
    p.feedback = QStringLiteral("4");
    p.attributes = QStringLiteral("0x80");
    p.fullSpeed.deviceName = QStringLiteral("Studio DAC FS");
    p.fullSpeed.manufacturer = QStringLiteral("Acme Audio FS");
    p.fullSpeed.vid = QStringLiteral("0x16d0");
    p.fullSpeed.pid = QStringLiteral("0x0e3c");
    return p;
}

class ParamsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString folder() const { return dir.path() + QLatin1Char('/'); }
    QString file() const { return dir.filePath(QStringLiteral("params.ini")); }
};

TEST_F(ParamsTest, FirstStoreCreatesAllTwelveKeysInOrderAndReadsBack)
{
    const DescriptorParams p = SampleParams();
    ASSERT_TRUE(SaveParameters(folder(), p, QString()));
    const IniFile ini = IniFile::load(file());
    EXPECT_EQ(ini.sections(), QStringList{QStringLiteral("Parameters")});
    EXPECT_EQ(ini.sectionKeys(QStringLiteral("Parameters")), kStoredKeys);
    EXPECT_EQ(ini.readString(QStringLiteral("Parameters"), QStringLiteral("FeedBack3"), {}), QStringLiteral("0x80"));
    EXPECT_EQ(ini.readString(QStringLiteral("Parameters"), QStringLiteral("VID"), {}), QStringLiteral("Pluvo"));

    EXPECT_EQ(LoadParameters(folder()), p);
}

TEST_F(ParamsTest, MissingFileGivesEmptyFieldsAndAbsentKeyEmptiesItsField)
{
    EXPECT_EQ(LoadParameters(folder()), DescriptorParams{});

    WriteFileBytes(file(), "[Parameters]\nDeviceName=Only this\n");
    DescriptorParams expected;
    expected.highSpeed.deviceName = QStringLiteral("Only this");
    EXPECT_EQ(LoadParameters(folder()), expected);
}

// The power entry under other spellings of section and key fills "Power" and is
// updated on its own line, never duplicated.
TEST_F(ParamsTest, LetterCaseVariantsAreReadAndUpdatedInPlace)
{
    const struct {
        const char *section;
        const char *key;
    } cases[] = {{"Parameters", "FEEDBACK"}, {"PARAMETERS", "feedback"}, {"parameters", "Feedback"}, {"Parameters", "FeedBack"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        const QByteArray before = QByteArray("[") + c.section + "]\nDeviceName=Old\n" + c.key + "=100\nPID=7\n\n[Other]\nkeep=1\n";
        WriteFileBytes(file(), before);

        const DescriptorParams loaded = LoadParameters(folder());
        EXPECT_EQ(loaded.power, QStringLiteral("100"));

        DescriptorParams p = loaded;
        p.power = QStringLiteral("250");
        ASSERT_TRUE(SaveParameters(folder(), p, QString()));
        const QByteArray after = ReadFileBytes(file());
        EXPECT_TRUE(after.contains(QByteArray("DeviceName=Old\n") + c.key + "=250\nPID=7\n")) << after.constData();
        EXPECT_EQ(after.toLower().count("feedback="), 1) << after.constData();
        EXPECT_TRUE(after.contains("[Other]\nkeep=1\n")) << after.constData();
        EXPECT_EQ(IniFile::load(file()).sectionKeys(QString::fromLatin1(c.section)).size(), kStoredKeys.size());
    }
}

TEST_F(ParamsTest, FeedBack3IsNeverReadAndFollowsFeedBack2OnStore)
{
    WriteFileBytes(file(), "[Parameters]\nFeedBack2=0x80\nFeedBack3=0xC0\n");
    const DescriptorParams loaded = LoadParameters(folder());
    EXPECT_EQ(loaded.attributes, QStringLiteral("0x80"));

    DescriptorParams p = loaded;
    p.attributes = QStringLiteral("0xA0");
    ASSERT_TRUE(SaveParameters(folder(), p, QString()));
    const IniFile ini = IniFile::load(file());
    EXPECT_EQ(ini.readString(QStringLiteral("Parameters"), QStringLiteral("FeedBack2"), {}), QStringLiteral("0xA0"));
    EXPECT_EQ(ini.readString(QStringLiteral("Parameters"), QStringLiteral("FeedBack3"), {}), QStringLiteral("0xA0"));
}

TEST_F(ParamsTest, ClearStoresEmptyValuesThatReloadEmpty)
{
    ASSERT_TRUE(SaveParameters(folder(), SampleParams(), QString()));
    ASSERT_TRUE(ClearParameters(folder()));
    const IniFile ini = IniFile::load(file());
    EXPECT_EQ(ini.sectionKeys(QStringLiteral("Parameters")), kStoredKeys);
    for (const QString &key : kStoredKeys)
        EXPECT_EQ(ini.readString(QStringLiteral("Parameters"), key, QStringLiteral("absent")), QString()) << key.toStdString();
    EXPECT_EQ(LoadParameters(folder()), DescriptorParams{});
}

TEST_F(ParamsTest, StoreIntoUnwritableFolderFailsSilentlyAndKeepsTheOldFile)
{
    ASSERT_TRUE(SaveParameters(folder(), SampleParams(), QString()));
    const QByteArray before = ReadFileBytes(file());
    DescriptorParams changed = SampleParams();
    changed.highSpeed.deviceName = QStringLiteral("Changed");
    {
        WriteBlock block(dir.path());
        QString notStored;
        EXPECT_FALSE(SaveParameters(folder(), changed, QString(), &notStored));
        EXPECT_TRUE(notStored.startsWith(QStringLiteral("The descriptor parameters were not stored, so the next start "
                                                        "shows the ones stored before. Cannot write %1")
                                             .arg(file())))
            << notStored.toStdString();
        EXPECT_FALSE(ClearParameters(folder()));
    }
    EXPECT_EQ(ReadFileBytes(file()), before);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("params.ini")});
}

TEST_F(ParamsTest, UnreadableFileIsNeitherLoadedNorOverwritten)
{
    // A folder in the file's place cannot be read; storing must not replace it either.
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("params.ini/inner")));
    EXPECT_THROW(LoadParameters(folder()), CalderError);
    EXPECT_FALSE(SaveParameters(folder(), SampleParams(), QString()));
    EXPECT_TRUE(QFileInfo(file()).isDir());
    EXPECT_TRUE(QFileInfo(dir.filePath(QStringLiteral("params.ini/inner"))).isDir());
}

// The access word typed into the high-speed VID field is never stored: the
// file keeps the VID it had, or none. Every other field is stored as always.
TEST_F(ParamsTest, TheAccessWordInTheVidFieldIsNeverStored)
{
    const QString word = QStringLiteral("Pluvo");
    DescriptorParams p = SampleParams();
    p.highSpeed.vid = word;
    p.fullSpeed.vid = QStringLiteral("0x16d0");
    const struct {
        const char *name;
        QByteArray before; // empty: no file
        const char *vid;   // afterwards; nullptr: no VID key
    } cases[] = {
        {"no file", {}, nullptr},
        {"VID stored", "[Parameters]\nDeviceName=Old\nVID=0x1234\nPID=1\n", "0x1234"},
        {"no VID stored", "[Parameters]\nDeviceName=Old\n", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(file());
        if (!c.before.isEmpty()) WriteFileBytes(file(), c.before);
        ASSERT_TRUE(SaveParameters(folder(), p, word));
        const QByteArray after = ReadFileBytes(file());
        EXPECT_FALSE(after.contains(word.toUtf8())) << after.toStdString();
        const IniFile ini = IniFile::load(file());
        EXPECT_EQ(ini.hasKey(QStringLiteral("Parameters"), QStringLiteral("VID")), c.vid != nullptr);
        EXPECT_EQ(ini.readString(QStringLiteral("Parameters"), QStringLiteral("VID"), QStringLiteral("absent")),
                  c.vid ? QLatin1String(c.vid) : QLatin1String("absent"));
        EXPECT_EQ(ini.readString(QStringLiteral("Parameters"), QStringLiteral("DeviceName"), {}), p.highSpeed.deviceName);
        EXPECT_EQ(ini.readString(QStringLiteral("Parameters"), QStringLiteral("VIDUSB10"), {}), QStringLiteral("0x16d0"));
    }
    // Another text, or the word in letter case that does not reveal anything, is stored as typed.
    for (const char *typed : {"pluvo", "0x16d1"}) {
        p.highSpeed.vid = QString::fromLatin1(typed);
        ASSERT_TRUE(SaveParameters(folder(), p, word));
        EXPECT_EQ(LoadParameters(folder()).highSpeed.vid, QLatin1String(typed));
    }
    // With no access word set, an empty field is stored empty like any other.
    p.highSpeed.vid.clear();
    ASSERT_TRUE(SaveParameters(folder(), p, QString()));
    EXPECT_EQ(IniFile::load(file()).readString(QStringLiteral("Parameters"), QStringLiteral("VID"), QStringLiteral("absent")),
              QString());
}

TEST_F(ParamsTest, LineBreaksInFieldsCannotAddKeysOrSections)
{
    DescriptorParams p;
    p.highSpeed.deviceName = QStringLiteral("Name\n[OEM]\nID=evil");
    p.highSpeed.vid = QStringLiteral("0x16d0\r\nPID=0x1234");
    ASSERT_TRUE(SaveParameters(folder(), p, QString()));
    const IniFile ini = IniFile::load(file());
    EXPECT_EQ(ini.sections(), QStringList{QStringLiteral("Parameters")});
    EXPECT_EQ(ini.sectionKeys(QStringLiteral("Parameters")), kStoredKeys);
    const DescriptorParams back = LoadParameters(folder());
    EXPECT_EQ(back.highSpeed.pid, QString());
    EXPECT_TRUE(back.highSpeed.deviceName.startsWith(QStringLiteral("Name"))) << back.highSpeed.deviceName.toStdString();
}

} // namespace
