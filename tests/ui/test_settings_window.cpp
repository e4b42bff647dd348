// The window's settings files when they cannot be written: the failure is
// named with its cause.
#include "uitestutil.h"

#include "app/application.h"
#include "app/mainwindow.h"
#include "core/buildsettings.h"
#include "core/inifile.h"
#include "core/paths.h"
#include "jobs/startup.h"
#include "jobs/writeblock.h"
#include "support/testutil.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

namespace {

class SettingsWindowTest : public WindowFolderTest {
protected:
    // Runs the start-up sequence now; the test server setting refuses the configuration.
    static void runStartup(MainWindow &form)
    {
        Controls(form).startupTimer->setInterval(1);
        Controls(form).startupTimer->start();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !Controls(form).startupTimer->isActive() && form.startup().identityRestored(); }, 20000));
        ASSERT_TRUE(WaitForOperation(form));
    }
};

// Leaving the device identity field stores it; when that fails, the log says
// what was lost and why (the field itself keeps the identity).
TEST_F(SettingsWindowTest, AnIdentityThatCannotBeStoredIsLoggedWithItsCause)
{
    const QByteArray stored = "[OEM]\nID=acme\n[USB]\nID=vid_1111&pid_2222\n";
    WriteFileBytes(file("lunivo.ini"), stored);
    MainWindow form(TestProgramFolder(), TestBuildSettings());
    const MainWindowControls ui = Controls(form);
    runStartup(form);
    reports.clear();
    ui.logView->clear();
    ui.deviceIdentityEdit->setText(QStringLiteral("vid_3333&pid_4444"));
    {
        WriteBlock block(dir.path());
        form.onSaveOemId();
    }
    EXPECT_EQ(ReadFileBytes(file("lunivo.ini")), stored);
    EXPECT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
    const QString log = ui.logView->toPlainText();
    EXPECT_TRUE(log.contains(QStringLiteral("The device identity \"vid_3333&pid_4444\" was not stored, so the next start "
                                            "shows the one stored before. Cannot write %1: ")
                                 .arg(file("lunivo.ini"))))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Permission denied")) || log.contains(QStringLiteral("File too large")))
        << log.toStdString();
    EXPECT_EQ(ui.deviceIdentityEdit->text(), QStringLiteral("vid_3333&pid_4444"));

    // Once the file can be written, leaving the field stores it.
    form.onSaveOemId();
    EXPECT_EQ(IniFile::load(file("lunivo.ini")).readString(QStringLiteral("USB"), QStringLiteral("ID"), {}),
              QStringLiteral("vid_3333&pid_4444"));
}

} // namespace
