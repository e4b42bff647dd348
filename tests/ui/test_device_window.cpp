// The "I2C Actions Setup" page and the device buttons of the window. The
// window's own libusb code reaches the simulated audio device through an
// emulated usbdevfs node; this program runs with umockdev's preload library
// (set by CTest) so that its file and ioctl calls reach the testbed.
#include "ui/uitestutil.h"

#include "app/application.h"
#include "core/errors.h"
#include "core/inifile.h"
#include "core/paths.h"
#include "jobs/startup.h"
#include "monitor/monitorchannel.h"
#include "sim/audiodevice.h"
#include "sim/simulatedmodule.h"
#include "sim/usbtestbed.h"
#include "support/testbed.h"
#include "support/testutil.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace {

QStringList LogTexts(const MainWindow &form)
{
    QStringList lines;
    for (QTextBlock b = Controls(form).logView->document()->begin(); b.isValid(); b = b.next())
        if (b.text().size() > 17) lines << b.text().mid(17);
    return lines;
}

QList<QStringList> Rows(const MainWindow &form)
{
    QList<QStringList> rows;
    for (int i = 0; i < Controls(form).i2cCommandList->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *r = Controls(form).i2cCommandList->topLevelItem(i);
        rows << QStringList{r->text(0), r->text(1), r->text(2), r->text(3)};
    }
    return rows;
}

QByteArray CommandKeys(const char *event, int count)
{
    QByteArray t = "[" + QByteArray(event) + "]\n";
    for (int n = 0; n < count; ++n) {
        const QByteArray p = "p" + QByteArray::number(n);
        t += p + "_Address=0x" + QByteArray::number(0x10 + n, 16).toUpper() + "\n" + p + "_Register=0x" +
             QByteArray::number(n, 16).toUpper() + "\n" + p + "_Value=0x1\n" + p + "_Description=c" +
             QByteArray::number(n) + "\n";
    }
    return t;
}

class DeviceWindow : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString savedFolder = TestProgramFolder();
    QStringList reports;
    ErrorReportPresenter savedPresenter;
    std::unique_ptr<ProbeForm> form;

    MainWindowControls ui() const { return Controls(*form); }

    void SetUp() override
    {
        TestProgramFolder() = ProgramFolder(dir.path());
        savedPresenter = SetErrorReportPresenter([this](const QString &m) { reports << m; });
        form = std::make_unique<ProbeForm>();
        ui().pages->setTabVisible(1, true);
        ui().pages->setCurrentIndex(1);
        form->show();
        form->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    }
    void TearDown() override
    {
        form.reset();
        SetErrorReportPresenter(savedPresenter);
        TestProgramFolder() = savedFolder;
    }
    QString file(const char *name) const { return dir.filePath(QString::fromLatin1(name)); }
    QByteArray lunivo() const { return ReadFileBytes(file("lunivo.ini")); }
    IniFile ini() const { return IniFile::load(file("lunivo.ini")); }
    void selectEvent(int index) { ui().eventList->setCurrentRow(index); }
    void type(const QString &address, const QString &reg, const QString &value, const QString &description)
    {
        ui().i2cAddressEdit->setText(address);
        ui().i2cRegisterEdit->setText(reg);
        ui().i2cValueEdit->setText(value);
        ui().i2cDescriptionEdit->setText(description);
    }
    void selectRows(std::initializer_list<int> rows)
    {
        for (int r : rows) ui().i2cCommandList->topLevelItem(r)->setSelected(true);
    }
    // The statuses of the two pages.
    std::pair<QString, QString> statuses() const { return {ui().i2cStatus->text(), ui().configStatus->text()}; }
};

} // namespace

// ---------------------------------------------------------------------------
// The page

