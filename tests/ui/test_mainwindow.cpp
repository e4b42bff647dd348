#include "uitestutil.h"

#include "app/application.h"
#include "core/buildsettings.h"
#include "monitor/monitorchannel.h"
#include "core/errors.h"
#include "core/logsink.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QToolButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

QWidget *find(MainWindow &form, const char *name)
{
    return form.findChild<QWidget *>(QString::fromLatin1(name));
}

TEST(MainWindowStart, WindowFrame)
{
    MainWindow form(TestProgramFolder(), TestBuildSettings());
    const MainWindowControls ui = Controls(form);
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Calder 1.18_lat"));
    EXPECT_EQ(form.minimumSize(), QSize(571, 602));
    EXPECT_EQ(form.maximumSize(), QSize(571, 602));
    EXPECT_EQ(form.pos(), QPoint(305, 184));
    const Qt::WindowFlags flags = form.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_FALSE(form.windowIcon().isNull());
    EXPECT_EQ(form.font().family(), QStringLiteral("Arial"));
    EXPECT_EQ(form.font().pixelSize(), 13);
    EXPECT_EQ(form.palette().color(QPalette::WindowText), QColor(0x00, 0x40, 0x80));
    EXPECT_EQ(ui.captionPanel->height(), 34);
    EXPECT_EQ(ui.captionPanel->caption(), QStringLiteral("   Audio Device"));
}

TEST(MainWindowStart, OnlyFirstAndAdvancedTabsShowFirstPageActive)
{
    MainWindow form(TestProgramFolder(), TestBuildSettings());
    const MainWindowControls ui = Controls(form);
    QTabWidget *tabs = ui.pages;
    ASSERT_EQ(tabs->count(), 4);
    const struct {
        QWidget *page;
        const char *caption;
        bool visible;
    } pages[] = {{ui.programmingPage, "Firmware Programming", true},
                 {ui.i2cPage, "I2C Actions Setup", false},
                 {ui.advancedPage, "Advanced", true},
                 {ui.configBitsPage, "Configuration bits", false}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(pages[i].caption);
        EXPECT_EQ(tabs->widget(i), pages[i].page);
        EXPECT_EQ(tabs->tabText(i), QString::fromLatin1(pages[i].caption));
        EXPECT_EQ(tabs->isTabVisible(i), pages[i].visible);
    }
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_TRUE(tabs->tabBar()->font().bold());
}

TEST(MainWindowStart, LogPaneHasTwoEmptyLinesAndProgressIsEmpty)
{
    MainWindow form(TestProgramFolder(), TestBuildSettings());
    const MainWindowControls ui = Controls(form);
    EXPECT_EQ(ui.logView->document()->blockCount(), 2);
    EXPECT_EQ(ui.logView->toPlainText(), QStringLiteral("\n"));
    EXPECT_TRUE(ui.logView->isReadOnly());
    EXPECT_EQ(ui.progressBar->value(), ui.progressBar->minimum());
}

TEST(MainWindowStart, TimersAndFields)
{
    MainWindow form(TestProgramFolder(), TestBuildSettings());
    const MainWindowControls ui = Controls(form);
    EXPECT_EQ(RunPacingTimer(form).interval(), 50);
    EXPECT_FALSE(RunPacingTimer(form).isActive());
    EXPECT_EQ(ui.startupTimer->interval(), 500);
    EXPECT_TRUE(ui.startupTimer->isActive());
    EXPECT_EQ(ui.statusTimer->interval(), 2000);
    EXPECT_FALSE(ui.statusTimer->isActive());
    ui.startupTimer->stop();

    EXPECT_TRUE(form.fpgaBitmap().isEmpty());
    EXPECT_TRUE(form.session().monitor().pendingItems().isEmpty());
}

