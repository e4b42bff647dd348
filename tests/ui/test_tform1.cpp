#include "uitestutil.h"

#include "app/application.h"
#include "core/buildsettings.h"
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

QWidget *find(TForm1 &form, const char *name)
{
    return form.findChild<QWidget *>(QString::fromLatin1(name));
}

TEST(TForm1Start, WindowFrame)
{
    TForm1 form;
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
    EXPECT_EQ(form.NetGradient1->height(), 34);
    EXPECT_EQ(form.NetGradient1->caption(), QStringLiteral("   Audio Device"));
}

TEST(TForm1Start, OnlyFirstAndAdvancedTabsShowFirstPageActive)
{
    TForm1 form;
    QTabWidget *tabs = form.PageControl1;
    ASSERT_EQ(tabs->count(), 4);
    const struct {
        QWidget *page;
        const char *caption;
        bool visible;
    } pages[] = {{form.TabSheet1, "Firmware Programming", true},
                 {form.TabSheet2, "I2C Actions Setup", false},
                 {form.TabSheet3, "Advanced", true},
                 {form.TabSheet4, "Configuration bits", false}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(pages[i].caption);
        EXPECT_EQ(tabs->widget(i), pages[i].page);
        EXPECT_EQ(tabs->tabText(i), QString::fromLatin1(pages[i].caption));
        EXPECT_EQ(tabs->isTabVisible(i), pages[i].visible);
    }
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_TRUE(tabs->tabBar()->font().bold());
}

TEST(TForm1Start, LogPaneHasTwoEmptyLinesAndProgressIsEmpty)
{
    TForm1 form;
    EXPECT_EQ(form.Memo1->document()->blockCount(), 2);
    EXPECT_EQ(form.Memo1->toPlainText(), QStringLiteral("\n"));
    EXPECT_TRUE(form.Memo1->isReadOnly());
    EXPECT_EQ(form.ProgressBar1->value(), form.ProgressBar1->minimum());
}

TEST(TForm1Start, TimersAndFields)
{
    TForm1 form;
    EXPECT_EQ(form.Timer1->interval(), 50);
    EXPECT_FALSE(form.Timer1->isActive());
    EXPECT_EQ(form.Timer2->interval(), 500);
    EXPECT_TRUE(form.Timer2->isActive());
    EXPECT_EQ(form.Timer3->interval(), 2000);
    EXPECT_FALSE(form.Timer3->isActive());
    form.Timer2->stop();

    EXPECT_FALSE(form.SaveOnly);
    EXPECT_TRUE(form.BitmapSource.isEmpty());
    EXPECT_TRUE(form.CmdList().isEmpty());
}

TEST(TForm1Start, ControlsHiddenOrDisabledAsDesigned)
{
    TForm1 form;
    form.Timer2->stop();
    const struct {
        const char *name;
        bool shown;
        bool enabled;
    } table[] = {
        // Caption panel.
        {"vpi2cEdit", true, true}, {"SpeedButton1", false, true}, {"oemid", true, true},
        // Page 1.
        {"Memo1", true, true}, {"CmdLine1", false, true}, {"Label16", false, true}, {"ComboBox2", false, true},
        {"Lattice", false, true}, {"Button5", false, true}, {"Button8", false, true}, {"Memo3", false, true},
        {"Label15", true, true}, {"ComboBox1", true, true}, {"Button9", true, true}, {"Button1", true, true},
        {"LoadBtn", false, true}, {"Memo2", false, true}, {"ProgressBar1", true, true},
        // Page 2.
        {"ListBox1", true, true}, {"AddressEdit", true, false}, {"RegisterEdit", true, false},
        {"ValueEdit", true, false}, {"DescriptionEdit", true, false}, {"AddI2C", true, false},
        {"DelI2C", false, false}, {"ListView1", true, true}, {"TestBtn", true, true}, {"Button2", true, true},
        {"Label4", true, true},
        // Page 3.
        {"KeyInput", false, true}, {"Apply", false, true}, {"Button4", false, true}, {"firmwarename", false, true},
        {"DevNameEdit", true, true}, {"ManufacturerEdit", true, true}, {"VidEdit", true, true},
        {"PIDEdit", true, true}, {"FeedBackEdit", true, true}, {"FeedBackEdit1", true, true},
        {"FeedBackEdit2", true, true}, {"DevNameEdit1", true, true}, {"ManufacturerEdit1", true, true},
        {"VidEdit1", true, true}, {"PIDEdit1", true, true}, {"Button6", true, true}, {"Button3", true, true},
        {"Label13", true, true},
        // Page 4.
        {"Prescaler", true, true}, {"WordLength", true, true}, {"StreamFormat", true, true},
        {"Pin1Map", true, true}, {"Pin11Map", true, true}, {"PCMSwapChk1", true, true},
        {"DSDSwapChk1", true, true}, {"DopOffChk1", true, false}, {"StartupDelayChk1", true, true},
        {"EnableF0F1F2F3Chk1", true, true}, {"SlaveModeChk1", true, true}, {"Edit1", true, true},
        {"Button7", true, true}, {"Label14", true, true},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        QWidget *w = find(form, row.name);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(!w->isHidden(), row.shown);
        EXPECT_EQ(w->isEnabled(), row.enabled);
    }
}

