#include "device/audiotransport.h"
#include "device/usbtalk.h"

#include <gtest/gtest.h>

#include <libusb.h>

#include <initializer_list>
#include <string>
#include <vector>

TEST(UsbTalk, PathParsing)
{
    const struct { const char *path; bool ok; uint16_t vid, pid; } cases[] = {
        {"\\\\?\\usb#vid_16d0&pid_0e3b", true, 0x16d0, 0x0e3b},
        {"\\\\?\\usb#vid_16D0&pid_0E3B", true, 0x16d0, 0x0e3b},
        {"\\\\?\\usb#vid_ffff&pid_0000", true, 0xffff, 0x0000},
        {"", false, 0, 0},
        {"vid_16d0&pid_0e3b", false, 0, 0},
        {"\\\\?\\USB#vid_16d0&pid_0e3b", false, 0, 0},
        {"\\?\\usb#vid_16d0&pid_0e3b", false, 0, 0},
        {"\\\\?\\usb#VID_16d0&PID_0e3b", false, 0, 0},
        {"\\\\?\\usb#vid_16d&pid_0e3b", false, 0, 0},
        {"\\\\?\\usb#vid_16d00&pid_0e3b", false, 0, 0},
        {"\\\\?\\usb#vid_16g0&pid_0e3b", false, 0, 0},
        {"\\\\?\\usb#vid_16d0&pid_0e3b#", false, 0, 0},
        {"\\\\?\\usb#vid_16d0#pid_0e3b", false, 0, 0},
        {"\\\\?\\usb#pid_0e3b&vid_16d0", false, 0, 0},
        {"\\\\?\\usb#vid_+6d0&pid_0e3b", false, 0, 0},
        {"\\\\?\\usb#vid_ 6d0&pid_0e3b", false, 0, 0},
    };
    for (const auto &c : cases) {
        uint16_t vid = 1, pid = 1;
        EXPECT_EQ(ParseAudioUsbPath(c.path, vid, pid), c.ok) << c.path;
        if (c.ok) {
            EXPECT_EQ(vid, c.vid) << c.path;
            EXPECT_EQ(pid, c.pid) << c.path;
        } else {
            EXPECT_FALSE(OpenAudioUsb(c.path)) << c.path;
        }
    }
    uint16_t vid = 0, pid = 0;
    EXPECT_FALSE(ParseAudioUsbPath(nullptr, vid, pid));
    EXPECT_FALSE(OpenAudioUsb(nullptr));
}

TEST(UsbTalk, AbsentDeviceCannotBeOpened)
{
    // No device carries this identity, by path or through the transport.
    EXPECT_FALSE(OpenAudioUsb("\\\\?\\usb#vid_0000&pid_0000"));
    EXPECT_FALSE(LibusbAudioTransport().open(QStringLiteral("vid_0000&pid_0000")));
}

namespace {

std::vector<std::string> Names(const std::vector<UsbBackend> &backends)
{
    std::vector<std::string> names;
    for (UsbBackend b : backends)
        names.push_back(b == UsbBackend::UsbDk ? "UsbDk" : b == UsbBackend::WinUsb ? "WinUSB" : "System");
    return names;
}

// A configuration of interfaces given as {number, class} per alternate setting, one list per interface.
struct Config {
    std::vector<std::vector<libusb_interface_descriptor>> settings;
    std::vector<libusb_interface> interfaces;
    libusb_config_descriptor descriptor{};

    explicit Config(std::initializer_list<std::initializer_list<std::pair<int, int>>> layout)
    {
        for (const auto &iface : layout) {
            settings.emplace_back();
            for (auto [number, cls] : iface) {
                libusb_interface_descriptor d{};
                d.bInterfaceNumber = uint8_t(number);
                d.bInterfaceClass = uint8_t(cls);
                settings.back().push_back(d);
            }
        }
        for (const auto &alts : settings) interfaces.push_back({alts.data(), int(alts.size())});
        descriptor.bNumInterfaces = uint8_t(interfaces.size());
        descriptor.interface = interfaces.data();
    }
};

} // namespace

