#pragma once
// An emulated USB serial device (umockdev testbed): a CDC ACM tty under a USB
// device with given vendor and product IDs, as the kernel shows it in sysfs
// and udev. Programs started with the preload library and UMOCKDEV_DIR (see
// childEnvironment) see it instead of the real /sys and /dev.

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>

#include <cstdint>

typedef struct _UMockdevTestbed UMockdevTestbed;

// The device description in umockdev's text format.
QByteArray UsbSerialDeviceDescription(uint16_t vid, uint16_t pid, const QString &ttyName, int busPort);

// A ttyACM name of this process's own (index 0 to 15). Qt's serial port takes
// a lock file named after the port in the machine's shared lock folder, so
// emulated ports of programs running at once must not share a name.
QString UniqueTtyName(int index);

class UsbTestbed {
public:
    UsbTestbed();
    ~UsbTestbed();
    UsbTestbed(const UsbTestbed &) = delete;
    UsbTestbed &operator=(const UsbTestbed &) = delete;

    // Adds a USB serial device; returns the tty's sysfs path, empty on failure.
    QString addSerialDevice(uint16_t vid, uint16_t pid, const QString &ttyName, int busPort = 1);
    // Unplugs a device added before (its sysfs entries and its node go away).
    void removeDevice(const QString &sysPath);
    // Unplugs a serial device whole: its tty, the interface and the USB device
    // above them, so that adding it again later adds all three.
    void removeSerialDevice(const QString &ttySysPath);
    // The pseudo-terminal master behind an emulated tty node such as /dev/ttyACM0.
    int masterFd(const QString &devNode) const;
    // The root folder of the testbed.
    QString rootDir() const;
    // umockdev's testbed, for emulations beyond serial devices (ioctl handlers).
    UMockdevTestbed *testbed() const { return m_bed; }
    // The environment of a program that should see the testbed.
    QProcessEnvironment childEnvironment(const QProcessEnvironment &base = QProcessEnvironment::systemEnvironment()) const;

private:
    UMockdevTestbed *m_bed;
};
