#include "mainwindow.h"

#include "app/application.h"
#include "app/i2cpage.h"
#include "app/logpane.h"
#include "app/oemiddialog.h"
#include "app/stationstrip.h"
#include "app/windowhosts.h"
#include "core/buildsettings.h"
#include "core/errors.h"
#include "core/imagefile.h"
#include "core/progresstext.h"
#include "jobs/cpldupdate.h"
#include "jobs/cpuupdate.h"
#include "jobs/deviceactions.h"
#include "jobs/imagefiles.h"
#include "jobs/localsettings.h"
#include "jobs/oemid.h"
#include "jobs/patchtexts.h"
#include "jobs/productionstation.h"
#include "jobs/settingsfiles.h"
#include "jobs/startup.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <algorithm>
#include <utility>

namespace {

// A list entry's description, as the memo under the list shows it.
void showDescription(QPlainTextEdit *memo, const OemConfig &config, const QString &entry)
{
    memo->clear();
    memo->appendPlainText(config.description(entry));
}

} // namespace

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------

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
    connect(m_session, &ServiceSession::deviceFinished, this, &MainWindow::showDeviceResult);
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
    connect(m_captionPanel, &TGradientPanel::clicked, this, run(&MainWindow::onCaptionClicked));
    bindClick(m_saveOemIdButton, &MainWindow::onSaveOemId);
    m_deviceIdentityEdit->installEventFilter(this);

    m_consoleLine->installEventFilter(this);
    connect(m_consoleLine, &QLineEdit::textChanged, this, run(&MainWindow::onConsoleEdited));
    connect(m_cpldList, &QComboBox::activated, this, run(&MainWindow::onCpldSelected));
    bindClick(m_loadFpgaBitmapButton, &MainWindow::onLoadFpgaBitmap);
    bindClick(m_flashCpldButton, &MainWindow::onFlashCpld);
    bindClick(m_saveAsButton, &MainWindow::onSaveAs);
    connect(m_cpuList, &QComboBox::activated, this, run(&MainWindow::onCpuSelected));
    bindClick(m_eraseButton, &MainWindow::onErase);
    bindClick(m_flashCpuButton, &MainWindow::onFlashCpu);
    bindClick(m_loadImageButton, &MainWindow::onLoadImage);

    connect(m_i2cPage->eventList(), &QListWidget::itemSelectionChanged, this, run(&MainWindow::onEventSelected));
    m_i2cPage->commandList()->installEventFilter(this);
    connect(m_i2cPage->commandList()->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection &selected, const QItemSelection &deselected) {
                RunReported([&] {
                    // One call per row concerned, as the row's selection changed.
                    for (const QModelIndex &i : deselected.indexes())
                        if (i.column() == 0)
                            if (QTreeWidgetItem *item = m_i2cPage->commandList()->itemFromIndex(i))
                                onI2cCommandSelected(item, false);
                    for (const QModelIndex &i : selected.indexes())
                        if (i.column() == 0)
                            if (QTreeWidgetItem *item = m_i2cPage->commandList()->itemFromIndex(i))
                                onI2cCommandSelected(item, true);
                });
            });
    connect(m_i2cPage->commandList(), &QTreeWidget::itemChanged, this, run(&MainWindow::onI2cCommandEdited));
    bindClick(m_i2cPage->addButton(), &MainWindow::onAddI2cCommand);
    bindClick(m_i2cPage->deleteButton(), &MainWindow::onDeleteI2cCommand);
    bindClick(m_i2cPage->testButton(), &MainWindow::onTest);
    bindClick(m_i2cPage->writeFlashButton(), &MainWindow::onWriteFlash);

    m_advancedPage->installEventFilter(this);
    bindClick(m_encryptButton, &MainWindow::onEncrypt);
    bindClick(m_flashImageButton, &MainWindow::onFlashImage);
    m_fsPidLabel->installEventFilter(this);
    bindClick(m_clearParamsButton, &MainWindow::onClearParams);
    bindClick(m_downloadFirmwareButton, &MainWindow::onFlashCpu);

    connect(m_prescalerGroup, &TRadioGroup::clicked, this, run(&MainWindow::onPrescalerClicked));
    connect(m_pcmSwapBox, &QCheckBox::toggled, this, run(&MainWindow::onPcmSwapChanged));
    bindClick(m_writeConfigButton, &MainWindow::onWriteFlash);

    connect(&m_session->pacingTimer(), &QTimer::timeout, this, run(&MainWindow::onPacingTick));
    connect(m_startupTimer, &QTimer::timeout, this, run(&MainWindow::onStartupTimer));
    connect(m_statusTimer, &QTimer::timeout, this, run(&MainWindow::onStatusTimer));
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        // Only a press on the free part of the page counts; presses that a child
        // control leaves unhandled reach the page too and are skipped here.
        if (watched == m_advancedPage
            && !m_advancedPage->childAt(static_cast<QMouseEvent *>(event)->position().toPoint()))
            RunReported([this] { onAdvancedPagePressed(); });
        break;
    case QEvent::MouseButtonRelease:
        if (watched == m_fsPidLabel) RunReported([this] { onFsPidLabelClicked(); });
        break;
    case QEvent::FocusOut: {
        // Leaving the field for another control, not switching to another window.
        const auto reason = static_cast<QFocusEvent *>(event)->reason();
        if (watched == m_deviceIdentityEdit && reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
            RunReported([this] { onSaveOemId(); });
        break;
    }
    case QEvent::KeyPress:
        if (watched == m_consoleLine || watched == m_i2cPage->commandList()) {
            auto *ke = static_cast<QKeyEvent *>(event);
            int key = ke->key();
            bool failed = true;
            RunReported([&] {
                if (watched == m_consoleLine)
                    onConsoleKey(key, ke->modifiers());
                else
                    onI2cCommandKey(key, ke->modifiers());
                failed = false;
            });
            // A handler that clears the key has consumed it.
            if (failed || key == 0) return true;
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
    if (!m_saveLogDialog->Execute()) return;
    SaveLogText(m_saveLogDialog->FileName, m_logView->toPlainText());
}

void MainWindow::printLog(const QString &text)
{
    m_logView->printLog(text);
}

void MainWindow::appendRaw(const QString &text)
{
    m_logView->appendRaw(text);
}

// ---------------------------------------------------------------------------

void MainWindow::onCreated()
{
    m_fpgaBitmap = QByteArray();
}

void MainWindow::onClosing()
{
    m_fpgaBitmap = QByteArray();
}

void MainWindow::onCaptionClicked() {}

void MainWindow::onSaveOemId()
{
    // Before the start-up sequence has shown the stored identifier, the fields
    // hold nothing of the user's: storing them would wipe the stored identity.
    if (!m_startup->identityRestored()) return;
    const QString failure = StoreIdentity(m_folder, m_oemIdDisplay->text(), m_deviceIdentityEdit->text());
    if (!failure.isEmpty()) printLog(failure);
}

void MainWindow::onConsoleKey(int &Key, Qt::KeyboardModifiers)
{
    if (Key == Qt::Key_Return || Key == Qt::Key_Enter) m_session->sendConsoleText(m_consoleLine->text());
}

void MainWindow::onConsoleEdited() {}

void MainWindow::onCpldSelected()
{
    showDescription(m_cpldDescription, m_remote.config, m_cpldList->currentText());
}

void MainWindow::onLoadFpgaBitmap()
{
    if (!m_openDialog->Execute()) return;
    LoadFpgaBitmapFile(m_openDialog->FileName, m_fpgaBitmap, *this);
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
    m_i2cPage->status()->clear();
    m_configStatus->clear();
    m_session->runDeviceCommand(DeviceCommand::Erase, m_deviceIdentityEdit->text(), userOptions());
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
    if (!m_openDialog->Execute()) return;
    m_session->flashImageFile(m_openDialog->FileName, m_deviceIdentityEdit->text());
}

void MainWindow::onEventSelected()
{
    m_i2cPage->showSelectedEvent();
}

void MainWindow::onI2cCommandKey(int &Key, Qt::KeyboardModifiers)
{
    if (Key == Qt::Key_Delete) onDeleteI2cCommand();
}

void MainWindow::onI2cCommandSelected(QTreeWidgetItem *Item, bool)
{
    m_i2cPage->showCommand(Item);
}

void MainWindow::onI2cCommandEdited() {}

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
    m_i2cPage->status()->clear();
    m_configStatus->clear();
    m_session->runDeviceCommand(DeviceCommand::Test, m_deviceIdentityEdit->text(), userOptions(),
                                selectedEventIndex());
    storeUserOptions();
}

