// The main job through the window, end to end: the start-up against a real TLS
// server, "Flash CPU" into the simulated boot monitor on a pseudo-terminal,
// "Save As", "Flash CPLD", "Lattice", and the window staying responsive while
// a download runs.
#include "uitestutil.h"

#include "app/application.h"
#include "core/buildsettings.h"
#include "core/hex.h"
#include "core/inifile.h"
#include "core/oemconfig.h"
#include "core/paths.h"
#include "firmware/cipher.h"
#include "jobs/imagefiles.h"
#include "jobs/startup.h"
#include "monitor/monitorchannel.h"
#include "sim/monitorserver.h"
#include "support/https_server.h"
#include "support/images.h"
#include "support/testutil.h"

#include <QBuffer>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QRegularExpression>
#include <QFileDialog>
#include <QDir>
#include <QStandardPaths>
#include <QTimer>
#include <QApplication>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QtEndian>

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <functional>
#include <atomic>
#include <mutex>

namespace {

QByteArray fpgaBlock()
{
    QByteArray block(0x500, '\0');
    for (int i = 0; i < block.size(); ++i) block[i] = char(i * 3 + 5);
    PutBytes(block, 0, Word32(0x20008000) + Word32(0x88201));
    return block;
}

// The raw lines, as the log pane shows them.
QStringList allLines(const MainWindow &form)
{
    QStringList out;
    for (QTextBlock b = Controls(form).logView->document()->begin(); b.isValid(); b = b.next()) out << b.text();
    return out;
}

const QByteArray kConfig = "[list]\nMain=main.enc\nOther=missing.enc\n"
                           "[xc2c64a]\nCPLD A=cpld.enc\n"
                           "[ice40]\nCPLD A=blk.bin\n"
                           "[Options]\nFlatCpu=1\ncpldon=1\n"
                           "[Main]\nManufacturer=0x200\nDeviceName=0x280\nVID=0x300\nFeedBack=0x308\n"
                           "FeedBack1=0x30A\nFeedBack2=0x30C\nFeedBack3=0x30E\n"
                           "[CPLD A]\nDescription=Replug the module now\n";

const QByteArray kParams = "[Parameters]\nManufacturer=ACME\nDeviceName=Box\nVID=0x16d0\nFeedBack=500\n"
                           "FeedBack1=1\nFeedBack2=0xC0\n";

class UpdateTest : public WindowFolderTest {
protected:
    HttpsTestServer server;
    std::mutex filesLock;
    std::map<QByteArray, TestResponse> files; // path -> answer; 404 for the rest
    // Called on the server's thread before a request is answered.
    std::function<void(const QByteArray &path)> beforeAnswer;
    QByteArray plain = PlainImage(0x600, 1);
    QByteArray block = fpgaBlock();

    void SetUp() override
    {
        WindowFolderTest::SetUp();
        server.setHandler([this](const QByteArray &request) {
            const QByteArray path = RequestPath(request);
            if (beforeAnswer) beforeAnswer(path);
            std::lock_guard guard(filesLock);
            const auto it = files.find(path);
            return it == files.end() ? TestResponse{.status = 404} : it->second;
        });
        server.start();
        useServer(server.hostPort(), TestPki::instance().caFile);
        WriteFileBytes(file("lunivo.ini"), "[OEM]\nID=acme\n");
        WriteFileBytes(file("params.ini"), kParams);
        serve("acme.ini", kConfig);
        serve("main.enc", EncipheredImage(plain));
        serve("blk.bin", block);
    }
    // Starts the simulated module and points the window's monitor at its port.
    static ::testing::AssertionResult plugSimulator(ProbeForm &form, BootMonitorServer &sim)
    {
        QString error;
        if (!sim.start(&error)) return ::testing::AssertionFailure() << "the simulator did not start: " << error.toStdString();
        form.session().monitor().setPortOverride(sim.slavePath());
        return ::testing::AssertionSuccess();
    }
    void serve(const char *name, const QByteArray &body, std::chrono::milliseconds delay = {})
    {
        std::lock_guard guard(filesLock);
        files["/fwdepot/" + QByteArray(name)] = TestResponse{.body = body, .delay = delay};
    }
    void remove(const char *name)
    {
        std::lock_guard guard(filesLock);
        files.erase("/fwdepot/" + QByteArray(name));
    }

    // The window after its start-up sequence against the server.
    void startUp(ProbeForm &form)
    {
        form.onStartupTimer();
        ASSERT_TRUE(WaitForOperation(form));
        ASSERT_TRUE(form.startup().configLoaded()) << reports.join(u'\n').toStdString();
        Controls(form).logView->setPlainText(QStringLiteral("\n"));
    }