TEST_F(DeviceWindow, AddingStoresTheCommandAsFormatted)
{
    EXPECT_FALSE(ui().addI2cButton->isEnabled());
    selectEvent(0);
    EXPECT_TRUE(ui().addI2cButton->isEnabled());
    for (QWidget *w : {ui().i2cAddressEdit, ui().i2cRegisterEdit, ui().i2cValueEdit, ui().i2cDescriptionEdit})
        EXPECT_TRUE(w->isEnabled());
    ui().pcmSwapBox->setChecked(true);
    type(QStringLiteral("0x4a"), QStringLiteral("3"), QStringLiteral("0x80"), QStringLiteral("Amp on"));
    ui().addI2cButton->click();
    type(QStringLiteral("0x1FF"), QStringLiteral("300"), QStringLiteral("0"), QString());
    ui().addI2cButton->click();
    ASSERT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();

    EXPECT_EQ(Rows(*form), (QList<QStringList>{{"0x4A", "0x3", "0x80", "Amp on"}, {"0xFF", "0x2C", "0x0", ""}}));
    // The edits keep their texts.
    EXPECT_EQ(ui().i2cAddressEdit->text(), QStringLiteral("0x1FF"));
    const IniFile f = ini();
    EXPECT_EQ(f.sectionKeys(QStringLiteral("OnReset")),
              (QStringList{"p0_Address", "p0_Register", "p0_Value", "p0_Description", "p1_Address", "p1_Register",
                           "p1_Value", "p1_Description"}));
    EXPECT_EQ(f.readString(QStringLiteral("OnReset"), QStringLiteral("p0_Address"), {}), QStringLiteral("0x4A"));
    EXPECT_EQ(f.readString(QStringLiteral("OnReset"), QStringLiteral("p0_Register"), {}), QStringLiteral("0x3"));
    EXPECT_EQ(f.readString(QStringLiteral("OnReset"), QStringLiteral("p0_Value"), {}), QStringLiteral("0x80"));
    EXPECT_EQ(f.readString(QStringLiteral("OnReset"), QStringLiteral("p0_Description"), {}), QStringLiteral("Amp on"));
    // The options go with every add.
    EXPECT_EQ(f.readInteger(QStringLiteral("USER_OPTIONS"), QStringLiteral("PCMSwap"), -1), 1);

    // A text that is no number adds nothing.
    const QByteArray before = lunivo();
    type(QStringLiteral("0x4a"), QStringLiteral("reg"), QStringLiteral("1"), QString());
    ui().addI2cButton->click();
    EXPECT_EQ(reports, QStringList{QStringLiteral("Please insert a valid Hex Value")});
    EXPECT_EQ(ui().i2cCommandList->topLevelItemCount(), 2);
    EXPECT_EQ(lunivo(), before);
}

TEST_F(DeviceWindow, DeselectedEventDisablesAddingAsBeforeAnySelection)
{
    WriteFileBytes(file("lunivo.ini"), "[OnMute]\np0_Address=0x1\np0_Register=0x2\np0_Value=0x3\n");
    selectEvent(13);
    ASSERT_EQ(ui().i2cCommandList->topLevelItemCount(), 1);
    type(QStringLiteral("0x4a"), QStringLiteral("3"), QStringLiteral("0x80"), QStringLiteral("Amp on"));

    // Ctrl+click on the selected event deselects it in a single-selection list.
    const QRect r = ui().eventList->visualItemRect(ui().eventList->item(13));
    QTest::mouseClick(ui().eventList->viewport(), Qt::LeftButton, Qt::ControlModifier, r.center());
    ASSERT_EQ(form->selectedEventIndex(), -1);
    for (QWidget *w : {static_cast<QWidget *>(ui().addI2cButton), static_cast<QWidget *>(ui().i2cAddressEdit),
                       static_cast<QWidget *>(ui().i2cRegisterEdit), static_cast<QWidget *>(ui().i2cValueEdit),
                       static_cast<QWidget *>(ui().i2cDescriptionEdit)})
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    EXPECT_EQ(ui().i2cCommandList->topLevelItemCount(), 0);

    // Even reached directly, an add without an event leaves no row that is never stored.
    const QByteArray before = lunivo();
    type(QStringLiteral("0x4a"), QStringLiteral("3"), QStringLiteral("0x80"), QStringLiteral("Amp on"));
    form->onAddI2cCommand();
    EXPECT_EQ(ui().i2cCommandList->topLevelItemCount(), 0);
    EXPECT_EQ(lunivo(), before);
    EXPECT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();

    // Selecting again enables the page and shows the stored command.
    selectEvent(13);
    EXPECT_TRUE(ui().addI2cButton->isEnabled());
    EXPECT_EQ(Rows(*form), (QList<QStringList>{{"0x1", "0x2", "0x3", ""}}));
}