void MainWindow::onWriteFlash()
{
    if (!mayReplaceRun()) return;
    m_i2cPage->status()->clear();
    m_configStatus->clear();
    m_session->runDeviceCommand(DeviceCommand::WriteFlash, m_deviceIdentityEdit->text(), userOptions());
    storeUserOptions();
}

void MainWindow::storeUserOptions()
{
    // After the command has started: a store that fails is reported without
    // holding back the device's own write.
    LocalSettings(m_folder).writeUserOptions(userOptions(), m_deviceIdentityEdit->text());
}

void MainWindow::onAdvancedPagePressed()
{
    if (!AccessWordMatches(m_hsVidEdit->text(), m_build.accessWord)) return;
    m_keyEdit->show();
    m_encryptButton->show();
    m_flashImageButton->show();
}

void MainWindow::onEncrypt()
{
    if (!m_openDialog->Execute()) return;
    // A failure raises "File IO error", which the error report shows.
    EncryptImageFile(m_openDialog->FileName, m_keyEdit->text());
}

void MainWindow::onFlashImage()
{
    if (!mayReplaceRun()) return;
    if (!m_openDialog->Execute()) return;
    if (m_stationStrip->stationWanted()) {
        m_session->startStationWithImageFile(m_openDialog->FileName, m_oemIdDisplay->text(),
                                             m_stationStrip->recordFile());
        return;
    }
    m_session->flashImageFile(m_openDialog->FileName, m_deviceIdentityEdit->text());
}

