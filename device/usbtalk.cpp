// The libusb transport to the audio device: each open device is a connection
// that owns its libusb context, its handle and the claimed vendor interface,
// and releases them when it goes; and the parts of the open that need no device.
#include "usbtalk.h"

#include "device/audiotransport.h"
#include "device/devicecommands.h"

#include <libusb.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parseHex4(const char *text, uint16_t &out)
{
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = hexDigit(text[i]);
        if (d < 0) return false;
        v = v * 16 + unsigned(d);
    }
    out = uint16_t(v);
    return true;
}

struct ContextExit {
    void operator()(libusb_context *context) const { libusb_exit(context); }
};
struct HandleClose {
    void operator()(libusb_device_handle *handle) const { libusb_close(handle); }
};
struct DeviceListFree {
    void operator()(libusb_device **list) const { libusb_free_device_list(list, 1); }
};
// Each open device has a context of its own: a context keeps the backend it
// was switched to, and the fallback to WinUSB needs a fresh one.
using UsbContext = std::unique_ptr<libusb_context, ContextExit>;
using UsbHandle = std::unique_ptr<libusb_device_handle, HandleClose>;

UsbContext newContext(int &error)
{
    libusb_context *context = nullptr;
    error = libusb_init(&context);
    return UsbContext(error == 0 ? context : nullptr);
}

// Opens the first attached device with the IDs. libusb_open_device_with_vid_pid
// would hide why a matching device did not open (permissions, above all).
// attached tells whether any device had the IDs: Windows answers NOT_FOUND for
// one whose interfaces have no driver it can use.
UsbHandle openByIds(libusb_context *context, uint16_t vid, uint16_t pid, int &error, bool &attached)
{
    error = LIBUSB_ERROR_NOT_FOUND;
    attached = false;
    libusb_device **raw = nullptr;
    const ssize_t count = libusb_get_device_list(context, &raw);
    if (count < 0) {
        error = int(count);
        return nullptr;
    }
    const std::unique_ptr<libusb_device *, DeviceListFree> list(raw);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(list.get()[i], &desc) != 0) continue;
        if (desc.idVendor != vid || desc.idProduct != pid) continue;
        attached = true;
        libusb_device_handle *dev = nullptr;
        const int r = libusb_open(list.get()[i], &dev);
        if (r == 0) {
            error = 0;
            return UsbHandle(dev);
        }
        // Keep the most telling reason: an access refusal over a vanished device.
        if (error == LIBUSB_ERROR_NOT_FOUND || r == LIBUSB_ERROR_ACCESS) error = r;
    }
    return nullptr;
}

// The vendor interface of the device's active configuration; interface 0 when
// the configuration cannot be read or has no vendor interface.
int vendorInterfaceOf(libusb_device_handle *dev)
{
    libusb_config_descriptor *config = nullptr;
    if (libusb_get_active_config_descriptor(libusb_get_device(dev), &config) != 0 || !config) return 0;
    const int number = VendorInterfaceNumber(*config);
    libusb_free_config_descriptor(config);
    return number < 0 ? 0 : number;
}

// An open device with the interface claimed for its backend (-1: none).
struct OpenedDevice {
    UsbHandle handle;
    int claimedInterface = -1;
};

// Opens the device through context's backend and claims the vendor interface
// where the backend needs it. vendorInterface is the interface it tried.
std::optional<OpenedDevice> openThrough(UsbBackend backend, libusb_context *context, uint16_t vid, uint16_t pid,
                                        int &error, bool &attached, int &vendorInterface)
{
    UsbHandle dev = openByIds(context, vid, pid, error, attached);
    if (!dev) return std::nullopt;
    if (!UsbBackendClaimsInterface(backend)) return OpenedDevice{std::move(dev), -1};
    vendorInterface = vendorInterfaceOf(dev.get());
    if (const int r = libusb_claim_interface(dev.get(), vendorInterface); r != 0) {
        error = r;
        return std::nullopt;
    }
    return OpenedDevice{std::move(dev), vendorInterface};
}

int32_t controlOut(libusb_device_handle *dev, uint8_t request, unsigned char *data, uint16_t length)
{
    return libusb_control_transfer(dev, USBTALK_REQUEST_TYPE, request, 0, 0, data, length, USBTALK_TIMEOUT_MS);
}

class LibusbConnection final : public AudioConnection {
public:
    LibusbConnection(UsbContext context, OpenedDevice device)
        : m_context(std::move(context))
        , m_device(std::move(device))
    {
    }
    // The interface goes back before the handle closes, the context last.
    ~LibusbConnection() override
    {
        if (m_device.claimedInterface >= 0) libusb_release_interface(m_device.handle.get(), m_device.claimedInterface);
    }
    LibusbConnection(const LibusbConnection &) = delete;
    LibusbConnection &operator=(const LibusbConnection &) = delete;

    int32_t writeData(AudioDataBytes image) override
    {
        std::vector<unsigned char> buffer(image.begin(), image.end());
        return controlOut(m_device.handle.get(), USBTALK_REQ_WRITE_DATA, buffer.data(), uint16_t(buffer.size()));
    }

    int32_t writeCommand(int32_t command, int32_t value, AudioDataBytes data) override
    {
        std::vector<unsigned char> buffer(USBTALK_CMD_HEADER_SIZE + USBTALK_DATA_SIZE);
        for (int i = 0; i < 4; ++i) {
            buffer[size_t(i)] = uint8_t(uint32_t(command) >> (8 * i));
            buffer[size_t(4 + i)] = uint8_t(uint32_t(value) >> (8 * i));
        }
        std::memcpy(buffer.data() + USBTALK_CMD_HEADER_SIZE, data.data(), USBTALK_DATA_SIZE);
        return controlOut(m_device.handle.get(), USBTALK_REQ_COMMAND, buffer.data(), uint16_t(buffer.size()));
    }

private:
    // Declared in the order of opening, so that they go in the reverse.
    UsbContext m_context;
    OpenedDevice m_device;
};