TEST_F(DeviceWindow, SelectingAnEventKeepsTheAddressAndShowsTheFileAsStored)
{
    WriteFileBytes(file("lunivo.ini"),
                   "[On96Set]\np0_Address=74\np0_Register=0x3\np0_Value=zz\np0_Description=by hand\n"
                   "p2_Address=0x10\np2_Register=0x1\np2_Value=0x1\n");
    selectEvent(0);
    // Empty address: the focus goes there.
    EXPECT_EQ(form->focusWidget(), ui().i2cAddressEdit);
    type(QStringLiteral("0x4A"), QStringLiteral("0x3"), QStringLiteral("0x80"), QStringLiteral("x"));
    ui().i2cStatus->setText(QStringLiteral("old status"));

    selectEvent(5);
    EXPECT_EQ(ui().i2cStatus->text(), QString());
    EXPECT_EQ(ui().i2cAddressEdit->text(), QStringLiteral("0x4A"));
    for (QLineEdit *e : {ui().i2cRegisterEdit, ui().i2cValueEdit, ui().i2cDescriptionEdit})
        EXPECT_EQ(e->text(), QString());
    EXPECT_EQ(form->focusWidget(), ui().i2cRegisterEdit);
    // Exactly as stored, up to the first gap.
    EXPECT_EQ(Rows(*form), (QList<QStringList>{{"74", "0x3", "zz", "by hand"}}));

    // A row's texts go to the edits, the description does not.
    ui().i2cDescriptionEdit->setText(QStringLiteral("kept"));
    selectRows({0});
    EXPECT_EQ(ui().i2cAddressEdit->text(), QStringLiteral("74"));
    EXPECT_EQ(ui().i2cRegisterEdit->text(), QStringLiteral("0x3"));
    EXPECT_EQ(ui().i2cValueEdit->text(), QStringLiteral("zz"));
    EXPECT_EQ(ui().i2cDescriptionEdit->text(), QStringLiteral("kept"));
    EXPECT_TRUE(ui().deleteI2cButton->isEnabled());

    // Another event: the table shows only its commands.
    selectEvent(13);
    EXPECT_EQ(Rows(*form), QList<QStringList>{});
}

TEST_F(DeviceWindow, DeleteKeyRemovesEverySelectedRowAndRenumbers)
{
    WriteFileBytes(file("lunivo.ini"), CommandKeys("On96Set", 5) + "[OnMute]\np0_Address=0x1\n");
    selectEvent(5);
    ASSERT_EQ(ui().i2cCommandList->topLevelItemCount(), 5);
    selectRows({0, 2, 4});
    ui().i2cCommandList->setFocus();
    QTest::keyClick(ui().i2cCommandList, Qt::Key_Delete);
    ASSERT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();

    EXPECT_EQ(Rows(*form), (QList<QStringList>{{"0x11", "0x1", "0x1", "c1"}, {"0x13", "0x3", "0x1", "c3"}}));
    const IniFile f = ini();
    EXPECT_EQ(f.sectionKeys(QStringLiteral("On96Set")),
              (QStringList{"p0_Address", "p0_Register", "p0_Value", "p0_Description", "p1_Address", "p1_Register",
                           "p1_Value", "p1_Description"}));
    EXPECT_EQ(f.readString(QStringLiteral("On96Set"), QStringLiteral("p0_Description"), {}), QStringLiteral("c1"));
    EXPECT_EQ(f.readString(QStringLiteral("On96Set"), QStringLiteral("p1_Address"), {}), QStringLiteral("0x13"));
    // Other events stay.
    EXPECT_EQ(f.readString(QStringLiteral("OnMute"), QStringLiteral("p0_Address"), {}), QStringLiteral("0x1"));

    // Deleting every row removes the section; the button follows the selection.
    selectRows({0, 1});
    form->onDeleteI2cCommand();
    EXPECT_TRUE(ui().deleteI2cButton->isEnabled());
    EXPECT_FALSE(ini().hasSection(QStringLiteral("On96Set")));
    form->onDeleteI2cCommand();
    EXPECT_FALSE(ui().deleteI2cButton->isEnabled());
}