void MainWindow::onFsPidLabelClicked() {}

void MainWindow::onClearParams()
{
    for (const DescriptorEdit &e : descriptorEdits()) e.edit->clear();
    storeDescriptorParams();
}

void MainWindow::onPrescalerClicked() {}
void MainWindow::onPcmSwapChanged() {}

void MainWindow::onPacingTick()
{
    m_session->pacingTick();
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
    m_i2cPage->status()->clear();
    m_configStatus->clear();
}

void MainWindow::startStatusTimer()
{
    // A running timer keeps its first deadline.
    if (!m_statusTimer->isActive()) m_statusTimer->start();
}

void MainWindow::showDeviceStatus(const DeviceResult &result, bool alwaysLog)
{
    m_i2cPage->status()->setText(result.status);
    m_configStatus->setText(result.status);
    startStatusTimer();
    // A failure the short line cannot hold in full goes to the log as well.
    if (alwaysLog || (!result.ok() && !result.plainNotFound())) printLog(result.status);
}

void MainWindow::showDeviceResult(DeviceCommand command, const DeviceResult &result)
{
    switch (command) {
    case DeviceCommand::WriteFlash:
        showDeviceStatus(result);
        return;
    case DeviceCommand::Test:
        if (result.kind == DeviceResult::NotFound) {
            // Only the page's own line; the write's timer clears it.
            m_i2cPage->status()->setText(result.status);
            return;
        }
        if (!result.ok()) showDeviceStatus(result);
        return;
    case DeviceCommand::Erase:
        // The field keeps the identity that answered; leaving the field stores it.
        if (result.kind != DeviceResult::NotFound) m_deviceIdentityEdit->setText(result.identity);
        if (!result.note.isEmpty()) printLog(result.note);
        // The log is what the user sees on this page.
        showDeviceStatus(result, true);
        return;
    }
}

