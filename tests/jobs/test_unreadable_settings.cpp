// Settings files that exist but cannot be read: every reader names the file
// and the cause instead of reading defaults, every store leaves the file as it
// was, and a window's check sets such a file aside for its session.
#include "core/errors.h"
#include "core/logsink.h"
#include "core/paths.h"
#include "jobs/deviceactions.h"
#include "jobs/localsettings.h"
#include "jobs/oemid.h"
#include "jobs/params.h"
#include "jobs/settingsfiles.h"
#include "jobs/startup.h"
#include "support/testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <sys/stat.h>

namespace {

struct Unreadable {
    const char *name;
    const char *cause; // in the reader's message
    std::function<void(const QString &path)> make;
    friend void PrintTo(const Unreadable &u, std::ostream *os) { *os << u.name; }
};

const Unreadable kUnreadable[] = {
    {"Fifo", "it is not a regular file",
     [](const QString &path) { ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0); }},
    {"Folder", "it is not a regular file",
     [](const QString &path) { ASSERT_TRUE(QDir().mkpath(path + QStringLiteral("/inner"))); }},
    {"Oversized", "too large for a settings file",
     [](const QString &path) {
         QFile f(path);
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         ASSERT_EQ(f.write("[OEM]\nID=acme\n"), 14);
         ASSERT_TRUE(f.resize(16 * 1024 * 1024 + 1)); // sparse
     }},
    // A regular file as stat sees it, whose first byte cannot be read (EIO).
    {"ReadError", "Input/output error",
     [](const QString &path) { ASSERT_TRUE(QFile::link(QStringLiteral("/proc/self/mem"), path)); }},
};

// What is at path, so that a test can tell it was left exactly so.
QString shapeOf(const QString &path)
{
    const QFileInfo info(path);
    if (info.isSymLink()) return QStringLiteral("link to ") + info.symLinkTarget();
    if (info.isDir()) return QStringLiteral("folder of ") + QDir(path).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).join(u',');
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return QStringLiteral("nothing");
    if (S_ISFIFO(st.st_mode)) return QStringLiteral("FIFO");
    return QStringLiteral("file of %1 bytes, changed %2").arg(st.st_size).arg(st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000LL);
}

struct Access {
    const char *file; // the settings file it uses
    const char *name;
    // Throws CalderError, or returns the failure it reports (empty: none).
    std::function<QString(const QString &folder)> run;
};

QString none() { return {}; }

const Access kReaders[] = {
    {kLocalSettingsFileName, "readEvent", [](const QString &f) { LocalSettings(f).readEvent(QStringLiteral("OnMute")); return none(); }},
    {kLocalSettingsFileName, "readAllEvents", [](const QString &f) { LocalSettings(f).readAllEvents(); return none(); }},
    {kLocalSettingsFileName, "readUserOptionValues", [](const QString &f) { LocalSettings(f).readUserOptionValues(); return none(); }},
    {kLocalSettingsFileName, "readOemId", [](const QString &f) { LocalSettings(f).readOemId(); return none(); }},
    {kLocalSettingsFileName, "readBitOffset", [](const QString &f) { LocalSettings(f).readBitOffset(); return none(); }},
    {kLocalSettingsFileName, "readDeviceIdentity", [](const QString &f) { LocalSettings(f).readDeviceIdentity(); return none(); }},
    {kLocalSettingsFileName, "readProgrammingMode", [](const QString &f) { LocalSettings(f).readProgrammingMode(); return none(); }},
    {kLocalSettingsFileName, "readStationSettings", [](const QString &f) { LocalSettings(f).readStationSettings(); return none(); }},
    {kLocalSettingsFileName, "RemoteConfigName", [](const QString &f) { RemoteConfigName(f); return none(); }},
    {kLocalSettingsFileName, "StoredUserOptions",
     [](const QString &f) {
         NullLogSink log;
         StoredUserOptions(f, log);
         return none();
     }},
    {kLocalSettingsFileName, "DeviceImageBytes", [](const QString &f) { DeviceImageBytes(f, UserOptions{}); return none(); }},
    {kParamsFileName, "LoadParameters", [](const QString &f) { LoadParameters(f); return none(); }},
};

DescriptorParams someParams()
{
    DescriptorParams p;
    p.highSpeed.deviceName = QStringLiteral("Box");
    p.highSpeed.vid = QStringLiteral("0x16d0");
    return p;
}