TEST_F(DeviceWindow, DeleteWithNothingSelectedStillRewritesTheSection)
{
    WriteFileBytes(file("lunivo.ini"), "[On96Set]\np0_Address=0x1\np0_Register=0x2\np0_Value=0x3\n"
                                       "p2_Address=0x9\np2_Register=0x9\np2_Value=0x9\n");
    // Before any selection the key changes nothing.
    QTest::keyClick(ui().i2cCommandList, Qt::Key_Delete);
    EXPECT_FALSE(ini().hasSection(QStringLiteral("USER_OPTIONS")));

    selectEvent(5);
    QTest::keyClick(ui().i2cCommandList, Qt::Key_Delete);
    EXPECT_EQ(ini().sectionKeys(QStringLiteral("On96Set")),
              (QStringList{"p0_Address", "p0_Register", "p0_Value", "p0_Description"}));
    EXPECT_TRUE(ini().hasSection(QStringLiteral("USER_OPTIONS")));
}

TEST_F(DeviceWindow, AddBeyondCapacityIsRefusedWithTheLimit)
{
    const struct {
        int event;
        const char *name;
        int count;
        const char *status;
    } cases[] = {
        {15, "OnVolume", 10, "OnVolume holds at most 10 I2C commands"},
        {0, "OnReset", 16, "OnReset holds at most 16 I2C commands"},
    };
    for (const auto &c : cases) {
        WriteFileBytes(file("lunivo.ini"), CommandKeys(c.name, c.count));
        const QByteArray before = lunivo();
        selectEvent(c.event);
        type(QStringLiteral("0x4A"), QStringLiteral("0x3"), QStringLiteral("0x80"), QString());
        ui().addI2cButton->click();
        EXPECT_EQ(ui().i2cStatus->text(), QLatin1String(c.status));
        EXPECT_EQ(ui().i2cCommandList->topLevelItemCount(), c.count) << c.name;
        EXPECT_EQ(lunivo(), before) << c.name;
        EXPECT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
    }
    // One below the limit still adds.
    WriteFileBytes(file("lunivo.ini"), CommandKeys("OnVolume", 9));
    selectEvent(14);
    selectEvent(15);
    type(QStringLiteral("0x4A"), QStringLiteral("0x3"), QStringLiteral("0x80"), QString());
    ui().addI2cButton->click();
    EXPECT_EQ(ui().i2cCommandList->topLevelItemCount(), 10);
    EXPECT_EQ(ui().i2cStatus->text(), QString());
}

// ---------------------------------------------------------------------------
// Write Flash, Test, Erase

TEST_F(DeviceWindow, WriteFlashSendsTheImageFromBothButtons)
{
    REQUIRE_TESTBED();
    UsbTestbed bed;
    AudioDeviceSim device;
    ASSERT_TRUE(device.plug(bed, 0x16D0, 0x0E3B, 3));
    WriteFileBytes(file("lunivo.ini"), "[OnMute]\np0_Address=0x1\np0_Register=0x1\np0_Value=0x1\n"
                                       "p1_Address=0x2\np1_Register=0x2\np1_Value=0x2\n"
                                       "p2_Address=0x4A\np2_Register=0x3\np2_Value=0x80\n"
                                       "[OnReset]\np0_Address=0x4A\np0_Register=0x3\np0_Value=0x80\n");
    ui().prescalerGroup->setChoice(1);
    ui().bitOffsetEdit->setText(QStringLiteral("3"));
    QByteArray expected(1024, '\0');
    expected.replace(0, 4, QByteArray::fromHex("8000034a"));
    expected.replace(832, 12, QByteArray::fromHex("01000101" "02000202" "8000034a"));
    expected.replace(1000, 4, QByteArray::fromHex("23000000"));

    for (QPushButton *button : {ui().writeFlashButton, ui().writeConfigButton}) {
        form->calls.clear();
        button->click();
        // Returns at once; the transfer's status comes later.
        EXPECT_TRUE(form->busy());
        EXPECT_EQ(statuses(), std::pair(QString(), QString()));
        ASSERT_TRUE(WaitForOperation(*form));
        EXPECT_EQ(form->calls, QStringList{QStringLiteral("onWriteFlash")});
        ASSERT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
        EXPECT_EQ(statuses(), std::pair(QStringLiteral("Flash updated!"), QStringLiteral("Flash updated!")));
        EXPECT_TRUE(ui().statusTimer->isActive());
        EXPECT_EQ(device.configuration().toHex(), expected.toHex());
    }
    EXPECT_EQ(device.transfers().size(), 2);
    // Write Flash writes no log line.
    EXPECT_TRUE(LogTexts(*form).isEmpty()) << LogTexts(*form).join(u'\n').toStdString();
}

