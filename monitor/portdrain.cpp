#include "portdrain.h"

#include "core/platform.h"

#include <QElapsedTimer>
#include <QSerialPort>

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
    return Platform::DrainSerialDriver(port, int(std::max<qint64>(0, timeoutMs - clock.elapsed())));
}
