// A press while a module is being programmed: the window asks before that
// run is replaced. No leaves the run whole, Yes stops it (the log says what
// the module holds) and starts the new one. A run that failed leaves the
// progress bar saying so.
#include "uitestutil.h"

#include "monitor/monitorchannel.h"
#include "sim/monitorserver.h"
#include "support/https_server.h"
#include "support/images.h"
#include "support/testutil.h"

#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <mutex>

namespace {

const QByteArray kConfig = "[list]\nMain=main.enc\n"
                           "[xc2c64a]\nCPLD A=cpld.enc\n"
                           "[Options]\nFlatCpu=1\ncpldon=1\n"
                           "[CPLD A]\nDescription=Replug the module now\n";

const QString kQuestion = QStringLiteral("A module is being programmed. Stop that run and start this one?");

class ReplaceRunTest : public WindowFolderTest {
protected:
    HttpsTestServer server;
    BootMonitorServer sim;
    std::mutex requestsLock;
    QList<QByteArray> requested;  // the paths asked for, in order
    const QByteArray cpuImage = PlainImage(40 * 256 + 16, 3);
    const QByteArray cpldImage = PlainImage(5 * 256 + 4, 4);
    QList<bool> runs;  // each run's end, in order

    void SetUp() override
    {
        WindowFolderTest::SetUp();
        const std::map<QByteArray, QByteArray> files{{"/fwdepot/acme.ini", kConfig},
                                                     {"/fwdepot/main.enc", EncipheredImage(cpuImage)},
                                                     {"/fwdepot/cpld.enc", EncipheredImage(cpldImage)}};
        server.setHandler([this, files](const QByteArray &request) {
            const QByteArray path = RequestPath(request);
            {
                std::lock_guard guard(requestsLock);
                requested << path;
            }
            const auto it = files.find(path);
            return it == files.end() ? TestResponse{.status = 404} : TestResponse{.body = it->second};
        });
        server.start();
        useServer(server.hostPort(), TestPki::instance().caFile);
        WriteFileBytes(file("lunivo.ini"), "[OEM]\nID=acme\n");
        WriteFileBytes(file("local.bin"), PlainImage(3 * 256, 5));
        QString error;
        ASSERT_TRUE(sim.start(&error)) << error.toStdString();
    }

    // The window after its start-up, pointed at the simulated module.
    void startUp(ProbeForm &form)
    {
        form.session().monitor().setPortOverride(sim.slavePath());
        QObject::connect(&form.session(), &ServiceSession::runFinished, [this](bool ok) { runs << ok; });
        form.onStartupTimer();
        ASSERT_TRUE(WaitForOperation(form));
        ASSERT_TRUE(form.startup().configLoaded()) << reports.join(u'\n').toStdString();
        // Shorter ticks than the specified 50 ms, still well above the page time.
        RunPacingTimer(form).setInterval(20);
        Controls(form).openDialog->setAnswer([this](const FileChooser &) { return file("local.bin"); });
        Controls(form).logView->setPlainText(QStringLiteral("\n"));
    }
    // "Flash CPU" pressed, its run a few pages in.
    void cpuRunUnderWay(ProbeForm &form)
    {
        Controls(form).flashCpuButton->click();
        ASSERT_TRUE(WaitForOperation(form));
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return form.session().runInProgress() && form.session().progressValue() >= 6; }, 10000))
            << reports.join(u'\n').toStdString();
    }
    bool requestedFile(const QByteArray &path)
    {
        std::lock_guard guard(requestsLock);
        return requested.contains(path);
    }
};

TEST_F(ReplaceRunTest, EachPressDuringARunAsksAndNoLeavesTheRunWhole)
{
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    ASSERT_NO_FATAL_FAILURE(startUp(form));
    ui.flashImageButton->show();
    ASSERT_NO_FATAL_FAILURE(cpuRunUnderWay(form));

    QuestionsSeen seen;
    int askedDuringTheRun = 0;
    const auto answer = AnswerQuestions(seen, QMessageBox::No, [&] {
        if (form.session().runInProgress()) ++askedDuringTheRun;
    });
    const QList<QPushButton *> presses{ui.flashCpuButton,  ui.downloadFirmwareButton, ui.flashCpldButton,
                                       ui.flashImageButton, ui.eraseButton,           ui.saveAsButton};
    form.calls.clear();
    const QSignalSpy ticks(&RunPacingTimer(form), &QTimer::timeout);
    for (QPushButton *button : presses) {
        SCOPED_TRACE(button->objectName().toStdString());
        // The run itself leaves the controls usable.
        EXPECT_TRUE(button->isEnabled());
        button->click();
    }
    // The run went on meanwhile, tick by tick.
    EXPECT_GT(ticks.count(), 0);
    EXPECT_EQ(form.calls, (QStringList{QStringLiteral("onFlashCpu"), QStringLiteral("onFlashCpu"),
                                  QStringLiteral("onFlashCpld"), QStringLiteral("onFlashImage"),
                                  QStringLiteral("onErase"), QStringLiteral("onSaveAs")}));
    EXPECT_EQ(seen.texts, QStringList(presses.size(), kQuestion));
    EXPECT_EQ(seen.names, QStringList(presses.size(), QStringLiteral("replaceRunQuestion")));
    EXPECT_EQ(seen.defaults, QList<QMessageBox::StandardButton>(presses.size(), QMessageBox::No));
    EXPECT_EQ(askedDuringTheRun, presses.size());

    ASSERT_TRUE(QTest::qWaitFor([&] { return !runs.isEmpty(); }, 30000));
    EXPECT_EQ(runs, QList<bool>{true}) << form.session().runError().toStdString();
    EXPECT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
    // The module holds what the first press asked for; nothing else was begun.
    EXPECT_EQ(sim.flash().left(cpuImage.size()), cpuImage);
    EXPECT_TRUE(sim.resetReceived());
    const QStringList texts = TextsWithoutProgress(form);
    EXPECT_EQ(texts.count(QStringLiteral("Looking for device...")), 1) << texts.join(u'\n').toStdString();
    EXPECT_EQ(texts.filter(QStringLiteral("stopped")), QStringList());
    EXPECT_EQ(texts.last(), QStringLiteral("Done"));
    EXPECT_FALSE(requestedFile("/fwdepot/cpld.enc"));
    EXPECT_FALSE(form.busy());
}

