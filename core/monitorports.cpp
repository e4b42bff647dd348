#include "monitorports.h"

#include <QSerialPortInfo>

QStringList MonitorPorts()
{
    QStringList ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        if (info.hasVendorIdentifier() && info.hasProductIdentifier() && info.vendorIdentifier() == MONITOR_USB_VID
            && info.productIdentifier() == MONITOR_USB_PID)
            ports << info.systemLocation();
    return ports;
}
