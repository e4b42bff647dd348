// The window's handlers end to end: the start-up sequence against a real TLS
// server, local image flashing through a real pseudo-terminal to the simulated
// boot monitor, the encryption tool, the access word and the parameters file.
#include "uitestutil.h"

#include "app/application.h"
#include "app/oemiddialog.h"
#include "core/buildsettings.h"
#include "core/inifile.h"
#include "core/paths.h"
#include "firmware/cipher.h"
#include "jobs/startup.h"
#include "monitor/monitorchannel.h"
#include "sim/monitorserver.h"
#include "support/https_server.h"
#include "support/testutil.h"

#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QTest>
#include <QTextBlock>

#include <gtest/gtest.h>

namespace {

const QByteArray kRemoteConfig = "[list]\nCPU A=a.enc\nCPU B=b.enc\n[xc2c64a]\nCPLD X=x.enc\n"
                                 "[Options]\nFlatCpu=1\ncpldon=1\nbitson=0\ni2con=1\nparmson=1\n"
                                 "[CPU A]\nDescription=First image\n";

QStringList logLines(const MainWindow &form)
{
    QStringList lines;
    for (QTextBlock b = Controls(form).logView->document()->begin(); b.isValid(); b = b.next()) lines << b.text();
    return lines;
}

// The request line of each request the server received.
QStringList requestLines(const HttpsTestServer &server)
{
    QStringList out;
    for (const QByteArray &r : server.requests()) out << QString::fromLatin1(r.left(r.indexOf("\r\n")));
    return out;
}

// Each test gets its own program folder and points the build settings at its server.
class WiringTest : public WindowFolderTest {
protected:
    void useServer(const HttpsTestServer &server)
    {
        WindowFolderTest::useServer(server.hostPort(), TestPki::instance().caFile);
    }
};

// ---------------------------------------------------------------------------
// Start-up sequence

enum class DialogAnswer { Ok, Close };

struct StartupCase {
    const char *name;
    QByteArray lunivo;          // "lunivo.ini" before the start; empty: no file
    DialogAnswer answer;
    QList<int> statuses;        // the server's answer to each configuration fetch
    QStringList expectedPaths;  // what was fetched, in order
    QString expectedDisplay;    // the OEM identifier shown
    bool configApplied;
};

class StartupSequenceTest : public WiringTest, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(StartupSequenceTest, FetchesTheNamedConfigurationAndAppliesIt)
{
    const StartupCase &c = GetParam();
    if (!c.lunivo.isEmpty()) WriteFileBytes(file("lunivo.ini"), c.lunivo);

    HttpsTestServer server;
    QList<TestResponse> responses;
    for (int status : c.statuses) {
        TestResponse r;
        r.status = status;
        if (status == 200) r.body = kRemoteConfig;
        responses << r;
    }
    server.setResponses(responses);
    server.start();
    useServer(server);

