#include "usbtalk.h"

#include "core/monitorports.h"

#include <libusb.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

// Open handles: small integers for the callers, libusb handles behind them.
// The libusb context lives while at least one handle is open.
struct HandleTable {
    std::mutex lock;
    libusb_context *context = nullptr;
    std::map<int32_t, libusb_device_handle *> handles;
    int32_t next = 0;
};

HandleTable &table()
{
    static HandleTable t;
    return t;
}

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

thread_local int lastOpenError = 0;

// Opens the first attached device with the IDs. libusb_open_device_with_vid_pid
// would hide why a matching device did not open (permissions, above all).
libusb_device_handle *openByIds(libusb_context *context, uint16_t vid, uint16_t pid, int &error)
{
    error = LIBUSB_ERROR_NOT_FOUND;
    libusb_device **list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) {
        error = int(count);
        return nullptr;
    }
    libusb_device_handle *dev = nullptr;
    for (ssize_t i = 0; i < count && !dev; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
        if (desc.idVendor != vid || desc.idProduct != pid) continue;
        const int r = libusb_open(list[i], &dev);
        if (r != 0) {
            dev = nullptr;
            // Keep the most telling reason: an access refusal over a vanished device.
            if (error == LIBUSB_ERROR_NOT_FOUND || r == LIBUSB_ERROR_ACCESS) error = r;
        }
    }
    libusb_free_device_list(list, 1);
    if (dev) error = 0;
    return dev;
}

libusb_device_handle *lookup(int32_t handle)
{
    auto it = table().handles.find(handle);
    return it == table().handles.end() ? nullptr : it->second;
}

int32_t controlOut(libusb_device_handle *dev, uint8_t request, unsigned char *data, uint16_t length)
{
    return libusb_control_transfer(dev, USBTALK_REQUEST_TYPE, request, 0, 0, data, length, USBTALK_TIMEOUT_MS);
}

} // namespace

bool DetectDevice(char *buffer)
{
    if (!buffer) return false;
    const QStringList ports = MonitorPorts();
    if (ports.isEmpty()) return false;
    const QByteArray location = ports.first().toLocal8Bit();
    const size_t n = std::min<size_t>(size_t(location.size()), USBTALK_NAME_BUFFER - 1);
    std::memcpy(buffer, location.constData(), n);
    buffer[n] = '\0';
    return true;
}

QStringList DetectAllDevices()
{
    QStringList found = MonitorPorts();
    found.sort();
    return found;
}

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

int32_t OpenAudioUsb(const char *path)
{
    uint16_t vid = 0, pid = 0;
    lastOpenError = LIBUSB_ERROR_NOT_FOUND;
    if (!ParseAudioUsbPath(path, vid, pid)) return -1;

    HandleTable &t = table();
    std::lock_guard guard(t.lock);
    if (!t.context) {
        const int r = libusb_init(&t.context);
        if (r != 0) {
            t.context = nullptr;
            lastOpenError = r;
            return -1;
        }
    }
    libusb_device_handle *dev = openByIds(t.context, vid, pid, lastOpenError);
    if (!dev) {
        if (t.handles.empty()) {
            libusb_exit(t.context);
            t.context = nullptr;
        }
        return -1;
    }
    // -1 means failure, so never hand it out even after wrap-around.
    while (t.next < 0 || t.handles.count(t.next)) t.next = t.next < 0 ? 0 : t.next + 1;
    const int32_t handle = t.next++;
    t.handles[handle] = dev;
    return handle;
}

int32_t WriteUsbData(int32_t handle, const uint8_t *data)
{
    std::lock_guard guard(table().lock);
    libusb_device_handle *dev = lookup(handle);
    if (!dev || !data) return LIBUSB_ERROR_INVALID_PARAM;
    std::vector<unsigned char> buffer(data, data + USBTALK_DATA_SIZE);
    return controlOut(dev, USBTALK_REQ_WRITE_DATA, buffer.data(), uint16_t(buffer.size()));
}

int32_t WriteUsbCmd(int32_t handle, int32_t command, int32_t value, const uint8_t *data)
{
    std::lock_guard guard(table().lock);
    libusb_device_handle *dev = lookup(handle);
    if (!dev || !data) return LIBUSB_ERROR_INVALID_PARAM;
    std::vector<unsigned char> buffer(USBTALK_CMD_HEADER_SIZE + USBTALK_DATA_SIZE);
    for (int i = 0; i < 4; ++i) {
        buffer[size_t(i)] = uint8_t(uint32_t(command) >> (8 * i));
        buffer[size_t(4 + i)] = uint8_t(uint32_t(value) >> (8 * i));
    }
    std::memcpy(buffer.data() + USBTALK_CMD_HEADER_SIZE, data, USBTALK_DATA_SIZE);
    return controlOut(dev, USBTALK_REQ_COMMAND, buffer.data(), uint16_t(buffer.size()));
}

int LastOpenAudioUsbError()
{
    return lastOpenError;
}

bool CloseHandle(int32_t handle)
{
    HandleTable &t = table();
    std::lock_guard guard(t.lock);
    auto it = t.handles.find(handle);
    if (it == t.handles.end()) return false;
    libusb_close(it->second);
    t.handles.erase(it);
    if (t.handles.empty()) {
        libusb_exit(t.context);
        t.context = nullptr;
    }
    return true;
}
