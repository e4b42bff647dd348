#include "monitorchannel.h"

#include "core/errors.h"
#include "device/usbtalk.h"
#include "monitor/flashprogram.h"

#include <cstring>

namespace {
const QString kSeparator(46, QLatin1Char('-'));
} // namespace

MonitorChannel::MonitorChannel(LogSink *log, QObject *parent)
    : QObject(parent), m_log(log)
{
    preparePacingTimer(Timer1);
    connect(&Timer1, &QTimer::timeout, this, &MonitorChannel::Timer1Timer);
    connect(&SdpoSerial1, &QSerialPort::readyRead, this, &MonitorChannel::SdpoSerial1RxData);
    connect(&SdpoSerial1, &QSerialPort::errorOccurred, this, &MonitorChannel::onPortError);
}

MonitorChannel::~MonitorChannel()
{
    m_timer->stop();
    SdpoSerial1.close();
}

void MonitorChannel::preparePacingTimer(QTimer &timer)
{
    timer.setInterval(kTickMs);
    // The pace is the point of this timer; a coarse timer may drift by 5 %.
    timer.setTimerType(Qt::PreciseTimer);
}

void MonitorChannel::setPacingTimer(QTimer *timer)
{
    const bool running = m_timer->isActive();
    m_timer->stop();
    m_timer = timer ? timer : &Timer1;
    preparePacingTimer(*m_timer);
    if (running) m_timer->start();
}

bool MonitorChannel::ConnectMonitor()
{
    return ConnectMonitor([](const std::function<void()> &search) { search(); });
}

bool MonitorChannel::ConnectMonitor(const std::function<void(const std::function<void()> &)> &runSearch)
{
    m_log->printLog(QStringLiteral("Looking for device..."));
    QString name = m_portOverride;
    if (name.isEmpty()) {
        char buffer[USBTALK_NAME_BUFFER];
        std::memset(buffer, 0, sizeof buffer);
        bool found = false;
        runSearch([&buffer, &found] { found = DetectDevice(buffer); });
        if (!found) {
            m_log->printLog(QStringLiteral("Please Erase the Device."));
            return false;
        }
        name = QString::fromLocal8Bit(buffer, qsizetype(strnlen(buffer, sizeof buffer)));
    }
    setProgressValue(0);
    openPort(name);
    return true;
}

void MonitorChannel::openPort(const QString &name)
{
    if (SdpoSerial1.isOpen()) return;
    m_deviceName = name;
    SdpoSerial1.setPortName(name);
    SdpoSerial1.setBaudRate(QSerialPort::Baud115200);
    SdpoSerial1.setDataBits(QSerialPort::Data8);
    SdpoSerial1.setParity(QSerialPort::NoParity);
    SdpoSerial1.setStopBits(QSerialPort::OneStop);
    SdpoSerial1.setFlowControl(QSerialPort::NoFlowControl);
    m_opening = true;
    const bool ok = SdpoSerial1.open(QIODevice::ReadWrite);
    if (ok) {
        // Virtual ports without modem lines refuse these; that is harmless.
        SdpoSerial1.setDataTerminalReady(true);
        SdpoSerial1.setRequestToSend(true);
        SdpoSerial1.clear();
    }
    SdpoSerial1.clearError();
    m_opening = false;
    if (!ok) throw CalderError(QStringLiteral("Could not open device ") + name);
    m_portGone = false;
}

void MonitorChannel::ProgramFlash(const QByteArray &image)
{
    // Built first: a refused image leaves a running queue untouched.
    const QList<QByteArray> items = BuildFlashCommands(image);
    CmdList = items;
    m_progressStep = 1;
    m_progressMax = int(CmdList.size());
    emit progressMaximumChanged(m_progressMax);
    m_log->printLog(QStringLiteral("Start flash programming"));
    m_lastError.clear();
    m_timer->start();
}

void MonitorChannel::RunCommands(const QList<QByteArray> &items)
{
    CmdList = items;
    m_progressStep = 1;
    m_progressMax = int(CmdList.size());
    emit progressMaximumChanged(m_progressMax);
    m_lastError.clear();
    m_timer->start();
}

void MonitorChannel::WriteCmd()
{
    if (m_failing) return;
    // A tick that comes while the previous item is still on its way is served
    // later, so items stay one per tick and in order without blocking the loop.
    if (SdpoSerial1.isOpen() && SdpoSerial1.bytesToWrite() > 0) {
        if (m_writeStarted.isValid() && m_writeStarted.elapsed() > m_writeTimeoutMs)
            failRun(QStringLiteral("Write to %1 failed: timed out").arg(m_deviceName));
        return;
    }

    if (!CmdList.isEmpty()) {
        if (!SdpoSerial1.isOpen()) {
            failRun(QStringLiteral("Write to %1 failed: the port is not open").arg(m_deviceName));
            return;
        }
        const QByteArray item = CmdList.takeFirst();
        if (SdpoSerial1.write(item) != item.size()) {
            failRun(QStringLiteral("Write to %1 failed: %2").arg(m_deviceName, SdpoSerial1.errorString()));
            return;
        }
        m_writeStarted.start();
        setProgressValue(std::min(m_progressValue + m_progressStep, m_progressMax));
        return;
    }

    m_timer->stop();
    m_log->printLog(QStringLiteral("Done"));
    m_log->appendRaw(kSeparator);
    m_log->appendRaw(QStringLiteral(" "));
    SdpoSerial1.close();
    m_portGone = false;
    emit runFinished(true);
}

void MonitorChannel::SdpoSerial1RxData()
{
    const QByteArray data = SdpoSerial1.readAll();
    if (data.isEmpty()) return;
    m_log->appendRaw(QString::fromLatin1(data));
}

void MonitorChannel::sendConsoleText(const QString &text)
{
    if (!SdpoSerial1.isOpen()) return;
    SdpoSerial1.write(text.toUtf8());
}

void MonitorChannel::setProgressValue(int value)
{
    m_progressValue = value;
    emit progressValueChanged(value);
}

void MonitorChannel::onPortError(QSerialPort::SerialPortError error)
{
    if (m_opening || error == QSerialPort::NoError) return;
    const bool running = m_timer->isActive();
    switch (error) {
    case QSerialPort::ResourceError:
    case QSerialPort::ReadError:
        if (m_portGone) return;
        m_portGone = true;
        if (running && CmdList.isEmpty() && SdpoSerial1.bytesToWrite() == 0) {
            // The last item was the reset: the monitor goes away as it should.
            // The next tick ends the run normally.
            QMetaObject::invokeMethod(this, [this] { SdpoSerial1.close(); }, Qt::QueuedConnection);
            return;
        }
        if (running) {
            failRun(QStringLiteral("The device was unplugged"));
        } else {
            m_log->printLog(QStringLiteral("The device was unplugged"));
            QMetaObject::invokeMethod(this, [this] { SdpoSerial1.close(); }, Qt::QueuedConnection);
        }
        return;
    case QSerialPort::WriteError:
        if (running) failRun(QStringLiteral("Write to %1 failed: %2").arg(m_deviceName, SdpoSerial1.errorString()));
        return;
    default:
        return;
    }
}

void MonitorChannel::failRun(const QString &message)
{
    if (m_failing) return;
    m_failing = true;
    m_timer->stop();
    CmdList.clear();
    m_lastError = message;
    m_log->printLog(message);
    // Closed from the event loop: the error may come from inside the port's own notifier.
    QMetaObject::invokeMethod(this, [this] {
        SdpoSerial1.close();
        m_failing = false;
        emit runFinished(false);
    }, Qt::QueuedConnection);
}