    MainWindow form(TestProgramFolder(), TestBuildSettings());
    OemIdDialog dialog(TestProgramFolder(), &form);
    form.setOemDialog(&dialog);
    QString fieldAtOpen = QStringLiteral("(not shown)");
    QTimer answer;
    answer.setInterval(5);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (QApplication::activeModalWidget() != &dialog) return;
        answer.stop();
        fieldAtOpen = DialogControls(dialog).oemIdEdit->text();
        if (c.answer == DialogAnswer::Ok) DialogControls(dialog).okButton->click();
        else dialog.reject(); // the title bar's close button
    });
    answer.start();

    Controls(form).startupTimer->setInterval(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.startup().configLoaded() || !reports.isEmpty(); }, 20000));

    EXPECT_EQ(requestLines(server).replaceInStrings(QStringLiteral(" HTTP/1.0"), QString()), c.expectedPaths);
    EXPECT_EQ(Controls(form).oemIdDisplay->text(), c.expectedDisplay);
    EXPECT_FALSE(Controls(form).startupTimer->isActive());
    if (c.configApplied) {
        EXPECT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
        EXPECT_EQ(Controls(form).cpuList->count(), 2);
        EXPECT_EQ(Controls(form).cpuList->currentText(), QStringLiteral("CPU A"));
        EXPECT_EQ(Controls(form).cpuDescription->toPlainText(), QStringLiteral("First image"));
        EXPECT_TRUE(Controls(form).saveAsButton->isVisibleTo(&form));
        EXPECT_TRUE(Controls(form).flashCpldButton->isVisibleTo(&form));
        EXPECT_TRUE(Controls(form).pages->isTabVisible(1));
        EXPECT_TRUE(Controls(form).pages->isTabVisible(2));
        EXPECT_FALSE(Controls(form).pages->isTabVisible(3));
    } else {
        // The specified line, then the cause of each failed fetch.
        ASSERT_EQ(reports.size(), 1);
        EXPECT_EQ(reports.at(0).section(u'\n', 0, 0), QStringLiteral("Remote config not available, try later!"));
        EXPECT_TRUE(reports.at(0).contains(QStringLiteral("The configuration config_oem.ini cannot be fetched: ")))
            << reports.at(0).toStdString();
        EXPECT_EQ(Controls(form).cpuList->count(), 0);
    }
    // The field shows the stored identifier, in lower case like everything in it.
    EXPECT_EQ(fieldAtOpen,
              IniFile::fromData(c.lunivo).readString(QStringLiteral("OEM"), QStringLiteral("ID"), {}).toLower());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupSequenceTest,
    ::testing::Values(
        StartupCase{"FirstRunOkStoresTheDefaultIdentifier", {}, DialogAnswer::Ok, {200},
                    {QStringLiteral("GET /fwdepot/lunivo.ini")}, QStringLiteral("lunivo"), true},
        StartupCase{"FirstRunClosedStoresNothingAndFallsBackTwice", {}, DialogAnswer::Close, {404, 200},
                    {QStringLiteral("GET /fwdepot/config_oem.ini"), QStringLiteral("GET /fwdepot/config_oem.ini")},
                    QString(), true},
        StartupCase{"EmptyIdentifierUsesTheDefaultConfiguration", "[OEM]\nID=\n", DialogAnswer::Close, {200},
                    {QStringLiteral("GET /fwdepot/config_oem.ini")}, QString(), true},
        StartupCase{"IdentifierKeepsItsLetterCase", "[OEM]\nID=AcMe\n", DialogAnswer::Close, {200},
                    {QStringLiteral("GET /fwdepot/AcMe.ini")}, QStringLiteral("AcMe"), true},
        StartupCase{"OwnConfigurationMissingFallsBack", "[OEM]\nID=acme\n", DialogAnswer::Ok, {404, 200},
                    {QStringLiteral("GET /fwdepot/acme.ini"), QStringLiteral("GET /fwdepot/config_oem.ini")},
                    QStringLiteral("acme"), true},
        StartupCase{"NeitherConfigurationAvailable", "[OEM]\nID=acme\n", DialogAnswer::Ok, {404, 500},
                    {QStringLiteral("GET /fwdepot/acme.ini"), QStringLiteral("GET /fwdepot/config_oem.ini")},
                    QStringLiteral("acme"), false}),
    [](const ::testing::TestParamInfo<StartupCase> &info) { return std::string(info.param.name); });