    // What the personalized image with its block must be, written out by hand.
    QByteArray expectedImage(bool personalized) const
    {
        QByteArray image = plain;
        if (personalized) {
            PutBytes(image, 0x200, Bytes({0x0A, 3, 'A', 0, 'C', 0, 'M', 0, 'E', 0, 0, 0}));
            PutBytes(image, 0x280, Bytes({0x08, 3, 'B', 0, 'o', 0, 'x', 0}));
            PutBytes(image, 0x300, Bytes({0xD0, 0x16}));
            PutBytes(image, 0x308, Bytes({0xFA, 0}));
            PutBytes(image, 0x30A, Bytes({0x04, 0}));
            PutBytes(image, 0x30C, Bytes({0xC0, 0}));
            PutBytes(image, 0x30E, Bytes({0xC0, 0}));
        }
        PutBytes(image, 4, Word32(0x88201));
        QByteArray placed = block;
        PutBytes(placed, 4, Word32(0x80101));
        PutBytes(image, 0x8000, placed);
        return image;
    }
};

// The chip identification's line, before every run's "Start flash programming".
const QString kChipLine =
    QStringLiteral("Chip ATSAM3U4E (CIDR 0x28100960), flash 256 KiB, bank 0 128 KiB in 256-byte pages, monitor v1.1 "
                   "Calder boot monitor (simulated), unique ID 3C5A2E7104B19F68D20B4E87A1F6530C");

const QStringList kPatchLines = {QStringLiteral("Manufacturer:ACME"),     QStringLiteral("Device Name:Box"),
                                 QStringLiteral("VID:0x16d0"),            QStringLiteral("Power:FA (500) mA"),
                                 QStringLiteral("FeedBack:04 (1) ms"),    QStringLiteral("FeedBack2:30C (0xC0) "),
                                 QStringLiteral("FeedBack3:30E (0xC0) ")};

TEST_F(UpdateTest, ClosingTheWindowStopsTheDownloadUnderWay)
{
    {
        std::lock_guard guard(filesLock);
        // Minutes at this pace.
        files["/fwdepot/main.enc"] = TestResponse{.body = EncipheredImage(plain),
                                                  .trickleInterval = std::chrono::milliseconds(200)};
    }
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    startUp(form);
    form.show();
    ui.saveDialog->setAnswer([&](const FileChooser &) { return file("saved.bin"); });
    QElapsedTimer clock;
    QTimer closer;
    closer.setInterval(20);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (!TextsWithoutProgress(form).contains(QStringLiteral("Firmware map available"))) return;
        closer.stop();
        clock.start();
        form.close();
    });
    closer.start();
    ui.saveAsButton->click();
    ASSERT_TRUE(WaitForOperation(form));
    ASSERT_TRUE(clock.isValid()) << TextsWithoutProgress(form).join(u'\n').toStdString();
    EXPECT_LT(clock.elapsed(), 3000);
    EXPECT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
    EXPECT_EQ(TextsWithoutProgress(form).last(), QStringLiteral("Stopped: the window was closed."));
    EXPECT_FALSE(TextsWithoutProgress(form).contains(QStringLiteral("The firmware cannot be downloaded!")));
    EXPECT_FALSE(QFile::exists(file("saved.bin")));
    EXPECT_FALSE(form.busy());
}

TEST_F(UpdateTest, FlashCpuProgramsThePersonalizedImageAndSaveAsWritesTheSameBytes)
{
    BootMonitorServer sim;
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    ASSERT_TRUE(plugSimulator(form, sim));
    startUp(form);
    ui.pages->setCurrentIndex(2);

    ASSERT_TRUE(ClickAndWaitForRun(form, ui.flashCpuButton)) << reports.join(u'\n').toStdString();
    EXPECT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
    EXPECT_EQ(ui.pages->currentIndex(), 0);
    const QByteArray expected = expectedImage(true);
    const QByteArray flash = sim.flash();
    ASSERT_GE(flash.size(), expected.size());
    EXPECT_EQ(flash.left(expected.size()), expected);
    // The last page is filled up with zeros.
    const int pageEnd = (int(expected.size()) + 255) / 256 * 256;
    EXPECT_EQ(flash.mid(expected.size(), pageEnd - expected.size()), QByteArray(pageEnd - expected.size(), '\0'));
    EXPECT_TRUE(sim.gpnvm() & 0x2);
    EXPECT_TRUE(sim.resetReceived());

    QStringList expectedLog = {QStringLiteral("Looking for device..."), QStringLiteral("Please Wait..."),
                               QStringLiteral("Firmware map available")};
    expectedLog << kPatchLines << QStringLiteral("Firmware received") << QStringLiteral("blk.bin 80101-88201")
                << kChipLine << QStringLiteral("Start flash programming") << QStringLiteral("Done");
    EXPECT_EQ(TextsWithoutProgress(form), expectedLog) << TextsWithoutProgress(form).join(u'\n').toStdString();
    const QStringList lines = allLines(form);
    EXPECT_EQ(lines.mid(lines.size() - 2), (QStringList{QString(46, u'-'), QStringLiteral(" ")}));
    EXPECT_EQ(ui.firmwareNameEdit->text(), QStringLiteral("main.enc"));
    EXPECT_EQ(server.requestPaths(),
              (QStringList{QStringLiteral("/fwdepot/acme.ini"), QStringLiteral("/fwdepot/acme.ini"),
                           QStringLiteral("/fwdepot/main.enc"), QStringLiteral("/fwdepot/blk.bin")}));

    // "Save As": no device needed; the file holds exactly what went into the flash.
    ui.logView->setPlainText(QStringLiteral("\n"));
    const QString saved = file("saved.bin");
    WriteFileBytes(saved, QByteArray(100000, 'x')); // an existing, longer file is replaced
    ui.saveDialog->setAnswer([&](const FileChooser &) { return saved; });
    ui.saveAsButton->click();
    ASSERT_TRUE(WaitForOperation(form));
    EXPECT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
    EXPECT_EQ(ReadFileBytes(saved), expected);
    expectedLog = QStringList{QStringLiteral("Please Wait..."), QStringLiteral("Firmware map available")};
    expectedLog << kPatchLines << QStringLiteral("Firmware received") << QStringLiteral("blk.bin 80101-88201")
                << QStringLiteral("Firmware saved as ") + saved;
    EXPECT_EQ(TextsWithoutProgress(form), expectedLog);
    // The button handlers, without the timers'.
    EXPECT_EQ(form.calls.filter(QRegularExpression(QStringLiteral("^on(?!StatusTimer$)"))),
              (QStringList{QStringLiteral("onFlashCpu"), QStringLiteral("onSaveAs")}));
}

