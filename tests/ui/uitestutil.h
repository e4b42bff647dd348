#pragma once
// Helpers for the window tests.

#include "app/application.h"
#include "app/mainwindow.h"
#include "app/oemiddialog.h"
#include "core/buildsettings.h"
#include "core/oemconfig.h"
#include "core/paths.h"
#include "monitor/monitorchannel.h"
#include "support/testutil.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTreeWidget>
#include <QToolButton>
#include <QTabWidget>
#include <QProgressBar>
#include <QRegularExpression>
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

#include <functional>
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

// The build settings the window tests hand to the windows they make: the
// defaults with a firmware server that refuses at once, or a fixture's server.
inline BuildSettings &TestBuildSettings()
{
    static BuildSettings build = [] {
        BuildSettings b = BuildSettings::defaults();
        b.firmwareHost = QStringLiteral("127.0.0.1:1");
        return b;
    }();
    return build;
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

// The main window's controls as a user sees them, found by object name
// (each control's object name is its name here).
#define CALDER_MAIN_WINDOW_CONTROLS(X) \
    X(CaptionPanel, captionPanel) \
    X(QLineEdit, deviceIdentityEdit) \
    X(QToolButton, saveOemIdButton) \
    X(QLineEdit, oemIdDisplay) \
    X(QTabWidget, pages) \
    X(QWidget, programmingPage) \
    X(QWidget, i2cPage) \
    X(QWidget, advancedPage) \
    X(QWidget, configBitsPage) \
    X(QPlainTextEdit, logView) \
    X(QLineEdit, consoleLine) \
    X(QWidget, programmingPanel) \
    X(QLabel, cpldHeading) \
    X(QComboBox, cpldList) \
    X(QPushButton, loadFpgaBitmapButton) \
    X(QPushButton, flashCpldButton) \
    X(QPushButton, saveAsButton) \
    X(QPlainTextEdit, cpldDescription) \
    X(QLabel, cpuHeading) \
    X(QComboBox, cpuList) \
    X(QPushButton, eraseButton) \
    X(QPushButton, flashCpuButton) \
    X(QPushButton, loadImageButton) \
    X(QPlainTextEdit, cpuDescription) \
    X(QProgressBar, progressBar) \
    X(QLabel, eventsLabel) \
    X(QListWidget, eventList) \
    X(QLineEdit, i2cAddressEdit) \
    X(QLineEdit, i2cRegisterEdit) \
    X(QLineEdit, i2cValueEdit) \
    X(QLineEdit, i2cDescriptionEdit) \
    X(QPushButton, addI2cButton) \
    X(QPushButton, deleteI2cButton) \
    X(QLabel, i2cCommandsLabel) \
    X(QTreeWidget, i2cCommandList) \
    X(QPushButton, testButton) \
    X(QPushButton, writeFlashButton) \
    X(QLabel, i2cStatus) \
    X(QLineEdit, keyEdit) \
    X(QPushButton, encryptButton) \
    X(QPushButton, flashImageButton) \
    X(QLineEdit, firmwareNameEdit) \
    X(RoundedPanel, highSpeedPanel) \
    X(RoundedPanel, fullSpeedPanel) \
    X(QLineEdit, hsDeviceNameEdit) \
    X(QLineEdit, hsManufacturerEdit) \
    X(QLineEdit, hsVidEdit) \
    X(QLineEdit, hsPidEdit) \
    X(QLineEdit, powerEdit) \
    X(QLineEdit, feedbackEdit) \
    X(QLineEdit, attributesEdit) \
    X(QLineEdit, fsDeviceNameEdit) \
    X(QLineEdit, fsManufacturerEdit) \
    X(QLineEdit, fsVidEdit) \
    X(QLineEdit, fsPidEdit) \
    X(QLabel, fsPidLabel) \
    X(QPushButton, clearParamsButton) \
    X(QPushButton, downloadFirmwareButton) \
    X(QLabel, sandboxNote) \
    X(ChoiceGroup, prescalerGroup) \
    X(ChoiceGroup, wordLengthGroup) \
    X(ChoiceGroup, streamFormatGroup) \
    X(ChoiceGroup, pin1MapGroup) \
    X(ChoiceGroup, pin11MapGroup) \
    X(QCheckBox, pcmSwapBox) \
    X(QCheckBox, dsdSwapBox) \
    X(QCheckBox, dopOffBox) \
    X(QCheckBox, startupDelayBox) \
    X(QCheckBox, functionsBox) \
    X(QCheckBox, slaveModeBox) \
    X(QLineEdit, bitOffsetEdit) \
    X(QPushButton, writeConfigButton) \
    X(QLabel, configStatus) \
    X(QTimer, startupTimer) \
    X(QTimer, statusTimer) \
    X(FileChooser, openDialog) \
    X(FileChooser, saveDialog) \
    X(FileChooser, saveLogDialog) \
    X(FileChooser, recordDialog) \
    X(QComboBox, modeChoice) \
    X(QCheckBox, stationBox) \
    X(QLineEdit, recordEdit) \
    X(QPushButton, recordButton) \
    X(QLabel, stationCounts) \
    X(QLabel, stationResult)

struct MainWindowControls {
#define CALDER_DECLARE_CONTROL(Type, name) Type *name = nullptr;
    CALDER_MAIN_WINDOW_CONTROLS(CALDER_DECLARE_CONTROL)
#undef CALDER_DECLARE_CONTROL
};
inline MainWindowControls Controls(const MainWindow &window)
{
    MainWindowControls c;
#define CALDER_FIND_CONTROL(Type, name) c.name = FindControl<Type>(window, #name);
    CALDER_MAIN_WINDOW_CONTROLS(CALDER_FIND_CONTROL)
#undef CALDER_FIND_CONTROL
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

// What the question boxes a test answered showed, one entry per box.
struct QuestionsSeen {
    QStringList texts;
    QStringList names;  // the boxes' object names
    QList<QMessageBox::StandardButton> defaults;
};

// Answers every question box (a message box with a Yes and a No button) with
// answer as it appears, after recording it and calling shown. Keep the
// returned object alive while questions are expected.
inline std::unique_ptr<QTimer> AnswerQuestions(QuestionsSeen &seen, QMessageBox::StandardButton answer,
                                               std::function<void()> shown = {})
{
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(5);
    QObject::connect(timer.get(), &QTimer::timeout, [&seen, answer, shown] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->button(QMessageBox::Yes) || !box->button(QMessageBox::No) || !box->isVisible()) return;
        seen.texts << box->text();
        seen.names << box->objectName();
        seen.defaults << box->standardButton(box->defaultButton());
        if (shown) shown();
        box->button(answer)->click();
    });
    timer->start();
    return timer;
}

