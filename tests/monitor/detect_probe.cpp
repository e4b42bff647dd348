// Prints "FOUND <port>" or "NONE" as the boot monitor's detection sees the
// system: the port name handed over in a caller's 1025-character buffer.
#include "core/monitorports.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The caller's buffer: 1024 characters and the NUL.
constexpr size_t kNameBuffer = 1025;

// True when a boot monitor's serial port is present; buffer then holds its
// system location (such as /dev/ttyACM0), NUL-terminated.
bool DetectDevice(char *buffer)
{
    if (!buffer) return false;
    const QStringList ports = MonitorPorts();
    if (ports.isEmpty()) return false;
    const QByteArray location = ports.first().toLocal8Bit();
    const size_t n = std::min<size_t>(size_t(location.size()), kNameBuffer - 1);
    std::memcpy(buffer, location.constData(), n);
    buffer[n] = '\0';
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    char buffer[kNameBuffer];
    std::memset(buffer, 'x', sizeof buffer);
    if (DetectDevice(buffer)) std::printf("FOUND %s\n", buffer);
    else std::printf("NONE\n");
    return 0;
}
