// Waiting until a serial port's output has left the computer.
#include "portdrain.h"

#include "core/platform.h"

#include <QElapsedTimer>
#include <QSerialPort>
#include <QThread>

#include <algorithm>

bool DrainPort(QSerialPort &port, int timeoutMs)
{
    if (!port.isOpen()) return false;
    QElapsedTimer clock;
    clock.start();
    while (port.bytesToWrite() > 0) {
        const qint64 left = timeoutMs - clock.elapsed();
        if (left <= 0 || !port.waitForBytesWritten(int(left))) break;
    }
    if (port.bytesToWrite() > 0) return false;
    if (!WaitForEmptyQueue([&port] { return Platform::SerialDriverQueue(port); },
                           int(std::max<qint64>(0, timeoutMs - clock.elapsed()))))
        return false;
    Platform::FlushSerialDriver(port);
    return true;
}

bool WaitForEmptyQueue(const std::function<qint64()> &queued, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (queued() <= 0) return true;
        if (clock.elapsed() >= timeoutMs) return false;
        QThread::msleep(1);
    }
}