// The pacing timer of the window's programming runs: the run's own, 50 ms.
inline QTimer &RunPacingTimer(MainWindow &form)
{
    return form.session().monitor().pacingTimer();
}

// The texts of the log pane's time-stamped lines.
inline QStringList StampedTexts(const MainWindow &form)
{
    return StampedTexts(Controls(form).logView->toPlainText());
}

// The stamped texts without the progress lines a flash run logs at each
// quarter it crosses; each run's lines are checked on the way out: quarters
// ascending, the last one the whole image.
inline QStringList TextsWithoutProgress(const MainWindow &form)
{
    static const QRegularExpression progress(
        QStringLiteral("^(\\d+)% (\\d+)/(\\d+) bytes, elapsed \\d+:\\d\\d, remaining (\\d+:\\d\\d|-:--)$"));
    QStringList out;
    int quarter = 0;
    QRegularExpressionMatch last;
    const auto endRun = [&] {
        if (quarter > 0) {
            EXPECT_EQ(last.captured(2), last.captured(3)) << last.captured(0).toStdString();
        }
        quarter = 0;
    };
    for (const QString &text : StampedTexts(form)) {
        const QRegularExpressionMatch m = progress.match(text);
        if (!m.hasMatch()) {
            endRun();
            out << text;
            continue;
        }
        EXPECT_GT(m.captured(1).toInt() / 25, quarter) << text.toStdString();
        quarter = m.captured(1).toInt() / 25;
        last = m;
    }
    endRun();
    return out;
}

// Waits for the operation the window runs in the background (an update, the
// start-up's configuration) to end: its finish stage has run.
inline bool WaitForOperation(const MainWindow &form, int timeoutMs = 30000)
{
    return QTest::qWaitFor([&] { return !form.busy(); }, timeoutMs);
}

// Runs the start-up sequence now through its timer, as at program start, and
// waits until it has ended.
inline void RunStartupNow(MainWindow &form)
{
    QTimer *timer = FindControl<QTimer>(form, "startupTimer");
    timer->setInterval(1);
    timer->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !timer->isActive() && form.startup().identityRestored(); }, 20000));
    ASSERT_TRUE(WaitForOperation(form));
}

// Clicks the button and waits for the programming run it queued to end: true
// when one was queued and ended well.
inline bool ClickAndWaitForRun(MainWindow &form, QAbstractButton *button, int timeoutMs = 30000)
{
    bool finished = false, ok = false;
    const auto c = QObject::connect(&form.session().monitor(), &MonitorChannel::runFinished, [&](bool result) {
        finished = true;
        ok = result;
    });
    button->click();
    const bool ended = WaitForOperation(form, timeoutMs) && !form.session().monitor().pendingItems().isEmpty()
                       && QTest::qWaitFor([&] { return finished; }, timeoutMs);
    QObject::disconnect(c);
    return ended && ok;
}

// The real window with each handler recording its name before doing its own work.
class ProbeForm : public MainWindow {
public:
    ProbeForm() : MainWindow(TestProgramFolder(), TestBuildSettings())
    {
        const MainWindowControls c = Controls(*this);
        c.startupTimer->stop();
        // File dialogs answer "cancelled" instead of opening.
        for (FileChooser *d : {c.openDialog, c.saveDialog, c.recordDialog})
            d->setAnswer([](const FileChooser &) { return QString(); });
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
    PROBE(onStatusTimer)
#undef PROBE
};

// A window test with a program folder of its own, the error reports collected
// in reports, and the program-wide state put back afterwards.
class WindowFolderTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString savedFolder = TestProgramFolder();
    BuildSettings savedBuild = TestBuildSettings();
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
        TestBuildSettings() = savedBuild;
        TestProgramFolder() = savedFolder;
    }
    QString file(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
    // Points the windows made from here on at a firmware server trusted through caFile.
    void useServer(const QString &hostPort, const QString &caFile)
    {
        TestBuildSettings().firmwareHost = hostPort;
        TestBuildSettings().caFile = caFile;
    }
};
