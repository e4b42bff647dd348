#pragma once
// Helpers for the window tests.

#include "app/application.h"
#include "app/mainwindow.h"
#include "app/oemiddialog.h"
#include "core/buildsettings.h"
#include "core/paths.h"
#include "firmware/oemconfig.h"
#include "monitor/monitorchannel.h"
#include "support/testutil.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTreeWidget>
#include <QToolButton>
#include <QTabWidget>
#include <QProgressBar>
#include <QListWidget>
#include <QLineEdit>
#include <QLabel>
#include <QComboBox>
#include <QCheckBox>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

// The program folder the window tests hand to the windows and dialogs they
// make: a scratch folder of the test program's own, or a fixture's folder.
inline QString &TestProgramFolder()
{
    static QTemporaryDir scratch;
    static QString folder = ProgramFolder(scratch.path());
    return folder;
}

// A control of a window by its object name; fails the test (and throws) when it is missing.
template <typename W>
W *FindControl(const QObject &window, const char *name)
{
    W *w = window.findChild<W *>(QString::fromLatin1(name));
    if (!w) {
        ADD_FAILURE() << "no control named " << name;
        throw std::runtime_error(name);
    }
    return w;
}

// The main window's controls as a user sees them, found by object name.
struct MainWindowControls {
    TGradientPanel *captionPanel = nullptr;
    QLineEdit *deviceIdentityEdit = nullptr;
    QToolButton *saveOemIdButton = nullptr;
    QLineEdit *oemIdDisplay = nullptr;
    QTabWidget *pages = nullptr;
    QWidget *programmingPage = nullptr;
    QWidget *i2cPage = nullptr;
    QWidget *advancedPage = nullptr;
    QWidget *configBitsPage = nullptr;
    QPlainTextEdit *logView = nullptr;
    QLineEdit *consoleLine = nullptr;
    QWidget *programmingPanel = nullptr;
    QLabel *cpldHeading = nullptr;
    QComboBox *cpldList = nullptr;
    QPushButton *loadFpgaBitmapButton = nullptr;
    QPushButton *flashCpldButton = nullptr;
    QPushButton *saveAsButton = nullptr;
    QPlainTextEdit *cpldDescription = nullptr;
    QLabel *cpuHeading = nullptr;
    QComboBox *cpuList = nullptr;
    QPushButton *eraseButton = nullptr;
    QPushButton *flashCpuButton = nullptr;
    QPushButton *loadImageButton = nullptr;
    QPlainTextEdit *cpuDescription = nullptr;
    QProgressBar *progressBar = nullptr;
    QLabel *eventsLabel = nullptr;
    QListWidget *eventList = nullptr;
    QLineEdit *i2cAddressEdit = nullptr;
    QLineEdit *i2cRegisterEdit = nullptr;
    QLineEdit *i2cValueEdit = nullptr;
    QLineEdit *i2cDescriptionEdit = nullptr;
    QPushButton *addI2cButton = nullptr;
    QPushButton *deleteI2cButton = nullptr;
    QLabel *i2cCommandsLabel = nullptr;
    QTreeWidget *i2cCommandList = nullptr;
    QPushButton *testButton = nullptr;
    QPushButton *writeFlashButton = nullptr;
    QLabel *i2cStatus = nullptr;
    QLineEdit *keyEdit = nullptr;
    QPushButton *encryptButton = nullptr;
    QPushButton *flashImageButton = nullptr;
    QLineEdit *firmwareNameEdit = nullptr;
    TRoundPanel *highSpeedPanel = nullptr;
    TRoundPanel *fullSpeedPanel = nullptr;
    QLineEdit *hsDeviceNameEdit = nullptr;
    QLineEdit *hsManufacturerEdit = nullptr;
    QLineEdit *hsVidEdit = nullptr;
    QLineEdit *hsPidEdit = nullptr;
    QLineEdit *powerEdit = nullptr;
    QLineEdit *feedbackEdit = nullptr;
    QLineEdit *attributesEdit = nullptr;
    QLineEdit *fsDeviceNameEdit = nullptr;
    QLineEdit *fsManufacturerEdit = nullptr;
    QLineEdit *fsVidEdit = nullptr;
    QLineEdit *fsPidEdit = nullptr;
    QLabel *fsPidLabel = nullptr;
    QPushButton *clearParamsButton = nullptr;
    QPushButton *downloadFirmwareButton = nullptr;
    QLabel *sandboxNote = nullptr;
    TRadioGroup *prescalerGroup = nullptr;
    TRadioGroup *wordLengthGroup = nullptr;
    TRadioGroup *streamFormatGroup = nullptr;
    TRadioGroup *pin1MapGroup = nullptr;
    TRadioGroup *pin11MapGroup = nullptr;
    QCheckBox *pcmSwapBox = nullptr;
    QCheckBox *dsdSwapBox = nullptr;
    QCheckBox *dopOffBox = nullptr;
    QCheckBox *startupDelayBox = nullptr;
    QCheckBox *functionsBox = nullptr;
    QCheckBox *slaveModeBox = nullptr;
    QLineEdit *bitOffsetEdit = nullptr;
    QPushButton *writeConfigButton = nullptr;
    QLabel *configStatus = nullptr;
    QTimer *pacingTimer = nullptr;
    QTimer *startupTimer = nullptr;
    QTimer *statusTimer = nullptr;
    TFileDialog *openDialog = nullptr;
    TFileDialog *saveDialog = nullptr;
    TFileDialog *saveLogDialog = nullptr;
    QCheckBox *stationBox = nullptr;
    QLineEdit *recordEdit = nullptr;
    QPushButton *recordButton = nullptr;
    QLabel *stationCounts = nullptr;
    QLabel *stationResult = nullptr;
};
inline MainWindowControls Controls(const MainWindow &window)
{
    MainWindowControls c;
    c.captionPanel = FindControl<TGradientPanel>(window, "captionPanel");
    c.deviceIdentityEdit = FindControl<QLineEdit>(window, "deviceIdentityEdit");
    c.saveOemIdButton = FindControl<QToolButton>(window, "saveOemIdButton");
    c.oemIdDisplay = FindControl<QLineEdit>(window, "oemIdDisplay");
    c.pages = FindControl<QTabWidget>(window, "pages");
    c.programmingPage = FindControl<QWidget>(window, "programmingPage");
    c.i2cPage = FindControl<QWidget>(window, "i2cPage");
    c.advancedPage = FindControl<QWidget>(window, "advancedPage");
    c.configBitsPage = FindControl<QWidget>(window, "configBitsPage");
    c.logView = FindControl<QPlainTextEdit>(window, "logView");
    c.consoleLine = FindControl<QLineEdit>(window, "consoleLine");
    c.programmingPanel = FindControl<QWidget>(window, "programmingPanel");
    c.cpldHeading = FindControl<QLabel>(window, "cpldHeading");
    c.cpldList = FindControl<QComboBox>(window, "cpldList");
    c.loadFpgaBitmapButton = FindControl<QPushButton>(window, "loadFpgaBitmapButton");
    c.flashCpldButton = FindControl<QPushButton>(window, "flashCpldButton");
    c.saveAsButton = FindControl<QPushButton>(window, "saveAsButton");
    c.cpldDescription = FindControl<QPlainTextEdit>(window, "cpldDescription");
    c.cpuHeading = FindControl<QLabel>(window, "cpuHeading");
    c.cpuList = FindControl<QComboBox>(window, "cpuList");
    c.eraseButton = FindControl<QPushButton>(window, "eraseButton");
    c.flashCpuButton = FindControl<QPushButton>(window, "flashCpuButton");
    c.loadImageButton = FindControl<QPushButton>(window, "loadImageButton");
    c.cpuDescription = FindControl<QPlainTextEdit>(window, "cpuDescription");
    c.progressBar = FindControl<QProgressBar>(window, "progressBar");
    c.eventsLabel = FindControl<QLabel>(window, "eventsLabel");
    c.eventList = FindControl<QListWidget>(window, "eventList");
    c.i2cAddressEdit = FindControl<QLineEdit>(window, "i2cAddressEdit");
    c.i2cRegisterEdit = FindControl<QLineEdit>(window, "i2cRegisterEdit");
    c.i2cValueEdit = FindControl<QLineEdit>(window, "i2cValueEdit");
    c.i2cDescriptionEdit = FindControl<QLineEdit>(window, "i2cDescriptionEdit");
    c.addI2cButton = FindControl<QPushButton>(window, "addI2cButton");
    c.deleteI2cButton = FindControl<QPushButton>(window, "deleteI2cButton");
    c.i2cCommandsLabel = FindControl<QLabel>(window, "i2cCommandsLabel");
    c.i2cCommandList = FindControl<QTreeWidget>(window, "i2cCommandList");
    c.testButton = FindControl<QPushButton>(window, "testButton");
    c.writeFlashButton = FindControl<QPushButton>(window, "writeFlashButton");
    c.i2cStatus = FindControl<QLabel>(window, "i2cStatus");
    c.keyEdit = FindControl<QLineEdit>(window, "keyEdit");
    c.encryptButton = FindControl<QPushButton>(window, "encryptButton");
    c.flashImageButton = FindControl<QPushButton>(window, "flashImageButton");
    c.firmwareNameEdit = FindControl<QLineEdit>(window, "firmwareNameEdit");
    c.highSpeedPanel = FindControl<TRoundPanel>(window, "highSpeedPanel");
    c.fullSpeedPanel = FindControl<TRoundPanel>(window, "fullSpeedPanel");
    c.hsDeviceNameEdit = FindControl<QLineEdit>(window, "hsDeviceNameEdit");
    c.hsManufacturerEdit = FindControl<QLineEdit>(window, "hsManufacturerEdit");
    c.hsVidEdit = FindControl<QLineEdit>(window, "hsVidEdit");
    c.hsPidEdit = FindControl<QLineEdit>(window, "hsPidEdit");
    c.powerEdit = FindControl<QLineEdit>(window, "powerEdit");
    c.feedbackEdit = FindControl<QLineEdit>(window, "feedbackEdit");
    c.attributesEdit = FindControl<QLineEdit>(window, "attributesEdit");
    c.fsDeviceNameEdit = FindControl<QLineEdit>(window, "fsDeviceNameEdit");
    c.fsManufacturerEdit = FindControl<QLineEdit>(window, "fsManufacturerEdit");
    c.fsVidEdit = FindControl<QLineEdit>(window, "fsVidEdit");
    c.fsPidEdit = FindControl<QLineEdit>(window, "fsPidEdit");
    c.fsPidLabel = FindControl<QLabel>(window, "fsPidLabel");
    c.clearParamsButton = FindControl<QPushButton>(window, "clearParamsButton");
    c.downloadFirmwareButton = FindControl<QPushButton>(window, "downloadFirmwareButton");
    c.sandboxNote = FindControl<QLabel>(window, "sandboxNote");
    c.prescalerGroup = FindControl<TRadioGroup>(window, "prescalerGroup");
    c.wordLengthGroup = FindControl<TRadioGroup>(window, "wordLengthGroup");
    c.streamFormatGroup = FindControl<TRadioGroup>(window, "streamFormatGroup");
    c.pin1MapGroup = FindControl<TRadioGroup>(window, "pin1MapGroup");
    c.pin11MapGroup = FindControl<TRadioGroup>(window, "pin11MapGroup");
    c.pcmSwapBox = FindControl<QCheckBox>(window, "pcmSwapBox");
    c.dsdSwapBox = FindControl<QCheckBox>(window, "dsdSwapBox");
    c.dopOffBox = FindControl<QCheckBox>(window, "dopOffBox");
    c.startupDelayBox = FindControl<QCheckBox>(window, "startupDelayBox");
    c.functionsBox = FindControl<QCheckBox>(window, "functionsBox");
    c.slaveModeBox = FindControl<QCheckBox>(window, "slaveModeBox");
    c.bitOffsetEdit = FindControl<QLineEdit>(window, "bitOffsetEdit");
    c.writeConfigButton = FindControl<QPushButton>(window, "writeConfigButton");
    c.configStatus = FindControl<QLabel>(window, "configStatus");
    c.pacingTimer = FindControl<QTimer>(window, "pacingTimer");
    c.startupTimer = FindControl<QTimer>(window, "startupTimer");
    c.statusTimer = FindControl<QTimer>(window, "statusTimer");
    c.openDialog = FindControl<TFileDialog>(window, "openDialog");
    c.saveDialog = FindControl<TFileDialog>(window, "saveDialog");
    c.saveLogDialog = FindControl<TFileDialog>(window, "saveLogDialog");
    c.stationBox = FindControl<QCheckBox>(window, "stationBox");
    c.recordEdit = FindControl<QLineEdit>(window, "recordEdit");
    c.recordButton = FindControl<QPushButton>(window, "recordButton");
    c.stationCounts = FindControl<QLabel>(window, "stationCounts");
    c.stationResult = FindControl<QLabel>(window, "stationResult");
    return c;
}