// The configuration bits written into the device are kept: after a restart
// the window shows them and calder-cli device-image builds the same image.
TEST_F(DeviceWindow, WriteFlashAndTestStoreTheOptionsTheyWrite)
{
    REQUIRE_TESTBED();
    UsbTestbed bed;
    AudioDeviceSim device;
    ASSERT_TRUE(device.plug(bed, 0x16D0, 0x0E3B, 3));
    WriteFileBytes(file("lunivo.ini"), "; kept\n[OnReset]\np0_Address=0x4A\np0_Register=0x3\np0_Value=0x80\n"
                                       "[USB]\nID=vid_16d0&pid_0e3b\n");
    const auto deviceImage = [&] {
        const ProcessResult r = RunCli({QStringLiteral("device-image"), file("image.bin")}, {.folder = dir.path()});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        return ReadFileBytes(file("image.bin"));
    };
    const QStringList keys{"Prescaler", "WordLength", "StreamFormat", "SlaveMode", "PCMSwap", "DSDSwap",
                           "StartupDelay", "EnableFunctions", "Pin1Map", "Pin11Map", "AudioDevice"};

    // Every option on its last item or ticked (the word 0x67BC0), through the options page's button.
    ui().prescalerGroup->setChoice(2);
    ui().wordLengthGroup->setChoice(2);
    ui().streamFormatGroup->setChoice(2);
    ui().pin1MapGroup->setChoice(1);
    ui().pin11MapGroup->setChoice(1);
    for (QCheckBox *b : {ui().pcmSwapBox, ui().dsdSwapBox, ui().startupDelayBox, ui().functionsBox, ui().slaveModeBox})
        b->setChecked(true);
    ui().writeConfigButton->click();
    ASSERT_TRUE(WaitForOperation(*form));
    ASSERT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
    EXPECT_EQ(device.configuration().mid(1000, 4).toHex(), QByteArray("c07b0600"));
    const IniFile stored = ini();
    EXPECT_EQ(stored.sectionKeys(QStringLiteral("USER_OPTIONS")), keys);
    const QList<int> values{2, 2, 2, 1, 1, 1, 1, 1, 1, 1};
    for (int i = 0; i < values.size(); ++i)
        EXPECT_EQ(stored.readInteger(QStringLiteral("USER_OPTIONS"), keys[i], -1), values[i]) << keys[i].toStdString();
    EXPECT_EQ(stored.readString(QStringLiteral("USER_OPTIONS"), QStringLiteral("AudioDevice"), {}),
              QStringLiteral("vid_16d0&pid_0e3b"));
    EXPECT_TRUE(lunivo().startsWith("; kept\n[OnReset]\np0_Address=0x4A\n")) << lunivo().toStdString();
    EXPECT_EQ(deviceImage().toHex(), device.configuration().toHex());

    // Test, with other options and a "Bit Offset", which stays unstored.
    ui().prescalerGroup->setChoice(1);
    ui().wordLengthGroup->setChoice(0);
    ui().slaveModeBox->setChecked(false);
    ui().bitOffsetEdit->setText(QStringLiteral("5"));
    selectEvent(0);
    ui().testButton->click();
    ASSERT_TRUE(WaitForOperation(*form));
    ASSERT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
    EXPECT_EQ(ini().readInteger(QStringLiteral("USER_OPTIONS"), QStringLiteral("Prescaler"), -1), 1);
    EXPECT_EQ(ini().readInteger(QStringLiteral("USER_OPTIONS"), QStringLiteral("SlaveMode"), -1), 0);
    EXPECT_FALSE(ini().hasKey(QStringLiteral("USER_OPTIONS"), QStringLiteral("BitOffset")));
    const QByteArray sent = device.configuration();
    QByteArray withoutOffset = sent;
    withoutOffset[1000] = char(uint8_t(sent[1000]) & ~0x1F);
    EXPECT_EQ(uint8_t(sent[1000]) & 0x1F, 5);
    EXPECT_EQ(deviceImage().toHex(), withoutOffset.toHex());

    // With no device to write to, the options the user set are stored all the same.
    device.unplug();
    ui().prescalerGroup->setChoice(0);
    ui().writeFlashButton->click();
    ASSERT_TRUE(WaitForOperation(*form));
    EXPECT_EQ(statuses().first, QStringLiteral("Audio Device Not Found!"));
    EXPECT_EQ(ini().readInteger(QStringLiteral("USER_OPTIONS"), QStringLiteral("Prescaler"), -1), 0);
}