TEST_F(UpdateTest, DownloadFirmwareOnTheAdvancedPageIsTheSameUpdate)
{
    ProbeForm form;
    startUp(form);
    Controls(form).downloadFirmwareButton->click();
    ASSERT_TRUE(WaitForOperation(form));
    EXPECT_EQ(form.calls, QStringList{QStringLiteral("onFlashCpu")});
    // No module attached.
    EXPECT_EQ(TextsWithoutProgress(form),
              (QStringList{QStringLiteral("Looking for device..."), QStringLiteral("Please Erase the Device."),
                           QStringLiteral("Neither the boot monitor nor the module's audio device is attached: plug "
                                          "the module in (or unplug it and plug it in again), then program it again.")}));
}

TEST_F(UpdateTest, UnreachableMapReusesThePreviousFirmwareNameUnpersonalized)
{
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    startUp(form);
    const QString first = file("first.bin"), second = file("second.bin");
    QString target = first;
    ui.saveDialog->setAnswer([&](const FileChooser &) { return target; });
    ui.saveAsButton->click();
    ASSERT_TRUE(WaitForOperation(form));
    ASSERT_EQ(ReadFileBytes(first), expectedImage(true)) << reports.join(u'\n').toStdString();

    remove("acme.ini");
    // Another entry is selected, but without the map its file name is unknown.
    ui.cpuList->setCurrentIndex(1);
    ui.logView->setPlainText(QStringLiteral("\n"));
    target = second;
    const int before = server.requestCount();
    ui.saveAsButton->click();
    ASSERT_TRUE(WaitForOperation(form));
    EXPECT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
    EXPECT_EQ(server.requestPaths().mid(before), (QStringList{QStringLiteral("/fwdepot/acme.ini"),
                                                       QStringLiteral("/fwdepot/main.enc"),
                                                       QStringLiteral("/fwdepot/blk.bin")}));
    EXPECT_EQ(ReadFileBytes(second), expectedImage(false));
    EXPECT_EQ(TextsWithoutProgress(form),
              (QStringList{QStringLiteral("Please Wait..."),
                           QStringLiteral("The firmware map is not available (the server answered 404); the file "
                                          "\"main.enc\" is used instead, without personalization."),
                           QStringLiteral("Firmware received"),
                           QStringLiteral("blk.bin 80101-88201"), QStringLiteral("Firmware saved as ") + second}));
}

TEST_F(UpdateTest, MissingImageThenASecondPressReusesTheOpenPort)
{
    BootMonitorServer sim;
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    ASSERT_TRUE(plugSimulator(form, sim));
    startUp(form);

    ui.cpuList->setCurrentIndex(1); // "Other": missing.enc is not on the server
    ui.flashCpuButton->click();
    ASSERT_TRUE(WaitForOperation(form));
    EXPECT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
    const QStringList failed = TextsWithoutProgress(form);
    ASSERT_GE(failed.size(), 4);
    EXPECT_EQ(failed.mid(0, 4), (QStringList{QStringLiteral("Looking for device..."), QStringLiteral("Please Wait..."),
                                             QStringLiteral("Firmware map available"),
                                             QStringLiteral("The firmware cannot be downloaded!")}));
    EXPECT_LE(failed.size(), 5); // the cause, when known, on its own line
    EXPECT_TRUE(form.session().monitor().pendingItems().isEmpty());
    EXPECT_FALSE(RunPacingTimer(form).isActive());
    EXPECT_TRUE(form.session().monitor().isOpen());
    EXPECT_EQ(ui.progressBar->value(), 0);
    EXPECT_TRUE(ui.flashCpuButton->isEnabled());

    ui.cpuList->setCurrentIndex(0);
    ui.logView->setPlainText(QStringLiteral("\n"));
    ASSERT_TRUE(ClickAndWaitForRun(form, ui.flashCpuButton)) << reports.join(u'\n').toStdString();
    EXPECT_EQ(sim.flash().left(expectedImage(true).size()), expectedImage(true));
}

