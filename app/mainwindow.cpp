#include "mainwindow.h"

#include "app/advancedpage.h"
#include "app/application.h"
#include "app/configbitspage.h"
#include "app/devicestatus.h"
#include "app/i2cpage.h"
#include "app/logpane.h"
#include "app/oemiddialog.h"
#include "app/stationstrip.h"
#include "app/windowhosts.h"
#include "core/buildsettings.h"
#include "core/errors.h"
#include "core/imagefile.h"
#include "jobs/cpldupdate.h"
#include "jobs/cpuupdate.h"
#include "jobs/deviceactions.h"
#include "jobs/imagefiles.h"
#include "jobs/localsettings.h"
#include "jobs/oemid.h"
#include "jobs/patchtexts.h"
#include "jobs/settingsfiles.h"
#include "jobs/startup.h"
#include "jobs/stationfirmware.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>

#include <utility>

namespace {

// A list entry's description, as the memo under the list shows it.
void showDescription(QPlainTextEdit *memo, const OemConfig &config, const QString &entry)
{
    memo->clear();
    memo->appendPlainText(config.description(entry));
}

} // namespace

MainWindow::MainWindow(QString folder, BuildSettings build, QWidget *parent)
    : QMainWindow(parent), m_folder(std::move(folder)), m_build(std::move(build))
{
    // Before any control reads them; the start-up says what was set aside.
    m_settingsFiles = std::make_unique<SettingsFilesCheck>(m_folder);
    m_session = new ServiceSession(m_folder, this);
    m_session->setRecordSettings(m_build.recordDatabase, m_build.stationName);
    buildWindow();

    connect(m_session, &ServiceSession::logLine, this, &MainWindow::printLog);
    connect(m_session, &ServiceSession::rawText, this, &MainWindow::appendRaw);
    connect(m_session, &ServiceSession::workingChanged, this, &MainWindow::setBusy);
    connect(m_session, &ServiceSession::operationFailed, this,
            [](std::exception_ptr error) { RunReported([&] { std::rethrow_exception(error); }); });
    connect(m_session, &ServiceSession::progressMaximumChanged, m_progressBar, &QProgressBar::setMaximum);
    connect(m_session, &ServiceSession::progressChanged, this, &MainWindow::showRunProgress);
    m_deviceStatus = std::make_unique<DeviceStatusLines>(m_i2cPage->status(), m_configBitsPage->status(),
                                                         m_statusTimer, m_deviceIdentityEdit, *this);
    connect(m_session, &ServiceSession::deviceFinished, this,
            [this](DeviceCommand command, const DeviceResult &result) { m_deviceStatus->show(command, result); });
    m_update = std::make_unique<UpdateAdapter>(*this);
    m_startupWindow = std::make_unique<StartupAdapter>(*this);
    m_startup = std::make_shared<StartupSequence>(m_folder, *m_startupWindow,
                                                  ServerConfigFetcher(m_build));

    connectHandlers();
    m_startupTimer->start();
    onCreated();
}

MainWindow::~MainWindow()
{
    // The session's runs end before the widgets they report to.
    delete m_session;
    m_session = nullptr;
}

void MainWindow::bindClick(QAbstractButton *button, void (MainWindow::*handler)())
{
    connect(button, &QAbstractButton::clicked, this, [this, handler] { RunReported([&] { (this->*handler)(); }); });
}