TEST_F(WiringTest, StartupRestoresStoredValuesAndNamesAnOutOfRangeOne)
{
    WriteFileBytes(file("lunivo.ini"), "[USER_OPTIONS]\nPrescaler=3\nWordLength=2\nPCMSwap=1\nPin11Map=1\n"
                                       "[OEM]\nID=acme\n[USB]\nID=vid_16d0&pid_0f47\n");
    WriteFileBytes(file("params.ini"), "[Parameters]\nDeviceName=Box\nFEEDBACK=500\nFeedBack3=ignored\n");
    HttpsTestServer server;
    TestResponse ok;
    ok.body = kRemoteConfig;
    server.setResponse(ok);
    server.start();
    useServer(server);

    MainWindow form(TestProgramFolder(), TestBuildSettings());
    const MainWindowControls ui = Controls(form);
    ui.startupTimer->setInterval(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.startup().configLoaded() || !reports.isEmpty(); }, 20000));
    EXPECT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();

    const QString log = logLines(form).join(u'\n');
    EXPECT_TRUE(log.contains(QStringLiteral("Prescaler")) && log.contains(u'3')) << log.toStdString();
    EXPECT_EQ(ui.prescalerGroup->choice(), 0);
    EXPECT_EQ(ui.wordLengthGroup->choice(), 2);
    EXPECT_TRUE(ui.pcmSwapBox->isChecked());
    EXPECT_EQ(ui.pin11MapGroup->choice(), 1);
    EXPECT_EQ(ui.oemIdDisplay->text(), QStringLiteral("acme"));
    EXPECT_EQ(ui.deviceIdentityEdit->text(), QStringLiteral("vid_16d0&pid_0f47"));
    EXPECT_EQ(ui.hsDeviceNameEdit->text(), QStringLiteral("Box"));
    EXPECT_EQ(ui.powerEdit->text(), QStringLiteral("500"));
    EXPECT_EQ(ui.cpuList->count(), 2);
}

// Before the sequence has restored the parameters, nothing stores the empty fields.
TEST_F(WiringTest, NoUpdateStoresEmptyFieldsBeforeTheParametersAreRestored)
{
    const QByteArray stored = "[Parameters]\nDeviceName=Box\nVID=0x16d0\n";
    WriteFileBytes(file("params.ini"), stored);
    HttpsTestServer server;
    server.setResponse(TestResponse{.body = kRemoteConfig});
    server.start();
    useServer(server);
    MainWindow form(TestProgramFolder(), TestBuildSettings());
    const MainWindowControls ui = Controls(form);
    ui.startupTimer->stop();
    ASSERT_FALSE(form.startup().ready());
    form.onClearParams();
    EXPECT_EQ(ReadFileBytes(file("params.ini")), stored);

    // Once restored, "Clear" empties the file's twelve keys.
    form.onStartupTimer();
    ASSERT_TRUE(WaitForOperation(form));
    ASSERT_TRUE(form.startup().ready());
    EXPECT_EQ(ui.hsDeviceNameEdit->text(), QStringLiteral("Box"));
    form.onClearParams();
    const IniFile params = IniFile::load(file("params.ini"));
    EXPECT_EQ(params.sectionKeys(QStringLiteral("Parameters")).size(), 12);
    EXPECT_EQ(params.readString(QStringLiteral("Parameters"), QStringLiteral("DeviceName"), QStringLiteral("?")),
              QString());
    EXPECT_TRUE(ui.hsDeviceNameEdit->text().isEmpty());
}

// ---------------------------------------------------------------------------
// Identity, access word, encryption tool

TEST_F(WiringTest, LeavingTheIdentityFieldStoresDisplayAndIdentity)
{
    HttpsTestServer server;
    server.setResponse(TestResponse{.body = kRemoteConfig});
    server.start();
    useServer(server);
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    // Only once the start-up sequence has shown the stored identity.
    form.startup().run();
    ASSERT_TRUE(form.startup().identityRestored());
    ui.oemIdDisplay->setText(QStringLiteral("acme"));
    ui.deviceIdentityEdit->setText(QStringLiteral("vid_16d0&pid_0f47"));
    form.onSaveOemId();
    const IniFile ini = IniFile::load(file("lunivo.ini"));
    EXPECT_EQ(ini.readString(QStringLiteral("OEM"), QStringLiteral("ID"), {}), QStringLiteral("acme"));
    EXPECT_EQ(ini.readString(QStringLiteral("USB"), QStringLiteral("ID"), {}), QStringLiteral("vid_16d0&pid_0f47"));
}