TEST_F(DeviceWindow, UpperCaseStoredIdentityIsRestoredInLowerCaseAndFound)
{
    REQUIRE_TESTBED();
    UsbTestbed bed;
    AudioDeviceSim device;
    ASSERT_TRUE(device.plug(bed, 0x16D0, 0x0E3B, 3));
    WriteFileBytes(file("lunivo.ini"), "[USB]\nID=VID_16D0&PID_0E3B\n"
                                       "[OnReset]\np0_Address=0x4A\np0_Register=0x3\np0_Value=0x80\n");
    // The start-up restores the identity before it fetches the configuration;
    // with no server (TestBuildSettings) that fetch fails at once.
    EXPECT_THROW(form->startup().run(), CalderError);
    ASSERT_TRUE(form->startup().identityRestored());
    EXPECT_EQ(ui().deviceIdentityEdit->text(), QStringLiteral("vid_16d0&pid_0e3b"));

    ui().writeFlashButton->click();
    ASSERT_TRUE(WaitForOperation(*form));
    ASSERT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
    EXPECT_EQ(statuses(), std::pair(QStringLiteral("Flash updated!"), QStringLiteral("Flash updated!")));
    EXPECT_EQ(device.configuration().left(4).toHex(), QByteArray("8000034a"));
}

TEST_F(DeviceWindow, AllEmptyGivesAZeroImage)
{
    REQUIRE_TESTBED();
    UsbTestbed bed;
    AudioDeviceSim device;
    ASSERT_TRUE(device.plug(bed, 0x16D0, 0x0E3B, 3));
    ui().writeFlashButton->click();
    ASSERT_TRUE(WaitForOperation(*form));
    EXPECT_EQ(device.configuration(), QByteArray(1024, '\0'));
}

TEST_F(DeviceWindow, TestSendsTheSelectedEvent)
{
    REQUIRE_TESTBED();
    UsbTestbed bed;
    AudioDeviceSim device;
    ASSERT_TRUE(device.plug(bed, 0x16D0, 0x0E3B, 3));
    const struct {
        int select; // -1: nothing selected
        uint8_t byte0;
    } cases[] = {{13, 13}, {0, 0}, {-1, 0xFF}};
    for (const auto &c : cases) {
        if (c.select < 0) ui().eventList->clearSelection();
        else selectEvent(c.select);
        const qsizetype before = device.transfers().size();
        ui().testButton->click();
        ASSERT_TRUE(WaitForOperation(*form));
        ASSERT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
        const QList<AudioDeviceTransfer> t = device.transfers().mid(before);
        ASSERT_EQ(t.size(), 2) << c.select;
        EXPECT_EQ(t[0].kind, AudioDeviceTransfer::Image);
        EXPECT_EQ(t[1].command, 0x2000);
        QByteArray expected(1024, '\0');
        expected[0] = char(c.byte0);
        EXPECT_EQ(t[1].data, expected) << c.select;
        EXPECT_EQ(statuses(), std::pair(QStringLiteral("Flash updated!"), QStringLiteral("Flash updated!")));
    }
}

TEST_F(DeviceWindow, MalformedNumberStopsWriteFlashAndTestWithNothingSent)
{
    REQUIRE_TESTBED();
    UsbTestbed bed;
    AudioDeviceSim device;
    ASSERT_TRUE(device.plug(bed, 0x16D0, 0x0E3B, 3));
    WriteFileBytes(file("lunivo.ini"), "[OnMute]\np0_Address=0x1\np0_Register=0x1\np0_Value=0x1\n"
                                       "p1_Address=0x2\np1_Register=0x2\np1_Value=two\n");
    selectEvent(13);
    EXPECT_EQ(Rows(*form)[1][2], QStringLiteral("two"));
    for (QPushButton *button : {ui().writeFlashButton, ui().testButton}) {
        reports.clear();
        ui().i2cStatus->setText(QStringLiteral("-"));
        ui().configStatus->setText(QStringLiteral("-"));
        button->click();
        ASSERT_TRUE(WaitForOperation(*form));
        EXPECT_EQ(reports, QStringList{QStringLiteral("Please insert a valid Hex Value")});
        EXPECT_EQ(statuses(), std::pair(QString(), QString()));
        EXPECT_FALSE(ui().statusTimer->isActive());
    }
    EXPECT_TRUE(device.transfers().isEmpty());
    // The handle was released each time: the device opens again at once.
    EXPECT_GE(device.opens(), 2);
    WriteFileBytes(file("lunivo.ini"), QByteArray());
    ui().writeFlashButton->click();
    ASSERT_TRUE(WaitForOperation(*form));
    EXPECT_EQ(device.transfers().size(), 1);
}

