// A technician's bench session through the main window, on one simulated
// module and the demo firmware depot served over TLS: the start-up fills the
// firmware lists, then Flash CPU, Write Flash, Test, Erase, Flash CPLD, replug
// and Flash CPU again, each by its button. The window's own serial and libusb
// code reach the module through umockdev: this program runs with its preload
// library (set by CTest).
#include "demowindow.h"

#include "device/devicecommands.h"
#include "jobs/startup.h"
#include "monitor/monitorchannel.h"
#include "sim/simulatedmodule.h"
#include "sim/usbtestbed.h"
#include "support/https_server.h"
#include "support/servicebench.h"
#include "support/testbed.h"
#include "support/testutil.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace {

enum Page { Programming = 0, I2CActions = 1, ConfigurationBits = 3 };

const QString kCpldInstruction =
    QStringLiteral("When Done Unplug - Replug Wait 3 seconds - Unplug Replug and FLASH CPU");

class ServiceCycleWindow : public DemoWindowTest {
protected:
    qsizetype logMark = 0;

    void showPage(Page page)
    {
        QTabBar *tabs = ui().pages->tabBar();
        QTest::mouseClick(tabs, Qt::LeftButton, {}, tabs->tabRect(page).center());
        ASSERT_EQ(ui().pages->currentIndex(), int(page));
    }
    // What a user can press: shown and enabled.
    static void expectPressable(const QAbstractButton *button)
    {
        EXPECT_TRUE(button->isVisible()) << button->objectName().toStdString();
        EXPECT_TRUE(button->isEnabled()) << button->objectName().toStdString();
    }
    void press(QAbstractButton *button)
    {
        expectPressable(button);
        button->click();
        ASSERT_TRUE(WaitForOperation(*form));
    }
    bool pressAndWaitForRun(QAbstractButton *button)
    {
        expectPressable(button);
        return ClickAndWaitForRun(*form, button, 60000);
    }

    // The log pane from here on.
    void markLog() { logMark = ui().logView->toPlainText().size(); }
    QString logSinceMark() const { return ui().logView->toPlainText().mid(logMark); }
    std::pair<QString, QString> statuses() const { return {ui().i2cStatus->text(), ui().configStatus->text()}; }
    std::string context(const SimulatedModule &module) const
    {
        return (ui().logView->toPlainText() + u'\n' + reports.join(u'\n') + u'\n' + module.events().join(u'\n'))
            .toStdString();
    }
};

} // namespace