// A second "Flash CPU" while the first run is still being sent, answered Yes:
// that run is stopped first (its port closed, the log saying what the module
// holds), and the new update connects again and programs the module whole.
TEST_F(UpdateTest, SecondFlashCpuWhileARunDrainsReconnectsWhenThatRunClosedThePort)
{
    BootMonitorServer sim;
    ProbeForm form;
    ASSERT_TRUE(plugSimulator(form, sim));
    startUp(form);
    // Shorter ticks than the specified 50 ms, still well above the page time.
    RunPacingTimer(form).setInterval(20);

    QList<bool> runs;
    auto c = QObject::connect(&form.session().monitor(), &MonitorChannel::runFinished,
                              [&](bool result) { runs << result; });
    Controls(form).flashCpuButton->click();
    ASSERT_TRUE(WaitForOperation(form));
    ASSERT_TRUE(RunPacingTimer(form).isActive()) << reports.join(u'\n').toStdString();
    ASSERT_TRUE(form.session().monitor().isOpen());

    Controls(form).logView->setPlainText(QStringLiteral("\n"));
    QuestionsSeen asked;
    const auto answer = AnswerQuestions(asked, QMessageBox::Yes);
    Controls(form).flashCpuButton->click();
    EXPECT_EQ(asked.texts.size(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return runs.size() == 2; }, 60000));
    EXPECT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
    QObject::disconnect(c);
    EXPECT_EQ(runs, (QList<bool>{false, true})) << form.session().monitor().lastError().toStdString();
    const QByteArray expected = expectedImage(true);
    EXPECT_EQ(sim.flash().left(expected.size()), expected);
    EXPECT_TRUE(sim.resetReceived());
    // The stop comes before anything of the new update.
    const QStringList texts = TextsWithoutProgress(form);
    EXPECT_EQ(texts.first(), QStringLiteral("Programming stopped: a new operation was started. The module on %1 did not "
                                            "get its boot bit and stays in its boot monitor: program it again.")
                                 .arg(sim.slavePath()))
        << texts.join(u'\n').toStdString();
    EXPECT_EQ(texts.count(QStringLiteral("Looking for device...")), 1) << texts.join(u'\n').toStdString();
    EXPECT_EQ(texts.last(), QStringLiteral("Done")) << texts.join(u'\n').toStdString();
}

struct RefusedCase {
    const char *name;
    QByteArray params;
    const char *message;
};

class RefusedFieldTest : public UpdateTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedFieldTest, StopsWithTheMessageAndNothingQueuedOrSaved)
{
    const RefusedCase &c = GetParam();
    WriteFileBytes(file("params.ini"), c.params);
    BootMonitorServer sim;
    ProbeForm form;
    ASSERT_TRUE(plugSimulator(form, sim));
    startUp(form);

    Controls(form).flashCpuButton->click();
    ASSERT_TRUE(WaitForOperation(form));
    ASSERT_EQ(reports.size(), 1);
    EXPECT_TRUE(reports[0].contains(QString::fromLatin1(c.message))) << reports[0].toStdString();
    EXPECT_TRUE(form.session().monitor().pendingItems().isEmpty());
    EXPECT_FALSE(RunPacingTimer(form).isActive());
    const QStringList log = TextsWithoutProgress(form);
    EXPECT_TRUE(log.contains(QStringLiteral("Device Name:Box")));
    EXPECT_FALSE(log.contains(QStringLiteral("Firmware received")));

    // "Save As" stops the same way, writes nothing and ends the mode.
    const QString saved = file("never.bin");
    Controls(form).saveDialog->setAnswer([&](const FileChooser &) { return saved; });
    Controls(form).saveAsButton->click();
    ASSERT_TRUE(WaitForOperation(form));
    EXPECT_EQ(reports.size(), 2);
    EXPECT_FALSE(QFile::exists(saved));
    // The next press is an ordinary programming run.
    Controls(form).logView->setPlainText(QStringLiteral("\n"));
    Controls(form).flashCpuButton->click();
    ASSERT_TRUE(WaitForOperation(form));
    EXPECT_EQ(TextsWithoutProgress(form).value(0), QStringLiteral("Looking for device..."));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedFieldTest,
    ::testing::Values(RefusedCase{"HexWithoutPrefix", "[Parameters]\nDeviceName=Box\nVID=16d0\n", kInvalidHexMessage},
                      RefusedCase{"FeedbackZero", "[Parameters]\nDeviceName=Box\nFeedBack1=0\n", "\"Feedback\""},
                      RefusedCase{"FeedbackNegative", "[Parameters]\nDeviceName=Box\nFeedBack1=-2\n", "\"Feedback\""}),
    [](const ::testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.name); });

TEST_F(UpdateTest, ImplausibleImageIsNotProgrammedButSavedWithAWarning)
{
    // What a wrong passphrase makes of an image: the right bytes enciphered with another key.
    QByteArray in = plain, garbage;
    QBuffer src(&in), dst(&garbage);
    DecryptFirmware(src, dst, QStringLiteral("not the passphrase"));
    serve("main.enc", garbage);
    BootMonitorServer sim;
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    ASSERT_TRUE(plugSimulator(form, sim));
    startUp(form);

    ui.flashCpuButton->click();
    ASSERT_TRUE(WaitForOperation(form));
    ASSERT_EQ(reports.size(), 1);
    EXPECT_TRUE(reports[0].contains(QStringLiteral("not a firmware for this module"))) << reports[0].toStdString();
    EXPECT_TRUE(reports[0].contains(QStringLiteral("passphrase")));
    EXPECT_TRUE(form.session().monitor().pendingItems().isEmpty());
    EXPECT_FALSE(RunPacingTimer(form).isActive());

    const QString saved = file("garbage.bin");
    ui.saveDialog->setAnswer([&](const FileChooser &) { return saved; });
    ui.logView->setPlainText(QStringLiteral("\n"));
    ui.saveAsButton->click();
    ASSERT_TRUE(WaitForOperation(form));
    EXPECT_EQ(reports.size(), 1);
    EXPECT_TRUE(QFile::exists(saved));
    const QStringList log = TextsWithoutProgress(form);
    ASSERT_GE(log.size(), 2);
    EXPECT_TRUE(log[log.size() - 2].startsWith(QStringLiteral("Warning: The image is not a firmware")))
        << log.join(u'\n').toStdString();
    EXPECT_EQ(log.last(), QStringLiteral("Firmware saved as ") + saved);
}