// The case that cost a module its firmware: "Flash CPLD" while "Flash CPU"
// programs it. Yes stops the CPU run, saying so, then the CPLD is programmed.
TEST_F(ReplaceRunTest, YesStopsTheRunSaysWhatTheModuleHoldsAndStartsTheNewOne)
{
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    ASSERT_NO_FATAL_FAILURE(startUp(form));
    ASSERT_NO_FATAL_FAILURE(cpuRunUnderWay(form));

    QuestionsSeen seen;
    const auto answer = AnswerQuestions(seen, QMessageBox::Yes);
    ui.flashCpldButton->click();
    EXPECT_EQ(seen.texts, QStringList{kQuestion});
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs.size() == 2; }, 30000)) << TextsWithoutProgress(form).join(u'\n').toStdString();
    EXPECT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
    EXPECT_EQ(runs, (QList<bool>{false, true})) << form.session().runError().toStdString();

    const QStringList texts = TextsWithoutProgress(form);
    const QString stopped = QStringLiteral("Programming stopped: a new operation was started. The module on %1 did not "
                                           "get its boot bit and stays in its boot monitor: program it again.")
                                .arg(sim.slavePath());
    const qsizetype at = texts.indexOf(stopped);
    ASSERT_GE(at, 0) << texts.join(u'\n').toStdString();
    EXPECT_EQ(texts.mid(at + 1, 3), (QStringList{QStringLiteral("Looking for device..."), QStringLiteral("Please Wait..."),
                                                 QStringLiteral("cpld.enc CPLD Firmware received")}))
        << texts.join(u'\n').toStdString();
    EXPECT_EQ(texts.mid(texts.size() - 2),
              (QStringList{QStringLiteral("Done"), QStringLiteral("Replug the module now")}));
    EXPECT_EQ(sim.flash().left(cpldImage.size()), cpldImage);
    EXPECT_TRUE(sim.resetReceived());
    EXPECT_FALSE(form.busy());
    EXPECT_TRUE(ui.flashCpuButton->isEnabled());
}

// After a run that failed the bar says so, where it stopped; no estimate of
// the time left stays behind.
TEST_F(ReplaceRunTest, AFailedRunLeavesTheBarSayingItFailed)
{
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    ASSERT_NO_FATAL_FAILURE(startUp(form));
    ASSERT_NO_FATAL_FAILURE(cpuRunUnderWay(form));
    EXPECT_TRUE(ui.progressBar->format().contains(QStringLiteral("remaining"))) << ui.progressBar->format().toStdString();
    sim.hangUp();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !runs.isEmpty(); }, 10000));
    EXPECT_EQ(runs, QList<bool>{false});
    const QString bar = ui.progressBar->format();
    EXPECT_TRUE(ui.progressBar->isTextVisible());
    EXPECT_TRUE(bar.startsWith(QStringLiteral("FAILED at "))) << bar.toStdString();
    EXPECT_FALSE(bar.contains(QStringLiteral("remaining"))) << bar.toStdString();
    EXPECT_LT(ui.progressBar->value(), ui.progressBar->maximum());
    // Where the bar stands is what its text says.
    const qint64 total = form.session().runBytes();
    const qint64 done = total * ui.progressBar->value() / ui.progressBar->maximum();
    EXPECT_TRUE(bar.startsWith(QStringLiteral("FAILED at %1% %2/%3 bytes").arg(done * 100 / total).arg(done).arg(total)))
        << bar.toStdString();
    // The bar keeps saying so once the window is idle again.
    QTest::qWait(100);
    EXPECT_EQ(ui.progressBar->format(), bar);
    EXPECT_FALSE(form.busy());
}

} // namespace
