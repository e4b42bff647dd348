// The service session without a window, on the simulated boot monitor's
// pseudo-terminal: one operation at a time, a start during a run stops that
// run first and says what the module holds, and the session stays busy until
// the run it started has ended.
#include "core/errors.h"
#include "core/paths.h"
#include "core/useroptions.h"
#include "jobs/servicesession.h"
#include "monitor/monitorchannel.h"
#include "sim/monitorserver.h"
#include "support/testutil.h"

#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace {

// An update as the window's are: the port opened at start, a slow part on
// the worker, the image handed to the session at finish. What it saw of the
// session when it started is kept.
class ProgrammingOperation : public Operation {
public:
    ProgrammingOperation(ServiceSession &session, QByteArray image, std::function<void()> work = {})
        : m_session(session), m_image(std::move(image)), m_work(std::move(work))
    {
    }
    bool start() override
    {
        started = true;
        runAtStart = m_session.runInProgress() || m_session.runUnderWay();
        return m_session.connectMonitor();
    }
    void work(WorkContext &context) override
    {
        if (m_work) context.runBlocking(m_work);
    }
    void finish() override
    {
        finished = true;
        m_session.programFlash(m_image);
        busyAfterFinish = m_session.busy();
    }

    bool started = false, finished = false;
    bool runAtStart = false, busyAfterFinish = false;

private:
    ServiceSession &m_session;
    QByteArray m_image;
    std::function<void()> m_work;
};

class ServiceSessionTest : public ::testing::Test {
public:
    QTemporaryDir dir;
    BootMonitorServer sim;
    std::unique_ptr<ServiceSession> session;
    QStringList log;
    // What the session reported, in order: "busy", "idle", "run ok", "run failed".
    QStringList events;
    QStringList failures;  // operationFailed's messages
    QString lastProgressText;
    const QByteArray first = RandomImage(24 * 256 + 20, 5);
    const QByteArray second = RandomImage(6 * 256 + 8, 9);

    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(sim.start(&error)) << error.toStdString();
        session = std::make_unique<ServiceSession>(ProgramFolder(dir.path()));
        session->setPortOverride(sim.slavePath());
        session->setProgrammingMode({});
        // Shorter ticks than the specified 50 ms, still well above the page time.
        session->monitor().pacingTimer().setInterval(20);
        QObject::connect(session.get(), &ServiceSession::logLine, [this](const QString &line) { log << line; });
        QObject::connect(session.get(), &ServiceSession::busyChanged,
                         [this](bool busy) { events << (busy ? QStringLiteral("busy") : QStringLiteral("idle")); });
        QObject::connect(session.get(), &ServiceSession::runFinished,
                         [this](bool ok) { events << (ok ? QStringLiteral("run ok") : QStringLiteral("run failed")); });
        QObject::connect(session.get(), &ServiceSession::progressChanged,
                         [this](int, const QString &text) { lastProgressText = text; });
        QObject::connect(session.get(), &ServiceSession::operationFailed, [this](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const CalderError &error) {
                failures << error.message();
            } catch (...) {
                failures << QStringLiteral("?");
            }
        });
        WriteFileBytes(dir.filePath(QStringLiteral("first.bin")), first);
        WriteFileBytes(dir.filePath(QStringLiteral("second.bin")), second);
    }
    void TearDown() override { session.reset(); }

    QString fileOf(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
    // The first image's run is being sent, a few pages in.
    ::testing::AssertionResult firstRunUnderWay()
    {
        session->flashImageFile(fileOf("first.bin"));
        if (!QTest::qWaitFor([&] { return session->runInProgress() && session->progressValue() >= 8; }, 10000))
            return ::testing::AssertionFailure() << "the first run did not get going: " << log.join(u'\n').toStdString();
        return ::testing::AssertionSuccess();
    }
    bool waitForIdle(int timeoutMs = 30000)
    {
        return QTest::qWaitFor([&] { return !events.isEmpty() && events.last() == QStringLiteral("idle"); }, timeoutMs);
    }
    QString stopLine() const
    {
        return QStringLiteral("Programming stopped: a new operation was started. The module on %1 did not get its "
                              "boot bit and stays in its boot monitor: program it again.")
            .arg(sim.slavePath());
    }
};

// Each way a front end starts something, pressed while a run is being sent.
struct StartCase {
    const char *name;
    std::function<void(ServiceSessionTest &, std::shared_ptr<ProgrammingOperation> &)> start;
    bool programsSecond;  // the start programs the second image (Erase finds no device here)
};

class StartDuringRun : public ServiceSessionTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartDuringRun, StopsThatRunFirstSaysWhatTheModuleHoldsThenStarts)
{
    std::shared_ptr<ProgrammingOperation> update;
    QStringList deviceResults;
    QObject::connect(session.get(), &ServiceSession::deviceFinished,
                     [&](DeviceCommand, const DeviceResult &r) { deviceResults << r.status; events << r.status; });
    ASSERT_TRUE(firstRunUnderWay());
    const qsizetype linesBefore = log.size();
    GetParam().start(*this, update);
    // The stop comes first, at once; nothing of the new start before it.
    ASSERT_TRUE(log.size() > linesBefore) << log.join(u'\n').toStdString();
    EXPECT_EQ(log.at(linesBefore), stopLine());

