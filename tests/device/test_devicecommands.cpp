// Write Flash, Test and Erase against audio devices in the test's own process:
// the status each ends with, what the device was sent, and that every device
// opened was released again. The libusb transport's own refusals at the end.
#include "core/errors.h"
#include "core/monitorports.h"
#include "core/platform.h"
#include "device/devicecommands.h"
#include "support/fakeaudiodevice.h"

#include <gtest/gtest.h>

#include <libusb.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Presence = FakeAudioDevice::Presence;

// The identity field's text; none of Erase's fallbacks.
const QString kIdentity = QStringLiteral("vid_1234&pid_5678");
const QString kFallback1 = QString::fromLatin1(kEraseFallbackIdentities[0]);
const QString kFallback2 = QString::fromLatin1(kEraseFallbackIdentities[1]);

constexpr int32_t kCommandSize = USBTALK_CMD_HEADER_SIZE + USBTALK_DATA_SIZE;

std::string AccessDenied()
{
    return "Audio device found, but access to it was denied: " + Platform::UsbAccessHint().toStdString();
}

// The image the builder makes: no byte like its neighbours, so that a shifted
// or cut image shows.
QByteArray BuiltImage()
{
    QByteArray image(USBTALK_DATA_SIZE, '\0');
    for (int i = 0; i < image.size(); ++i) image[i] = char(i * 7 + 3);
    return image;
}

void BuildImage(std::span<uint8_t, USER_OPTIONS_IMAGE_SIZE> image)
{
    const QByteArray bytes = BuiltImage();
    std::copy(bytes.begin(), bytes.end(), image.begin());
}

// 1024 zero bytes, with the first one set.
QByteArray CommandData(uint8_t first)
{
    QByteArray data(USBTALK_DATA_SIZE, '\0');
    data[0] = char(first);
    return data;
}

// Identities as gtest prints them readably.
std::vector<std::string> Texts(const QStringList &list)
{
    std::vector<std::string> texts;
    for (const QString &t : list) texts.push_back(t.toStdString());
    return texts;
}

void ExpectOutcome(const DeviceOutcome &outcome, DeviceOutcome::Kind kind, const std::string &status)
{
    EXPECT_EQ(outcome.kind, kind);
    EXPECT_EQ(outcome.status.toStdString(), status);
    EXPECT_EQ(outcome.note.toStdString(), "");
}

} // namespace