TEST_F(WiringTest, OnlyTheExactAccessWordRevealsTheMaintenanceControls)
{
    const struct {
        const char *vid;
        bool reveals;
    } table[] = {{"Pluvo", true}, {"pluvo", false}, {"Pluvo ", false}, {" Pluvo", false}, {"", false}};
    for (const auto &row : table) {
        SCOPED_TRACE(row.vid);
        ProbeForm form;
        Controls(form).hsVidEdit->setText(QString::fromLatin1(row.vid));
        form.onAdvancedPagePressed();
        for (QWidget *w :
             {static_cast<QWidget *>(Controls(form).keyEdit), static_cast<QWidget *>(Controls(form).encryptButton),
              static_cast<QWidget *>(Controls(form).flashImageButton)})
            EXPECT_EQ(!w->isHidden(), row.reveals) << w->objectName().toStdString();
    }
}

TEST_F(WiringTest, ApplyEnciphersTheChosenFileWithTheKeyField)
{
    const QByteArray plain = QByteArray(20000, 'p') + "tail";
    WriteFileBytes(file("fw.bin"), plain);
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    ui.openDialog->setAnswer([&](const FileChooser &) { return file("fw.bin"); });
    ui.keyEdit->setText(QStringLiteral("another key"));
    EXPECT_EQ(ui.keyEdit->echoMode(), QLineEdit::Password);
    ui.encryptButton->show();
    ui.encryptButton->click();
    EXPECT_TRUE(reports.isEmpty());

    QBuffer enc, back;
    enc.setData(ReadFileBytes(file("fw.bin.enc")));
    ASSERT_EQ(enc.size(), plain.size());
    DecryptFirmware(enc, back, QStringLiteral("another key"));
    EXPECT_EQ(back.data(), plain);
    EXPECT_TRUE(logLines(form).join(QString()).isEmpty()); // nothing logged
}

TEST_F(WiringTest, ApplyReportsFileIoErrorForAnUnreadableFile)
{
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    ui.openDialog->setAnswer([&](const FileChooser &) { return file("missing.bin"); });
    ui.encryptButton->show();
    ui.encryptButton->click();
    // The specified text, then the cause.
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports.at(0).section(u'\n', 0, 0), QStringLiteral("File IO error"));
    EXPECT_TRUE(reports.at(0).contains(QStringLiteral("missing.bin"))) << reports.at(0).toStdString();
}

// ---------------------------------------------------------------------------
// Local image flashing through the window

TEST_F(WiringTest, FlashProgramsALocalImageIntoTheSimulatedMonitor)
{
    BootMonitorServer sim;
    QString error;
    ASSERT_TRUE(sim.start(&error)) << error.toStdString();
    QByteArray image(3 * 256 + 20, '\0');
    for (int i = 0; i < image.size(); ++i) image[i] = char(i * 37 + 11);
    WriteFileBytes(file("local.bin"), image);

    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    form.session().monitor().setPortOverride(sim.slavePath());
    ui.openDialog->setAnswer([&](const FileChooser &) { return file("local.bin"); });
    bool finished = false, ok = false;
    QObject::connect(&form.session().monitor(), &MonitorChannel::runFinished, [&](bool result) {
        finished = true;
        ok = result;
    });
    ui.flashImageButton->show();
    ui.flashImageButton->click();
    // The click returns while the chip is being identified; the run follows.
    EXPECT_TRUE(form.busy());
    ASSERT_TRUE(WaitForOperation(form));
    ASSERT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
    // A step per item up to the last page: "N#", the mode, each page's words
    // and command; the boot bit and the reset follow once the bar is full.
    EXPECT_EQ(ui.progressBar->maximum(), 2 * 4 + 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 10000));
    EXPECT_TRUE(ok);

    EXPECT_EQ(sim.flash().left(image.size()), image);
    EXPECT_TRUE(sim.gpnvm() & 0x2);
    EXPECT_TRUE(sim.resetReceived());
    EXPECT_EQ(ui.progressBar->value(), ui.progressBar->maximum());

    // Stamped lines carry their text after the 17-character stamp.
    QStringList lines = logLines(form);
    ASSERT_GE(lines.size(), 8);
    EXPECT_EQ(lines.mid(0, 2), (QStringList{QString(), QString()}));
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral(" Looking for device..."))) << lines[2].toStdString();
    // The chip identification's line, then the run's own.
    EXPECT_TRUE(lines[3].contains(QStringLiteral(" Chip ATSAM3U4E "))) << lines[3].toStdString();
    EXPECT_TRUE(lines[4].endsWith(QStringLiteral(" Start flash programming"))) << lines[4].toStdString();
    EXPECT_EQ(lines.last(), QStringLiteral(" "));
    EXPECT_EQ(lines[lines.size() - 2], QString(46, u'-'));
    EXPECT_TRUE(lines[lines.size() - 3].endsWith(QStringLiteral(" Done")));
    EXPECT_FALSE(form.session().monitor().isOpen());
    EXPECT_FALSE(RunPacingTimer(form).isActive());
}