const Access kWriters[] = {
    {kLocalSettingsFileName, "writeOemId", [](const QString &f) { LocalSettings(f).writeOemId(QStringLiteral("acme")); return none(); }},
    {kLocalSettingsFileName, "writeIdentity",
     [](const QString &f) { LocalSettings(f).writeIdentity(QStringLiteral("acme"), QStringLiteral("vid_1&pid_2")); return none(); }},
    {kLocalSettingsFileName, "writeStationSettings", [](const QString &f) { LocalSettings(f).writeStationSettings({true, QStringLiteral("r.jsonl")}); return none(); }},
    {kLocalSettingsFileName, "writeProgrammingMode", [](const QString &f) { LocalSettings(f).writeProgrammingMode({true, false}); return none(); }},
    {kLocalSettingsFileName, "updateIni",
     [](const QString &f) {
         LocalSettings(f).updateIni(QStringLiteral("OnMute"),
                                    {{QStringLiteral("0x4A"), QStringLiteral("0x1"), QStringLiteral("0x2"), QString()}},
                                    UserOptions{}, QStringLiteral("vid_16d0&pid_0e3b"));
         return none();
     }},
    {kLocalSettingsFileName, "writeUserOptions",
     [](const QString &f) { LocalSettings(f).writeUserOptions(UserOptions{}, QStringLiteral("vid_16d0&pid_0e3b")); return none(); }},
    {kLocalSettingsFileName, "StoreOemIdFromDialog", [](const QString &f) { StoreOemIdFromDialog(f, QStringLiteral("acme")); return none(); }},
    // These two report instead of throwing.
    {kLocalSettingsFileName, "StoreIdentity",
     [](const QString &f) { return StoreIdentity(f, QStringLiteral("acme"), QStringLiteral("vid_1&pid_2")); }},
    {kParamsFileName, "SaveParameters",
     [](const QString &f) { return SaveParameters(f, someParams(), QString()) ? QString() : QStringLiteral("not stored"); }},
    {kParamsFileName, "ClearParameters",
     [](const QString &f) { return ClearParameters(f) ? QString() : QStringLiteral("not stored"); }},
};

// The failure an access reports: a thrown message or the one it returns.
QString failureOf(const Access &access, const QString &folder)
{
    try {
        return access.run(folder);
    } catch (const CalderError &e) {
        return e.message().isEmpty() ? QStringLiteral("(empty message)") : e.message();
    }
}

class UnreadableSettings : public ::testing::TestWithParam<Unreadable> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        for (const char *name : {kLocalSettingsFileName, kParamsFileName}) ASSERT_NO_FATAL_FAILURE(GetParam().make(path(name)));
        before = shapes();
    }
    QString folder() const { return dir.path() + u'/'; }
    QString path(const char *name) const { return folder() + QLatin1String(name); }
    QStringList shapes() const
    {
        QStringList out{QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System).join(u',')};
        for (const char *name : {kLocalSettingsFileName, kParamsFileName}) out << shapeOf(path(name));
        return out;
    }

    QTemporaryDir dir;
    QStringList before;
};

TEST_P(UnreadableSettings, EveryReaderNamesTheFileAndTheCause)
{
    for (const Access &reader : kReaders) {
        SCOPED_TRACE(reader.name);
        const QString message = failureOf(reader, folder());
        EXPECT_TRUE(message.startsWith(QStringLiteral("Cannot read %1: ").arg(path(reader.file)))) << message.toStdString();
        EXPECT_TRUE(message.contains(QLatin1String(GetParam().cause))) << message.toStdString();
    }
    EXPECT_EQ(shapes(), before);
}

TEST_P(UnreadableSettings, EveryStoreFailsAndLeavesTheFileAsItWas)
{
    for (const Access &writer : kWriters) {
        SCOPED_TRACE(writer.name);
        const QString message = failureOf(writer, folder());
        EXPECT_FALSE(message.isEmpty()) << "stored";
        if (QLatin1String(writer.file) == QLatin1String(kLocalSettingsFileName)) {
            EXPECT_TRUE(message.contains(path(writer.file))) << message.toStdString();
            EXPECT_TRUE(message.contains(QLatin1String(GetParam().cause))) << message.toStdString();
        }
        EXPECT_EQ(shapes(), before);
    }
}

