// Prints "FOUND <port>" or "NONE" as DetectDevice sees the system.
#include "device/usbtalk.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    char buffer[USBTALK_NAME_BUFFER];
    std::memset(buffer, 'x', sizeof buffer);
    if (DetectDevice(buffer)) std::printf("FOUND %s\n", buffer);
    else std::printf("NONE\n");
    return 0;
}