TEST_F(WiringTest, FlashWithoutAMonitorLogsAndNeverOpensTheFile)
{
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    bool asked = false;
    ui.openDialog->setAnswer([&](const FileChooser &) {
        asked = true;
        return file("never-read.bin"); // does not exist: opening it would be reported
    });
    ui.flashImageButton->show();
    ui.flashImageButton->click();
    EXPECT_TRUE(asked);
    EXPECT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
    const QStringList lines = logLines(form);
    ASSERT_EQ(lines.size(), 5);
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral(" Looking for device...")));
    EXPECT_TRUE(lines[3].endsWith(QStringLiteral(" Please Erase the Device.")));
    // No module on this machine: what to do next follows.
    EXPECT_TRUE(lines[4].endsWith(QStringLiteral(" plug the module in (or unplug it and plug it in again), then "
                                                 "program it again.")))
        << lines[4].toStdString();
}

TEST_F(WiringTest, CancellingTheDialogLeavesLogAndPortAlone)
{
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    ui.flashImageButton->show();
    ui.flashImageButton->click();
    EXPECT_EQ(logLines(form), (QStringList{QString(), QString()}));
    EXPECT_FALSE(form.session().monitor().isOpen());
}

} // namespace

namespace {

TEST_F(WiringTest, FlashUsesTheProgrammingModeOfTheSettingsFile)
{
    QByteArray image(2 * 256 + 9, '\0');
    for (int i = 0; i < image.size(); ++i) image[i] = char(i * 11 + 5);
    WriteFileBytes(file("local.bin"), image);
    const struct {
        const char *settings;
        bool reads;  // the flash read back on the line
    } cases[] = {
        {"", false},
        {"[Programming]\nVerify=0\nFast=0\n", false},
        {"[Programming]\nFast=1\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.settings);
        WriteFileBytes(file("lunivo.ini"), c.settings);
        BootMonitorServer sim;
        ASSERT_TRUE(sim.start());
        ProbeForm form;
        form.session().monitor().setPortOverride(sim.slavePath());
        Controls(form).openDialog->setAnswer([&](const FileChooser &) { return file("local.bin"); });
        bool finished = false, ok = false;
        QObject::connect(&form.session().monitor(), &MonitorChannel::runFinished, [&](bool result) {
            finished = true;
            ok = result;
        });
        Controls(form).flashImageButton->show();
        Controls(form).flashImageButton->click();
        ASSERT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 10000));
        EXPECT_TRUE(ok);
        EXPECT_EQ(sim.flash().left(image.size()), image);
        EXPECT_TRUE(sim.resetReceived());
        const QStringList commands = sim.commandLog();
        // The flash controller's status is read in every mode; the flash is
        // checked (on the chip) only when verifying.
        EXPECT_TRUE(commands.contains(QStringLiteral("w400E0808,4#")));
        EXPECT_EQ(commands.contains(QStringLiteral("G20001000#")), c.reads);
        const QStringList lines = logLines(form);
        EXPECT_EQ(lines.filter(QStringLiteral(" 768 bytes verified")).size(), c.reads ? 1 : 0);
        EXPECT_EQ(Controls(form).progressBar->value(), Controls(form).progressBar->maximum());
        // The bytes are all in once they are read back: the run's last
        // progress line comes before the read-back's, and the run ends after it.
        const qsizetype full = lines.indexOf(QRegularExpression(QStringLiteral(".* 100% 768/768 bytes, elapsed .*")));
        ASSERT_GE(full, 0) << lines.join(u'\n').toStdString();
        if (c.reads) {
            const qsizetype verified = lines.indexOf(QRegularExpression(QStringLiteral(".* 768 bytes verified")));
            EXPECT_EQ(verified, full + 1) << lines.join(u'\n').toStdString();
        }
        EXPECT_GT(lines.indexOf(QRegularExpression(QStringLiteral(".* Done"))), full);
    }
}

