#include "core/errors.h"
#include "core/inifile.h"
#include "jobs/localsettings.h"
#include "support/testutil.h"
#include "writeblock.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

namespace {

I2CCommandText Cmd(const char *address, const char *reg, const char *value, const char *description)
{
    return {QString::fromLatin1(address), QString::fromLatin1(reg), QString::fromLatin1(value),
            QString::fromLatin1(description)};
}

QStringList CommandKeys(int count)
{
    QStringList keys;
    for (int n = 0; n < count; ++n)
        for (const char *f : {"Address", "Register", "Value", "Description"})
            keys << QStringLiteral("p%1_%2").arg(n).arg(QLatin1String(f));
    return keys;
}

class LocalSettingsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString folder() const { return dir.path() + QLatin1Char('/'); }
    QString file() const { return dir.filePath(QStringLiteral("lunivo.ini")); }
    LocalSettings settings() const { return LocalSettings(folder()); }
};

TEST_F(LocalSettingsTest, MissingFileGivesDefaults)
{
    const LocalSettings s = settings();
    EXPECT_EQ(s.readUserOptionValues(), StoredOptionValues{});
    EXPECT_EQ(s.readDeviceIdentity(), QStringLiteral("vid_16d0&pid_0e3b"));
    EXPECT_EQ(s.readOemId(), QString());
    EXPECT_EQ(s.readOemId(QStringLiteral("config_oem")), QStringLiteral("config_oem"));
    for (const auto &event : s.readAllEvents()) EXPECT_TRUE(event.isEmpty());
    EXPECT_FALSE(QFile::exists(file()));
}

