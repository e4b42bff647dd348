// Stopping an operation: its download under way ends at once, later steps
// are refused, and the stop is an OperationCancelled saying why.
#include "core/buildsettings.h"
#include "core/errors.h"
#include "firmware/download.h"
#include "jobs/stepworker.h"
#include "support/https_server.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

class StepWorkerTest : public ::testing::Test {
protected:
    QString caFile = TestPki::instance().caFile;
};

TEST_F(StepWorkerTest, StoppingEndsTheDownloadUnderWayAndRefusesLaterSteps)
{
    // A server that would take a minute: one byte every 200 ms.
    HttpsTestServer server;
    server.setResponse({.body = QByteArray(300, 'x'), .trickleInterval = std::chrono::milliseconds(200)});
    server.start();
    StepWorker worker;
    QSignalSpy stops(&worker, &StepWorker::stopRequested);
    QTimer::singleShot(500, &worker, [&] { worker.stop(QStringLiteral("Ctrl-C was pressed")); });

    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadWrite);
    bool ok = true;
    QString why;
    QElapsedTimer clock;
    clock.start();
    try {
        worker.run([&] { ok = DownloadHTTP(server.url(QStringLiteral("/slow.bin")), buffer, DownloadLimits{}, &why, caFile); });
        ADD_FAILURE() << "the step was not stopped";
    } catch (const OperationCancelled &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Stopped: Ctrl-C was pressed."));
    }
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_FALSE(ok);
    EXPECT_EQ(why, QStringLiteral("the download was stopped"));
    EXPECT_TRUE(data.isEmpty());
    EXPECT_EQ(stops.count(), 1);

    bool ran = false;
    EXPECT_THROW(worker.run([&] { ran = true; }), OperationCancelled);
    EXPECT_FALSE(ran);
    worker.stop(QStringLiteral("again"));
    EXPECT_EQ(stops.count(), 1);
    EXPECT_EQ(worker.stopMessage(), QStringLiteral("Stopped: Ctrl-C was pressed."));
}

TEST(StepWorker, RunsTheStepOffTheCallersThreadAndRethrowsItsError)
{
    StepWorker worker;
    QThread *stepThread = nullptr;
    worker.run([&] { stepThread = QThread::currentThread(); });
    EXPECT_NE(stepThread, QThread::currentThread());
    EXPECT_FALSE(worker.stopped());

    try {
        worker.run([] { throw CalderError(QStringLiteral("File IO error")); });
        ADD_FAILURE() << "no error";
    } catch (const OperationCancelled &) {
        ADD_FAILURE() << "an error of the step is not a stop";
    } catch (const CalderError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("File IO error"));
    }
}

} // namespace