TEST(MainWindowStart, ControlsHiddenOrDisabledAsDesigned)
{
    MainWindow form(TestProgramFolder(), TestBuildSettings());
    Controls(form).startupTimer->stop();
    const struct {
        const char *name;
        bool shown;
        bool enabled;
    } table[] = {
        // Caption panel.
        {"deviceIdentityEdit", true, true}, {"saveOemIdButton", false, true}, {"oemIdDisplay", true, true},
        // Page 1.
        {"logView", true, true}, {"consoleLine", false, true}, {"cpldHeading", false, true}, {"cpldList", false, true},
        {"loadFpgaBitmapButton", false, true}, {"flashCpldButton", false, true}, {"saveAsButton", false, true},
        {"cpldDescription", false, true},
        {"cpuHeading", true, true}, {"cpuList", true, true}, {"eraseButton", true, true},
        {"flashCpuButton", true, true},
        {"loadImageButton", false, true}, {"cpuDescription", false, true}, {"progressBar", true, true},
        // Page 2.
        {"eventList", true, true}, {"i2cAddressEdit", true, false}, {"i2cRegisterEdit", true, false},
        {"i2cValueEdit", true, false}, {"i2cDescriptionEdit", true, false}, {"addI2cButton", true, false},
        {"deleteI2cButton", false, false}, {"i2cCommandList", true, true}, {"testButton", true, true},
        {"writeFlashButton", true, true},
        {"i2cStatus", true, true},
        // Page 3.
        {"keyEdit", false, true}, {"encryptButton", false, true}, {"flashImageButton", false, true},
        {"firmwareNameEdit", false, true},
        {"hsDeviceNameEdit", true, true}, {"hsManufacturerEdit", true, true}, {"hsVidEdit", true, true},
        {"hsPidEdit", true, true}, {"powerEdit", true, true}, {"feedbackEdit", true, true},
        {"attributesEdit", true, true}, {"fsDeviceNameEdit", true, true}, {"fsManufacturerEdit", true, true},
        {"fsVidEdit", true, true}, {"fsPidEdit", true, true}, {"clearParamsButton", true, true},
        {"downloadFirmwareButton", true, true},
        {"sandboxNote", true, true},
        // Page 4.
        {"prescalerGroup", true, true}, {"wordLengthGroup", true, true}, {"streamFormatGroup", true, true},
        {"pin1MapGroup", true, true}, {"pin11MapGroup", true, true}, {"pcmSwapBox", true, true},
        {"dsdSwapBox", true, true}, {"dopOffBox", true, false}, {"startupDelayBox", true, true},
        {"functionsBox", true, true}, {"slaveModeBox", true, true}, {"bitOffsetEdit", true, true},
        {"writeConfigButton", true, true}, {"configStatus", true, true},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        QWidget *w = find(form, row.name);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(!w->isHidden(), row.shown);
        EXPECT_EQ(w->isEnabled(), row.enabled);
    }
}