// The OEM identifier dialog's controls, found by object name.
struct OemIdDialogControls {
    QLabel *requestLabel = nullptr;
    QLabel *oemIdLabel = nullptr;
    QLineEdit *oemIdEdit = nullptr;
    QPushButton *okButton = nullptr;
};
inline OemIdDialogControls DialogControls(const OemIdDialog &dialog)
{
    OemIdDialogControls c;
    c.requestLabel = FindControl<QLabel>(dialog, "requestLabel");
    c.oemIdLabel = FindControl<QLabel>(dialog, "oemIdLabel");
    c.oemIdEdit = FindControl<QLineEdit>(dialog, "oemIdEdit");
    c.okButton = FindControl<QPushButton>(dialog, "okButton");
    return c;
}

// What an error report showed.
struct ReportSeen {
    bool shown = false;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
};

// Waits for the next error report, records it and presses its OK button.
// Keep the returned object alive until the report is expected to be over.
inline std::unique_ptr<QTimer> AnswerNextReport(ReportSeen &seen)
{
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(5);
    QTimer *t = timer.get();
    QObject::connect(t, &QTimer::timeout, [t, &seen] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box) return;
        t->stop();
        seen.shown = true;
        seen.text = box->text();
        seen.icon = box->icon();
        seen.buttons = box->standardButtons();
        box->button(QMessageBox::Ok)->click();
    });
    t->start();
    return timer;
}