TEST_F(UpdateTest, FlashCpldWithAnEmptyListProgramsXc3AndShowsTheInstructionAfterTheRun)
{
    serve("acme.ini", "[list]\nMain=main.enc\n[Options]\ncpldon=1\n");
    const QByteArray cpld = PlainImage(0x180, 9);
    serve("xc3.html", EncipheredImage(cpld));
    BootMonitorServer sim;
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    ASSERT_TRUE(plugSimulator(form, sim));
    startUp(form);
    ASSERT_EQ(ui.cpldList->count(), 0);

    ASSERT_TRUE(ClickAndWaitForRun(form, ui.flashCpldButton)) << reports.join(u'\n').toStdString();
    EXPECT_EQ(sim.flash().left(cpld.size()), cpld);
    EXPECT_EQ(server.requestPaths().last(), QStringLiteral("/fwdepot/xc3.html"));
    EXPECT_EQ(TextsWithoutProgress(form),
              (QStringList{QStringLiteral("Looking for device..."), QStringLiteral("Please Wait..."),
                           QStringLiteral("xc3.html CPLD Firmware received"), kChipLine,
                           QStringLiteral("Start flash programming"), QStringLiteral("Done"),
                           QStringLiteral("When Done Unplug - Replug Wait 3 seconds - Unplug Replug and FLASH CPU")}));
    const QStringList lines = allLines(form);
    EXPECT_EQ(lines.mid(lines.size() - 3, 2), (QStringList{QString(46, u'-'), QStringLiteral(" ")}));
}

TEST_F(UpdateTest, FlashCpldFailedDownloadAndTheEntrysDescription)
{
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    BootMonitorServer sim;
    ASSERT_TRUE(plugSimulator(form, sim));
    startUp(form);
    ui.flashCpldButton->click();
    ASSERT_TRUE(WaitForOperation(form));
    const QStringList log = TextsWithoutProgress(form);
    ASSERT_GE(log.size(), 3);
    EXPECT_EQ(log.mid(0, 3), (QStringList{QStringLiteral("Looking for device..."), QStringLiteral("Please Wait..."),
                                          QStringLiteral("The CPLD firmware cannot be downloaded!")}));
    EXPECT_EQ(ui.progressBar->value(), 0);
    EXPECT_TRUE(form.session().monitor().isOpen());

    // Now the file is there: the second press goes on normally and shows the entry's own text.
    serve("cpld.enc", EncipheredImage(PlainImage(0x100, 3)));
    ui.logView->setPlainText(QStringLiteral("\n"));
    ASSERT_TRUE(ClickAndWaitForRun(form, ui.flashCpldButton)) << reports.join(u'\n').toStdString();
    EXPECT_EQ(TextsWithoutProgress(form).last(), QStringLiteral("Replug the module now"));
}

// A start-up that loaded no configuration leaves the CPU list empty, so that
// "Flash CPU" asks for the default file; the log then says why the list is
// empty and that a restart fetches the configuration again.
TEST_F(UpdateTest, EmptyListAfterAFailedStartUpSaysWhyAfterTheMissingFile)
{
    remove("acme.ini"); // config_oem.ini is not on the server either
    BootMonitorServer sim;
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    ASSERT_TRUE(plugSimulator(form, sim));
    form.onStartupTimer();
    ASSERT_TRUE(WaitForOperation(form));
    ASSERT_FALSE(form.startup().configLoaded());
    ASSERT_EQ(reports.size(), 1);
    EXPECT_TRUE(reports[0].startsWith(QStringLiteral("Remote config not available, try later!")));
    reports.clear();
    EXPECT_EQ(ui.cpuList->count(), 0);

    ui.logView->setPlainText(QStringLiteral("\n"));
    ui.flashCpuButton->click();
    ASSERT_TRUE(WaitForOperation(form));
    EXPECT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
    EXPECT_EQ(server.requestPaths().last(), QStringLiteral("/fwdepot/index.html"));
    EXPECT_EQ(TextsWithoutProgress(form),
              (QStringList{QStringLiteral("Looking for device..."), QStringLiteral("Please Wait..."),
                           QStringLiteral("The firmware map is not available (the server answered 404); the file "
                                          "\"index.html\" is used instead, without personalization."),
                           QStringLiteral("The firmware cannot be downloaded!"), QStringLiteral("The server answered 404."),
                           QStringLiteral("The CPU firmware list is empty because the OEM configuration could not be "
                                          "loaded at start-up (config_oem.ini: the server answered 404). Restart the "
                                          "program to fetch it again.")}));
    EXPECT_TRUE(form.session().monitor().pendingItems().isEmpty());
}