TEST(MainWindowStart, CaptionsAndHints)
{
    MainWindow form(TestProgramFolder(), TestBuildSettings());
    const MainWindowControls ui = Controls(form);
    ui.startupTimer->stop();
    const struct {
        const char *name;
        const char *text;
        const char *hint;
    } table[] = {
        {"cpldHeading", "  CPLD Firmware Selection  ", ""},
        {"cpldList", "", "Select the firmware version to download"},
        {"loadFpgaBitmapButton", "Lattice", ""},
        {"flashCpldButton", "Flash CPLD", "Download the CPLD firmware"},
        {"saveAsButton", "Save As", ""},
        {"cpuHeading", "  CPU Firmware Selection  ", ""},
        {"cpuList", "", "Select the firmware version to download"},
        {"eraseButton", "Erase", ""},
        {"flashCpuButton", "Flash CPU", "Download the CPU firmware"},
        {"loadImageButton", "Load", ""},
        {"eventsLabel", "Events", ""},
        {"addI2cButton", "ADD I2C Cmd", ""},
        {"deleteI2cButton", "DEL I2C Cmd", ""},
        {"i2cCommandsLabel", "I2C Command List", ""},
        {"testButton", "Test", ""},
        {"writeFlashButton", "Write Flash", ""},
        {"i2cStatus", "-", ""},
        {"encryptButton", "Apply", ""},
        {"flashImageButton", "Flash", ""},
        {"firmwareNameEdit", "index.html", ""},
        {"fsPidLabel", "PID (0x0e3c)", ""},
        {"clearParamsButton", "Clear", ""},
        {"downloadFirmwareButton", "Download Firmware", ""},
        {"sandboxNote", "This page works only with not \"sandbox\" OEMID", ""},
        {"pcmSwapBox", "PCM Channels SWAP", ""},
        {"dsdSwapBox", "DSD Channels SWAP", ""},
        {"dopOffBox", "Disable DoP detector", ""},
        {"startupDelayBox", "Start up Delay 500 ms", ""},
        {"functionsBox", "Enable F0,F1,F2,F3 functions", ""},
        {"slaveModeBox", "Slave Mode ( MCLK Input )", ""},
        {"writeConfigButton", "Write Flash", ""},
        {"configStatus", "-", ""},
        {"bitOffsetEdit", "0", ""},
        {"deviceIdentityEdit", "vid_16d0&pid_0e3b", ""},
        {"saveOemIdButton", "", "Save the OEM ID"},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        QWidget *w = find(form, row.name);
        ASSERT_NE(w, nullptr);
        QString text;
        if (auto *b = qobject_cast<QAbstractButton *>(w)) text = b->text();
        else if (auto *l = qobject_cast<QLabel *>(w)) text = l->text();
        else if (auto *e = qobject_cast<QLineEdit *>(w)) text = e->text();
        if (!qobject_cast<QToolButton *>(w)) {
            EXPECT_EQ(text, QString::fromLatin1(row.text));
        }
        EXPECT_EQ(w->toolTip(), QString::fromLatin1(row.hint));
    }
    // The labels of the "Advanced" fields.
    QStringList labels;
    for (QLabel *l : ui.advancedPage->findChildren<QLabel *>()) labels << l->text();
    for (const char *caption : {"Device Name  HIGH SPEED 2.0", "Manufacturer", "VID ( 0x16d0 )", "PID (0x0e3b)",
                                "Power", "mA", "Feedback", "ms", "bmAttribute", "Device Name  FULL SPEED 1.0"})
        EXPECT_TRUE(labels.contains(QString::fromLatin1(caption))) << caption;
}

TEST(MainWindowStart, RadioGroupsOnFirstItemCheckBoxesClear)
{
    MainWindow form(TestProgramFolder(), TestBuildSettings());
    const MainWindowControls ui = Controls(form);
    ui.startupTimer->stop();
    const struct {
        ChoiceGroup *group;
        const char *caption;
        QStringList items;
    } groups[] = {
        {ui.prescalerGroup, "Prescaler", {"MCLK /1", "MCLK /2", "MCLK /4"}},
        {ui.wordLengthGroup, "Word length", {"32 bit (64fs)", "24 bit (64fs)", "16 bit (32fs)"}},
        {ui.streamFormatGroup, "Stream format", {"I2S", "Left justified", "Right justified"}},
        {ui.pin1MapGroup, "Pin 1 clock selector Map", {"USB Plugged", "22.5792Mhz selector"}},
        {ui.pin11MapGroup, "Pin 11 clock selector Map", {"MUTE ", "24.576 Mhz selector"}},
    };
    for (const auto &g : groups) {
        SCOPED_TRACE(g.caption);
        EXPECT_EQ(g.group->title(), QString::fromLatin1(g.caption));
        EXPECT_EQ(g.group->choices(), g.items);
        EXPECT_EQ(g.group->choice(), 0);
    }
    for (QCheckBox *c : {ui.pcmSwapBox, ui.dsdSwapBox, ui.dopOffBox, ui.startupDelayBox,
                         ui.functionsBox, ui.slaveModeBox})
        EXPECT_FALSE(c->isChecked()) << c->objectName().toStdString();
}