TEST(TForm1Start, CaptionsAndHints)
{
    TForm1 form;
    form.Timer2->stop();
    const struct {
        const char *name;
        const char *text;
        const char *hint;
    } table[] = {
        {"Label16", "  CPLD Firmware Selection  ", ""},
        {"ComboBox2", "", "Select the firmware version to download"},
        {"Lattice", "Lattice", ""},
        {"Button5", "Flash CPLD", "Download the CPLD firmware"},
        {"Button8", "Save As", ""},
        {"Label15", "  CPU Firmware Selection  ", ""},
        {"ComboBox1", "", "Select the firmware version to download"},
        {"Button9", "Erase", ""},
        {"Button1", "Flash CPU", "Download the CPU firmware"},
        {"LoadBtn", "Load", ""},
        {"Label1", "Events", ""},
        {"AddI2C", "ADD I2C Cmd", ""},
        {"DelI2C", "DEL I2C Cmd", ""},
        {"Label2", "I2C Command List", ""},
        {"TestBtn", "Test", ""},
        {"Button2", "Write Flash", ""},
        {"Label4", "-", ""},
        {"Apply", "Apply", ""},
        {"Button4", "Flash", ""},
        {"firmwarename", "index.html", ""},
        {"Label21", "PID (0x0e3c)", ""},
        {"Button6", "Clear", ""},
        {"Button3", "Download Firmware", ""},
        {"Label13", "This page works only with not \"sandbox\" OEMID", ""},
        {"PCMSwapChk1", "PCM Channels SWAP", ""},
        {"DSDSwapChk1", "DSD Channels SWAP", ""},
        {"DopOffChk1", "Disable DoP detector", ""},
        {"StartupDelayChk1", "Start up Delay 500 ms", ""},
        {"EnableF0F1F2F3Chk1", "Enable F0,F1,F2,F3 functions", ""},
        {"SlaveModeChk1", "Slave Mode ( MCLK Input )", ""},
        {"Button7", "Write Flash", ""},
        {"Label14", "-", ""},
        {"Edit1", "0", ""},
        {"vpi2cEdit", "vid_16d0&pid_0e3b", ""},
        {"SpeedButton1", "", "Save the OEM ID"},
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
    for (QLabel *l : form.TabSheet3->findChildren<QLabel *>()) labels << l->text();
    for (const char *caption : {"Device Name  HIGH SPEED 2.0", "Manufacturer", "VID ( 0x16d0 )", "PID (0x0e3b)",
                                "Power", "mA", "Feedback", "ms", "bmAttribute", "Device Name  FULL SPEED 1.0"})
        EXPECT_TRUE(labels.contains(QString::fromLatin1(caption))) << caption;
}

TEST(TForm1Start, RadioGroupsOnFirstItemCheckBoxesClear)
{
    TForm1 form;
    form.Timer2->stop();
    const struct {
        TRadioGroup *group;
        const char *caption;
        QStringList items;
    } groups[] = {
        {form.Prescaler, "Prescaler", {"MCLK /1", "MCLK /2", "MCLK /4"}},
        {form.WordLength, "Word length", {"32 bit (64fs)", "24 bit (64fs)", "16 bit (32fs)"}},
        {form.StreamFormat, "Stream format", {"I2S", "Left justified", "Right justified"}},
        {form.Pin1Map, "Pin 1 clock selector Map", {"USB Plugged", "22.5792Mhz selector"}},
        {form.Pin11Map, "Pin 11 clock selector Map", {"MUTE ", "24.576 Mhz selector"}},
    };
    for (const auto &g : groups) {
        SCOPED_TRACE(g.caption);
        EXPECT_EQ(g.group->title(), QString::fromLatin1(g.caption));
        EXPECT_EQ(g.group->items(), g.items);
        EXPECT_EQ(g.group->itemIndex(), 0);
    }
    for (QCheckBox *c : {form.PCMSwapChk1, form.DSDSwapChk1, form.DopOffChk1, form.StartupDelayChk1,
                         form.EnableF0F1F2F3Chk1, form.SlaveModeChk1})
        EXPECT_FALSE(c->isChecked()) << c->objectName().toStdString();
}

TEST(TForm1Start, EditLimitsAndSecretField)
{
    TForm1 form;
    form.Timer2->stop();
    EXPECT_EQ(form.vpi2cEdit->maxLength(), 17);
    EXPECT_EQ(form.vpi2cEdit->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    EXPECT_TRUE(form.oemid->isReadOnly());
    EXPECT_EQ(form.oemid->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    EXPECT_TRUE(form.oemid->text().isEmpty());
    for (QLineEdit *e : {form.DevNameEdit, form.DevNameEdit1}) EXPECT_EQ(e->maxLength(), 64);
    for (QLineEdit *e : {form.ManufacturerEdit, form.ManufacturerEdit1}) EXPECT_EQ(e->maxLength(), 32);
    for (QLineEdit *e : {form.DevNameEdit, form.ManufacturerEdit, form.VidEdit, form.PIDEdit, form.FeedBackEdit,
                         form.FeedBackEdit1, form.FeedBackEdit2, form.DevNameEdit1, form.ManufacturerEdit1,
                         form.VidEdit1, form.PIDEdit1})
        EXPECT_TRUE(e->text().isEmpty()) << e->objectName().toStdString();
    EXPECT_EQ(form.KeyInput->echoMode(), QLineEdit::Password);
    EXPECT_EQ(form.KeyInput->text(), CurrentBuildSettings().firmwarePassphrase);
    EXPECT_EQ(form.HighSpeedPanel->color(), QColor(0xA6, 0xCA, 0xF0));
    EXPECT_EQ(form.FullSpeedPanel->color(), QColor(0xCA, 0xEE, 0xFF));
}

TEST(TForm1Start, EventListAndCommandTable)
{
    TForm1 form;
    form.Timer2->stop();
    const QStringList events = {"OnReset", "On384Set", "On352Set", "On192Set", "On176Set", "On96Set",
                                "On88Set", "On48Set",  "On44Set",  "OnDSD64",  "OnDSD128", "OnDSD256",
                                "OnDSD512", "OnMute",  "OnUnMute", "OnVolume"};
    ASSERT_EQ(form.ListBox1->count(), events.size());
    for (int i = 0; i < events.size(); ++i) EXPECT_EQ(form.ListBox1->item(i)->text(), events.at(i));
    EXPECT_TRUE(form.ListBox1->selectedItems().isEmpty());
    EXPECT_EQ(form.ListBox1->visualItemRect(form.ListBox1->item(0)).height(), 20);
    // Every event fits without a partly shown item.
    EXPECT_EQ(form.ListBox1->viewport()->height(), 16 * 20);

    form.PageControl1->setTabVisible(1, true);
    form.PageControl1->setCurrentWidget(form.TabSheet2);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    QTreeWidget *table = form.ListView1;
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
    TForm1 form;
    form.Timer2->stop();
    QLineEdit *field = form.vpi2cEdit;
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

TEST(PrintLog, AppendsStampedLinesAndRawLines)
{
    TForm1 form;
    form.Timer2->stop();
    const QDateTime before = QDateTime::currentDateTime();
    form.PrintLog(QStringLiteral("Done"));
    form.PrintLog(QString());
    form.PrintLog(QStringLiteral("first\nsecond"));
    form.appendRaw(QStringLiteral("raw data\r\nmore"));
    const QDateTime after = QDateTime::currentDateTime();

    const QStringList lines = form.Memo1->toPlainText().split(u'\n');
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

TEST(PrintLog, ThroughTheSinkInterface)
{
    TForm1 form;
    form.Timer2->stop();
    LogSink &sink = form;
    for (int i = 0; i < 300; ++i) sink.printLog(QStringLiteral("line %1").arg(i));
    // Never trimmed: the two empty lines and every logged line stay.
    EXPECT_EQ(form.Memo1->document()->blockCount(), 302);
    EXPECT_TRUE(form.Memo1->document()->findBlockByNumber(2).text().endsWith(QStringLiteral("line 0")));
    EXPECT_TRUE(form.Memo1->document()->lastBlock().text().endsWith(QStringLiteral("line 299")));
}

// A device flooding the serial line: the pane stays within its bound, says
// that older lines went, and keeps the newest ones in order.
TEST(PrintLog, FloodIsBoundedWithOneLineSayingSo)
{
    TForm1 form;
    form.Timer2->stop();
    LogSink &sink = form;
    const int total = kLogMaxLines + 2 * kLogTrimLines + 17;
    int most = 0;
    for (int i = 0; i < total; ++i) {
        if (i % 3 == 0) sink.printLog(QStringLiteral("line %1").arg(i));
        else sink.appendRaw(QStringLiteral("line %1").arg(i));
        most = std::max(most, form.Memo1->document()->blockCount());
    }
    const QTextDocument *doc = form.Memo1->document();
    // The pane fills up to its bound exactly before it is trimmed.
    EXPECT_EQ(most, kLogMaxLines);
    EXPECT_GT(doc->blockCount(), kLogMaxLines - kLogTrimLines);
    EXPECT_EQ(doc->firstBlock().text(), LogTrimmedNotice());
    EXPECT_EQ(form.Memo1->toPlainText().count(LogTrimmedNotice()), 1);
    // After the notice, the newest lines without a gap.
    const int kept = doc->blockCount() - 1;
    EXPECT_TRUE(doc->findBlockByNumber(1).text().endsWith(QStringLiteral("line %1").arg(total - kept)));
    EXPECT_TRUE(doc->lastBlock().text().endsWith(QStringLiteral("line %1").arg(total - 1)));
}

// The identifier display is read-only: focus moving on from a disabled
// button never lands there with its text selected.
TEST(OemDisplay, TakesNoFocus)
{
    TForm1 form;
    form.Timer2->stop();
    form.oemid->setText(QStringLiteral("acme"));
    form.show();
    form.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    form.Button1->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), form.Button1);
    form.runBusy([] {});
    EXPECT_NE(QApplication::focusWidget(), form.oemid);
    EXPECT_FALSE(form.oemid->hasSelectedText());
    EXPECT_EQ(form.oemid->focusPolicy(), Qt::NoFocus);
}

TEST(RadioGroup, SelectsNoneOrOneAndRejectsOutOfRange)
{
    TRadioGroup group(QStringLiteral("Prescaler"), {"a", "b", "c"});
    EXPECT_EQ(group.itemIndex(), -1);
    group.setItemIndex(2);
    EXPECT_EQ(group.itemIndex(), 2);
    group.setItemIndex(-1);
    EXPECT_EQ(group.itemIndex(), -1);
    group.setItemIndex(1);
    EXPECT_EQ(group.itemIndex(), 1);
    for (int bad : {3, -2}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(group.setItemIndex(bad), CalderError);
        EXPECT_EQ(group.itemIndex(), 1);
    }
}

TEST(FileDialogs, ChooserStandsInForTheDialog)
{
    TForm1 form;
    form.Timer2->stop();
    EXPECT_EQ(form.OpenDialog1->kind(), TFileDialog::Open);
    EXPECT_EQ(form.SaveDialog1->kind(), TFileDialog::Save);
    QString answer = QStringLiteral("/tmp/image.bin");
    form.OpenDialog1->setChooser([&](const TFileDialog &) { return answer; });
    ASSERT_TRUE(form.OpenDialog1->Execute());
    EXPECT_EQ(form.OpenDialog1->FileName, answer);
    // Cancelling keeps the previous choice and reports false.
    answer.clear();
    EXPECT_FALSE(form.OpenDialog1->Execute());
    EXPECT_EQ(form.OpenDialog1->FileName, QStringLiteral("/tmp/image.bin"));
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
        {"Lattice", "LatticeClick"},  {"Button5", "Button5Click"},   {"Button8", "Button8Click,Button1Click"},
        {"Button9", "Button9Click"},  {"Button1", "Button1Click"},   {"LoadBtn", "LoadBtnClick"},
        {"AddI2C", "AddI2CClick"},    {"DelI2C", "DelI2CClick"},     {"TestBtn", "TestBtnClick,Button2Click"},
        {"Button2", "Button2Click"},  {"Apply", "ApplyClick"},       {"Button4", "Button4Click"},
        {"Button6", "Button6Click"},  {"Button3", "Button1Click"},   {"Button7", "Button2Click"},
        {"SpeedButton1", "SpeedButton1Click"},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.button);
        form.calls.clear();
        auto *b = qobject_cast<QAbstractButton *>(find(form, row.button));
        ASSERT_NE(b, nullptr);
        b->click();
        EXPECT_EQ(form.calls, QString::fromLatin1(row.handler).split(u','));
    }
    SetErrorReportPresenter(saved);
}

TEST(Handlers, TimersRunTheirHandlers)
{
    ProbeForm form;
    for (QTimer *t : {form.Timer1, form.Timer3}) {
        t->setInterval(1);
        t->start();
    }
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return form.calls.contains(QStringLiteral("Timer1Timer")) && form.calls.contains(QStringLiteral("Timer3Timer"));
    }));
}