TEST_F(UpdateTest, LatticeBitmapGoesIntoTheBlockOfEveryLaterUpdate)
{
    ProbeForm form;
    startUp(form);
    WriteFileBytes(file("bitmap.bin"), QByteArray(0x20, char(0xB1)));
    Controls(form).openDialog->setAnswer([&](const FileChooser &) { return file("bitmap.bin"); });
    Controls(form).loadFpgaBitmapButton->click();
    EXPECT_EQ(TextsWithoutProgress(form), QStringList{QStringLiteral("Bitmap size:32")});
    EXPECT_EQ(form.fpgaBitmap().size(), 0x20);

    Controls(form).saveDialog->setAnswer([&](const FileChooser &) { return file("with-bitmap.bin"); });
    Controls(form).saveAsButton->click();
    ASSERT_TRUE(WaitForOperation(form));
    QByteArray expected = expectedImage(true);
    PutBytes(expected, 0x8000 + 0x340, QByteArray(0x20, char(0xB1)));
    EXPECT_EQ(ReadFileBytes(file("with-bitmap.bin")), expected);
    EXPECT_TRUE(TextsWithoutProgress(form).contains(QStringLiteral("Injecting local bitmap at 0x340 ")));
}

// The keyboard focus starts on the CPU list, not on the device identity
// field, where stray typing would be stored; an operation that disables the
// list leaves it on the log meanwhile and gives it back to the list after.
// The log, scrolled up by the user, follows the new lines again once an
// operation starts, so that its result shows.
TEST_F(UpdateTest, FocusAndTheLogsViewStayWithTheUserAcrossAnOperation)
{
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    EXPECT_EQ(QApplication::focusWidget(), ui.cpuList);
    startUp(form);
    EXPECT_EQ(QApplication::focusWidget(), ui.cpuList);

    for (int i = 0; i < 200; ++i) form.printLog(QStringLiteral("earlier line %1").arg(i));
    QScrollBar *scroll = ui.logView->verticalScrollBar();
    scroll->setValue(0); // the user reads further up
    serve("main.enc", EncipheredImage(plain), std::chrono::milliseconds(800));
    QWidget *focusMeanwhile = nullptr;
    QTimer::singleShot(300, &form, [&] { focusMeanwhile = QApplication::focusWidget(); });
    ui.saveDialog->setAnswer([&](const FileChooser &) { return file("followed.bin"); });
    ui.saveAsButton->click();
    ASSERT_TRUE(WaitForOperation(form));
    EXPECT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
    EXPECT_EQ(focusMeanwhile, ui.logView);
    EXPECT_EQ(QApplication::focusWidget(), ui.cpuList);
    EXPECT_EQ(scroll->value(), scroll->maximum());
    EXPECT_GT(scroll->maximum(), 0);
    EXPECT_TRUE(TextsWithoutProgress(form).last().startsWith(QStringLiteral("Firmware saved as ")));
}

