// Fuzz target for what the audio device answers: an open that succeeds or
// fails with any error, transfers that take any byte count or fail, the
// configuration descriptor's interfaces, and the identity text the device
// path is built from. Each device command comes out done only when the
// device took every byte, with a status naming what failed otherwise; the
// device is released on every way out, the image builder's errors included;
// Erase tries the identities in order and stops at the first that opens.
// The first input byte picks what is fuzzed.
#include "core/errors.h"
#include "device/devicecommands.h"
#include "device/usbtalk.h"
#include "fuzzcheck.h"

#include <libusb.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr size_t kMaxInput = 4096;

// The device's side, read from the input; zeros once it runs out.
class Replies {
public:
    Replies(const uint8_t *data, size_t size) : m_data(data), m_size(size) {}
    uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    int32_t word()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return int32_t(v);
    }
    // What a transfer of `expected` bytes returns.
    int32_t transferResult(int32_t expected)
    {
        switch (byte() % 5) {
        case 0: return expected;
        case 1: return LIBUSB_ERROR_NO_DEVICE;
        case 2: return LIBUSB_ERROR_TIMEOUT;
        case 3: return expected - 1 - byte();
        default: return word();
        }
    }

private:
    const uint8_t *m_data;
    size_t m_size;
    size_t m_at = 0;
};

int g_live = 0;  // connections not yet released

class Connection : public AudioConnection {
public:
    explicit Connection(Replies &replies) : m_replies(replies) { ++g_live; }
    ~Connection() override { --g_live; }
    int32_t writeData(AudioDataBytes) override
    {
        last = m_replies.transferResult(USBTALK_DATA_SIZE);
        return last;
    }
    int32_t writeCommand(int32_t, int32_t, AudioDataBytes data) override
    {
        commandData.assign(data.begin(), data.end());
        last = m_replies.transferResult(USBTALK_CMD_HEADER_SIZE + USBTALK_DATA_SIZE);
        return last;
    }
    static inline int32_t last = 0;
    static inline std::vector<uint8_t> commandData;

private:
    Replies &m_replies;
};

class Transport : public AudioTransport {
public:
    explicit Transport(Replies &replies) : m_replies(replies) {}
    AudioOpenResult open(const QString &identity) override
    {
        opened << identity;
        const uint8_t b = m_replies.byte();
        AudioOpenResult r;
        if (b % 4 == 0) {
            r.connection = std::make_unique<Connection>(m_replies);
            return r;
        }
        static constexpr int kErrors[] = {LIBUSB_ERROR_NOT_FOUND, LIBUSB_ERROR_ACCESS, LIBUSB_ERROR_NOT_SUPPORTED,
                                          LIBUSB_ERROR_IO, LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_BUSY};
        r.error = kErrors[(b >> 2) % std::size(kErrors)];
        if (b & 0x80) r.advice = UsbDriverAdvice(identity, b & 7);
        failed << identity;
        return r;
    }
    QStringList opened, failed;

private:
    Replies &m_replies;
};

// A failed command's status says what failed; a device not reached says so.
void checkStatus(const DeviceOutcome &out, const char *what)
{
    if (out.kind == DeviceOutcome::Failed) check(out.status.startsWith(QLatin1String(what) + QLatin1String(" failed: ")));
    if (out.kind == DeviceOutcome::NotFound) check(!out.status.isEmpty());
}

void writeFlash(Replies &replies)
{
    Connection::last = 0;
    Transport transport(replies);
    const uint8_t plan = replies.byte();
    bool built = false;
    try {
        const DeviceOutcome out = WriteFlash(
            QStringLiteral("vid_16d0&pid_0e3b"),
            [&](std::span<uint8_t, USER_OPTIONS_IMAGE_SIZE> image) {
                if (plan & 1) throw CalderError(QStringLiteral("Please insert a valid Hex Value"));
                for (uint8_t &b : image) b = replies.byte();
                built = true;
            },
            transport);
        check(out.ok() == (transport.failed.isEmpty() && Connection::last == USBTALK_DATA_SIZE));
        check(out.kind != DeviceOutcome::NotFound || !transport.failed.isEmpty());
        if (out.ok()) check(out.status == QLatin1String(kStatusFlashUpdated));
        checkStatus(out, "Flash update");
    } catch (const CalderError &) {
        // Only the builder throws, before anything is sent.
        check(plan & 1);
        check(!built);
        check(transport.failed.isEmpty());
    }
    check(g_live == 0);
}

