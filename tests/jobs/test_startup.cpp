#include "core/errors.h"
#include "jobs/oemid.h"
#include "jobs/startup.h"
#include "support/testutil.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

namespace {

// Records what the sequence does to the window, in order.
class FakeWindow : public StartupWindow {
public:
    std::function<void()> onDialog;
    const StartupSequence *sequence = nullptr;
    QStringList journal;
    QStringList problems;
    DescriptorParams params;
    QString oemDisplay = QStringLiteral("(design)");
    QString identity = QStringLiteral("(design)");
    bool readyDuringDialog = true;

    void showOemDialog() override
    {
        journal << QStringLiteral("dialog");
        if (sequence) readyDuringDialog = sequence->ready();
        if (onDialog) onDialog();
    }
    void createCmdList() override { journal << QStringLiteral("cmdlist"); }
    void applyParams(const DescriptorParams &p) override
    {
        journal << QStringLiteral("params");
        params = p;
    }
    void applyOption(const QString &key, int value) override { journal << QStringLiteral("%1=%2").arg(key).arg(value); }
    void setRemoteConfigName(const QString &name) override { configNames << name; }
    void applyRemoteConfig(const RemoteConfig &remote) override { applied << remote.name; }
    void remoteConfigUnavailable(const RemoteConfig &remote) override { unavailable << remote; }
    QStringList configNames;           // as they were about to be fetched
    QStringList applied;               // as they were shown
    QList<RemoteConfig> unavailable;   // what the window was left with when none could be fetched
    void setOemDisplay(const QString &oemId) override
    {
        journal << QStringLiteral("oem");
        oemDisplay = oemId;
    }
    void setDeviceIdentity(const QString &id) override
    {
        journal << QStringLiteral("identity");
        identity = id;
    }
    void startupReady() override { journal << QStringLiteral("ready"); }
    void reportProblem(const QString &message) override { problems << message; }
};

// Answers the configuration fetches from a script; records the names asked for.
// A fetch that succeeds loads a one-entry configuration; one that fails gives
// the cause, when one is set.
struct FakeFetcher {
    QList<bool> answers;
    QStringList asked;
    QString cause;
    bool operator()(RemoteConfig &remote)
    {
        asked << remote.name;
        const bool ok = answers.isEmpty() ? false : answers.takeFirst();
        if (ok) remote.config = OemConfig::fromData("[list]\nOnly=only.enc\n");
        else remote.failure = cause;
        return ok;
    }
};

class StartupTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    FakeWindow window;
    FakeFetcher fetcher;

    QString folder() const { return dir.path() + QLatin1Char('/'); }
    void writeLunivo(const QByteArray &text) { WriteFileBytes(dir.filePath(QStringLiteral("lunivo.ini")), text); }

    // Runs the sequence; returns the error message, empty when it succeeded.
    QString run(StartupSequence &seq)
    {
        window.sequence = &seq;
        try {
            seq.run();
            return {};
        } catch (const CalderError &e) {
            return e.message();
        }
    }
    StartupSequence make()
    {
        return StartupSequence(folder(), window, [this](RemoteConfig &remote) { return fetcher(remote); });
    }
};

TEST_F(StartupTest, FirstRunWithOkStoresTheDefaultIdentifierAndFetchesItsConfiguration)
{
    window.onDialog = [this] { StoreOemIdFromDialog(folder(), QString()); };
    fetcher.answers = {true};
    StartupSequence seq = make();
    EXPECT_EQ(run(seq), QString());

    EXPECT_EQ(fetcher.asked, QStringList{QStringLiteral("lunivo.ini")});
    EXPECT_EQ(seq.configName(), QStringLiteral("lunivo.ini"));
    EXPECT_TRUE(seq.configLoaded());
    EXPECT_EQ(window.oemDisplay, QStringLiteral("lunivo"));
    EXPECT_EQ(window.identity, QStringLiteral("vid_16d0&pid_0e3b"));
    EXPECT_EQ(window.params, DescriptorParams{});
    EXPECT_EQ(window.journal,
              (QStringList{QStringLiteral("dialog"), QStringLiteral("cmdlist"), QStringLiteral("params"), QStringLiteral("ready"),
                           QStringLiteral("Prescaler=0"), QStringLiteral("WordLength=0"), QStringLiteral("StreamFormat=0"),
                           QStringLiteral("SlaveMode=0"), QStringLiteral("PCMSwap=0"), QStringLiteral("DSDSwap=0"),
                           QStringLiteral("StartupDelay=0"), QStringLiteral("EnableFunctions=0"), QStringLiteral("Pin1Map=0"),
                           QStringLiteral("Pin11Map=0"), QStringLiteral("oem"), QStringLiteral("identity")}));
    EXPECT_TRUE(window.problems.isEmpty());
}

