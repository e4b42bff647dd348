#pragma once
// The channel to the microcontroller's boot monitor: finds its serial port,
// drains a queue of command strings one per 50 ms tick (open-loop), shows what
// the monitor sends back and closes the port at the end of the run.

#include "core/logsink.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QTimer>

#include <functional>

class MonitorChannel : public QObject {
    Q_OBJECT
public:
    static constexpr int kTickMs = 50;
    static constexpr int kDefaultWriteTimeoutMs = 30000;

    explicit MonitorChannel(LogSink *log, QObject *parent = nullptr);
    ~MonitorChannel() override;

    // Logs "Looking for device...", finds the boot monitor (or takes the port
    // override), resets the progress and opens the port. False, after logging
    // "Please Erase the Device.", when no monitor is present. Throws CalderError
    // "Could not open device NAME" when the port cannot be opened. A port that
    // is already open stays open.
    bool ConnectMonitor();
    // The same with the device search run through runSearch, which may run it
    // on another thread while the caller's event loop goes on (it touches no
    // object of the channel).
    bool ConnectMonitor(const std::function<void(const std::function<void()> &)> &runSearch);
    // Uses this port instead of detection (command-line --port, tests); empty
    // restores detection.
    void setPortOverride(const QString &name) { m_portOverride = name; }
    QString portOverride() const { return m_portOverride; }

    // Queues the command stream of an image and starts the pacing timer. A run
    // in progress is replaced. Throws CalderError (empty or oversize image)
    // before anything is queued.
    void ProgramFlash(const QByteArray &image);
    // Queues arbitrary items as one run (progress maximum = item count) and
    // starts the timer; ProgramFlash is this plus its log line.
    void RunCommands(const QList<QByteArray> &items);

    // Paces with the owner's timer instead of the channel's own; the owner then
    // calls Timer1Timer on each of its ticks. Null restores the own timer.
    void setPacingTimer(QTimer *timer);

    // One tick: sends the next item, or ends the run when the queue is empty.
    void WriteCmd();
    void Timer1Timer() { WriteCmd(); }
    // Appends whatever has arrived as one raw log line.
    void SdpoSerial1RxData();
    // The console line: writes text to the port exactly as typed (Enter key).
    void sendConsoleText(const QString &text);

    bool isOpen() const { return SdpoSerial1.isOpen(); }
    bool isRunning() const { return m_timer->isActive(); }
    // The device name as given to the system (/dev/ttyACM0).
    QString portName() const { return m_deviceName; }
    const QList<QByteArray> &cmdList() const { return CmdList; }
    int progressMaximum() const { return m_progressMax; }
    int progressValue() const { return m_progressValue; }
    // What made the last run fail (empty after a good run).
    QString lastError() const { return m_lastError; }
    // A write still pending after this long fails the run.
    void setWriteTimeout(int ms) { m_writeTimeoutMs = ms; }

Q_SIGNALS:
    void progressMaximumChanged(int maximum);
    void progressValueChanged(int value);
    // End of a run: true after "Done", false when a write or the port failed.
    void runFinished(bool ok);

private:
    static void preparePacingTimer(QTimer &timer);
    void openPort(const QString &name);
    void setProgressValue(int value);
    void onPortError(QSerialPort::SerialPortError error);
    void failRun(const QString &message);

    QSerialPort SdpoSerial1;
    QTimer Timer1;
    QTimer *m_timer = &Timer1;
    QList<QByteArray> CmdList;
    LogSink *m_log;
    QString m_portOverride;
    QString m_deviceName;
    QString m_lastError;
    QElapsedTimer m_writeStarted;
    int m_writeTimeoutMs = kDefaultWriteTimeoutMs;
    int m_progressMax = 100;
    int m_progressStep = 1;
    int m_progressValue = 0;
    bool m_failing = false;
    bool m_opening = false;
    bool m_portGone = false;
};
