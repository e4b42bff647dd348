#include "devicestatus.h"

#include <QLabel>
#include <QLineEdit>
#include <QTimer>

DeviceStatusLines::DeviceStatusLines(QLabel *i2cStatus, QLabel *configStatus, QTimer *clearTimer,
                                     QLineEdit *identityField, LogSink &log)
    : m_i2cStatus(i2cStatus), m_configStatus(configStatus), m_clearTimer(clearTimer), m_identityField(identityField),
      m_log(log)
{
}

void DeviceStatusLines::clear()
{
    m_i2cStatus->clear();
    m_configStatus->clear();
}

void DeviceStatusLines::showOnBoth(const DeviceResult &result, bool alwaysLog)
{
    m_i2cStatus->setText(result.status);
    m_configStatus->setText(result.status);
    // A running timer keeps its first deadline.
    if (!m_clearTimer->isActive()) m_clearTimer->start();
    // A failure the short line cannot hold in full goes to the log as well.
    if (alwaysLog || (!result.ok() && !result.plainNotFound())) m_log.printLog(result.status);
}

void DeviceStatusLines::show(DeviceCommand command, const DeviceResult &result)
{
    switch (command) {
    case DeviceCommand::WriteFlash:
        showOnBoth(result);
        return;
    case DeviceCommand::Test:
        if (result.kind == DeviceResult::NotFound) {
            // Only the page's own line; the write's timer clears it.
            m_i2cStatus->setText(result.status);
            return;
        }
        if (!result.ok()) showOnBoth(result);
        return;
    case DeviceCommand::Erase:
        // The field keeps the identity that answered; leaving the field stores it.
        if (result.kind != DeviceResult::NotFound) m_identityField->setText(result.identity);
        if (!result.note.isEmpty()) m_log.printLog(result.note);
        // The log is what the user sees on this page.
        showOnBoth(result, true);
        return;
    }
}