TEST_F(ServiceCycleWindow, OneModuleThroughTheWholeCycle)
{
    REQUIRE_TESTBED();
    SimulatedModule module(bed);
    ASSERT_TRUE(module.startMonitor(0x16D0, 0x0E3B));

    // Start-up: the bench's configuration fills the lists; the stored identity
    // and the descriptor names show.
    ASSERT_NO_FATAL_FAILURE(startProgram());
    EXPECT_EQ(server.requestPaths(), QStringList{QStringLiteral("/fwdepot/bench.ini")});
    EXPECT_EQ(ui().oemIdDisplay->text(), QStringLiteral("bench"));
    EXPECT_EQ(ui().deviceIdentityEdit->text(), QStringLiteral("vid_16d0&pid_0e3b"));
    EXPECT_EQ(ui().hsManufacturerEdit->text(), QLatin1String(kBenchManufacturer));
    EXPECT_EQ(ui().hsDeviceNameEdit->text(), QLatin1String(kBenchProduct));
    ASSERT_EQ(ui().cpuList->count(), 2);
    ASSERT_EQ(ui().cpldList->count(), 1);
    EXPECT_EQ(ui().cpldList->currentText(), QStringLiteral("Demo CPLD 2.0"));

    // The firmware is chosen in the list; its description follows.
    ASSERT_NO_FATAL_FAILURE(showPage(Programming));
    ui().cpuList->setFocus();
    QTest::keyClick(ui().cpuList, Qt::Key_Down);
    EXPECT_EQ(ui().cpuList->currentText(), QStringLiteral("Demo CPU 1.17"));
    EXPECT_EQ(ui().cpuDescription->toPlainText(), QStringLiteral("Demo CPU firmware 1.17 for the simulated module"));
    QTest::keyClick(ui().cpuList, Qt::Key_Up);
    ASSERT_EQ(ui().cpuList->currentText(), QStringLiteral("Demo CPU 1.18"));
    EXPECT_EQ(ui().cpuDescription->toPlainText(), QStringLiteral("Demo CPU firmware 1.18 for the simulated module"));

    // Flash CPU: the chip restarts into the personalized firmware, which shows
    // the names of the descriptor fields on the bus.
    markLog();
    ASSERT_TRUE(pressAndWaitForRun(ui().flashCpuButton)) << context(module);
    ExpectProgrammingRun(logSinceMark(),
                         {QStringLiteral("Please Wait..."), QStringLiteral("Firmware map available"),
                          QStringLiteral("Manufacturer:") + QLatin1String(kBenchManufacturer),
                          QStringLiteral("Device Name:") + QLatin1String(kBenchProduct),
                          QStringLiteral("Firmware received"), QStringLiteral("demo_fpga_20.bin 80101-88101")});
    EXPECT_EQ(server.requestPaths().mid(1),
              (QStringList{QStringLiteral("/fwdepot/bench.ini"), QStringLiteral("/fwdepot/demo_cpu_118.bin.enc"),
                           QStringLiteral("/fwdepot/demo_fpga_20.bin")}));
    EXPECT_EQ(ui().progressBar->value(), ui().progressBar->maximum());
    ASSERT_TRUE(module.waitForState(SimulatedModule::State::Audio, 10000)) << context(module);
    EXPECT_EQ(module.manufacturer(), QLatin1String(kBenchManufacturer));
    EXPECT_EQ(module.product(), QLatin1String(kBenchProduct));
    const QString sysfs = bed.rootDir() + QStringLiteral("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/");
    EXPECT_EQ(ReadFileBytes(sysfs + QStringLiteral("manufacturer")), QByteArray(kBenchManufacturer) + '\n');
    EXPECT_EQ(ReadFileBytes(sysfs + QStringLiteral("product")), QByteArray(kBenchProduct) + '\n');

    // Write Flash on the I2C page sends the stored OnMute command in its slot
    // of the configuration image; no log line.
    ASSERT_NO_FATAL_FAILURE(showPage(I2CActions));
    markLog();
    press(ui().writeFlashButton);
    EXPECT_EQ(statuses(), std::pair(QStringLiteral("Flash updated!"), QStringLiteral("Flash updated!")));
    EXPECT_TRUE(StampedTexts(logSinceMark()).isEmpty()) << logSinceMark().toStdString();
    QByteArray image(1024, '\0');
    image.replace(13 * 64, 4, QByteArray::fromHex("01000110"));
    EXPECT_EQ(module.audio().configuration().toHex(), image.toHex());

    // Test with OnMute selected: the image again, then the event's command.
    QListWidgetItem *onMute = ui().eventList->item(13);
    ASSERT_EQ(onMute->text(), QStringLiteral("OnMute"));
    ui().eventList->scrollToItem(onMute);
    QTest::mouseClick(ui().eventList->viewport(), Qt::LeftButton, {},
                      ui().eventList->visualItemRect(onMute).center());
    ASSERT_EQ(form->selectedEventIndex(), 13);
    ASSERT_EQ(ui().i2cCommandList->topLevelItemCount(), 1);
    EXPECT_EQ(ui().i2cCommandList->topLevelItem(0)->text(0), QStringLiteral("0x10"));
    press(ui().testButton);
    EXPECT_EQ(statuses(), std::pair(QStringLiteral("Flash updated!"), QStringLiteral("Flash updated!")));
    const QList<AudioDeviceTransfer> transfers = module.audio().transfers();
    ASSERT_EQ(transfers.size(), 3);
    EXPECT_EQ(transfers[1].kind, AudioDeviceTransfer::Image);
    EXPECT_EQ(transfers[1].data.toHex(), image.toHex());
    EXPECT_EQ(transfers[2].command, USBTALK_CMD_TEST);
    QByteArray test(1024, '\0');
    test[0] = 13;
    EXPECT_EQ(transfers[2].data.toHex(), test.toHex());
    EXPECT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();

    // Flash CPU on a module that runs its firmware finds no boot monitor and
    // points to Erase.
    ASSERT_NO_FATAL_FAILURE(showPage(Programming));
    markLog();
    press(ui().flashCpuButton);
    EXPECT_EQ(StampedTexts(logSinceMark()),
              (QStringList{QStringLiteral("Looking for device..."), QStringLiteral("Please Erase the Device."),
                           QStringLiteral("The module's audio device (vid_16d0&pid_0e3b) is attached, so it runs its "
                                          "firmware: press \"Erase\" to restart it in its boot monitor, then program "
                                          "it again.")}));
    EXPECT_EQ(module.state(), SimulatedModule::State::Audio);

    // Erase: the boot monitor comes back with the flash erased; the field keeps
    // the identity that answered.
    markLog();
    press(ui().eraseButton);
    EXPECT_EQ(statuses(), std::pair(QStringLiteral("Flash erased!"), QStringLiteral("Flash erased!")));
    EXPECT_EQ(StampedTexts(logSinceMark()), QStringList{QStringLiteral("Flash erased!")});
    EXPECT_EQ(ui().deviceIdentityEdit->text(), QStringLiteral("vid_16d0&pid_0e3b"));
    ASSERT_TRUE(module.waitForMonitor(10000)) << context(module);
    const QList<AudioDeviceTransfer> afterErase = module.audio().transfers();
    ASSERT_EQ(afterErase.size(), 4);
    EXPECT_EQ(afterErase[3].command, USBTALK_CMD_ERASE);
    const QByteArray flash = module.monitor().flash();
    EXPECT_EQ(flash.size(), 128 * 1024);
    EXPECT_EQ(flash.count(char(0xFF)), flash.size());
    EXPECT_EQ(module.monitor().gpnvm(), 0u);

    // Flash CPLD: the CPLD firmware runs, then the module waits for its replug;
    // the instruction follows the run's end.
    EXPECT_EQ(ui().cpldDescription->toPlainText(), kCpldInstruction);
    markLog();
    ASSERT_TRUE(pressAndWaitForRun(ui().flashCpldButton)) << context(module);
    ExpectProgrammingRun(logSinceMark(), {QStringLiteral("Please Wait..."),
                                          QStringLiteral("demo_cpld_20.bin.enc CPLD Firmware received")});
    EXPECT_EQ(StampedTexts(logSinceMark()).last(), kCpldInstruction) << logSinceMark().toStdString();
    EXPECT_EQ(server.requestPaths().last(), QStringLiteral("/fwdepot/demo_cpld_20.bin.enc"));
    ASSERT_TRUE(module.waitForState(SimulatedModule::State::Silent, 10000)) << context(module);
    EXPECT_TRUE(module.events().join(u'\n').contains(QStringLiteral("CPLD programmed")));

    // Until the replug nothing answers: neither the audio device nor a boot monitor.
    ASSERT_NO_FATAL_FAILURE(showPage(ConfigurationBits));
    // A status timer still running from Erase keeps its deadline and would
    // clear the new status early: it has run out first.
    const auto *statusTimer = form->findChild<QTimer *>(QStringLiteral("statusTimer"));
    ASSERT_NE(statusTimer, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !statusTimer->isActive(); }, 5000));
    press(ui().writeConfigButton);
    const QString notFound = QStringLiteral("Audio Device Not Found!");
    EXPECT_EQ(statuses(), std::pair(notFound, notFound));
    ASSERT_NO_FATAL_FAILURE(showPage(Programming));
    markLog();
    const int requestsBefore = server.requestCount();
    press(ui().flashCpuButton);
    EXPECT_EQ(StampedTexts(logSinceMark()),
              (QStringList{QStringLiteral("Looking for device..."), QStringLiteral("Please Erase the Device."),
                           QStringLiteral("Neither the boot monitor nor the module's audio device is attached: plug "
                                          "the module in (or unplug it and plug it in again), then program it again.")}));
    EXPECT_TRUE(form->session().monitor().pendingItems().isEmpty());
    EXPECT_EQ(server.requestCount(), requestsBefore);

    module.replug();
    ASSERT_TRUE(module.waitForMonitor(10000)) << context(module);

    // Flash CPU again: the same module runs its firmware once more.
    markLog();
    ASSERT_TRUE(pressAndWaitForRun(ui().flashCpuButton)) << context(module);
    ExpectProgrammingRun(logSinceMark(), {QStringLiteral("Please Wait..."), QStringLiteral("Firmware received")});
    ASSERT_TRUE(module.waitForState(SimulatedModule::State::Audio, 10000)) << context(module);
    EXPECT_EQ(module.manufacturer(), QLatin1String(kBenchManufacturer));
    EXPECT_EQ(module.product(), QLatin1String(kBenchProduct));
    EXPECT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
}