    ASSERT_TRUE(waitForIdle()) << log.join(u'\n').toStdString();
    EXPECT_TRUE(failures.isEmpty()) << failures.join(u'\n').toStdString();
    EXPECT_EQ(log.count(stopLine()), 1);
    if (update) {
        EXPECT_TRUE(update->started);
        EXPECT_FALSE(update->runAtStart) << "the operation started while the first run was still under way";
        EXPECT_TRUE(update->busyAfterFinish);
    }
    if (GetParam().programsSecond) {
        // Busy from the first press to the end of the last run, the stopped run ended before the new one.
        EXPECT_EQ(events, (QStringList{QStringLiteral("busy"), QStringLiteral("run failed"), QStringLiteral("run ok"),
                                       QStringLiteral("idle")}));
        EXPECT_EQ(sim.flash().left(second.size()), second);
        EXPECT_TRUE(sim.resetReceived());
        EXPECT_EQ(log.last(), QStringLiteral("Done"));
    } else {
        EXPECT_EQ(events, (QStringList{QStringLiteral("busy"), QStringLiteral("run failed"),
                                       QStringLiteral("Audio Device Not Found!"), QStringLiteral("idle")}));
        EXPECT_FALSE(sim.resetReceived());
    }
    // The new start's first line follows the stop.
    const qsizetype stop = log.indexOf(stopLine());
    EXPECT_EQ(log.mid(stop + 1).count(QStringLiteral("Looking for device...")), GetParam().programsSecond ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    ServiceSession, StartDuringRun,
    ::testing::Values(
        StartCase{"Operation",
                  [](ServiceSessionTest &t, std::shared_ptr<ProgrammingOperation> &update) {
                      update = std::make_shared<ProgrammingOperation>(*t.session, t.second);
                      EXPECT_TRUE(t.session->startOperation(update));
                  },
                  true},
        StartCase{"LocalImage",
                  [](ServiceSessionTest &t, std::shared_ptr<ProgrammingOperation> &) {
                      t.session->flashImageFile(t.fileOf("second.bin"));
                  },
                  true},
        StartCase{"ImageAlone",
                  [](ServiceSessionTest &t, std::shared_ptr<ProgrammingOperation> &) {
                      t.session->programFlash(t.second);
                  },
                  true},
        StartCase{"Erase",
                  [](ServiceSessionTest &t, std::shared_ptr<ProgrammingOperation> &) {
                      EXPECT_TRUE(t.session->runDeviceCommand(DeviceCommand::Erase, QStringLiteral("vid_1234&pid_5678"),
                                                              {}));
                  },
                  false}),
    [](const ::testing::TestParamInfo<StartCase> &info) { return std::string(info.param.name); });

// Two operations pressed one after the other: the first one's work is stopped
// and waited for, only the second one's results count, and busy stays on
// throughout, not cleared by whichever ends first.
TEST_F(ServiceSessionTest, ASecondOperationStopsTheFirstsWorkAndOnlyItsOwnResultsCount)
{
    std::atomic<bool> firstWorking = false;
    auto slowWork = [&] {
        firstWorking = true;
        for (int i = 0; i < 1000 && !QThread::currentThread()->isInterruptionRequested(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        firstWorking = false;
    };
    auto one = std::make_shared<ProgrammingOperation>(*session, first, slowWork);
    bool firstThen = false, secondThen = false;
    ASSERT_TRUE(session->startOperation(one, [&] { firstThen = true; }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(firstWorking); }, 5000));
    EXPECT_TRUE(session->busy());

    bool firstWorkingAtSecondStart = true;
    auto two = std::make_shared<ProgrammingOperation>(*session, second, [&] {});
    struct Watch : Operation {
        std::shared_ptr<ProgrammingOperation> inner;
        std::function<void()> atStart;
        bool start() override
        {
            atStart();
            return inner->start();
        }
        void work(WorkContext &c) override { inner->work(c); }
        void finish() override { inner->finish(); }
    };
    auto watched = std::make_shared<Watch>();
    watched->inner = two;
    watched->atStart = [&] { firstWorkingAtSecondStart = firstWorking; };
    ASSERT_TRUE(session->startOperation(watched, [&] { secondThen = true; }));

    ASSERT_TRUE(waitForIdle()) << log.join(u'\n').toStdString();
    EXPECT_TRUE(failures.isEmpty()) << failures.join(u'\n').toStdString();
    EXPECT_FALSE(firstWorkingAtSecondStart) << "the second operation started beside the first one's work";
    EXPECT_FALSE(one->finished);
    EXPECT_FALSE(firstThen);
    EXPECT_TRUE(two->finished);
    EXPECT_TRUE(secondThen);
    EXPECT_TRUE(log.contains(QStringLiteral("Stopped: a new operation was started."))) << log.join(u'\n').toStdString();
    EXPECT_EQ(events, (QStringList{QStringLiteral("busy"), QStringLiteral("run ok"), QStringLiteral("idle")}));
    EXPECT_EQ(sim.flash().left(second.size()), second);
}

// The session is busy from the start until the run its finish stage queued
// has ended, through the identification and every page.
TEST_F(ServiceSessionTest, StaysBusyUntilTheEndOfTheRunItsOperationQueued)
{
    int idleWhileRunning = 0;
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (session->runInProgress() && !session->busy()) ++idleWhileRunning;
    });
    watch.start();
    auto update = std::make_shared<ProgrammingOperation>(*session, first);
    bool idleSeenBeforeRunEnd = false;
    QObject::connect(session.get(), &ServiceSession::busyChanged, [&](bool busy) {
        if (!busy && !events.contains(QStringLiteral("run ok"))) idleSeenBeforeRunEnd = true;
    });
    ASSERT_TRUE(session->startOperation(update));
    ASSERT_TRUE(waitForIdle()) << log.join(u'\n').toStdString();
    EXPECT_TRUE(update->busyAfterFinish);
    EXPECT_FALSE(idleSeenBeforeRunEnd);
    EXPECT_EQ(idleWhileRunning, 0);
    EXPECT_EQ(events, (QStringList{QStringLiteral("busy"), QStringLiteral("run ok"), QStringLiteral("idle")}));
    EXPECT_EQ(sim.flash().left(first.size()), first);
    // Not working meanwhile: the run itself can be replaced by a further press.
    EXPECT_FALSE(session->working());
}