// ---------------------------------------------------------------------------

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
    if (!::SaveParameters(m_folder, descriptorParams(), m_build.accessWord, &notStored)) printLog(notStored);
}

// Each descriptor field with the edit that shows it.
std::array<MainWindow::DescriptorEdit, 11> MainWindow::descriptorEdits() const
{
    using P = DescriptorParams;
    return {{
        {m_hsDeviceNameEdit, [](P &p) -> QString & { return p.highSpeed.deviceName; }},
        {m_hsManufacturerEdit, [](P &p) -> QString & { return p.highSpeed.manufacturer; }},
        {m_hsVidEdit, [](P &p) -> QString & { return p.highSpeed.vid; }},
        {m_hsPidEdit, [](P &p) -> QString & { return p.highSpeed.pid; }},
        {m_powerEdit, [](P &p) -> QString & { return p.power; }},
        {m_feedbackEdit, [](P &p) -> QString & { return p.feedback; }},
        {m_attributesEdit, [](P &p) -> QString & { return p.attributes; }},
        {m_fsDeviceNameEdit, [](P &p) -> QString & { return p.fullSpeed.deviceName; }},
        {m_fsManufacturerEdit, [](P &p) -> QString & { return p.fullSpeed.manufacturer; }},
        {m_fsVidEdit, [](P &p) -> QString & { return p.fullSpeed.vid; }},
        {m_fsPidEdit, [](P &p) -> QString & { return p.fullSpeed.pid; }},
    }};
}

DescriptorParams MainWindow::descriptorParams() const
{
    DescriptorParams p;
    for (const DescriptorEdit &e : descriptorEdits()) e.field(p) = e.edit->text();
    return p;
}

void MainWindow::setDescriptorParams(const DescriptorParams &params)
{
    DescriptorParams p = params;
    for (const DescriptorEdit &e : descriptorEdits()) {
        const QString &value = e.field(p);
        // A stored value longer than the field's input limit is shown whole, so
        // that the next store does not write it back cut.
        if (value.size() > e.edit->maxLength()) e.edit->setMaxLength(int(value.size()));
        e.edit->setText(value);
    }
}

UserOptions MainWindow::userOptions() const
{
    UserOptions o;
    o.prescaler = m_prescalerGroup->itemIndex();
    o.wordLength = m_wordLengthGroup->itemIndex();
    o.streamFormat = m_streamFormatGroup->itemIndex();
    o.pin1Map = m_pin1MapGroup->itemIndex();
    o.pin11Map = m_pin11MapGroup->itemIndex();
    o.slaveMode = m_slaveModeBox->isChecked();
    o.pcmSwap = m_pcmSwapBox->isChecked();
    o.dsdSwap = m_dsdSwapBox->isChecked();
    o.startupDelay = m_startupDelayBox->isChecked();
    o.enableFunctions = m_functionsBox->isChecked();
    o.bitOffset = m_bitOffsetEdit->text();
    return o;
}

int MainWindow::selectedEventIndex() const
{
    return m_i2cPage->selectedEventIndex();
}

void MainWindow::storeI2cCommands()
{
    m_i2cPage->store();
}

QList<QWidget *> MainWindow::operationControls() const
{
    return QList<QWidget *>{m_flashCpuButton,
            m_downloadFirmwareButton,
            m_saveAsButton,
            m_flashCpldButton,
            m_loadFpgaBitmapButton,
            m_eraseButton,
            m_loadImageButton,
            m_flashImageButton,
            m_encryptButton,
            m_i2cPage->testButton(),
            m_i2cPage->writeFlashButton(),
            m_writeConfigButton,
            m_clearParamsButton,
            m_i2cPage->addButton(),
            m_i2cPage->deleteButton(),
            m_saveOemIdButton,
            m_consoleLine,
            m_cpuList,
            m_cpldList,
            m_highSpeedPanel,
            m_fullSpeedPanel}
           + m_stationStrip->controls();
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
