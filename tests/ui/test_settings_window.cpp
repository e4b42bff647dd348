// The window's settings files when they cannot be read or written: it opens
// all the same, names the file and the cause, and writes nothing it was not
// told to.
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

// The start-up runs as at program start; the test server setting refuses the configuration.
using SettingsWindowTest = WindowFolderTest;

// A settings file that is there but cannot be read: the window opens all the
// same, says so when it starts, runs on the defaults and never writes the file.
TEST_F(SettingsWindowTest, UnreadableSettingsAreNamedAtStartAndNeverWritten)
{
    const struct {
        const char *name;
        std::function<void(const QString &path)> make;
        const char *cause;
    } cases[] = {
        {"FIFO", [](const QString &p) { ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0600), 0); },
         "it is not a regular file"},
        {"folder", [](const QString &p) { ASSERT_TRUE(QDir().mkpath(p + QStringLiteral("/inner"))); },
         "it is not a regular file"},
        {"oversized",
         [](const QString &p) {
             QFile f(p);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             ASSERT_TRUE(f.resize(16 * 1024 * 1024 + 1)); // sparse
         },
         "too large for a settings file"},
        {"read error", [](const QString &p) { ASSERT_TRUE(QFile::link(QStringLiteral("/proc/self/mem"), p)); },
         "Input/output error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        QTemporaryDir folder;
        TestProgramFolder() = ProgramFolder(folder.path());
        const QString lunivo = folder.filePath(QStringLiteral("lunivo.ini")),
                      params = folder.filePath(QStringLiteral("params.ini"));
        ASSERT_NO_FATAL_FAILURE(c.make(lunivo));
        ASSERT_NO_FATAL_FAILURE(c.make(params));
        const auto entries = [&] { return QDir(folder.path()).entryInfoList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System); };
        const auto shapes = [&] {
            QStringList out;
            for (const QFileInfo &i : entries())
                out << i.fileName() + u' ' + QString::number(i.isSymLink()) + QString::number(i.isDir())
                        + QString::number(i.isFile()) + u' ' + QString::number(i.size())
                        + u' ' + i.lastModified().toString(Qt::ISODateWithMs);
            return out;
        };
        const QStringList before = shapes();

        MainWindow form(TestProgramFolder(), TestBuildSettings());
        const MainWindowControls ui = Controls(form);
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
        RunStartupNow(form);

        // The two files first, each with its cause and what the window does; then
        // the remote configuration's failure (no server here), as always.
        ASSERT_EQ(reports.size(), 3) << reports.join(u'\n').toStdString();
        EXPECT_TRUE(reports[0].startsWith(QStringLiteral("Cannot read %1: ").arg(lunivo))) << reports[0].toStdString();
        EXPECT_TRUE(reports[0].contains(QLatin1String(c.cause))) << reports[0].toStdString();
        EXPECT_TRUE(reports[0].contains(QStringLiteral("\nThe window runs on the default settings, and it does not write "
                                                       "this file until it is started again.")))
            << reports[0].toStdString();
        EXPECT_TRUE(reports[1].startsWith(QStringLiteral("Cannot read %1: ").arg(params))) << reports[1].toStdString();
        EXPECT_TRUE(reports[1].contains(QStringLiteral("\nThe fields of the \"Advanced\" page stay empty")))
            << reports[1].toStdString();
        EXPECT_TRUE(reports[2].startsWith(QStringLiteral("Remote config not available, try later!")));
        // The defaults, and the default configuration's name.
        EXPECT_EQ(ui.modeChoice->currentIndex(), 0);
        EXPECT_FALSE(ui.stationBox->isChecked());
        EXPECT_EQ(ui.deviceIdentityEdit->text(), QStringLiteral("vid_16d0&pid_0e3b"));
        EXPECT_EQ(ui.oemIdDisplay->text(), QString());
        EXPECT_EQ(ui.prescalerGroup->choice(), 0);
        EXPECT_EQ(ui.hsDeviceNameEdit->text(), QString());
        EXPECT_EQ(form.startup().configName(), QStringLiteral("config_oem.ini"));

        // Each action that would store into the file says it cannot, and why.
        reports.clear();
        ui.modeChoice->setCurrentIndex(1);
        emit ui.modeChoice->activated(1);
        ui.stationBox->setChecked(true);
        ui.pages->setTabVisible(ui.pages->indexOf(ui.i2cPage), true);
        ui.eventList->setCurrentRow(0);
        ui.i2cAddressEdit->setText(QStringLiteral("0x4A"));
        ui.i2cRegisterEdit->setText(QStringLiteral("0x1"));
        ui.i2cValueEdit->setText(QStringLiteral("0x2"));
        ui.addI2cButton->click();
        ui.writeFlashButton->click();
        ASSERT_TRUE(WaitForOperation(form));
        ASSERT_EQ(reports.size(), 4) << reports.join(u'\n').toStdString();
        for (const QString &r : reports) {
            EXPECT_TRUE(r.startsWith(QStringLiteral("Cannot write %1: it could not be read when the window started (").arg(lunivo)))
                << r.toStdString();
            EXPECT_TRUE(r.contains(QLatin1String(c.cause))) << r.toStdString();
        }
        // Each run takes its mode from the file: the box shows the one in force.
        EXPECT_EQ(ui.modeChoice->currentIndex(), 0);
        form.onSaveOemId();
        EXPECT_TRUE(ui.logView->toPlainText().contains(
            QStringLiteral("The device identity \"vid_16d0&pid_0e3b\" was not stored, so the next start shows the one "
                           "stored before. Cannot write %1: it could not be read when the window started (")
                .arg(lunivo)))
            << ui.logView->toPlainText().toStdString();
        // Storing the descriptor fields stays silent, as it always was, and stores nothing.
        ui.hsDeviceNameEdit->setText(QStringLiteral("Typed"));
        form.storeDescriptorParams();
        EXPECT_EQ(shapes(), before);
        ui.stationBox->setChecked(false);
    }
}

// The descriptor fields are stored best effort; when that fails, the log says
// the edits will be gone at the next start and why.
TEST_F(SettingsWindowTest, DescriptorParametersThatCannotBeStoredAreLoggedWithTheirCause)
{
    const QByteArray stored = "[Parameters]\nDeviceName=Kept\n";
    WriteFileBytes(file("params.ini"), stored);
    MainWindow form(TestProgramFolder(), TestBuildSettings());
    const MainWindowControls ui = Controls(form);
    RunStartupNow(form);
    reports.clear();
    ui.logView->clear();
    {
        WriteBlock block(dir.path());
        form.onClearParams();
    }
    EXPECT_EQ(ReadFileBytes(file("params.ini")), stored);
    EXPECT_TRUE(reports.isEmpty()) << reports.join(u'\n').toStdString();
    const QString log = ui.logView->toPlainText();
    EXPECT_TRUE(log.contains(QStringLiteral("The descriptor parameters were not stored, so the next start shows the "
                                            "ones stored before. Cannot write %1")
                                 .arg(file("params.ini"))))
        << log.toStdString();
}

// Leaving the device identity field stores it; when that fails, the log says
// what was lost and why (the field itself keeps the identity).
TEST_F(SettingsWindowTest, AnIdentityThatCannotBeStoredIsLoggedWithItsCause)
{
    const QByteArray stored = "[OEM]\nID=acme\n[USB]\nID=vid_1111&pid_2222\n";
    WriteFileBytes(file("lunivo.ini"), stored);
    MainWindow form(TestProgramFolder(), TestBuildSettings());
    const MainWindowControls ui = Controls(form);
    RunStartupNow(form);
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