// A start while the chip is still being identified ends the identification:
// nothing of the first image reaches the flash.
TEST_F(ServiceSessionTest, AStartDuringTheIdentificationEndsItWithNothingWritten)
{
    session->flashImageFile(fileOf("first.bin"));
    ASSERT_TRUE(session->runUnderWay());
    ASSERT_FALSE(session->runInProgress());
    session->flashImageFile(fileOf("second.bin"));
    ASSERT_TRUE(waitForIdle()) << log.join(u'\n').toStdString();
    EXPECT_TRUE(failures.isEmpty()) << failures.join(u'\n').toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Programming stopped: a new operation was started. The module on %1 was "
                                            "being identified; nothing was written to its flash.")
                                 .arg(sim.slavePath())))
        << log.join(u'\n').toStdString();
    EXPECT_EQ(log.count(QStringLiteral("Start flash programming")), 1);
    EXPECT_EQ(sim.flash().left(second.size()), second);
    // The first image's pages beyond the second's never went out.
    EXPECT_EQ(sim.flash().mid(10 * 256, 256), QByteArray(256, '\xff'));
}

// After a failed run the bar says so, where the run stopped, and gives no time still to go.
struct FailCase {
    const char *name;
    std::function<void(ServiceSessionTest &)> fail;
};

class FailedRunProgress : public ServiceSessionTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailedRunProgress, TheBarSaysTheRunFailedWhereItStopped)
{
    ASSERT_TRUE(firstRunUnderWay());
    GetParam().fail(*this);
    ASSERT_TRUE(waitForIdle()) << log.join(u'\n').toStdString();
    ASSERT_EQ(events.value(events.size() - 2), QStringLiteral("run failed"));
    const int value = session->progressValue();
    const int maximum = session->progressMaximum();
    ASSERT_GT(value, 0);
    ASSERT_LT(value, maximum);
    const qint64 total = session->runBytes();
    const qint64 done = total * value / maximum;
    EXPECT_TRUE(lastProgressText.startsWith(
        QStringLiteral("FAILED at %1% %2/%3 bytes, elapsed ").arg(done * 100 / total).arg(done).arg(total)))
        << lastProgressText.toStdString();
    EXPECT_FALSE(lastProgressText.contains(QStringLiteral("remaining"))) << lastProgressText.toStdString();
}

INSTANTIATE_TEST_SUITE_P(ServiceSession, FailedRunProgress,
                         ::testing::Values(FailCase{"Unplugged", [](ServiceSessionTest &t) { t.sim.hangUp(); }},
                                           FailCase{"Stopped",
                                                    [](ServiceSessionTest &t) {
                                                        t.session->stopRun(QStringLiteral("Ctrl-C was pressed"));
                                                    }}),
                         [](const ::testing::TestParamInfo<FailCase> &info) { return std::string(info.param.name); });

// Once stopped (the window closes) nothing starts any more.
TEST_F(ServiceSessionTest, AfterStopNothingStarts)
{
    ASSERT_TRUE(firstRunUnderWay());
    session->stop(QStringLiteral("the window was closed"));
    auto update = std::make_shared<ProgrammingOperation>(*session, second);
    EXPECT_FALSE(session->startOperation(update));
    ASSERT_TRUE(waitForIdle()) << log.join(u'\n').toStdString();
    EXPECT_FALSE(update->started);
    EXPECT_TRUE(log.contains(QStringLiteral("Programming stopped: the window was closed. The module on %1 did not get "
                                            "its boot bit and stays in its boot monitor: program it again.")
                                 .arg(sim.slavePath())))
        << log.join(u'\n').toStdString();
}

} // namespace
