#pragma once
// Where the boot monitor is: the chip's ROM monitor shows itself as a USB
// serial port with Atmel's vendor ID and the monitor's product ID. Both the
// programming channel and the device commands (an erase ends in the monitor)
// look for it here.

#include <QStringList>

#include <cstdint>

inline constexpr uint16_t MONITOR_USB_VID = 0x03EB;
inline constexpr uint16_t MONITOR_USB_PID = 0x6124;

// The system locations of the boot monitors' serial ports (/dev/ttyACM0,
// COM5), in the system's order.
QStringList MonitorPorts();