TEST_F(DeviceWindow, HandEditedFileBeyondCapacityStopsWriteFlash)
{
    REQUIRE_TESTBED();
    UsbTestbed bed;
    AudioDeviceSim device;
    ASSERT_TRUE(device.plug(bed, 0x16D0, 0x0E3B, 3));
    WriteFileBytes(file("lunivo.ini"), CommandKeys("OnVolume", 12));
    ui().writeFlashButton->click();
    ASSERT_TRUE(WaitForOperation(*form));
    ASSERT_EQ(reports.size(), 1);
    EXPECT_TRUE(reports[0].startsWith(QStringLiteral("OnVolume has 12 I2C commands, the device holds at most 10")))
        << reports[0].toStdString();
    EXPECT_TRUE(device.transfers().isEmpty());
}

TEST_F(DeviceWindow, FailedTransferIsReportedAsFailure)
{
    REQUIRE_TESTBED();
    UsbTestbed bed;
    AudioDeviceSim device;
    ASSERT_TRUE(device.plug(bed, 0x16D0, 0x0E3B, 3));
    device.setStalling(true);
    ui().writeFlashButton->click();
    ASSERT_TRUE(WaitForOperation(*form));
    const QString failed = QStringLiteral("Flash update failed: Pipe error");
    EXPECT_EQ(statuses(), std::pair(failed, failed));
    EXPECT_EQ(LogTexts(*form), QStringList{failed});

    ui().logView->clear();
    ui().eraseButton->click();
    ASSERT_TRUE(WaitForOperation(*form));
    const QString eraseFailed = QStringLiteral("Erase failed: Pipe error");
    EXPECT_EQ(statuses(), std::pair(eraseFailed, eraseFailed));
    EXPECT_EQ(LogTexts(*form), QStringList{eraseFailed});
    EXPECT_TRUE(device.transfers().isEmpty());
}

TEST_F(DeviceWindow, EraseTriesThreePathsAndKeepsTheIdentityThatOpened)
{
    REQUIRE_TESTBED();
    const struct {
        const char *what;
        QList<std::pair<uint16_t, uint16_t>> devices;
        const char *identityAfter;
        int erased;
    } cases[] = {
        {"identity first", {{0x16D0, 0x0E3B}, {0x1234, 0x5678}}, "vid_1234&pid_5678", 1},
        {"second path", {{0x16D0, 0x0F47}, {0x16D0, 0x0E3B}}, "vid_16d0&pid_0e3b", 1},
        {"third path", {{0x16D0, 0x0F47}}, "vid_16d0&pid_0f47", 0},
        {"none", {}, "vid_1234&pid_5678", -1},
    };
    for (const auto &c : cases) {
        UsbTestbed bed;
        std::vector<std::unique_ptr<AudioDeviceSim>> devices;
        int port = 3;
        for (const auto &[vid, pid] : c.devices) {
            devices.push_back(std::make_unique<AudioDeviceSim>());
            ASSERT_TRUE(devices.back()->plug(bed, vid, pid, port++)) << c.what;
        }
        ui().deviceIdentityEdit->setText(QStringLiteral("vid_1234&pid_5678"));
        ui().logView->clear();
        ui().eraseButton->click();
        ASSERT_TRUE(WaitForOperation(*form));
        ASSERT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
        const QString status = QLatin1String(c.erased < 0 ? "Audio Device Not Found!" : "Flash erased!");
        EXPECT_EQ(statuses(), std::pair(status, status)) << c.what;
        EXPECT_EQ(LogTexts(*form), QStringList{status}) << c.what;
        EXPECT_EQ(ui().deviceIdentityEdit->text(), QLatin1String(c.identityAfter)) << c.what;
        for (int i = 0; i < int(devices.size()); ++i) {
            const QList<AudioDeviceTransfer> t = devices[std::size_t(i)]->transfers();
            EXPECT_EQ(t.size(), i == c.erased ? 1 : 0) << c.what << " device " << i;
            if (i == c.erased && !t.isEmpty()) {
                EXPECT_EQ(t[0].command, 0x20000);
                EXPECT_EQ(t[0].data, QByteArray(1024, '\0'));
            }
        }
        // The field is not stored by Erase.
        EXPECT_FALSE(QFile::exists(file("lunivo.ini"))) << c.what;
    }
}

