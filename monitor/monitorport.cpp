// The boot monitor's USB serial port behind MonitorPort.
#include "monitorport.h"

#include "core/platform.h"
#include "monitor/portdrain.h"

SerialMonitorPort::SerialMonitorPort(QObject *parent)
    : MonitorPort(parent)
{
    connect(&m_port, &QSerialPort::readyRead, this, &MonitorPort::readyRead);
    connect(&m_port, &QSerialPort::errorOccurred, this, &SerialMonitorPort::onError);
}

SerialMonitorPort::~SerialMonitorPort()
{
    m_port.close();
}

QString PortOpenFailureMessage(const QString &name, QSerialPort::SerialPortError error, const QString &errorText)
{
    const QString head = QStringLiteral("Could not open device ") + name;
    switch (error) {
    case QSerialPort::PermissionError:
        // Busy ports report this too; both causes and their fixes are named.
        return head + QStringLiteral(": permission denied, or the port is in use by another program. ")
               + Platform::SerialPortAccessHint();
    case QSerialPort::DeviceNotFoundError:
        return head + QStringLiteral(": the port does not exist (was the module unplugged?).");
    case QSerialPort::NoError:
        return head;
    default:
        return errorText.isEmpty() ? head : head + QStringLiteral(": ") + errorText;
    }
}

bool SerialMonitorPort::open(const QString &name, QString *error)
{
    m_port.setPortName(name);
    m_port.setBaudRate(QSerialPort::Baud115200);
    m_port.setDataBits(QSerialPort::Data8);
    m_port.setParity(QSerialPort::NoParity);
    m_port.setStopBits(QSerialPort::OneStop);
    m_port.setFlowControl(QSerialPort::NoFlowControl);
    m_opening = true;
    const bool ok = m_port.open(QIODevice::ReadWrite);
    if (ok) {
        // Virtual ports without modem lines refuse these; that is harmless.
        m_port.setDataTerminalReady(true);
        m_port.setRequestToSend(true);
        m_port.clear();
    }
    const QSerialPort::SerialPortError cause = m_port.error();
    const QString text = m_port.errorString();
    m_port.clearError();
    m_opening = false;
    if (!ok && error) *error = PortOpenFailureMessage(name, cause, text);
    return ok;
}

bool SerialMonitorPort::drain(int timeoutMs)
{
    return DrainPort(m_port, timeoutMs);
}

qint64 SerialMonitorPort::driverQueue()
{
    return m_port.isOpen() ? Platform::SerialDriverQueue(m_port) : -1;
}

void SerialMonitorPort::onError(QSerialPort::SerialPortError error)
{
    if (m_opening) return;
    switch (error) {
    case QSerialPort::ResourceError:
    case QSerialPort::ReadError:
    // Windows tells of a USB serial device that went away in more ways than
    // Qt maps to ResourceError: ERROR_ACCESS_DENIED arrives as PermissionError,
    // ERROR_GEN_FAILURE and a broken pipe (Wine's pseudo-terminal) as
    // UnknownError. On an open port each means the module is gone; a module
    // told to restart would otherwise never be seen to go.
    case QSerialPort::PermissionError:
    case QSerialPort::UnknownError:
        emit gone();
        return;
    case QSerialPort::WriteError:
        emit writeFailed(m_port.errorString());
        return;
    default:
        return;
    }
}
