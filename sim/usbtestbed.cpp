#include "usbtestbed.h"

#include <QFile>

#include <unistd.h>

#include <umockdev.h>

QByteArray UsbSerialDeviceDescription(uint16_t vid, uint16_t pid, const QString &ttyName, int busPort)
{
    const QString hex4 = QStringLiteral("%1");
    const QString v = hex4.arg(vid, 4, 16, QLatin1Char('0'));
    const QString p = hex4.arg(pid, 4, 16, QLatin1Char('0'));
    const QString usb = QStringLiteral("/devices/pci0000:00/0000:00:14.0/usb1/1-%1").arg(busPort);
    const QString text = QStringLiteral(
        "P: %1\n"
        "N: bus/usb/001/%5\n"
        "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
        "E: ID_VENDOR_ID=%2\nE: ID_MODEL_ID=%3\nE: ID_BUS=usb\n"
        "A: idVendor=%2\nA: idProduct=%3\nA: busnum=1\nA: devnum=%6\n"
        "A: manufacturer=ATMEL\nA: product=Boot monitor\n"
        "\n"
        "P: %1/1-%7:1.0\n"
        "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=cdc_acm\n"
        "A: bInterfaceClass=02\nA: bInterfaceNumber=00\n"
        "\n"
        "P: %1/1-%7:1.0/tty/%4\n"
        "N: %4\n"
        "E: SUBSYSTEM=tty\nE: DEVNAME=/dev/%4\n"
        "E: ID_VENDOR_ID=%2\nE: ID_MODEL_ID=%3\nE: ID_BUS=usb\n"
        "\n")
        .arg(usb, v, p, ttyName, QStringLiteral("%1").arg(busPort + 1, 3, 10, QLatin1Char('0')))
        .arg(busPort + 1)
        .arg(busPort);
    return text.toUtf8();
}

UsbTestbed::UsbTestbed()
    : m_bed(umockdev_testbed_new())
{
}

UsbTestbed::~UsbTestbed()
{
    g_object_unref(m_bed);
}

QString UsbTestbed::addSerialDevice(uint16_t vid, uint16_t pid, const QString &ttyName, int busPort)
{
    GError *error = nullptr;
    const QByteArray text = UsbSerialDeviceDescription(vid, pid, ttyName, busPort);
    if (!umockdev_testbed_add_from_string(m_bed, text.constData(), &error)) {
        g_clear_error(&error);
        return {};
    }
    return QStringLiteral("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-%1/1-%1:1.0/tty/%2").arg(busPort).arg(ttyName);
}

void UsbTestbed::removeDevice(const QString &sysPath)
{
    umockdev_testbed_remove_device(m_bed, sysPath.toUtf8().constData());
}

void UsbTestbed::removeSerialDevice(const QString &ttySysPath)
{
    // Leaf first: the testbed leaves a child's links behind otherwise.
    removeDevice(ttySysPath);
    const QString ttyDir = QStringLiteral("/tty/");
    const qsizetype tty = ttySysPath.lastIndexOf(ttyDir);
    if (tty < 0) return;
    // The testbed keeps the device's node in its /dev, where a real system
    // removes it: a long line of modules would grow every scan of /dev.
    const QString node = ttySysPath.mid(tty + ttyDir.size());
    if (!node.isEmpty() && !node.contains(u'/')) QFile::remove(rootDir() + QStringLiteral("/dev/") + node);
    const QString interface = ttySysPath.left(tty);
    removeDevice(interface);
    removeDevice(interface.left(interface.lastIndexOf(QLatin1Char('/'))));
}

int UsbTestbed::masterFd(const QString &devNode) const
{
    return umockdev_testbed_get_dev_fd(m_bed, devNode.toUtf8().constData());
}

QString UsbTestbed::rootDir() const
{
    gchar *root = umockdev_testbed_get_root_dir(m_bed);
    const QString dir = QString::fromUtf8(root);
    g_free(root);
    return dir;
}

QProcessEnvironment UsbTestbed::childEnvironment(const QProcessEnvironment &base) const
{
    QProcessEnvironment env = base;
    env.insert(QStringLiteral("UMOCKDEV_DIR"), rootDir());
    const QString preload = env.value(QStringLiteral("LD_PRELOAD"));
    env.insert(QStringLiteral("LD_PRELOAD"),
               preload.isEmpty() ? QStringLiteral("libumockdev-preload.so.0")
                                 : QStringLiteral("libumockdev-preload.so.0:") + preload);
    // A sanitizer runtime insists on coming first; the preload library is
    // only an interposer on file calls, so the order does not matter here.
    QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    if (!asan.contains(QStringLiteral("verify_asan_link_order")))
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   asan.isEmpty() ? QStringLiteral("verify_asan_link_order=0") : asan + QStringLiteral(":verify_asan_link_order=0"));
    return env;
}

QString UniqueTtyName(int index)
{
    return QStringLiteral("ttyACM%1").arg(qint64(getpid()) % 100000 * 16 + index);
}