// The texts of the log pane's time-stamped lines.
inline QStringList StampedTexts(const MainWindow &form)
{
    return StampedTexts(Controls(form).logView->toPlainText());
}

// Clicks the button and waits for the programming run it queued to end: true
// when one was queued and ended well.
inline bool ClickAndWaitForRun(MainWindow &form, QAbstractButton *button, int timeoutMs = 30000)
{
    bool finished = false, ok = false;
    const auto c = QObject::connect(&form.monitor(), &MonitorChannel::runFinished, [&](bool result) {
        finished = true;
        ok = result;
    });
    button->click();
    const bool ended = !form.monitor().pendingItems().isEmpty() && QTest::qWaitFor([&] { return finished; }, timeoutMs);
    QObject::disconnect(c);
    return ended && ok;
}

// The real window with each handler recording its name before doing its own work.
class ProbeForm : public MainWindow {
public:
    ProbeForm() : MainWindow(TestProgramFolder())
    {
        const MainWindowControls c = Controls(*this);
        c.startupTimer->stop();
        // File dialogs answer "cancelled" instead of opening.
        for (TFileDialog *d : {c.openDialog, c.saveDialog}) d->setChooser([](const TFileDialog &) { return QString(); });
    }
    QStringList calls;
#define PROBE(name)                                                                                                    \
    void name() override                                                                                               \
    {                                                                                                                  \
        calls << QStringLiteral(#name);                                                                                \
        MainWindow::name();                                                                                            \
    }
    PROBE(onSaveOemId)
    PROBE(onLoadFpgaBitmap)
    PROBE(onFlashCpld)
    PROBE(onSaveAs)
    PROBE(onErase)
    PROBE(onFlashCpu)
    PROBE(onLoadImage)
    PROBE(onAddI2cCommand)
    PROBE(onDeleteI2cCommand)
    PROBE(onTest)
    PROBE(onWriteFlash)
    PROBE(onAdvancedPagePressed)
    PROBE(onEncrypt)
    PROBE(onFlashImage)
    PROBE(onClearParams)
    PROBE(onPacingTick)
    PROBE(onStatusTimer)
#undef PROBE
};

// A window test with a program folder of its own, the error reports collected
// in reports, and the program-wide state put back afterwards.
class WindowFolderTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString savedFolder = TestProgramFolder();
    BuildSettings savedBuild = CurrentBuildSettings();
    QStringList reports;
    ErrorReportPresenter savedPresenter;

    void SetUp() override
    {
        TestProgramFolder() = ProgramFolder(dir.path());
        savedPresenter = SetErrorReportPresenter([this](const QString &m) { reports << m; });
    }
    void TearDown() override
    {
        SetErrorReportPresenter(savedPresenter);
        SetCurrentBuildSettings(savedBuild);
        TestProgramFolder() = savedFolder;
    }
    QString file(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
    // Points the build settings at a firmware server trusted through caFile.
    void useServer(const QString &hostPort, const QString &caFile)
    {
        BuildSettings b = savedBuild;
        b.firmwareHost = hostPort;
        b.caFile = caFile;
        SetCurrentBuildSettings(b);
    }
};