TEST(SaveAsName, IsTheFirmwaresNameWithBin)
{
    const struct {
        const char *firmware, *suggested;
    } cases[] = {
        {"main.enc", "main.bin"},
        {"index.html", "index.bin"},
        {"demo_cpu_118.bin.enc", "demo_cpu_118.bin"},
        {"firmware", "firmware.bin"},
        {"fw.BIN", "fw.bin"},
        {".enc", ".enc.bin"},
        {"", "firmware.bin"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SuggestedImageFileName(QString::fromLatin1(c.firmware)).toStdString(), c.suggested) << c.firmware;
}

// "Save As", "Save log..." and the production record's "..." open in the
// folder last used, at first the documents folder (not wherever the program
// was started from), with a name to keep.
TEST_F(UpdateTest, SaveDialogsStartInTheFolderLastUsedWithASuggestedName)
{
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    ASSERT_FALSE(documents.isEmpty());
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    startUp(form);
    QString start;
    const auto answering = [&start](const QString &file) {
        return [&start, file](const FileChooser &d) {
            start = d.startPath();
            return file;
        };
    };

    ui.saveDialog->setAnswer(answering(QString()));
    ui.saveAsButton->click();
    EXPECT_EQ(start, QDir(documents).filePath(QStringLiteral("main.bin")));
    ui.saveDialog->setAnswer(answering(file("images/first.bin")));
    QDir(dir.path()).mkpath(QStringLiteral("images"));
    ui.saveAsButton->click();
    ASSERT_TRUE(WaitForOperation(form));
    ui.cpuList->setCurrentIndex(1); // "Other": missing.enc
    ui.saveDialog->setAnswer(answering(QString()));
    ui.saveAsButton->click();
    EXPECT_EQ(start, file("images/missing.bin"));

    ui.saveLogDialog->setAnswer(answering(QString()));
    form.onSaveLog();
    EXPECT_EQ(start, QDir(documents).filePath(QStringLiteral("calder-log.txt")));
    ui.saveLogDialog->setAnswer(answering(file("images/today.txt")));
    form.onSaveLog();
    ui.saveLogDialog->setAnswer(answering(QString()));
    form.onSaveLog();
    EXPECT_EQ(start, file("images/calder-log.txt"));

    ui.recordDialog->setAnswer(answering(file("images/line1.jsonl")));
    ui.recordButton->click();
    EXPECT_EQ(start, QDir(documents).filePath(QStringLiteral("calder-record.jsonl")));
    EXPECT_EQ(ui.recordEdit->text(), file("images/line1.jsonl"));
    ui.recordDialog->setAnswer(answering(QString()));
    ui.recordButton->click();
    EXPECT_EQ(start, file("images/line1.jsonl")); // the record in use
    EXPECT_EQ(ui.recordEdit->text(), file("images/line1.jsonl"));
    EXPECT_TRUE(ui.recordDialog->options().testFlag(QFileDialog::DontConfirmOverwrite)); // a record is appended to
    EXPECT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
}

struct MapCase {
    const char *name;
    QByteArray oemId;      // the identifier in "lunivo.ini"
    QByteArray freshMap;   // the map served at the update (empty: as at start-up)
    QString requested;     // the image file the update asks for
    bool personalized;
    bool freshAtStartup = false; // the start-up already sees the fresh map
};

class FirmwareMapTest : public UpdateTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(FirmwareMapTest, PicksTheImageAndTheOffsetsFromTheFreshMap)
{
    const MapCase &c = GetParam();
    WriteFileBytes(file("lunivo.ini"), "[OEM]\nID=" + c.oemId + "\n");
    serve(c.oemId + ".ini", c.freshAtStartup ? c.freshMap : kConfig);
    serve("index.html", EncipheredImage(plain));
    ProbeForm form;
    startUp(form);
    if (!c.freshMap.isEmpty()) serve(c.oemId + ".ini", c.freshMap);
    Controls(form).saveDialog->setAnswer([&](const FileChooser &) { return file("map.bin"); });
    const int before = server.requestCount();
    Controls(form).saveAsButton->click();
    ASSERT_TRUE(WaitForOperation(form));
    EXPECT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
    EXPECT_EQ(server.requestPaths().value(before + 1), QStringLiteral("/fwdepot/") + c.requested);
    EXPECT_EQ(ReadFileBytes(file("map.bin")), expectedImage(c.personalized));
    const QStringList log = TextsWithoutProgress(form);
    EXPECT_TRUE(log.contains(QStringLiteral("Firmware map available")));
    EXPECT_EQ(log.contains(QStringLiteral("Device Name:Box")), c.personalized);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareMapTest,
    ::testing::Values(
        MapCase{"OwnIdentifier", "acme", {}, QStringLiteral("main.enc"), true},
        // The shared sandbox configuration is never personalized.
        MapCase{"SandboxIdentifier", "lunivo", {}, QStringLiteral("main.enc"), false},
        // The entry vanished from the server's file since start-up.
        MapCase{"EntryGoneFromTheMap", "acme", "[list]\nOther=main.enc\n[ice40]\nCPLD A=blk.bin\n",
                QStringLiteral("index.html"), false},
        // An empty list selects nothing: the default file, no section to read offsets from.
        MapCase{"EmptyList", "acme", "[xc2c64a]\nCPLD A=x\n[ice40]\nCPLD A=blk.bin\n[]\nDeviceName=0x280\n",
                QStringLiteral("index.html"), false, true}),
    [](const ::testing::TestParamInfo<MapCase> &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A slow download does not freeze the window.

class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint) ++paints;
        return false;
    }
};

TEST_F(UpdateTest, WindowRepaintsAndRefusesASecondStartWhileADownloadRuns)
{
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    startUp(form);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    serve("main.enc", EncipheredImage(plain), std::chrono::milliseconds(1500));
    PaintCounter counter;
    ui.logView->viewport()->installEventFilter(&counter);

    struct Seen {
        bool busy = false, cursor = false, progressBusy = false;
        bool startsEnabled = true;
        int paints = 0;
    } seen;
    QTimer probe;
    probe.setSingleShot(true);
    probe.setInterval(400);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        seen.busy = form.busy();
        seen.cursor = QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::BusyCursor;
        seen.progressBusy = ui.progressBar->minimum() == 0 && ui.progressBar->maximum() == 0;
        for (QWidget *w : {static_cast<QWidget *>(ui.flashCpuButton), static_cast<QWidget *>(ui.downloadFirmwareButton),
                           static_cast<QWidget *>(ui.flashCpldButton), static_cast<QWidget *>(ui.saveAsButton),
                           static_cast<QWidget *>(ui.eraseButton), static_cast<QWidget *>(ui.loadFpgaBitmapButton),
                           static_cast<QWidget *>(ui.cpuList), static_cast<QWidget *>(ui.stationBox),
                           static_cast<QWidget *>(ui.recordEdit)})
            seen.startsEnabled = seen.startsEnabled && w->isEnabled();
        // A second press while the first update runs does nothing.
        ui.flashCpuButton->click();
        ui.saveAsButton->click();
        const int before = counter.paints;
        ui.logView->viewport()->update();
        QTest::qWait(100);
        seen.paints = counter.paints - before;
    });
    ui.saveDialog->setAnswer([&](const FileChooser &) { return file("slow.bin"); });
    probe.start();
    ui.saveAsButton->click();
    ASSERT_TRUE(WaitForOperation(form));

    EXPECT_TRUE(seen.busy);
    EXPECT_TRUE(seen.cursor);
    EXPECT_TRUE(seen.progressBusy);
    EXPECT_FALSE(seen.startsEnabled);
    EXPECT_GT(seen.paints, 0);
    EXPECT_EQ(form.calls, QStringList{QStringLiteral("onSaveAs")});
    EXPECT_EQ(ReadFileBytes(file("slow.bin")), expectedImage(true));
    // Afterwards everything is as before.
    EXPECT_FALSE(form.busy());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_TRUE(ui.flashCpuButton->isEnabled());
    EXPECT_TRUE(ui.saveAsButton->isEnabled());
    EXPECT_TRUE(ui.cpuList->isEnabled());
    EXPECT_TRUE(ui.stationBox->isEnabled());
    EXPECT_EQ(ui.progressBar->maximum(), 100);
}