void testCommand(Replies &replies)
{
    Connection::last = 0;
    Transport transport(replies);
    const int eventIndex = int(int8_t(replies.byte()));
    Connection::commandData.clear();
    const DeviceOutcome out = SendTestCommand(QStringLiteral("vid_16d0&pid_0e3b"), eventIndex, transport);
    check(out.ok() == (transport.failed.isEmpty() && Connection::last == USBTALK_CMD_HEADER_SIZE + USBTALK_DATA_SIZE));
    if (transport.failed.isEmpty()) {
        check(Connection::commandData.size() == size_t(USBTALK_DATA_SIZE));
        check(Connection::commandData[0] == uint8_t(eventIndex));
        for (size_t i = 1; i < Connection::commandData.size(); ++i) check(Connection::commandData[i] == 0);
    }
    if (out.ok()) check(out.status.isEmpty());
    checkStatus(out, "Test");
    check(g_live == 0);
}

void erase(Replies &replies)
{
    Connection::last = 0;
    Transport transport(replies);
    QStringList tried;
    const QString identity = QStringLiteral("vid_1234&pid_5678");
    const DeviceOutcome out = EraseDevice(identity, &tried, 0, transport);
    // The identities in order, up to the first that opened.
    QStringList candidates{identity};
    for (const char *fallback : kEraseFallbackIdentities) candidates << QString::fromLatin1(fallback);
    check(tried == transport.opened);
    check(tried == candidates.mid(0, tried.size()));
    const bool anyOpened = transport.failed.size() < transport.opened.size();
    check(anyOpened || tried == candidates);
    check(anyOpened == (transport.failed.size() == tried.size() - 1));
    if (anyOpened) {
        check(out.kind != DeviceOutcome::NotFound);
        check(out.identity == tried.last());
        const bool tookAll = Connection::last == USBTALK_CMD_HEADER_SIZE + USBTALK_DATA_SIZE;
        // A device that left the bus counts only when its boot monitor came.
        if (Connection::last == LIBUSB_ERROR_NO_DEVICE)
            check(out.ok() ? !out.note.isEmpty() : out.status.startsWith(QLatin1String("Erase failed: ")));
        else
            check(out.ok() == tookAll);
    } else {
        check(out.kind == DeviceOutcome::NotFound && !out.status.isEmpty());
    }
    if (out.ok()) check(out.status == QLatin1String(kStatusFlashErased));
    checkStatus(out, "Erase");
    check(g_live == 0);
}

// A configuration of up to 8 interfaces with up to 4 alternate settings each.
void descriptor(Replies &replies)
{
    libusb_interface_descriptor alt[8][4]{};
    libusb_interface ifaces[8]{};
    libusb_config_descriptor config{};
    config.bNumInterfaces = replies.byte() % 9;
    int expected = -1;
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        ifaces[i].num_altsetting = replies.byte() % 5;
        ifaces[i].altsetting = alt[i];
        for (int a = 0; a < ifaces[i].num_altsetting; ++a) {
            const uint8_t cls = replies.byte();
            alt[i][a].bInterfaceClass = cls & 1 ? uint8_t(LIBUSB_CLASS_VENDOR_SPEC) : cls;
            alt[i][a].bInterfaceNumber = replies.byte();
            alt[i][a].bAlternateSetting = uint8_t(a);
            if (expected < 0 && alt[i][a].bInterfaceClass == LIBUSB_CLASS_VENDOR_SPEC) expected = alt[i][a].bInterfaceNumber;
        }
    }
    config.interface = ifaces;
    const int number = VendorInterfaceNumber(config);
    check(number == expected);
    if (number >= 0) {
        const QString advice = UsbDriverAdvice(QStringLiteral("vid_16d0&pid_0e3b"), number);
        check(advice.contains(QStringLiteral("(interface %1)").arg(number)));
        check(advice.contains(QLatin1String("vid_16d0&pid_0e3b")));
    }
}

// The path text as a settings file may hold it.
void path(const uint8_t *data, size_t size)
{
    // A C string: it ends at its first NUL.
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(strnlen(reinterpret_cast<const char *>(data), size)));
    uint16_t vid = 0, pid = 0;
    const bool parsed = ParseAudioUsbPath(text.constData(), vid, pid);
    // Only the exact form is taken, and it names what it says.
    if (parsed) {
        check(text.size() == qsizetype(std::strlen(USBTALK_PATH_PREFIX)) + 17);
        const QString rebuilt = AudioDevicePath(QStringLiteral("vid_%1&pid_%2")
                                                    .arg(vid, 4, 16, QLatin1Char('0'))
                                                    .arg(pid, 4, 16, QLatin1Char('0')));
        check(rebuilt.compare(QString::fromLatin1(text), Qt::CaseInsensitive) == 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > kMaxInput) return 0;
    Replies replies(data + 1, size - 1);
    switch (data[0] % 5) {
    case 0: writeFlash(replies); break;
    case 1: testCommand(replies); break;
    case 2: erase(replies); break;
    case 3: descriptor(replies); break;
    default: path(data + 1, size - 1); break;
    }
    return 0;
}