TEST(MainWindowStart, EditLimitsAndSecretField)
{
    MainWindow form(TestProgramFolder(), TestBuildSettings());
    const MainWindowControls ui = Controls(form);
    ui.startupTimer->stop();
    EXPECT_EQ(ui.deviceIdentityEdit->maxLength(), 17);
    EXPECT_EQ(ui.deviceIdentityEdit->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    EXPECT_TRUE(ui.oemIdDisplay->isReadOnly());
    EXPECT_EQ(ui.oemIdDisplay->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    EXPECT_TRUE(ui.oemIdDisplay->text().isEmpty());
    for (QLineEdit *e : {ui.hsDeviceNameEdit, ui.fsDeviceNameEdit}) EXPECT_EQ(e->maxLength(), 64);
    for (QLineEdit *e : {ui.hsManufacturerEdit, ui.fsManufacturerEdit}) EXPECT_EQ(e->maxLength(), 32);
    for (QLineEdit *e : {ui.hsDeviceNameEdit, ui.hsManufacturerEdit, ui.hsVidEdit, ui.hsPidEdit, ui.powerEdit,
                         ui.feedbackEdit, ui.attributesEdit, ui.fsDeviceNameEdit, ui.fsManufacturerEdit,
                         ui.fsVidEdit, ui.fsPidEdit})
        EXPECT_TRUE(e->text().isEmpty()) << e->objectName().toStdString();
    EXPECT_EQ(ui.keyEdit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(ui.keyEdit->text(), TestBuildSettings().firmwarePassphrase);
    EXPECT_EQ(ui.highSpeedPanel->color(), QColor(0xA6, 0xCA, 0xF0));
    EXPECT_EQ(ui.fullSpeedPanel->color(), QColor(0xCA, 0xEE, 0xFF));
}

TEST(MainWindowStart, EventListAndCommandTable)
{
    MainWindow form(TestProgramFolder(), TestBuildSettings());
    const MainWindowControls ui = Controls(form);
    ui.startupTimer->stop();
    const QStringList events = {"OnReset", "On384Set", "On352Set", "On192Set", "On176Set", "On96Set",
                                "On88Set", "On48Set",  "On44Set",  "OnDSD64",  "OnDSD128", "OnDSD256",
                                "OnDSD512", "OnMute",  "OnUnMute", "OnVolume"};
    ASSERT_EQ(ui.eventList->count(), events.size());
    for (int i = 0; i < events.size(); ++i) EXPECT_EQ(ui.eventList->item(i)->text(), events.at(i));
    EXPECT_TRUE(ui.eventList->selectedItems().isEmpty());
    EXPECT_EQ(ui.eventList->visualItemRect(ui.eventList->item(0)).height(), 20);
    // Every event fits without a partly shown item.
    EXPECT_EQ(ui.eventList->viewport()->height(), 16 * 20);

    ui.pages->setTabVisible(1, true);
    ui.pages->setCurrentWidget(ui.i2cPage);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    QTreeWidget *table = ui.i2cCommandList;
    EXPECT_EQ(table->topLevelItemCount(), 0);
    ASSERT_EQ(table->columnCount(), 4);
    const char *columns[] = {"Address", "Register", "Value", "Description"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(table->headerItem()->text(i), QString::fromLatin1(columns[i]));
    EXPECT_EQ(table->header()->sectionSize(0), 70);
    EXPECT_EQ(table->header()->sectionSize(1), 75);
    EXPECT_EQ(table->header()->sectionSize(2), 49);
    EXPECT_GE(table->header()->sectionSize(3), 150);
    EXPECT_EQ(table->selectionMode(), QAbstractItemView::ExtendedSelection);
    // A column dragged wider stops at its limit.
    table->header()->resizeSection(0, 200);
    EXPECT_EQ(table->header()->sectionSize(0), 80);
}

// Letters arrive in lower case whether typed or pasted.
TEST(LowerCaseFields, TypedAndPastedTextIsLowerCase)
{
    MainWindow form(TestProgramFolder(), TestBuildSettings());
    const MainWindowControls ui = Controls(form);
    ui.startupTimer->stop();
    QLineEdit *field = ui.deviceIdentityEdit;
    field->clear();
    QTest::keyClicks(field, QStringLiteral("VID_16D0&PID_0E3B"));
    EXPECT_EQ(field->text(), QStringLiteral("vid_16d0&pid_0e3b"));

    field->clear();
    QGuiApplication::clipboard()->setText(QStringLiteral("VID_ABCD&PID_EF01"));
    field->paste();
    EXPECT_EQ(field->text(), QStringLiteral("vid_abcd&pid_ef01"));

    // At most 17 characters, even when more are typed.
    field->clear();
    QTest::keyClicks(field, QStringLiteral("VID_16D0&PID_0E3B_EXTRA"));
    EXPECT_EQ(field->text(), QStringLiteral("vid_16d0&pid_0e3b"));
}

TEST(printLog, AppendsStampedLinesAndRawLines)
{
    MainWindow form(TestProgramFolder(), TestBuildSettings());
    const MainWindowControls ui = Controls(form);
    ui.startupTimer->stop();
    const QDateTime before = QDateTime::currentDateTime();
    form.printLog(QStringLiteral("Done"));
    form.printLog(QString());
    form.printLog(QStringLiteral("first\nsecond"));
    form.appendRaw(QStringLiteral("raw data\r\nmore"));
    const QDateTime after = QDateTime::currentDateTime();

    const QStringList lines = ui.logView->toPlainText().split(u'\n');
    ASSERT_EQ(lines.size(), 8);
    EXPECT_EQ(lines.at(0), QString());
    EXPECT_EQ(lines.at(1), QString());
    // The stamp is the minute of the call: before or after, should the minute turn meanwhile.
    const QLocale locale = QLocale::system();
    auto stamped = [&](const QString &line, const QString &text) {
        return line == LogTimeStamp(before, locale) + text || line == LogTimeStamp(after, locale) + text;
    };
    EXPECT_TRUE(stamped(lines.at(2), QStringLiteral("Done"))) << lines.at(2).toStdString();
    EXPECT_TRUE(stamped(lines.at(3), QString())) << lines.at(3).toStdString();
    EXPECT_TRUE(lines.at(3).endsWith(u' '));
    EXPECT_TRUE(stamped(lines.at(4), QStringLiteral("first"))) << lines.at(4).toStdString();
    EXPECT_EQ(lines.at(5), QStringLiteral("second"));
    EXPECT_EQ(lines.at(6), QStringLiteral("raw data"));
    EXPECT_EQ(lines.at(7), QStringLiteral("more"));
}

TEST(printLog, ThroughTheSinkInterface)
{
    MainWindow form(TestProgramFolder(), TestBuildSettings());
    const MainWindowControls ui = Controls(form);
    ui.startupTimer->stop();
    LogSink &sink = form;
    for (int i = 0; i < 300; ++i) sink.printLog(QStringLiteral("line %1").arg(i));
    // Never trimmed: the two empty lines and every logged line stay.
    EXPECT_EQ(ui.logView->document()->blockCount(), 302);
    EXPECT_TRUE(ui.logView->document()->findBlockByNumber(2).text().endsWith(QStringLiteral("line 0")));
    EXPECT_TRUE(ui.logView->document()->lastBlock().text().endsWith(QStringLiteral("line 299")));
}

// A device flooding the serial line: the pane stays within its bound, says
// that older lines went, and keeps the newest ones in order.
TEST(printLog, FloodIsBoundedWithOneLineSayingSo)
{
    MainWindow form(TestProgramFolder(), TestBuildSettings());
    const MainWindowControls ui = Controls(form);
    ui.startupTimer->stop();
    LogSink &sink = form;
    const int total = kLogMaxLines + 2 * kLogTrimLines + 17;
    int most = 0;
    for (int i = 0; i < total; ++i) {
        if (i % 3 == 0) sink.printLog(QStringLiteral("line %1").arg(i));
        else sink.appendRaw(QStringLiteral("line %1").arg(i));
        most = std::max(most, ui.logView->document()->blockCount());
    }
    const QTextDocument *doc = ui.logView->document();
    // The pane fills up to its bound exactly before it is trimmed.
    EXPECT_EQ(most, kLogMaxLines);
    EXPECT_GT(doc->blockCount(), kLogMaxLines - kLogTrimLines);
    EXPECT_EQ(doc->firstBlock().text(), LogTrimmedNotice());
    EXPECT_EQ(ui.logView->toPlainText().count(LogTrimmedNotice()), 1);
    // After the notice, the newest lines without a gap.
    const int kept = doc->blockCount() - 1;
    EXPECT_TRUE(doc->findBlockByNumber(1).text().endsWith(QStringLiteral("line %1").arg(total - kept)));
    EXPECT_TRUE(doc->lastBlock().text().endsWith(QStringLiteral("line %1").arg(total - 1)));
}

// The identifier display is read-only: focus moving on from a disabled
// button never lands there with its text selected.
TEST(OemDisplay, TakesNoFocus)
{
    MainWindow form(TestProgramFolder(), TestBuildSettings());
    const MainWindowControls ui = Controls(form);
    ui.startupTimer->stop();
    ui.oemIdDisplay->setText(QStringLiteral("acme"));
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    ui.flashCpuButton->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), ui.flashCpuButton);
    // An operation with nothing to do disables the controls and enables them again.
    struct Idle : Operation {
        bool start() override { return true; }
        void work(WorkContext &) override {}
        void finish() override {}
    };
    form.startOperation(std::make_shared<Idle>());
    ASSERT_TRUE(WaitForOperation(form));
    EXPECT_NE(QApplication::focusWidget(), ui.oemIdDisplay);
    EXPECT_FALSE(ui.oemIdDisplay->hasSelectedText());
    EXPECT_EQ(ui.oemIdDisplay->focusPolicy(), Qt::NoFocus);
}

TEST(ChoiceGroup, SelectsNoneOrOneAndRejectsOutOfRange)
{
    ChoiceGroup group(QStringLiteral("Prescaler"), {"a", "b", "c"});
    EXPECT_EQ(group.choice(), -1);
    group.setChoice(2);
    EXPECT_EQ(group.choice(), 2);
    group.setChoice(-1);
    EXPECT_EQ(group.choice(), -1);
    group.setChoice(1);
    EXPECT_EQ(group.choice(), 1);
    for (int bad : {3, -2}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(group.setChoice(bad), CalderError);
        EXPECT_EQ(group.choice(), 1);
    }
}

TEST(FileDialogs, ChooserStandsInForTheDialog)
{
    MainWindow form(TestProgramFolder(), TestBuildSettings());
    const MainWindowControls ui = Controls(form);
    ui.startupTimer->stop();
    EXPECT_EQ(ui.openDialog->kind(), FileChooser::Open);
    EXPECT_EQ(ui.saveDialog->kind(), FileChooser::Save);
    QString answer = QStringLiteral("/tmp/image.bin");
    ui.openDialog->setAnswer([&](const FileChooser &) { return answer; });
    EXPECT_EQ(ui.openDialog->choose(), answer);
    EXPECT_EQ(ui.openDialog->lastChoice(), answer);
    // Cancelling keeps the previous choice and reports nothing chosen.
    answer.clear();
    EXPECT_TRUE(ui.openDialog->choose().isEmpty());
    EXPECT_EQ(ui.openDialog->lastChoice(), QStringLiteral("/tmp/image.bin"));
}

TEST(Handlers, ButtonsRunTheirHandlers)
{
    ProbeForm form;
    for (QWidget *w : form.findChildren<QWidget *>()) w->setEnabled(true);
    // Handlers that fail on the empty window report it; nothing may wait for a click.
    QStringList reports;
    const ErrorReportPresenter saved = SetErrorReportPresenter([&](const QString &m) { reports << m; });
    const struct {
        const char *button;
        const char *handler;
    } table[] = {
        {"loadFpgaBitmapButton", "onLoadFpgaBitmap"},
        {"flashCpldButton", "onFlashCpld"},
        {"saveAsButton", "onSaveAs"},
        {"eraseButton", "onErase"},
        {"flashCpuButton", "onFlashCpu"},
        {"loadImageButton", "onLoadImage"},
        {"addI2cButton", "onAddI2cCommand"},
        {"deleteI2cButton", "onDeleteI2cCommand"},
        {"testButton", "onTest"},
        {"writeFlashButton", "onWriteFlash"},
        {"encryptButton", "onEncrypt"},
        {"flashImageButton", "onFlashImage"},
        {"clearParamsButton", "onClearParams"},
        {"downloadFirmwareButton", "onFlashCpu"},
        {"writeConfigButton", "onWriteFlash"},
        {"saveOemIdButton", "onSaveOemId"},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.button);
        form.calls.clear();
        auto *b = qobject_cast<QAbstractButton *>(find(form, row.button));
        ASSERT_NE(b, nullptr);
        b->click();
        EXPECT_EQ(form.calls, QString::fromLatin1(row.handler).split(u','));
        // A device command runs in the background with the buttons disabled.
        ASSERT_TRUE(WaitForOperation(form, 10000));
        for (QWidget *w : form.findChildren<QWidget *>()) w->setEnabled(true);
    }
    SetErrorReportPresenter(saved);
}

// The status timer runs the window's handler; the pacing timer is the run's
// own, and its tick reaches the run: with nothing queued the run says "Done"
// and stops its timer.
TEST(Handlers, TimersRunTheirHandlers)
{
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    for (QTimer *t : {&RunPacingTimer(form), ui.statusTimer}) {
        t->setInterval(1);
        t->start();
    }
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return StampedTexts(form).contains(QStringLiteral("Done")) && !RunPacingTimer(form).isActive()
               && form.calls.contains(QStringLiteral("onStatusTimer"));
    }));
}