// The mode chosen in the window: stored under [Programming], shown again by
// the next window, and what "Flash" then does on the line: the page commands
// alone; the page commands and the checksum applet; or the programming applet
// and the checksum applet, each started with "G".
TEST_F(WiringTest, ModeChosenInTheWindowIsStoredAndProgramsThatWay)
{
    QByteArray image(2 * 256 + 9, '\0');
    for (int i = 0; i < image.size(); ++i) image[i] = char(i * 13 + 7);
    WriteFileBytes(file("local.bin"), image);
    const struct {
        const char *caption;
        const char *stored;  // Verify, Fast
        bool pageCommands;   // each page written by a command on the line
        int applets;         // code started with "G"
    } cases[] = {
        {"Fast (programmed and checked on the chip)", "11", false, 2},
        {"Verify after programming", "10", true, 1},
        {"Standard (one step every 50 ms)", "00", true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.caption);
        BootMonitorServer sim;
        ASSERT_TRUE(sim.start());
        {
            ProbeForm form;
            const MainWindowControls ui = Controls(form);
            EXPECT_EQ(ui.modeChoice->accessibleName(), QStringLiteral("Programming mode"));
            const int index = ui.modeChoice->findText(QString::fromLatin1(c.caption));
            ASSERT_GE(index, 0);
            ui.modeChoice->setCurrentIndex(index);
            emit ui.modeChoice->activated(index);
            ASSERT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
            EXPECT_TRUE(ui.modeChoice->toolTip().contains(QStringLiteral("128 KiB"))) << ui.modeChoice->toolTip().toStdString();
            const IniFile ini = IniFile::load(file("lunivo.ini"));
            const QString stored = ini.readString(QStringLiteral("Programming"), QStringLiteral("Verify"), QString())
                                   + ini.readString(QStringLiteral("Programming"), QStringLiteral("Fast"), QString());
            EXPECT_EQ(stored, QLatin1String(c.stored));
        }
        ProbeForm form;
        const MainWindowControls ui = Controls(form);
        EXPECT_EQ(ui.modeChoice->currentText(), QLatin1String(c.caption));
        form.session().monitor().setPortOverride(sim.slavePath());
        ui.openDialog->setAnswer([&](const FileChooser &) { return file("local.bin"); });
        bool finished = false, ok = false;
        QObject::connect(&form.session().monitor(), &MonitorChannel::runFinished, [&](bool result) {
            finished = true;
            ok = result;
        });
        ui.flashImageButton->show();
        ui.flashImageButton->click();
        ASSERT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
        ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 15000));
        EXPECT_TRUE(ok) << form.session().monitor().lastError().toStdString();
        EXPECT_EQ(sim.flash().left(image.size()), image);
        EXPECT_EQ(sim.gpnvm(), 2u);
        EXPECT_TRUE(sim.resetReceived());
        const QStringList commands = sim.commandLog();
        // Page 0's erase-and-write command.
        EXPECT_EQ(commands.count(QStringLiteral("W400E0804,5A000003#")), c.pageCommands ? 1 : 0)
            << commands.join(u' ').toStdString();
        EXPECT_EQ(commands.count(QStringLiteral("G20001000#")), c.applets);
        EXPECT_TRUE(ui.progressBar->text().startsWith(QStringLiteral("100% 768/768 bytes, elapsed ")))
            << ui.progressBar->text().toStdString();
    }
}

} // namespace