// The handler does not wait for the download: the click returns at once, and
// the update's end (the file written, the controls enabled) comes from the
// window's own event loop.
TEST_F(UpdateTest, TheClickReturnsWhileTheDownloadRunsAndTheUpdateEndsLater)
{
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    startUp(form);
    serve("main.enc", EncipheredImage(plain), std::chrono::milliseconds(1500));
    const QString saved = file("later.bin");
    ui.saveDialog->setAnswer([&](const FileChooser &) { return saved; });
    QElapsedTimer clock;
    clock.start();
    ui.saveAsButton->click();
    EXPECT_LT(clock.elapsed(), 1000);
    EXPECT_TRUE(form.busy());
    EXPECT_FALSE(ui.saveAsButton->isEnabled());
    EXPECT_FALSE(QFile::exists(saved));
    EXPECT_EQ(TextsWithoutProgress(form).value(0), QStringLiteral("Please Wait..."));

    ASSERT_TRUE(WaitForOperation(form));
    EXPECT_GE(clock.elapsed(), 1500);
    EXPECT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
    EXPECT_EQ(ReadFileBytes(saved), expectedImage(true));
    EXPECT_EQ(TextsWithoutProgress(form).last(), QStringLiteral("Firmware saved as ") + saved);
    EXPECT_TRUE(ui.saveAsButton->isEnabled());
}

TEST_F(UpdateTest, StartupConfigurationFetchKeepsTheWindowResponsive)
{
    serve("acme.ini", kConfig, std::chrono::milliseconds(1000));
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    form.show();
    bool busySeen = false, buttonEnabled = true;
    QTimer probe;
    probe.setSingleShot(true);
    probe.setInterval(300);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        busySeen = form.busy();
        buttonEnabled = ui.flashCpuButton->isEnabled();
    });
    probe.start();
    form.onStartupTimer();
    ASSERT_TRUE(WaitForOperation(form));
    EXPECT_TRUE(busySeen);
    EXPECT_FALSE(buttonEnabled);
    EXPECT_TRUE(form.startup().configLoaded());
    EXPECT_EQ(ui.cpuList->count(), 2);
    EXPECT_TRUE(ui.flashCpuButton->isEnabled());
}

// The access word typed into the high-speed VID field reveals the maintenance
// controls; it is no vendor ID and a secret: the file keeps the VID it had (or
// none), and no log line shows the word.
TEST_F(UpdateTest, TheAccessWordInTheVidFieldIsNeverStoredNorLogged)
{
    const QString word = TestBuildSettings().accessWord;
    ASSERT_FALSE(word.isEmpty());
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    startUp(form);
    ui.saveDialog->setAnswer([&](const FileChooser &) { return file("saved.bin"); });
    const struct {
        const char *name;
        QByteArray params; // before the update
        const char *vid;   // stored after it; nullptr: no VID key
    } cases[] = {
        {"a VID stored", kParams, "0x16d0"},
        {"no VID stored", "[Parameters]\nManufacturer=ACME\nDeviceName=Box\n", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        WriteFileBytes(file("params.ini"), c.params);
        ui.hsVidEdit->setText(word);
        form.onAdvancedPagePressed();
        ASSERT_FALSE(ui.flashImageButton->isHidden());
        ui.saveAsButton->click();
        ASSERT_TRUE(WaitForOperation(form));
        // Personalization stops at the VID field, as at any text that is no number.
        EXPECT_EQ(reports, QStringList{QString::fromLatin1(kInvalidHexMessage)});
        EXPECT_FALSE(QFile::exists(file("saved.bin")));

        const IniFile params = IniFile::load(file("params.ini"));
        EXPECT_EQ(params.hasKey(QStringLiteral("Parameters"), QStringLiteral("VID")), c.vid != nullptr);
        if (c.vid) {
            EXPECT_EQ(params.readString(QStringLiteral("Parameters"), QStringLiteral("VID"), {}), QLatin1String(c.vid));
        }
        // The rest is stored as always.
        EXPECT_EQ(params.sectionKeys(QStringLiteral("Parameters")).size(), c.vid ? 12 : 11);
        for (const char *name : {"params.ini", "lunivo.ini"})
            EXPECT_FALSE(ReadFileBytes(file(name)).contains(word.toUtf8())) << name;
        for (const QString &line : allLines(form)) EXPECT_FALSE(line.contains(word)) << line.toStdString();
        EXPECT_EQ(ui.hsVidEdit->text(), word);
    }

    // Any other text is stored as typed, as before.
    ui.hsVidEdit->setText(QStringLiteral("0x16d1"));
    ui.saveAsButton->click();
    ASSERT_TRUE(WaitForOperation(form));
    EXPECT_TRUE(QFile::exists(file("saved.bin"))) << reports.join(u'\n').toStdString();
    EXPECT_EQ(IniFile::load(file("params.ini")).readString(QStringLiteral("Parameters"), QStringLiteral("VID"), {}),
              QStringLiteral("0x16d1"));
}

} // namespace