TEST_F(DeviceWindow, StatusLinesClearTwoSecondsAfterTheFirstPress)
{
    // No device: the statuses come at once.
    UsbTestbed bed;
    EXPECT_EQ(statuses(), std::pair(QStringLiteral("-"), QStringLiteral("-")));
    QElapsedTimer clock;
    clock.start();
    ui().writeFlashButton->click();
    ASSERT_TRUE(WaitForOperation(*form));
    EXPECT_EQ(statuses(),
              std::pair(QStringLiteral("Audio Device Not Found!"), QStringLiteral("Audio Device Not Found!")));
    QTest::qWait(1000);
    ui().writeFlashButton->click();
    ASSERT_TRUE(WaitForOperation(*form));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ui().i2cStatus->text().isEmpty(); }, 5000));
    const qint64 cleared = clock.elapsed();
    EXPECT_GE(cleared, 1900);
    EXPECT_LT(cleared, 2900) << "the second press restarted the 2 seconds";
    EXPECT_EQ(statuses(), std::pair(QString(), QString()));
    EXPECT_FALSE(ui().statusTimer->isActive());

    // Test with the device unplugged: the page's line reads the same text again.
    ui().testButton->click();
    ASSERT_TRUE(WaitForOperation(*form));
    EXPECT_EQ(statuses(),
              std::pair(QStringLiteral("Audio Device Not Found!"), QStringLiteral("Audio Device Not Found!")));
    EXPECT_TRUE(ui().statusTimer->isActive());
}

TEST_F(DeviceWindow, EraseThenFlashReachesTheBootMonitor)
{
    REQUIRE_TESTBED();
    UsbTestbed bed;
    SimulatedModule module(bed);
    ASSERT_TRUE(module.startAudioDevice(0x16D0, 0x0E3B));
    QByteArray image(2 * 256 + 40, '\0');
    for (int i = 0; i < image.size(); ++i) image[i] = char(i * 29 + 5);
    WriteFileBytes(file("local.bin"), image);
    ui().openDialog->setAnswer([&](const FileChooser &) { return file("local.bin"); });

    // The click returns at once: the erase and the wait for the boot monitor
    // run in the background, with the buttons disabled, and end later.
    ui().eraseButton->click();
    EXPECT_TRUE(form->busy());
    EXPECT_FALSE(ui().flashCpuButton->isEnabled());
    EXPECT_EQ(statuses(), std::pair(QString(), QString()));
    ASSERT_TRUE(WaitForOperation(*form));
    EXPECT_TRUE(ui().flashCpuButton->isEnabled());
    EXPECT_EQ(statuses(), std::pair(QStringLiteral("Flash erased!"), QStringLiteral("Flash erased!")));
    ASSERT_TRUE(module.waitForMonitor(10000));

    bool finished = false, ok = false;
    QObject::connect(&form->session().monitor(), &MonitorChannel::runFinished, [&](bool result) {
        finished = true;
        ok = result;
    });
    form->onFlashImage();
    ASSERT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 15000)) << LogTexts(*form).join(u'\n').toStdString();
    EXPECT_TRUE(ok);
    EXPECT_EQ(module.monitor().flash().left(image.size()), image);
    EXPECT_TRUE(module.monitor().resetReceived());
    const QStringList log = LogTexts(*form);
    ASSERT_GE(log.size(), 4);
    EXPECT_EQ(log.mid(0, 2), (QStringList{"Flash erased!", "Looking for device..."}));
    // The chip identification's line comes before the run's own.
    EXPECT_TRUE(log[2].startsWith(QStringLiteral("Chip ATSAM3U4E "))) << log[2].toStdString();
    EXPECT_EQ(log[3], QStringLiteral("Start flash programming"));
}
