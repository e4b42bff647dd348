#include "windowhosts.h"

#include "app/advancedpage.h"
#include "app/configbitspage.h"
#include "app/oemiddialog.h"
#include "app/widgets.h"
#include "jobs/imagefiles.h"
#include "jobs/patchtexts.h"
#include "jobs/servicesession.h"

#include <QComboBox>
#include <QLineEdit>
#include <QTabWidget>

void MainWindow::StartupAdapter::showOemDialog()
{
    if (f.m_oemDialog) f.m_oemDialog->exec();
}

void MainWindow::StartupAdapter::applyParams(const DescriptorParams &params)
{
    f.m_advancedPage->setDescriptorParams(params);
}

void MainWindow::StartupAdapter::applyOption(const QString &key, int value)
{
    f.m_configBitsPage->applyStoredOption(key, value);
}

void MainWindow::StartupAdapter::setOemDisplay(const QString &oemId)
{
    f.m_oemIdDisplay->setText(oemId);
}

void MainWindow::StartupAdapter::setDeviceIdentity(const QString &identity)
{
    f.m_deviceIdentityEdit->setText(identity);
}

void MainWindow::StartupAdapter::reportProblem(const QString &message)
{
    f.printLog(message);
}

void MainWindow::StartupAdapter::setRemoteConfigName(const QString &name)
{
    f.m_remote.name = name;
}

void MainWindow::StartupAdapter::applyRemoteConfig(const RemoteConfig &remote)
{
    f.applyRemoteConfig(remote);
}

void MainWindow::StartupAdapter::remoteConfigUnavailable(const RemoteConfig &remote)
{
    // Nothing to show; the updates keep the name and the cause.
    f.m_remote = remote;
}

LogSink &MainWindow::UpdateAdapter::log()
{
    return *f.m_session;
}

const BuildSettings &MainWindow::UpdateAdapter::buildSettings() const
{
    return f.m_build;
}

UpdateRequest MainWindow::UpdateAdapter::request() const
{
    UpdateRequest r;
    r.cpu = f.m_cpuList->currentText();
    r.cpld = f.m_cpldList->currentText();
    r.oemId = f.m_oemIdDisplay->text();
    r.firmwareName = f.m_advancedPage->firmwareName();
    r.fields = PatchTextsOf(f.m_advancedPage->descriptorParams());
    r.fpgaBitmap = f.m_fpgaBitmap;
    return r;
}

void MainWindow::UpdateAdapter::showProgrammingPage()
{
    f.m_pages->setCurrentWidget(f.m_programmingPage);
}

bool MainWindow::UpdateAdapter::connectMonitor()
{
    return f.m_session->connectMonitor(f.m_deviceIdentityEdit->text());
}

void MainWindow::UpdateAdapter::programFlash(const QByteArray &image)
{
    f.m_session->programFlash(image);
}

bool MainWindow::UpdateAdapter::monitorOpen() const
{
    return f.m_session->monitorOpen();
}

void MainWindow::UpdateAdapter::saveParameters()
{
    f.storeDescriptorParams();
}

bool MainWindow::UpdateAdapter::chooseSaveFile(QString &fileName)
{
    // Named after the firmware of the entry the update fetches (the first when none is selected).
    const QComboBox *list = f.m_cpuList;
    const QString entry = list->currentText().isEmpty() && list->count() > 0 ? list->itemText(0) : list->currentText();
    f.m_saveDialog->suggestName(SuggestedImageFileName(f.m_remote.config.cpuFileName(entry)));
    const QString chosen = f.m_saveDialog->choose();
    if (chosen.isEmpty()) return false;
    fileName = chosen;
    return true;
}

void MainWindow::UpdateAdapter::selectFirstCpuWhenNoneSelected()
{
    // The description memo is not refreshed by this.
    if (f.m_cpuList->count() > 0 && f.m_cpuList->currentText().isEmpty()) f.m_cpuList->setCurrentIndex(0);
}

void MainWindow::UpdateAdapter::setFirmwareName(const QString &name)
{
    f.m_advancedPage->setFirmwareName(name);
}

void MainWindow::UpdateAdapter::saveFlash(const QString &fileName, const QByteArray &image)
{
    SaveImageFile(fileName, image);
}
