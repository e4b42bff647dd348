#pragma once
// The byte stream to a boot monitor. The channel talks only through this, so
// that a port with a driver's faults can stand in for the serial port.

#include <QByteArray>
#include <QObject>
#include <QSerialPort>
#include <QString>

#include <memory>

class MonitorPort : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~MonitorPort() override = default;

    // Opens the named port with the monitor's line settings. False, with
    // *error the message for the user, when it cannot be opened.
    virtual bool open(const QString &name, QString *error) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // The bytes the port took, or -1.
    virtual qint64 write(const QByteArray &data) = 0;
    virtual QByteArray readAll() = 0;
    // Bytes written and not yet handed to the driver.
    virtual qint64 bytesToWrite() const = 0;
    virtual bool waitForReadyRead(int ms) = 0;
    virtual bool waitForBytesWritten(int ms) = 0;
    // Waits until what was written has left the computer, the driver's own
    // queue included: closing may drop what is still queued. False when
    // bytes are still queued after timeoutMs.
    virtual bool drain(int timeoutMs) = 0;
    // Bytes the driver still holds to send, after Qt's buffer; 0 when all
    // has left, -1 when it cannot tell. Never waits.
    virtual qint64 driverQueue() = 0;
    virtual QString errorString() const = 0;

Q_SIGNALS:
    void readyRead();
    // The device went away: unplugged, or restarted after a reset.
    void gone();
    void writeFailed(const QString &why);
};

// "Could not open device NAME" and why, with the fix for a permission failure.
QString PortOpenFailureMessage(const QString &name, QSerialPort::SerialPortError error, const QString &errorText);

// The boot monitor's USB serial port: 115200 baud, 8 data bits, no parity,
// one stop bit, no flow control (a USB port ignores the rate).
class SerialMonitorPort : public MonitorPort {
    Q_OBJECT
public:
    explicit SerialMonitorPort(QObject *parent = nullptr);
    ~SerialMonitorPort() override;

    bool open(const QString &name, QString *error) override;
    void close() override { m_port.close(); }
    bool isOpen() const override { return m_port.isOpen(); }
    qint64 write(const QByteArray &data) override { return m_port.write(data); }
    QByteArray readAll() override { return m_port.readAll(); }
    qint64 bytesToWrite() const override { return m_port.bytesToWrite(); }
    bool waitForReadyRead(int ms) override { return m_port.waitForReadyRead(ms); }
    bool waitForBytesWritten(int ms) override { return m_port.waitForBytesWritten(ms); }
    bool drain(int timeoutMs) override;
    qint64 driverQueue() override;
    QString errorString() const override { return m_port.errorString(); }

private:
    void onError(QSerialPort::SerialPortError error);

    QSerialPort m_port;
    bool m_opening = false;
};