TEST_F(StartupTest, RemoteFileNameAndFallback)
{
    const struct {
        const char *name;
        const char *lunivo; // nullptr: no file
        QList<bool> answers;
        QStringList asked;
        const char *display;
    } cases[] = {
        {"no identifier stored, first fetch works", nullptr, {true}, {QStringLiteral("config_oem.ini")}, ""},
        {"no identifier stored, fetched twice", nullptr, {false, true},
         {QStringLiteral("config_oem.ini"), QStringLiteral("config_oem.ini")}, ""},
        {"identifier stored empty", "[OEM]\nID=\n", {true}, {QStringLiteral("config_oem.ini")}, ""},
        {"letter case kept", "[oem]\nid=AcMe\n", {true}, {QStringLiteral("AcMe.ini")}, "AcMe"},
        {"own configuration missing", "[OEM]\nID=acme\n", {false, true},
         {QStringLiteral("acme.ini"), QStringLiteral("config_oem.ini")}, "acme"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(dir.filePath(QStringLiteral("lunivo.ini")));
        if (c.lunivo) writeLunivo(c.lunivo);
        window = FakeWindow{};
        fetcher = FakeFetcher{};
        fetcher.answers = c.answers;

        StartupSequence seq = make();
        EXPECT_EQ(run(seq), QString());
        EXPECT_EQ(fetcher.asked, c.asked);
        EXPECT_EQ(seq.configName(), c.asked.last());
        EXPECT_EQ(window.oemDisplay, QString::fromLatin1(c.display));
    }
}

TEST_F(StartupTest, BothFetchesFailingReportsAfterTheEarlierStepsWereApplied)
{
    writeLunivo("[USER_OPTIONS]\nWordLength=2\nPCMSwap=1\n[OEM]\nID=acme\n[USB]\nID=vid_16d0&pid_0e3c\n");
    WriteFileBytes(dir.filePath(QStringLiteral("params.ini")), "[Parameters]\nDeviceName=Studio DAC\nFeedback=500\n");
    StartupSequence seq = make();
    EXPECT_EQ(run(seq), QStringLiteral("Remote config not available, try later!"));

    EXPECT_EQ(fetcher.asked, (QStringList{QStringLiteral("acme.ini"), QStringLiteral("config_oem.ini")}));
    EXPECT_FALSE(seq.configLoaded());
    EXPECT_TRUE(seq.ready());
    EXPECT_EQ(window.params.highSpeed.deviceName, QStringLiteral("Studio DAC"));
    EXPECT_EQ(window.params.power, QStringLiteral("500"));
    EXPECT_TRUE(window.journal.contains(QStringLiteral("WordLength=2")));
    EXPECT_TRUE(window.journal.contains(QStringLiteral("PCMSwap=1")));
    EXPECT_EQ(window.oemDisplay, QStringLiteral("acme"));
    EXPECT_EQ(window.identity, QStringLiteral("vid_16d0&pid_0e3c"));
}

TEST_F(StartupTest, OutOfRangeOptionIsNamedReplacedByTheDefaultAndTheSequenceGoesOn)
{
    const struct {
        const char *line;
        const char *applied;
        const char *named; // nullptr: accepted without a message
    } cases[] = {
        {"Prescaler=3", "Prescaler=0", "Prescaler"},
        {"StreamFormat=-2", "StreamFormat=0", "StreamFormat"},
        {"Pin11Map=2", "Pin11Map=0", "Pin11Map"},
        {"Pin1Map=-1", "Pin1Map=-1", nullptr},
        {"WordLength=2", "WordLength=2", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        writeLunivo(QByteArray("[USER_OPTIONS]\n") + c.line + "\nSlaveMode=1\n[OEM]\nID=acme\n");
        window = FakeWindow{};
        fetcher = FakeFetcher{};
        fetcher.answers = {true};
        StartupSequence seq = make();
        EXPECT_EQ(run(seq), QString());

        EXPECT_TRUE(window.journal.contains(QString::fromLatin1(c.applied))) << window.journal.join(u' ').toStdString();
        EXPECT_TRUE(window.journal.contains(QStringLiteral("SlaveMode=1")));
        if (c.named) {
            ASSERT_EQ(window.problems.size(), 1);
            const QString value = QString::fromLatin1(c.line).section(u'=', 1);
            EXPECT_TRUE(window.problems[0].contains(QString::fromLatin1(c.named)) && window.problems[0].contains(value))
                << window.problems[0].toStdString();
        } else {
            EXPECT_TRUE(window.problems.isEmpty());
        }
        EXPECT_EQ(window.oemDisplay, QStringLiteral("acme"));
        EXPECT_EQ(fetcher.asked, QStringList{QStringLiteral("acme.ini")});
    }
}

TEST_F(StartupTest, ReadyOnlyAfterTheParametersAndRunsOnce)
{
    bool readyAtFetch = false;
    StartupSequence seq(folder(), window, [&](RemoteConfig &) {
        readyAtFetch = seq.ready();
        return true;
    });
    EXPECT_FALSE(seq.ready());
    EXPECT_EQ(run(seq), QString());
    EXPECT_FALSE(window.readyDuringDialog);
    EXPECT_TRUE(readyAtFetch);

    const QStringList first = window.journal;
    EXPECT_EQ(run(seq), QString());
    EXPECT_EQ(window.journal, first);
}

TEST_F(StartupTest, ReturnsTheConfigurationItLoadedOrNamesEachFailure)
{
    writeLunivo("[OEM]\nID=acme\n");
    fetcher.answers = {false, true};
    StartupSequence seq = make();
    const RemoteConfig loaded = seq.run();
    EXPECT_EQ(loaded.name, QStringLiteral("config_oem.ini"));
    EXPECT_EQ(loaded.config.cpuList(), QStringList{QStringLiteral("Only")});
    EXPECT_TRUE(loaded.failure.isEmpty());
    EXPECT_EQ(window.configNames, (QStringList{QStringLiteral("acme.ini"), QStringLiteral("config_oem.ini")}));
    EXPECT_EQ(window.applied, QStringList{QStringLiteral("config_oem.ini")});
    EXPECT_TRUE(window.unavailable.isEmpty());

    fetcher.answers = {false, false};
    fetcher.cause = QStringLiteral("the server answered 404");
    StartupSequence failing = make();
    try {
        failing.run();
        ADD_FAILURE() << "no error";
    } catch (const CalderError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Remote config not available, try later!\n"
                                              "The configuration acme.ini cannot be fetched: the server answered 404.\n"
                                              "The configuration config_oem.ini cannot be fetched: the server answered 404."));
    }
    EXPECT_EQ(failing.configName(), QStringLiteral("config_oem.ini"));
    // The window keeps the configuration it was left with, for the updates
    // to say why their list is empty: the one tried last, and why it failed.
    ASSERT_EQ(window.unavailable.size(), 1);
    EXPECT_EQ(window.unavailable[0].name, QStringLiteral("config_oem.ini"));
    EXPECT_FALSE(window.unavailable[0].config.loaded());
    EXPECT_EQ(window.unavailable[0].failure, QStringLiteral("the server answered 404"));
    EXPECT_EQ(window.applied, QStringList{QStringLiteral("config_oem.ini")}); // only the earlier sequence's
}

TEST_F(StartupTest, UnreadableParametersLeaveTheFieldsAlone)
{
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("params.ini")));
    fetcher.answers = {true};
    StartupSequence seq = make();
    EXPECT_EQ(run(seq), QString());
    EXPECT_FALSE(window.journal.contains(QStringLiteral("params")));
    EXPECT_TRUE(seq.ready());
    EXPECT_TRUE(seq.configLoaded());
    // Named, not swallowed.
    EXPECT_EQ(window.problems,
              QStringList{QStringLiteral("Cannot read %1: it is not a regular file").arg(dir.filePath(QStringLiteral("params.ini")))});
}

} // namespace