TEST(DeviceCommandsOnDevice, WriteFlashSendsTheBuiltImageAndReportsWhatTheDeviceDid)
{
    const struct {
        const char *name;
        Presence presence;
        int acceptLimit;   // -1: the device takes everything
        int transferError; // 0: the transfer goes through
        DeviceOutcome::Kind kind;
        std::string status;
        bool sent;      // the image was built and sent
        int32_t answer; // what the device answered it
    } cases[] = {
        {"success", Presence::Present, -1, 0, DeviceOutcome::Done, "Flash updated!", true, USBTALK_DATA_SIZE},
        {"not found", Presence::Absent, -1, 0, DeviceOutcome::NotFound, "Audio Device Not Found!", false, 0},
        {"access denied", Presence::Refusing, -1, 0, DeviceOutcome::NotFound, AccessDenied(), false, 0},
        {"short transfer", Presence::Present, 1000, 0, DeviceOutcome::Failed,
         "Flash update failed: the device took 1000 of the bytes", true, 1000},
        {"transfer error", Presence::Present, -1, LIBUSB_ERROR_PIPE, DeviceOutcome::Failed,
         "Flash update failed: Pipe error", true, LIBUSB_ERROR_PIPE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudioDevice device;
        device.setPresence(kIdentity, c.presence);
        device.setAcceptLimit(c.acceptLimit);
        device.setTransferError(c.transferError);
        int builds = 0;
        const DeviceOutcome outcome = WriteFlash(
            kIdentity,
            [&builds](std::span<uint8_t, USER_OPTIONS_IMAGE_SIZE> image) {
                ++builds;
                BuildImage(image);
            },
            device);

        ExpectOutcome(outcome, c.kind, c.status);
        // The image is asked for only once the device has opened.
        EXPECT_EQ(builds, c.sent ? 1 : 0);
        QList<FakeAudioTransfer> expected;
        if (c.sent) expected << FakeAudioTransfer{kIdentity, FakeAudioTransfer::Image, 0, 0, BuiltImage(), c.answer};
        EXPECT_EQ(device.transfers(), expected);
        EXPECT_EQ(Texts(device.openAttempts()), Texts({kIdentity}));
        EXPECT_EQ(device.openConnections(), 0);
    }
}

TEST(DeviceCommandsOnDevice, WriteFlashWhoseImageCannotBeBuiltSendsNothingAndReleasesTheDevice)
{
    FakeAudioDevice device;
    device.setPresence(kIdentity, Presence::Present);
    const auto failingBuilder = [](std::span<uint8_t, USER_OPTIONS_IMAGE_SIZE>) {
        throw CalderError(QStringLiteral("\"0x1G\" is not a hexadecimal number"));
    };
    EXPECT_THROW(WriteFlash(kIdentity, failingBuilder, device), CalderError);
    EXPECT_EQ(Texts(device.openAttempts()), Texts({kIdentity}));
    EXPECT_TRUE(device.transfers().isEmpty());
    EXPECT_EQ(device.openConnections(), 0);
}

TEST(DeviceCommandsOnDevice, TestSendsTheEventIndexInTheFirstDataByte)
{
    const struct {
        const char *name;
        Presence presence;
        int eventIndex;
        int acceptLimit;
        DeviceOutcome::Kind kind;
        std::string status;
        bool sent;
        uint8_t firstByte;
        int32_t answer;
    } cases[] = {
        {"event 13", Presence::Present, 13, -1, DeviceOutcome::Done, "", true, 13, kCommandSize},
        {"no event selected", Presence::Present, -1, -1, DeviceOutcome::Done, "", true, 0xFF, kCommandSize},
        {"not found", Presence::Absent, 13, -1, DeviceOutcome::NotFound, "Audio Device Not Found!", false, 0, 0},
        {"access denied", Presence::Refusing, 13, -1, DeviceOutcome::NotFound, AccessDenied(), false, 0, 0},
        // Without its data the command is not carried out.
        {"only the header taken", Presence::Present, 2, USBTALK_CMD_HEADER_SIZE, DeviceOutcome::Failed,
         "Test failed: the device took 8 of the bytes", true, 2, USBTALK_CMD_HEADER_SIZE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudioDevice device;
        device.setPresence(kIdentity, c.presence);
        device.setAcceptLimit(c.acceptLimit);
        const DeviceOutcome outcome = SendTestCommand(kIdentity, c.eventIndex, device);

        ExpectOutcome(outcome, c.kind, c.status);
        QList<FakeAudioTransfer> expected;
        if (c.sent)
            expected << FakeAudioTransfer{kIdentity, FakeAudioTransfer::Command, USBTALK_CMD_TEST, 0,
                                          CommandData(c.firstByte), c.answer};
        EXPECT_EQ(device.transfers(), expected);
        EXPECT_EQ(Texts(device.openAttempts()), Texts({kIdentity}));
        EXPECT_EQ(device.openConnections(), 0);
    }
}

TEST(DeviceCommandsOnDevice, EraseTriesTheIdentityThenEachFallbackAndErasesTheFirstThatOpens)
{
    const QStringList all{kIdentity, kFallback1, kFallback2};
    const struct {
        const char *name;
        QList<std::pair<QString, Presence>> devices; // every other identity is absent
        int acceptLimit;
        int transferError;
        DeviceOutcome::Kind kind;
        std::string status;
        QStringList tried;
        QString erasedAt; // the identity that opened and was sent the erase (empty: none)
        int32_t answer;
    } cases[] = {
        {"the identity's device", {{kIdentity, Presence::Present}, {kFallback1, Presence::Present}}, -1, 0,
         DeviceOutcome::Done, "Flash erased!", {kIdentity}, kIdentity, kCommandSize},
        {"the first fallback", {{kFallback1, Presence::Present}, {kFallback2, Presence::Present}}, -1, 0,
         DeviceOutcome::Done, "Flash erased!", {kIdentity, kFallback1}, kFallback1, kCommandSize},
        {"the second fallback", {{kFallback2, Presence::Present}}, -1, 0, DeviceOutcome::Done, "Flash erased!", all,
         kFallback2, kCommandSize},
        {"past a device that refuses", {{kIdentity, Presence::Refusing}, {kFallback2, Presence::Present}}, -1, 0,
         DeviceOutcome::Done, "Flash erased!", all, kFallback2, kCommandSize},
        {"none attached", {}, -1, 0, DeviceOutcome::NotFound, "Audio Device Not Found!", all, {}, 0},
        // A refusal says more than the identities with no device.
        {"one refuses, none opens", {{kFallback1, Presence::Refusing}}, -1, 0, DeviceOutcome::NotFound,
         AccessDenied(), all, {}, 0},
        {"short transfer", {{kFallback1, Presence::Present}}, 1000, 0, DeviceOutcome::Failed,
         "Erase failed: the device took 1000 of the bytes", {kIdentity, kFallback1}, kFallback1, 1000},
        {"transfer error", {{kIdentity, Presence::Present}}, -1, LIBUSB_ERROR_TIMEOUT, DeviceOutcome::Failed,
         "Erase failed: Operation timed out", {kIdentity}, kIdentity, LIBUSB_ERROR_TIMEOUT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudioDevice device;
        for (const auto &[identity, presence] : c.devices) device.setPresence(identity, presence);
        device.setAcceptLimit(c.acceptLimit);
        device.setTransferError(c.transferError);
        QStringList tried;
        const DeviceOutcome outcome = EraseDevice(kIdentity, &tried, 0, device);

        ExpectOutcome(outcome, c.kind, c.status);
        EXPECT_EQ(outcome.identity.toStdString(), c.erasedAt.toStdString());
        EXPECT_EQ(Texts(tried), Texts(c.tried));
        EXPECT_EQ(Texts(device.openAttempts()), Texts(c.tried));
        QList<FakeAudioTransfer> expected;
        if (!c.erasedAt.isEmpty())
            expected << FakeAudioTransfer{c.erasedAt, FakeAudioTransfer::Command, USBTALK_CMD_ERASE, 0, CommandData(0),
                                          c.answer};
        EXPECT_EQ(device.transfers(), expected);
        EXPECT_EQ(device.openConnections(), 0);
    }
}

TEST(DeviceCommandsOnDevice, EraseOfADeviceThatLeftTheBusFailsWhenNoBootMonitorAppears)
{
    if (!MonitorPorts().isEmpty()) GTEST_SKIP() << "a boot monitor is attached to this machine";
    FakeAudioDevice device;
    device.setPresence(kIdentity, Presence::Present);
    device.setTransferError(LIBUSB_ERROR_NO_DEVICE);
    QStringList tried;
    const DeviceOutcome outcome = EraseDevice(kIdentity, &tried, 300, device);

    ExpectOutcome(outcome, DeviceOutcome::Failed,
                  "Erase failed: the device went off the bus before answering and no boot monitor appeared "
                  "within 0.3 s");
    EXPECT_EQ(outcome.identity.toStdString(), kIdentity.toStdString());
    // The device that went away ends the search: no fallback is tried.
    EXPECT_EQ(Texts(tried), Texts({kIdentity}));
    EXPECT_EQ(device.transfers(),
              (QList<FakeAudioTransfer>{{kIdentity, FakeAudioTransfer::Command, USBTALK_CMD_ERASE, 0, CommandData(0),
                                         LIBUSB_ERROR_NO_DEVICE}}));
    EXPECT_EQ(device.openConnections(), 0);
}

namespace {

// Devices that are attached but that the system gives no way to, as Windows
// reports a device whose vendor interface neither UsbDk nor WinUSB reaches.
class UnreachableDevices final : public AudioTransport {
public:
    AudioOpenResult open(const QString &identity) override
    {
        opened << identity;
        return {nullptr, LIBUSB_ERROR_NOT_SUPPORTED, UsbDriverAdvice(identity, 2)};
    }
    QStringList opened;
};

} // namespace

TEST(DeviceCommandsOnDevice, ADeviceTheSystemGivesNoWayToEndsWithTheTransportsAdvice)
{
    const std::string advice = UsbDriverAdvice(kIdentity, 2).toStdString();
    const struct {
        const char *command;
        std::function<DeviceOutcome(AudioTransport &)> run;
        std::vector<std::string> opened;
    } cases[] = {
        {"Write Flash",
         [](AudioTransport &t) {
             return WriteFlash(kIdentity, [](auto) { ADD_FAILURE() << "an image built for no device"; }, t);
         },
         {kIdentity.toStdString()}},
        {"Test", [](AudioTransport &t) { return SendTestCommand(kIdentity, 3, t); }, {kIdentity.toStdString()}},
        // Erase still tries every fallback; the advice names the first device it found.
        {"Erase", [](AudioTransport &t) { return EraseDevice(kIdentity, nullptr, 300, t); },
         Texts({kIdentity, kFallback1, kFallback2})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        UnreachableDevices devices;
        ExpectOutcome(c.run(devices), DeviceOutcome::NotFound, advice);
        EXPECT_EQ(Texts(devices.opened), c.opened);
    }
}

// Which case a missing boot monitor is: the first identity Erase would reach
// that is on the bus, a device that refuses to open included; nothing is sent.
TEST(DeviceCommandsOnDevice, AttachedAudioIdentityIsTheFirstOnTheBusInErasesOrder)
{
    const struct {
        const char *name;
        QList<std::pair<QString, Presence>> presence;
        QString attached;
    } cases[] = {
        {"nothing", {}, QString()},
        {"the identity field's", {{kIdentity, Presence::Present}, {kFallback1, Presence::Present}}, kIdentity},
        {"a fallback", {{kFallback2, Presence::Present}}, kFallback2},
        {"one that refuses to open", {{kFallback1, Presence::Refusing}, {kFallback2, Presence::Present}}, kFallback1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudioDevice device;
        for (const auto &[identity, presence] : c.presence) device.setPresence(identity, presence);
        EXPECT_EQ(AttachedAudioIdentity(kIdentity, device), c.attached);
        EXPECT_TRUE(device.transfers().isEmpty());
        EXPECT_EQ(device.openConnections(), 0);
    }
}

TEST(LibusbAudioTransport, IdentityThatNamesNoDeviceDoesNotOpen)
{
    // Malformed identities are refused before libusb is asked.
    for (const char *identity : {"", "vid_16d0", "vid_16d0&pid_0e3b#", "VID_16D0&PID_0E3B", "vid_16g0&pid_0e3b"}) {
        const AudioOpenResult result = LibusbAudioTransport().open(QString::fromLatin1(identity));
        EXPECT_FALSE(result) << identity;
        EXPECT_EQ(result.error, LIBUSB_ERROR_NOT_FOUND) << identity;
    }
    // No device carries this one; libusb says why there is none.
    const AudioOpenResult absent = LibusbAudioTransport().open(QStringLiteral("vid_0000&pid_0000"));
    EXPECT_FALSE(absent);
    EXPECT_LT(absent.error, 0);
    // Nothing is attached, so there is no driver to advise on.
    EXPECT_EQ(absent.advice.toStdString(), "");
    EXPECT_FALSE(LibusbAudioTransport().attached(QStringLiteral("vid_0000&pid_0000")));
    EXPECT_FALSE(LibusbAudioTransport().attached(QStringLiteral("vid_16d0")));
}