TEST_F(LocalSettingsTest, OptionValuesReadAsIntegersWithDefaultZero)
{
    const struct {
        const char *text;
        int expected;
    } cases[] = {{"2", 2}, {"-1", -1}, {"abc", 0}, {"", 0}, {"1.5", 0}, {"$2", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        WriteFileBytes(file(), QByteArray("[user_options]\nWORDLENGTH=") + c.text + "\nPin11Map=1\n");
        const StoredOptionValues v = settings().readUserOptionValues();
        EXPECT_EQ(v[1], c.expected);
        EXPECT_EQ(v[9], 1);
        EXPECT_EQ(v[0], 0); // absent
    }
}

TEST_F(LocalSettingsTest, EventWalkStopsAtTheFirstGapAndTheNextUpdateDropsTheRest)
{
    const char *gaps[] = {"", "p1_Address=\n"}; // key missing, or present and empty
    for (const char *gap : gaps) {
        SCOPED_TRACE(gap);
        WriteFileBytes(file(), QByteArray("[On96Set]\np0_Address=0x4A\np0_Register=0x3\np0_Value=0x80\np0_Description=first\n") +
                                   gap + "p1_Register=0x5\np2_Address=0x10\np2_Register=0x1\np2_Value=0x2\np2_Description=lost\n");
        const QList<I2CCommandText> rows = settings().readEvent(QStringLiteral("on96set"));
        ASSERT_EQ(rows, QList<I2CCommandText>{Cmd("0x4A", "0x3", "0x80", "first")});

        settings().updateIni(QStringLiteral("On96Set"), rows, UserOptions{}, QStringLiteral("vid_16d0&pid_0e3b"));
        EXPECT_EQ(IniFile::load(file()).sectionKeys(QStringLiteral("On96Set")), CommandKeys(1));
    }
}

TEST_F(LocalSettingsTest, DeletingACommandRenumbersTheOnesAfterIt)
{
    const QList<I2CCommandText> three{Cmd("0x4A", "0x1", "0x10", "a"), Cmd("0x4B", "0x2", "0x20", "b"),
                                      Cmd("0x4C", "0x3", "0x30", "")};
    for (int deleted = 0; deleted < 3; ++deleted) {
        SCOPED_TRACE(deleted);
        QFile::remove(file());
        settings().updateIni(QStringLiteral("OnMute"), three, UserOptions{}, QString());
        QList<I2CCommandText> rest = three;
        rest.removeAt(deleted);
        settings().updateIni(QStringLiteral("OnMute"), rest, UserOptions{}, QString());

        EXPECT_EQ(settings().readEvent(QStringLiteral("OnMute")), rest);
        EXPECT_EQ(IniFile::load(file()).sectionKeys(QStringLiteral("OnMute")), CommandKeys(2));
    }
}

TEST_F(LocalSettingsTest, DeletingTheOnlyCommandRemovesTheSection)
{
    WriteFileBytes(file(), "[OnReset]\np0_Address=0x4A\np0_Register=0x3\np0_Value=0x80\np0_Description=x\n[OEM]\nID=acme\n");
    settings().updateIni(QStringLiteral("OnReset"), {}, UserOptions{}, QStringLiteral("vid_16d0&pid_0e3b"));
    const IniFile ini = IniFile::load(file());
    EXPECT_FALSE(ini.hasSection(QStringLiteral("OnReset")));
    EXPECT_EQ(ini.sections(), (QStringList{QStringLiteral("OEM"), QStringLiteral("USER_OPTIONS")}));
    EXPECT_TRUE(settings().readEvent(QStringLiteral("OnReset")).isEmpty());
}

TEST_F(LocalSettingsTest, UpdateAppendsTheEventSectionAfterTheOthersThenWritesOptionsAndAudioDevice)
{
    WriteFileBytes(file(), "[OnMute]\np0_Address=0x1\np0_Register=0x1\np0_Value=0x1\np0_Description=old\n"
                           "[OEM]\nID=acme\n[USB]\nID=vid_1234&pid_5678\n");
    UserOptions o;
    o.prescaler = 2;
    o.wordLength = -1;
    o.streamFormat = 1;
    o.pin1Map = 1;
    o.pcmSwap = true;
    o.enableFunctions = true;
    const QList<I2CCommandText> rows{Cmd("0x4A", "0x3", "0x80", "volume chip"), Cmd("0x4A", "0x4", "0x0", "")};
    settings().updateIni(QStringLiteral("OnMute"), rows, o, QStringLiteral("vid_1234&pid_5678"));

    const IniFile ini = IniFile::load(file());
    EXPECT_EQ(ini.sections(), (QStringList{QStringLiteral("OEM"), QStringLiteral("USB"), QStringLiteral("OnMute"),
                                           QStringLiteral("USER_OPTIONS")}));
    EXPECT_EQ(ini.sectionKeys(QStringLiteral("OnMute")), CommandKeys(2));
    EXPECT_EQ(settings().readEvent(QStringLiteral("OnMute")), rows);

    QStringList optionKeys;
    for (const UserOptionKey &k : kUserOptionKeys) optionKeys << QString::fromLatin1(k.name);
    optionKeys << QStringLiteral("AudioDevice");
    EXPECT_EQ(ini.sectionKeys(QStringLiteral("USER_OPTIONS")), optionKeys);
    EXPECT_EQ(settings().readUserOptionValues(), (StoredOptionValues{2, -1, 1, 0, 1, 0, 0, 1, 1, 0}));
    EXPECT_EQ(ini.readString(QStringLiteral("USER_OPTIONS"), QStringLiteral("AudioDevice"), {}),
              QStringLiteral("vid_1234&pid_5678"));
    EXPECT_EQ(settings().readOemId(), QStringLiteral("acme"));
}

TEST_F(LocalSettingsTest, ExistingOptionsAreUpdatedInPlace)
{
    WriteFileBytes(file(), "[USER_OPTIONS]\nprescaler=1\nAudioDevice=x\n[OEM]\nID=acme\n");
    UserOptions o;
    o.prescaler = 2;
    settings().updateIni(QStringLiteral("OnReset"), {Cmd("0x4A", "0x0", "0x0", "")}, o, QStringLiteral("vid_16d0&pid_0e3b"));
    const IniFile ini = IniFile::load(file());
    EXPECT_EQ(ini.sections(), (QStringList{QStringLiteral("USER_OPTIONS"), QStringLiteral("OEM"), QStringLiteral("OnReset")}));
    EXPECT_EQ(ini.sectionKeys(QStringLiteral("USER_OPTIONS")).first(), QStringLiteral("prescaler"));
    EXPECT_EQ(ini.sectionKeys(QStringLiteral("USER_OPTIONS")).size(), 11);
    EXPECT_EQ(settings().readUserOptionValues()[0], 2);
}

TEST_F(LocalSettingsTest, NoSelectedEventWritesNothing)
{
    settings().updateIni(QString(), {Cmd("0x4A", "0x3", "0x80", "")}, UserOptions{}, QStringLiteral("vid_16d0&pid_0e3b"));
    EXPECT_FALSE(QFile::exists(file()));
}

TEST_F(LocalSettingsTest, AudioDeviceDoesNotChangeTheIdentityButUsbIdDoes)
{
    WriteFileBytes(file(), "[USER_OPTIONS]\nAudioDevice=vid_aaaa&pid_bbbb\n");
    EXPECT_EQ(settings().readDeviceIdentity(), QStringLiteral("vid_16d0&pid_0e3b"));
    WriteFileBytes(file(), "[USER_OPTIONS]\nAudioDevice=vid_aaaa&pid_bbbb\n[usb]\nid=vid_1111&pid_2222\n");
    EXPECT_EQ(settings().readDeviceIdentity(), QStringLiteral("vid_1111&pid_2222"));
}

TEST_F(LocalSettingsTest, IdentityWritesOemThenUsbKeepingTheRest)
{
    WriteFileBytes(file(), "[OnMute]\np0_Address=0x4A\n[USB]\nID=old\n");
    settings().writeIdentity(QString(), QStringLiteral("vid_16d0&pid_0e3c"));
    const IniFile ini = IniFile::load(file());
    EXPECT_EQ(ini.sections(), (QStringList{QStringLiteral("OnMute"), QStringLiteral("USB"), QStringLiteral("OEM")}));
    EXPECT_TRUE(ini.hasKey(QStringLiteral("OEM"), QStringLiteral("ID")));
    EXPECT_EQ(settings().readOemId(QStringLiteral("config_oem")), QString());
    EXPECT_EQ(settings().readDeviceIdentity(), QStringLiteral("vid_16d0&pid_0e3c"));
    EXPECT_EQ(settings().readEvent(QStringLiteral("OnMute")).size(), 1);
}

TEST_F(LocalSettingsTest, TypedLineBreaksCannotAddKeysOrSections)
{
    const QList<I2CCommandText> rows{
        {QStringLiteral("0x4A"), QStringLiteral("0x3"), QStringLiteral("0x80"),
         QStringLiteral("desc\n[OEM]\nID=evil\r\np1_Address=0x10")}};
    settings().updateIni(QStringLiteral("OnMute"), rows, UserOptions{}, QStringLiteral("vid_16d0&pid_0e3b\n[USB]\nID=x"));
    const IniFile ini = IniFile::load(file());
    EXPECT_EQ(ini.sections(), (QStringList{QStringLiteral("OnMute"), QStringLiteral("USER_OPTIONS")}));
    EXPECT_EQ(ini.sectionKeys(QStringLiteral("OnMute")), CommandKeys(1));
    EXPECT_EQ(settings().readEvent(QStringLiteral("OnMute")).size(), 1);
    EXPECT_EQ(settings().readOemId(), QString());
    EXPECT_EQ(settings().readDeviceIdentity(), QStringLiteral("vid_16d0&pid_0e3b"));
}

TEST_F(LocalSettingsTest, AllEventsComeInIndexOrder)
{
    WriteFileBytes(file(), "[OnVolume]\np0_Address=0x2\np0_Register=0x1\np0_Value=0x1\n"
                           "[ONRESET]\np0_Address=0x1\np0_Register=0x1\np0_Value=0x1\n");
    const auto events = settings().readAllEvents();
    EXPECT_EQ(events[0].value(0).address, QStringLiteral("0x1"));
    EXPECT_EQ(events[15].value(0).address, QStringLiteral("0x2"));
    for (int e = 1; e < 15; ++e) EXPECT_TRUE(events[std::size_t(e)].isEmpty()) << e;
    EXPECT_EQ(EventIndex(QStringLiteral("onvolume")), 15);
    EXPECT_EQ(EventIndex(QStringLiteral("OnSomething")), -1);
}

TEST_F(LocalSettingsTest, FailedWritesThrowNamingTheFileAndKeepIt)
{
    WriteFileBytes(file(), "[OEM]\nID=acme\n");
    const QByteArray before = ReadFileBytes(file());
    {
        WriteBlock block(dir.path());
        const std::function<void()> writes[] = {
            [&] { settings().writeOemId(QStringLiteral("other")); },
            [&] { settings().writeIdentity(QStringLiteral("other"), QStringLiteral("vid_1&pid_2")); },
            [&] { settings().updateIni(QStringLiteral("OnMute"), {Cmd("0x4A", "0x3", "0x80", "")}, UserOptions{}, QString()); },
        };
        for (const auto &write : writes) {
            try {
                write();
                ADD_FAILURE() << "write into a blocked folder succeeded";
            } catch (const CalderError &e) {
                EXPECT_TRUE(e.message().contains(file())) << e.message().toStdString();
            }
        }
    }
    EXPECT_EQ(ReadFileBytes(file()), before);
}

} // namespace

TEST_F(LocalSettingsTest, ProgrammingModeIsOnOnlyForOne)
{
    EXPECT_EQ(settings().readProgrammingMode(), ProgrammingMode{});  // no file
    const struct {
        const char *text;
        ProgrammingMode mode;
    } cases[] = {
        {"[Programming]\nVerify=1\n", {true, false}},
        {"[Programming]\nFast=1\n", {false, true}},
        {"[programming]\nverify=1\nFAST=1\n", {true, true}},
        {"[Programming]\nVerify=0\nFast=0\n", {}},
        {"[Programming]\nVerify=yes\nFast=2\n", {}},
        {"[Other]\nVerify=1\n", {}},
    };
    for (const auto &c : cases) {
        WriteFileBytes(file(), c.text);
        EXPECT_EQ(settings().readProgrammingMode(), c.mode) << c.text;
    }
}