TEST(Handlers, StartupTimerRunsOnce)
{
    QStringList reports;
    const auto previous = SetErrorReportPresenter([&](const QString &m) { reports << m; });
    MainWindow form(TestProgramFolder(), TestBuildSettings());
    const MainWindowControls ui = Controls(form);
    ASSERT_TRUE(ui.startupTimer->isActive());
    ui.startupTimer->setInterval(1);
    // The test's firmware server refuses: both configuration fetches fail.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !reports.isEmpty(); }, 20000));
    EXPECT_FALSE(ui.startupTimer->isActive());
    // The specified line, then the cause of each failed fetch.
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports.at(0).section(u'\n', 0, 0), QStringLiteral("Remote config not available, try later!"));
    EXPECT_TRUE(reports.at(0).contains(QStringLiteral("The configuration config_oem.ini cannot be fetched: ")))
        << reports.at(0).toStdString();
    SetErrorReportPresenter(previous);
}

TEST(Handlers, LeavingTheDeviceFieldStoresIt)
{
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    ui.deviceIdentityEdit->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(ui.deviceIdentityEdit->hasFocus());
    form.calls.clear();
    ui.cpuList->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(form.calls, QStringList{QStringLiteral("onSaveOemId")});
}

// Only a press on the free part of the "Advanced" page counts, not one on its controls.
TEST(Handlers, PressOnFreePartOfAdvancedPage)
{
    ProbeForm form;
    const MainWindowControls ui = Controls(form);
    ui.pages->setCurrentWidget(ui.advancedPage);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    QLabel *panelLabel = ui.highSpeedPanel->findChild<QLabel *>();
    ASSERT_NE(panelLabel, nullptr);
    const struct {
        const char *what;
        QWidget *target;
        QPoint pos;
        bool counts;
    } table[] = {
        {"free part between the buttons", ui.advancedPage, QPoint(250, 428), true},
        {"free part under the note", ui.advancedPage, QPoint(500, 490), true},
        {"a label on a frame", panelLabel, QPoint(2, 2), false},
        {"a frame", ui.highSpeedPanel, QPoint(5, 100), false},
        {"an edit", ui.hsVidEdit, QPoint(5, 5), false},
        {"the note", ui.sandboxNote, QPoint(2, 2), false},
        {"a label of a field", ui.fsPidLabel, QPoint(2, 2), false},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.what);
        form.calls.clear();
        QTest::mousePress(row.target, Qt::LeftButton, {}, row.pos);
        QTest::mouseRelease(row.target, Qt::LeftButton, {}, row.pos);
        EXPECT_EQ(form.calls.contains(QStringLiteral("onAdvancedPagePressed")), row.counts);
    }
    // Any mouse button counts.
    form.calls.clear();
    QTest::mousePress(ui.advancedPage, Qt::RightButton, {}, QPoint(250, 428));
    EXPECT_EQ(form.calls, QStringList{QStringLiteral("onAdvancedPagePressed")});
}

TEST(FormLifecycle, CloseReleasesTheBitmap)
{
    MainWindow form(TestProgramFolder(), TestBuildSettings());
    const MainWindowControls ui = Controls(form);
    ui.startupTimer->stop();
    form.show();
    QTemporaryDir dir;
    const QString bitmapFile = dir.filePath(QStringLiteral("bitmap.bin"));
    WriteFileBytes(bitmapFile, QByteArray(1024, '\x5a'));
    ui.openDialog->setAnswer([&](const FileChooser &) { return bitmapFile; });
    ui.loadFpgaBitmapButton->click();
    ASSERT_EQ(form.fpgaBitmap().size(), 1024);
    EXPECT_TRUE(form.close());
    EXPECT_TRUE(form.fpgaBitmap().isEmpty());
}

} // namespace