TEST(UsbTalk, BackendsFollowWhatLibusbSaysOfUsbDk)
{
    const struct { int answer; std::vector<std::string> backends; } cases[] = {
        // Windows with UsbDk installed: UsbDk, and WinUSB should UsbDk not reach the device.
        {LIBUSB_SUCCESS, {"UsbDk", "WinUSB"}},
        // Windows without UsbDk.
        {LIBUSB_ERROR_NOT_FOUND, {"WinUSB"}},
        // A system that has no UsbDk (Linux): its own way, as before.
        {LIBUSB_ERROR_NOT_SUPPORTED, {"System"}},
        {LIBUSB_ERROR_INVALID_PARAM, {"System"}},
    };
    for (const auto &c : cases) EXPECT_EQ(Names(UsbBackendsToTry(c.answer)), c.backends) << c.answer;

    EXPECT_FALSE(UsbBackendClaimsInterface(UsbBackend::System));
    EXPECT_TRUE(UsbBackendClaimsInterface(UsbBackend::UsbDk));
    EXPECT_TRUE(UsbBackendClaimsInterface(UsbBackend::WinUsb));
}

TEST(UsbTalk, ThisSystemsLibusbOffersItsBackends)
{
    libusb_context *context = nullptr;
    if (const int r = libusb_init(&context); r != 0) GTEST_SKIP() << "libusb has no USB here: " << libusb_strerror(r);
    const std::vector<UsbBackend> backends = UsbBackendsToTry(libusb_set_option(context, LIBUSB_OPTION_USE_USBDK));
    libusb_exit(context);
#ifdef _WIN32
    // UsbDk first where it is installed; WinUSB always, and last.
    ASSERT_FALSE(backends.empty());
    EXPECT_EQ(backends.back(), UsbBackend::WinUsb);
    EXPECT_TRUE(backends.size() == 1 || backends.front() == UsbBackend::UsbDk) << Names(backends).size();
#else
    EXPECT_EQ(Names(backends), std::vector<std::string>{"System"});
#endif
}

TEST(UsbTalk, VendorInterfaceIsTheFirstInterfaceOfVendorClass)
{
    constexpr int kAudio = LIBUSB_CLASS_AUDIO, kVendor = LIBUSB_CLASS_VENDOR_SPEC, kHid = LIBUSB_CLASS_HID;
    const struct { const char *what; Config config; int expected; } cases[] = {
        {"vendor interface alone", Config{{{0, kVendor}}}, 0},
        {"audio control, streaming, then vendor", Config{{{0, kAudio}}, {{1, kAudio}, {1, kAudio}}, {{2, kVendor}}}, 2},
        {"vendor in an alternate setting", Config{{{0, kAudio}}, {{1, kAudio}, {1, kVendor}}}, 1},
        {"two vendor interfaces", Config{{{0, kHid}}, {{3, kVendor}}, {{4, kVendor}}}, 3},
        {"no vendor interface", Config{{{0, kAudio}}, {{1, kHid}}}, -1},
        {"no interface", Config{}, -1},
    };
    for (const auto &c : cases) EXPECT_EQ(VendorInterfaceNumber(c.config.descriptor), c.expected) << c.what;
}

TEST(UsbTalk, DriverAdviceNamesTheDeviceTheInterfaceAndBothWaysToReachIt)
{
    EXPECT_EQ(UsbDriverAdvice(QStringLiteral("vid_16d0&pid_0e3b"), 3).toStdString(),
              "Audio device vid_16d0&pid_0e3b found, but neither UsbDk nor WinUSB can open its vendor interface "
              "(interface 3). Install UsbDk (the audio driver stays as it is), or bind WinUSB to interface 3 of "
              "the device with a driver tool (only that interface changes its driver), then replug the device.");
}

TEST(UsbTalk, AFailedOpenGivesAdviceOnlyForADeviceThatIsThere)
{
    // Nothing is attached with this identity (here, under Wine and on Windows
    // alike); a machine without USB fails earlier, in libusb_init.
    const AudioOpenResult absent = OpenAudioUsb("\\\\?\\usb#vid_0000&pid_0000");
    EXPECT_FALSE(absent);
    EXPECT_LT(absent.error, 0);
    EXPECT_NE(absent.error, LIBUSB_ERROR_NOT_SUPPORTED);
    EXPECT_EQ(absent.advice.toStdString(), "");
    // A malformed path names no device either.
    const AudioOpenResult malformed = OpenAudioUsb("vid_0000&pid_0000");
    EXPECT_FALSE(malformed);
    EXPECT_EQ(malformed.error, LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(malformed.advice.toStdString(), "");
}