TEST(Handlers, StartupTimerRunsOnce)
{
    QStringList reports;
    const auto previous = SetErrorReportPresenter([&](const QString &m) { reports << m; });
    TForm1 form;
    ASSERT_TRUE(form.Timer2->isActive());
    form.Timer2->setInterval(1);
    // The test's firmware server refuses: both configuration fetches fail.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !reports.isEmpty(); }, 20000));
    EXPECT_FALSE(form.Timer2->isActive());
    // The specified line, then the cause of each failed fetch.
    ASSERT_EQ(reports.size(), 1);
    EXPECT_EQ(reports.at(0).section(u'\n', 0, 0), QStringLiteral("Remote config not available, try later!"));
    EXPECT_TRUE(reports.at(0).contains(QStringLiteral("config_oem.ini: "))) << reports.at(0).toStdString();
    SetErrorReportPresenter(previous);
}

TEST(Handlers, LeavingTheDeviceFieldStoresIt)
{
    ProbeForm form;
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    form.vpi2cEdit->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(form.vpi2cEdit->hasFocus());
    form.calls.clear();
    form.ComboBox1->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(form.calls, QStringList{QStringLiteral("SpeedButton1Click")});
}

// Only a press on the free part of the "Advanced" page counts, not one on its controls.
TEST(Handlers, PressOnFreePartOfAdvancedPage)
{
    ProbeForm form;
    form.PageControl1->setCurrentWidget(form.TabSheet3);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    QLabel *panelLabel = form.HighSpeedPanel->findChild<QLabel *>();
    ASSERT_NE(panelLabel, nullptr);
    const struct {
        const char *what;
        QWidget *target;
        QPoint pos;
        bool counts;
    } table[] = {
        {"free part between the buttons", form.TabSheet3, QPoint(250, 428), true},
        {"free part under the note", form.TabSheet3, QPoint(500, 490), true},
        {"a label on a frame", panelLabel, QPoint(2, 2), false},
        {"a frame", form.HighSpeedPanel, QPoint(5, 100), false},
        {"an edit", form.VidEdit, QPoint(5, 5), false},
        {"the note", form.Label13, QPoint(2, 2), false},
        {"a label of a field", form.Label21, QPoint(2, 2), false},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.what);
        form.calls.clear();
        QTest::mousePress(row.target, Qt::LeftButton, {}, row.pos);
        QTest::mouseRelease(row.target, Qt::LeftButton, {}, row.pos);
        EXPECT_EQ(form.calls.contains(QStringLiteral("TabSheet3MouseDown")), row.counts);
    }
    // Any mouse button counts.
    form.calls.clear();
    QTest::mousePress(form.TabSheet3, Qt::RightButton, {}, QPoint(250, 428));
    EXPECT_EQ(form.calls, QStringList{QStringLiteral("TabSheet3MouseDown")});
}

TEST(FormLifecycle, CloseReleasesTheBitmap)
{
    TForm1 form;
    form.Timer2->stop();
    form.show();
    form.BitmapSource = QByteArray(1024, '\x5a');
    EXPECT_TRUE(form.close());
    EXPECT_TRUE(form.BitmapSource.isEmpty());
}

} // namespace
