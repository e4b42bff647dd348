#include "portdrain.h"

#include <QElapsedTimer>
#include <QSerialPort>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <termios.h>
#endif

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
#ifdef Q_OS_WIN
    FlushFileBuffers(reinterpret_cast<HANDLE>(port.handle()));
#else
    tcdrain(port.handle());
#endif
    return true;
}