class LibusbTransport final : public AudioTransport {
public:
    AudioOpenResult open(const QString &identity) override
    {
        return OpenAudioUsb(AudioDevicePath(identity).toLatin1().constData());
    }
    // From the bus's list alone: opening would take the device from its
    // audio driver for a moment (UsbDk on Windows).
    bool attached(const QString &identity) override
    {
        return AudioUsbAttached(AudioDevicePath(identity).toLatin1().constData());
    }
};

} // namespace

bool ParseAudioUsbPath(const char *path, uint16_t &vid, uint16_t &pid)
{
    if (!path) return false;
    // prefix, "vid_" + 4 digits, "&pid_" + 4 digits, and nothing after
    const size_t prefixLen = std::strlen(USBTALK_PATH_PREFIX);
    if (std::strlen(path) != prefixLen + 17) return false;
    if (std::strncmp(path, USBTALK_PATH_PREFIX, prefixLen) != 0) return false;
    const char *p = path + prefixLen;
    if (std::strncmp(p, "vid_", 4) != 0 || std::strncmp(p + 8, "&pid_", 5) != 0) return false;
    return parseHex4(p + 4, vid) && parseHex4(p + 13, pid);
}

std::vector<UsbBackend> UsbBackendsToTry(int useUsbDkResult)
{
    if (useUsbDkResult == LIBUSB_SUCCESS) return {UsbBackend::UsbDk, UsbBackend::WinUsb};
    if (useUsbDkResult == LIBUSB_ERROR_NOT_FOUND) return {UsbBackend::WinUsb};
    return {UsbBackend::System};
}

bool UsbBackendClaimsInterface(UsbBackend backend)
{
    return backend != UsbBackend::System;
}

int VendorInterfaceNumber(const libusb_config_descriptor &config)
{
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface &iface = config.interface[i];
        for (int a = 0; a < iface.num_altsetting; ++a) {
            if (iface.altsetting[a].bInterfaceClass == LIBUSB_CLASS_VENDOR_SPEC)
                return iface.altsetting[a].bInterfaceNumber;
        }
    }
    return -1;
}

QString UsbDriverAdvice(const QString &identity, int vendorInterface)
{
    return QStringLiteral("Audio device %1 found, but neither UsbDk nor WinUSB can open its vendor interface "
                          "(interface %2). Install UsbDk (the audio driver stays as it is), or bind WinUSB to "
                          "interface %2 of the device with a driver tool (only that interface changes its "
                          "driver), then replug the device.")
        .arg(identity)
        .arg(vendorInterface);
}

AudioOpenResult OpenAudioUsb(const char *path)
{
    uint16_t vid = 0, pid = 0;
    if (!ParseAudioUsbPath(path, vid, pid)) return {nullptr, LIBUSB_ERROR_NOT_FOUND, {}};

    int error = 0;
    UsbContext context = newContext(error);
    if (!context) return {nullptr, error, {}};
    // UsbDk first where it is installed: it reaches the device whatever its drivers are.
    const std::vector<UsbBackend> backends =
        UsbBackendsToTry(libusb_set_option(context.get(), LIBUSB_OPTION_USE_USBDK));
    bool attachedToAny = false;
    int vendorInterface = 0;
    for (size_t i = 0; i < backends.size(); ++i) {
        if (i > 0) {
            context.reset();
            if (!(context = newContext(error))) break;
        }
        bool attached = false;
        std::optional<OpenedDevice> device =
            openThrough(backends[i], context.get(), vid, pid, error, attached, vendorInterface);
        if (device) return {std::make_unique<LibusbConnection>(std::move(context), std::move(*device)), 0, {}};
        attachedToAny = attachedToAny || attached;
    }
    if (!attachedToAny || backends.front() == UsbBackend::System) return {nullptr, error, {}};
    // Present, so not "not found", whatever the backend answered. The path
    // parsed, so the identity is what follows the prefix.
    if (error == LIBUSB_ERROR_NOT_FOUND) error = LIBUSB_ERROR_NOT_SUPPORTED;
    return {nullptr, error,
            UsbDriverAdvice(QString::fromLatin1(path + std::strlen(USBTALK_PATH_PREFIX)), vendorInterface)};
}

bool AudioUsbAttached(const char *path)
{
    uint16_t vid = 0, pid = 0;
    if (!ParseAudioUsbPath(path, vid, pid)) return false;
    int error = 0;
    const UsbContext context = newContext(error);
    if (!context) return false;
    libusb_device **raw = nullptr;
    const ssize_t count = libusb_get_device_list(context.get(), &raw);
    if (count < 0) return false;
    const std::unique_ptr<libusb_device *, DeviceListFree> list(raw);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(list.get()[i], &desc) == 0 && desc.idVendor == vid && desc.idProduct == pid)
            return true;
    }
    return false;
}

bool AudioTransport::attached(const QString &identity)
{
    const AudioOpenResult device = open(identity);
    return device || device.error == LIBUSB_ERROR_ACCESS || device.error == LIBUSB_ERROR_NOT_SUPPORTED
        || device.error == LIBUSB_ERROR_BUSY;
}

AudioTransport &LibusbAudioTransport()
{
    // Holds no state: each connection holds its own device.
    static LibusbTransport transport;
    return transport;
}