void MainWindow::connectHandlers()
{
    auto run = [this](void (MainWindow::*handler)()) {
        return [this, handler] { RunReported([&] { (this->*handler)(); }); };
    };
    bindClick(m_saveOemIdButton, &MainWindow::onSaveOemId);
    m_deviceIdentityEdit->installEventFilter(this);

    m_consoleLine->installEventFilter(this);
    connect(m_cpldList, &QComboBox::activated, this, run(&MainWindow::onCpldSelected));
    bindClick(m_loadFpgaBitmapButton, &MainWindow::onLoadFpgaBitmap);
    bindClick(m_flashCpldButton, &MainWindow::onFlashCpld);
    bindClick(m_saveAsButton, &MainWindow::onSaveAs);
    connect(m_cpuList, &QComboBox::activated, this, run(&MainWindow::onCpuSelected));
    bindClick(m_eraseButton, &MainWindow::onErase);
    bindClick(m_flashCpuButton, &MainWindow::onFlashCpu);
    bindClick(m_loadImageButton, &MainWindow::onLoadImage);

    bindClick(m_i2cPage->addButton(), &MainWindow::onAddI2cCommand);
    bindClick(m_i2cPage->deleteButton(), &MainWindow::onDeleteI2cCommand);
    bindClick(m_i2cPage->testButton(), &MainWindow::onTest);
    bindClick(m_i2cPage->writeFlashButton(), &MainWindow::onWriteFlash);

    connect(m_advancedPage, &AdvancedPage::freePartPressed, this, run(&MainWindow::onAdvancedPagePressed));
    bindClick(m_advancedPage->encryptButton(), &MainWindow::onEncrypt);
    bindClick(m_advancedPage->flashImageButton(), &MainWindow::onFlashImage);
    bindClick(m_advancedPage->clearButton(), &MainWindow::onClearParams);
    bindClick(m_advancedPage->downloadFirmwareButton(), &MainWindow::onFlashCpu);

    bindClick(m_configBitsPage->writeButton(), &MainWindow::onWriteFlash);

    connect(m_startupTimer, &QTimer::timeout, this, run(&MainWindow::onStartupTimer));
    connect(m_statusTimer, &QTimer::timeout, this, run(&MainWindow::onStatusTimer));
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::FocusOut: {
        // Leaving the field for another control, not switching to another window.
        const auto reason = static_cast<QFocusEvent *>(event)->reason();
        if (watched == m_deviceIdentityEdit && reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
            RunReported([this] { onSaveOemId(); });
        break;
    }
    case QEvent::KeyPress:
        if (watched == m_consoleLine) {
            bool failed = true;
            RunReported([&] {
                onConsoleKey(static_cast<QKeyEvent *>(event)->key());
                failed = false;
            });
            // The key goes on to the line, unless its handler failed.
            if (failed) return true;
        }
        break;
    default:
        break;
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    RunReported([this] { onClosing(); });
    // A download or a programming run under way ends now, saying so.
    const QString why = QStringLiteral("the window was closed");
    m_session->stop(why);
    event->accept();
}

QMenu *MainWindow::createLogMenu(const QPoint &pos)
{
    return m_logView->createMenu(pos);
}

void MainWindow::onSaveLog()
{
    const QString file = m_saveLogDialog->choose();
    if (file.isEmpty()) return;
    SaveLogText(file, m_logView->toPlainText());
}

void MainWindow::printLog(const QString &text)
{
    m_logView->printLog(text);
}

void MainWindow::appendRaw(const QString &text)
{
    m_logView->appendRaw(text);
}

void MainWindow::onCreated()
{
    m_fpgaBitmap = QByteArray();
}

void MainWindow::onClosing()
{
    m_fpgaBitmap = QByteArray();
}

void MainWindow::onSaveOemId()
{
    // Before the start-up sequence has shown the stored identifier, the fields
    // hold nothing of the user's: storing them would wipe the stored identity.
    if (!m_startup->identityRestored()) return;
    const QString failure = StoreIdentity(m_folder, m_oemIdDisplay->text(), m_deviceIdentityEdit->text());
    if (!failure.isEmpty()) printLog(failure);
}

void MainWindow::onConsoleKey(int key)
{
    if (key == Qt::Key_Return || key == Qt::Key_Enter) m_session->sendConsoleText(m_consoleLine->text());
}

void MainWindow::onCpldSelected()
{
    showDescription(m_cpldDescription, m_remote.config, m_cpldList->currentText());
}

void MainWindow::onLoadFpgaBitmap()
{
    const QString file = m_openDialog->choose();
    if (file.isEmpty()) return;
    LoadFpgaBitmapFile(file, m_fpgaBitmap, *this);
}

void MainWindow::showRunProgress(int value, const QString &text)
{
    m_progressBar->setValue(value);
    m_progressBar->setTextVisible(!text.isEmpty());
    m_progressBar->setFormat(text);
}

void MainWindow::prepareStation(std::shared_ptr<StationFirmwareJob> job)
{
    m_session->prepareStation(std::move(job), m_oemIdDisplay->text(), m_stationStrip->recordFile());
}

bool MainWindow::mayReplaceRun()
{
    if (!m_session->runUnderWay()) return true;
    // A stray click must not cost a module the firmware it is being given.
    QMessageBox box(QMessageBox::Question, QGuiApplication::applicationDisplayName(),
                    QStringLiteral("A module is being programmed. Stop that run and start this one?"),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName(QStringLiteral("replaceRunQuestion"));
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void MainWindow::onFlashCpld()
{
    if (!mayReplaceRun()) return;
    if (m_stationStrip->stationWanted()) {
        prepareStation(std::make_shared<StationFirmwareJob>(*m_update, m_remote.config));
        return;
    }
    auto update = std::make_shared<CpldUpdate>(*m_update, m_remote.config);
    startOperation(update, [this, update] {
        // The instruction follows the end-of-run lines of its own run only.
        if (update->outcome().result == UpdateResult::Queued) m_session->noteAfterGoodRun(update->outcome().description);
    });
}

void MainWindow::onSaveAs()
{
    startCpuUpdate(true);
}

void MainWindow::onCpuSelected()
{
    showDescription(m_cpuDescription, m_remote.config, m_cpuList->currentText());
}

void MainWindow::onErase()
{
    if (!mayReplaceRun()) return;
    runDeviceCommand(DeviceCommand::Erase);
}

void MainWindow::onFlashCpu()
{
    startCpuUpdate(false);
}

void MainWindow::startCpuUpdate(bool saveOnly)
{
    if (!mayReplaceRun()) return;
    // "Save As" writes a file: the station is for programming only.
    if (!saveOnly && m_stationStrip->stationWanted()) {
        prepareStation(std::make_shared<StationFirmwareJob>(*m_update, m_remote));
        return;
    }
    startOperation(std::make_shared<CpuUpdate>(*m_update, m_remote, saveOnly));
}

void MainWindow::onLoadImage()
{
    if (!mayReplaceRun()) return;
    const QString file = m_openDialog->choose();
    if (file.isEmpty()) return;
    m_session->flashImageFile(file, m_deviceIdentityEdit->text());
}

void MainWindow::onAddI2cCommand()
{
    m_i2cPage->addCommand();
}

void MainWindow::onDeleteI2cCommand()
{
    m_i2cPage->deleteSelectedCommands();
}

void MainWindow::onTest()
{
    if (!mayReplaceRun()) return;
    runDeviceCommand(DeviceCommand::Test, selectedEventIndex());
    storeUserOptions();
}

void MainWindow::onWriteFlash()
{
    if (!mayReplaceRun()) return;
    runDeviceCommand(DeviceCommand::WriteFlash);
    storeUserOptions();
}

void MainWindow::runDeviceCommand(DeviceCommand command, int eventIndex)
{
    m_deviceStatus->clear();
    m_session->runDeviceCommand(command, m_deviceIdentityEdit->text(), userOptions(), eventIndex);
}

void MainWindow::storeUserOptions()
{
    // After the command has started: a store that fails is reported without
    // holding back the device's own write.
    LocalSettings(m_folder).writeUserOptions(userOptions(), m_deviceIdentityEdit->text());
}

void MainWindow::onAdvancedPagePressed()
{
    if (!AccessWordMatches(m_advancedPage->vidText(), m_build.accessWord)) return;
    m_advancedPage->showMaintenanceControls();
}

void MainWindow::onEncrypt()
{
    const QString file = m_openDialog->choose();
    if (file.isEmpty()) return;
    // A failure raises "File IO error", which the error report shows.
    EncryptImageFile(file, m_advancedPage->passphrase());
}

void MainWindow::onFlashImage()
{
    if (!mayReplaceRun()) return;
    const QString file = m_openDialog->choose();
    if (file.isEmpty()) return;
    if (m_stationStrip->stationWanted()) {
        m_session->startStationWithImageFile(file, m_oemIdDisplay->text(), m_stationStrip->recordFile());
        return;
    }
    m_session->flashImageFile(file, m_deviceIdentityEdit->text());
}

void MainWindow::onClearParams()
{
    m_advancedPage->clearDescriptorParams();
    storeDescriptorParams();
}

void MainWindow::onStartupTimer()
{
    // The start-up sequence runs once.
    m_startupTimer->stop();
    for (const QString &message : m_settingsFiles->messages()) ShowErrorReport(message);
    startOperation(m_startup);
}

void MainWindow::onStatusTimer()
{
    m_statusTimer->stop();
    m_deviceStatus->clear();
}

void MainWindow::applyRemoteConfig(const RemoteConfig &remote)
{
    m_remote = remote;
    const OemView v = OemViewOf(m_remote.config);
    m_cpuList->clear();
    m_cpuList->addItems(v.cpuList);
    m_cpldList->clear();
    m_cpldList->addItems(v.cpldList);
    m_saveAsButton->setVisible(v.flatCpu);
    m_cpuList->setCurrentIndex(v.cpuList.isEmpty() ? -1 : 0);
    onCpuSelected();
    m_cpldList->setCurrentIndex(v.cpldList.isEmpty() ? -1 : 0);
    onCpldSelected();
    m_flashCpldButton->setVisible(v.cpldOn);
    m_cpldHeading->setVisible(v.cpldOn);
    m_cpldList->setVisible(v.cpldOn);
    // The names cross over: "i2con" shows the Advanced page, "parmson" the I2C page.
    m_pages->setTabVisible(m_pages->indexOf(m_configBitsPage), v.bitsOn);
    m_pages->setTabVisible(m_pages->indexOf(m_advancedPage), v.i2cOn);
    m_pages->setTabVisible(m_pages->indexOf(m_i2cPage), v.parmsOn);
    m_pages->update();
}

void MainWindow::storeDescriptorParams()
{
    if (!m_startup->ready()) return;
    QString notStored;
    if (!::SaveParameters(m_folder, m_advancedPage->descriptorParams(), m_build.accessWord, &notStored))
        printLog(notStored);
}

UserOptions MainWindow::userOptions() const
{
    return m_configBitsPage->userOptions();
}

int MainWindow::selectedEventIndex() const
{
    return m_i2cPage->selectedEventIndex();
}

QList<QWidget *> MainWindow::operationControls() const
{
    return QList<QWidget *>{m_flashCpuButton,
                            m_saveAsButton,
                            m_flashCpldButton,
                            m_loadFpgaBitmapButton,
                            m_eraseButton,
                            m_loadImageButton,
                            m_i2cPage->testButton(),
                            m_i2cPage->writeFlashButton(),
                            m_configBitsPage->writeButton(),
                            m_i2cPage->addButton(),
                            m_i2cPage->deleteButton(),
                            m_saveOemIdButton,
                            m_consoleLine,
                            m_cpuList,
                            m_cpldList}
           + m_advancedPage->controls() + m_stationStrip->controls();
}

void MainWindow::startOperation(std::shared_ptr<Operation> operation, std::function<void()> then)
{
    m_session->startOperation(std::move(operation), std::move(then));
}

void MainWindow::setBusy(bool busy)
{
    if (busy) {
        m_disabledWhileBusy.clear();
        // A disabled control hands the focus on to the next one, the device
        // identity field in the end, where stray typing would be stored: the
        // log pane keeps it meanwhile.
        m_focusBeforeBusy = focusWidget();
        if (m_focusBeforeBusy && operationControls().contains(m_focusBeforeBusy.data())) m_logView->setFocus();
        else m_focusBeforeBusy = nullptr;
        m_logView->followNewLines();
        for (QWidget *w : operationControls())
            if (w->isEnabled()) {
                w->setEnabled(false);
                m_disabledWhileBusy << w;
            }
        QApplication::setOverrideCursor(Qt::BusyCursor);
        m_progressBar->setRange(0, 0);
        return;
    }
    m_progressBar->setRange(0, m_session->progressMaximum());
    m_progressBar->setValue(m_session->progressValue());
    QApplication::restoreOverrideCursor();
    for (QWidget *w : std::exchange(m_disabledWhileBusy, {})) w->setEnabled(true);
    if (m_focusBeforeBusy && m_focusBeforeBusy->isEnabled() && focusWidget() == m_logView)
        m_focusBeforeBusy->setFocus();
    m_focusBeforeBusy = nullptr;
}
