// The libusb transport in this process against the simulated audio device on
// an emulated usbdevfs node: a connection carries the vendor requests, holds
// the device while it lives and leaves nothing open once it goes.
#include "device/audiotransport.h"
#include "device/devicecommands.h"
#include "sim/audiodevice.h"
#include "sim/usbtestbed.h"
#include "support/testbed.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSet>
#include <QThread>
#include <gtest/gtest.h>

#include <libusb.h>

#include <array>

namespace {

// The descriptors this process holds (libusb's context and the device's node among them).
QSet<QString> OpenDescriptors()
{
    QSet<QString> open;
    for (const QFileInfo &fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::NoDotAndDotDot))
        open << fd.fileName() + u'=' + fd.symLinkTarget().section(u'/', -1);
    return open;
}

// The emulation's end of a closed node goes on umockdev's worker thread, a moment later.
bool BackTo(const QSet<QString> &before, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (OpenDescriptors() != before) {
        if (clock.elapsed() > ms) return false;
        QThread::msleep(5);
    }
    return true;
}

// The descriptors once they no longer change.
QSet<QString> Settled()
{
    QSet<QString> last = OpenDescriptors();
    for (int i = 0; i < 100; ++i) {
        QThread::msleep(20);
        const QSet<QString> now = OpenDescriptors();
        if (now == last) return now;
        last = now;
    }
    return last;
}

} // namespace

TEST(LibusbTransport, AConnectionHoldsTheDeviceUntilItGoes)
{
    REQUIRE_TESTBED();
    UsbTestbed bed;
    AudioDeviceSim device;
    ASSERT_TRUE(device.plug(bed, 0x16D0, 0x0E3B, 3));
    std::array<uint8_t, USBTALK_DATA_SIZE> image{};
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7);
    // A first connection, after which the emulation's own lazily made descriptors are there.
    LibusbAudioTransport().open(QStringLiteral("vid_16d0&pid_0e3b"));
    const QSet<QString> before = Settled();
    for (int round = 0; round < 2; ++round) {
        {
            AudioOpenResult opened = LibusbAudioTransport().open(QStringLiteral("vid_16d0&pid_0e3b"));
            ASSERT_TRUE(opened) << libusb_error_name(opened.error);
            EXPECT_NE(OpenDescriptors(), before);
            EXPECT_EQ(opened.connection->writeData(image), USBTALK_DATA_SIZE);
            EXPECT_EQ(opened.connection->writeCommand(USBTALK_CMD_TEST, 0, image),
                      USBTALK_CMD_HEADER_SIZE + USBTALK_DATA_SIZE);
        }
        const bool released = BackTo(before, 2000);
        const QStringList left = (OpenDescriptors() - before).values();
        EXPECT_TRUE(released) << "round " << round << " left open: " << left.join(u' ').toStdString();
    }
    EXPECT_EQ(device.opens(), 3);
    const QByteArray bytes(reinterpret_cast<const char *>(image.data()), qsizetype(image.size()));
    EXPECT_EQ(device.configuration(), bytes);
    const QList<AudioDeviceTransfer> transfers = device.transfers();
    ASSERT_EQ(transfers.size(), 4);
    EXPECT_EQ(transfers[3].kind, AudioDeviceTransfer::Command);
    EXPECT_EQ(transfers[3].command, USBTALK_CMD_TEST);
    EXPECT_EQ(transfers[3].data, bytes);
}

TEST(LibusbTransport, AFailedOpenHoldsNothing)
{
    REQUIRE_TESTBED();
    UsbTestbed bed;
    AudioDeviceSim device;
    ASSERT_TRUE(device.plug(bed, 0x16D0, 0x0E3B, 3));
    LibusbAudioTransport().open(QStringLiteral("vid_16d0&pid_0e3b"));
    const QSet<QString> before = Settled();
    // Another identity: the attached device is not the one named.
    const AudioOpenResult other = LibusbAudioTransport().open(QStringLiteral("vid_16d0&pid_0f47"));
    EXPECT_FALSE(other);
    EXPECT_EQ(other.error, LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(other.advice.toStdString(), "");
    EXPECT_TRUE(BackTo(before, 2000));
    EXPECT_EQ(device.opens(), 1);
    EXPECT_TRUE(device.transfers().isEmpty());
}