// A window's session: the file reads as the defaults it runs on, each store is
// refused with the reason, and the check's end ends that.
TEST_P(UnreadableSettings, AWindowsCheckSetsTheFilesAsideForItsSession)
{
    auto check = std::make_unique<SettingsFilesCheck>(folder());
    const QStringList messages = check->messages();
    ASSERT_EQ(messages.size(), 2);
    const struct {
        const char *file;
        const char *without;
    } expected[] = {
        {kLocalSettingsFileName, "The window runs on the default settings"},
        {kParamsFileName, "The fields of the \"Advanced\" page stay empty"},
    };
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(expected[i].file);
        const QString &m = messages[i];
        EXPECT_TRUE(m.startsWith(QStringLiteral("Cannot read %1: ").arg(path(expected[i].file)))) << m.toStdString();
        EXPECT_TRUE(m.contains(QLatin1String(GetParam().cause))) << m.toStdString();
        EXPECT_TRUE(m.contains(QStringLiteral(".\n") + QLatin1String(expected[i].without)
                               + QStringLiteral(", and it does not write this file until it is started again. Replace it "
                                                "with a settings file or remove it, then start the window again.")))
            << m.toStdString();
    }

    // What the start-up restores: the defaults.
    const LocalSettings settings(folder());
    EXPECT_EQ(settings.readProgrammingMode(), ProgrammingMode{});
    EXPECT_EQ(settings.readDeviceIdentity(), QLatin1String(kDefaultDeviceIdentity));
    EXPECT_EQ(settings.readOemId(QStringLiteral("none")), QStringLiteral("none"));
    EXPECT_EQ(settings.readUserOptionValues(), StoredOptionValues{});
    EXPECT_EQ(RemoteConfigName(folder()), QStringLiteral("config_oem.ini"));
    EXPECT_EQ(LoadParameters(folder()), DescriptorParams{});
    EXPECT_EQ(DeviceImageBytes(folder(), UserOptions{}), QByteArray(1024, '\0'));

    for (const Access &writer : kWriters) {
        SCOPED_TRACE(writer.name);
        const QString message = failureOf(writer, folder());
        EXPECT_FALSE(message.isEmpty()) << "stored";
        if (QLatin1String(writer.file) == QLatin1String(kLocalSettingsFileName)) {
            EXPECT_TRUE(message.contains(QStringLiteral("Cannot write %1: it could not be read when the window started (")
                                             .arg(path(writer.file))))
                << message.toStdString();
            EXPECT_TRUE(message.contains(QLatin1String(GetParam().cause) + QStringLiteral("). Replace it with a settings "
                                                                                          "file or remove it")))
                << message.toStdString();
        }
    }
    EXPECT_EQ(shapes(), before);

    // Mended during the session, the files stay set aside: the window would
    // put its defaults over them.
    for (const char *name : {kLocalSettingsFileName, kParamsFileName}) {
        QFile::remove(path(name));
        QDir(path(name)).removeRecursively();
        WriteFileBytes(path(name), "[OEM]\nID=mended\n[Parameters]\nDeviceName=Mended\n");
    }
    EXPECT_FALSE(failureOf(kWriters[0], folder()).isEmpty());
    EXPECT_FALSE(SaveParameters(folder(), someParams(), QString()));
    EXPECT_EQ(settings.readOemId(), QString());

    // Once the check has ended, they are read and written again.
    check.reset();
    EXPECT_EQ(settings.readOemId(), QStringLiteral("mended"));
    EXPECT_EQ(LoadParameters(folder()).highSpeed.deviceName, QStringLiteral("Mended"));
    for (const Access &writer : kWriters) {
        SCOPED_TRACE(writer.name);
        EXPECT_EQ(failureOf(writer, folder()), QString());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UnreadableSettings, ::testing::ValuesIn(kUnreadable),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SettingsFilesCheckTest, ReadableOrMissingFilesAreNotSetAside)
{
    QTemporaryDir dir;
    const QString folder = dir.path() + u'/';
    WriteFileBytes(folder + QLatin1String(kLocalSettingsFileName), "[OEM]\nID=acme\n");
    const SettingsFilesCheck check(folder);
    EXPECT_TRUE(check.messages().isEmpty());
    EXPECT_EQ(LocalSettings(folder).readOemId(), QStringLiteral("acme"));
    EXPECT_TRUE(SaveParameters(folder, someParams(), QString()));
    LocalSettings(folder).writeOemId(QStringLiteral("other"));
    EXPECT_EQ(LocalSettings(folder).readOemId(), QStringLiteral("other"));
}

} // namespace
