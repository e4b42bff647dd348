// What the window stores must be what the user has: no cut restored values,
// no identity written before the stored one was shown.
#include "uitestutil.h"

#include "app/application.h"
#include "app/mainwindow.h"
#include "core/buildsettings.h"
#include "core/inifile.h"
#include "core/paths.h"
#include "jobs/startup.h"
#include "support/testutil.h"

#include <QLineEdit>
#include <QComboBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>
#include <gtest/gtest.h>

namespace {

class GuardTest : public WindowFolderTest {
protected:
    // Runs the start-up sequence now; the test server setting refuses the configuration.
    static void runStartup(MainWindow &form) { RunStartupNow(form); }
};

TEST_F(GuardTest, RestoredValuesLongerThanTheInputLimitStayWhole)
{
    const QString longName(100, u'N'), longMaker(50, u'M'), longName10(70, u'n'), longMaker10(33, u'm');
    WriteFileBytes(file("params.ini"), "[Parameters]\nDeviceName=" + longName.toUtf8() + "\nManufacturer="
                                           + longMaker.toUtf8() + "\nDeviceNameUSB10=" + longName10.toUtf8()
                                           + "\nManufacturerUSB10=" + longMaker10.toUtf8() + "\nVID=0x16d0\n");
    MainWindow form(TestProgramFolder(), TestBuildSettings());
    const MainWindowControls ui = Controls(form);
    runStartup(form);
    EXPECT_EQ(ui.hsDeviceNameEdit->text(), longName);
    EXPECT_EQ(ui.hsManufacturerEdit->text(), longMaker);
    EXPECT_EQ(ui.fsDeviceNameEdit->text(), longName10);
    EXPECT_EQ(ui.fsManufacturerEdit->text(), longMaker10);

    form.storeDescriptorParams();
    const IniFile back = IniFile::load(file("params.ini"));
    EXPECT_EQ(back.readString(QStringLiteral("Parameters"), QStringLiteral("DeviceName"), {}), longName);
    EXPECT_EQ(back.readString(QStringLiteral("Parameters"), QStringLiteral("Manufacturer"), {}), longMaker);
    EXPECT_EQ(back.readString(QStringLiteral("Parameters"), QStringLiteral("DeviceNameUSB10"), {}), longName10);
    EXPECT_EQ(back.readString(QStringLiteral("Parameters"), QStringLiteral("ManufacturerUSB10"), {}), longMaker10);
}

TEST_F(GuardTest, ShortValuesKeepTheInputLimits)
{
    WriteFileBytes(file("params.ini"), "[Parameters]\nDeviceName=Short\n");
    MainWindow form(TestProgramFolder(), TestBuildSettings());
    const MainWindowControls ui = Controls(form);
    runStartup(form);
    EXPECT_EQ(ui.hsDeviceNameEdit->maxLength(), 64);
    EXPECT_EQ(ui.hsManufacturerEdit->maxLength(), 32);
}

TEST_F(GuardTest, LeavingTheDeviceFieldBeforeStartUpStoresNothing)
{
    const QByteArray stored = "[OEM]\nID=acme\n[USB]\nID=vid_1111&pid_2222\n";
    WriteFileBytes(file("lunivo.ini"), stored);
    MainWindow form(TestProgramFolder(), TestBuildSettings());
    const MainWindowControls ui = Controls(form);
    ui.startupTimer->stop();
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
    ui.deviceIdentityEdit->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(ui.deviceIdentityEdit->hasFocus());
    ui.cpuList->setFocus(Qt::TabFocusReason);
    form.onSaveOemId();
    EXPECT_EQ(ReadFileBytes(file("lunivo.ini")), stored);

    // Once the sequence has shown the stored values, leaving the field stores them.
    runStartup(form);
    ui.deviceIdentityEdit->setText(QStringLiteral("vid_3333&pid_4444"));
    ui.deviceIdentityEdit->setFocus(Qt::TabFocusReason);
    ui.cpuList->setFocus(Qt::TabFocusReason);
    const IniFile back = IniFile::load(file("lunivo.ini"));
    EXPECT_EQ(back.readString(QStringLiteral("OEM"), QStringLiteral("ID"), {}), QStringLiteral("acme"));
    EXPECT_EQ(back.readString(QStringLiteral("USB"), QStringLiteral("ID"), {}), QStringLiteral("vid_3333&pid_4444"));
}

TEST_F(GuardTest, AMissingCaFileIsNamedBesideTheSpecifiedLine)
{
    TestBuildSettings().caFile = file("no-such-ca.pem");
    MainWindow form(TestProgramFolder(), TestBuildSettings());
    Controls(form).startupTimer->setInterval(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reports.isEmpty(); }, 20000));
    ASSERT_EQ(reports.size(), 1);
    const QStringList lines = reports.at(0).split(u'\n');
    EXPECT_EQ(lines.at(0), QStringLiteral("Remote config not available, try later!"));
    EXPECT_TRUE(
        reports.at(0).contains(file("no-such-ca.pem") + QStringLiteral("\" (CaFile in build.ini) cannot be read: ")))
        << reports.at(0).toStdString();
}

} // namespace
