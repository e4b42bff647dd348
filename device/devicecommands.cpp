#include "devicecommands.h"

#include "core/monitorports.h"
#include "core/platform.h"
#include "device/usbtalk.h"

#include <libusb.h>

#include <chrono>
#include <thread>

namespace {

// advice: the transport's own account of a device it found but cannot reach
// (Windows without a driver for the vendor interface); it replaces the status.
DeviceOutcome notFound(int error, const QString &advice = {})
{
    return {DeviceOutcome::NotFound, advice.isEmpty() ? OpenFailureStatus(error) : advice, {}, {}};
}

// A transfer counts only when the device took every byte.
DeviceOutcome transferOutcome(int32_t result, int32_t expected, const QString &what, const char *success)
{
    if (result == expected) return {DeviceOutcome::Done, QString::fromLatin1(success), {}, {}};
    return {DeviceOutcome::Failed, TransferFailureStatus(what, result), {}, {}};
}

} // namespace

QString AudioDevicePath(const QString &identity)
{
    return QString::fromLatin1(USBTALK_PATH_PREFIX) + identity;
}

QString OpenFailureStatus(int libusbError)
{
    // Without its driver, Windows reports the interface as not supported.
    if (libusbError == LIBUSB_ERROR_ACCESS || libusbError == LIBUSB_ERROR_NOT_SUPPORTED)
        return QStringLiteral("Audio device found, but access to it was denied: ") + Platform::UsbAccessHint();
    return QString::fromLatin1(kStatusNotFound);
}

QString TransferFailureStatus(const QString &what, int32_t result)
{
    if (result >= 0) return QStringLiteral("%1 failed: the device took %2 of the bytes").arg(what).arg(result);
    return QStringLiteral("%1 failed: %2").arg(what, QString::fromUtf8(libusb_strerror(result)));
}

DeviceOutcome WriteFlash(const QString &identity, const ImageBuilder &buildImage, AudioTransport &transport)
{
    // The connection is released on every way out, the builder's exceptions included.
    const AudioOpenResult device = transport.open(identity);
    if (!device) return notFound(device.error, device.advice);
    I2C_ARRAY image{};
    buildImage(image);
    const int32_t r = device.connection->writeData(image);
    return transferOutcome(r, int32_t(image.size()), QStringLiteral("Flash update"), kStatusFlashUpdated);
}

std::array<uint8_t, USER_OPTIONS_IMAGE_SIZE> TestCommandBuffer(int eventIndex)
{
    std::array<uint8_t, USER_OPTIONS_IMAGE_SIZE> buffer{};
    buffer[0] = uint8_t(eventIndex);
    return buffer;
}

DeviceOutcome SendTestCommand(const QString &identity, int eventIndex, AudioTransport &transport)
{
    const AudioOpenResult device = transport.open(identity);
    if (!device) return notFound(device.error, device.advice);
    const auto buffer = TestCommandBuffer(eventIndex);
    const int32_t r = device.connection->writeCommand(USBTALK_CMD_TEST, 0, buffer);
    DeviceOutcome out = transferOutcome(r, USBTALK_CMD_HEADER_SIZE + USBTALK_DATA_SIZE, QStringLiteral("Test"), "");
    return out;
}

namespace {

// What Erase tries to open, in order: the identity field's, then the fallbacks.
QStringList eraseCandidates(const QString &identity)
{
    QStringList candidates{identity};
    for (const char *fallback : kEraseFallbackIdentities) candidates << QString::fromLatin1(fallback);
    return candidates;
}

// Polls for the boot monitor's serial port for at most timeoutMs.
bool waitForBootMonitor(int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (!MonitorPorts().isEmpty()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace

QString AttachedAudioIdentity(const QString &identity, AudioTransport &transport)
{
    for (const QString &candidate : eraseCandidates(identity))
        if (transport.attached(candidate)) return candidate;
    return QString();
}

DeviceOutcome EraseDevice(const QString &identity, QStringList *tried, int restartWaitMs, AudioTransport &transport)
{
    const QStringList candidates = eraseCandidates(identity);
    int error = LIBUSB_ERROR_NOT_FOUND;
    QString advice;
    for (const QString &candidate : candidates) {
        if (tried) tried->append(candidate);
        const AudioOpenResult device = transport.open(candidate);
        if (!device) {
            if (device.error == LIBUSB_ERROR_ACCESS) error = LIBUSB_ERROR_ACCESS;
            if (advice.isEmpty()) advice = device.advice;
            continue;
        }
        const std::array<uint8_t, USER_OPTIONS_IMAGE_SIZE> zeros{};
        const int32_t r = device.connection->writeCommand(USBTALK_CMD_ERASE, 0, zeros);
        if (r == LIBUSB_ERROR_NO_DEVICE) {
            // The command went out and the device left the bus: the chip may
            // have restarted into its boot monitor before answering.
            if (waitForBootMonitor(restartWaitMs))
                return {DeviceOutcome::Done, QString::fromLatin1(kStatusFlashErased), candidate,
                        QStringLiteral("The device restarted before answering the erase command; its boot monitor "
                                       "is present.")};
            return {DeviceOutcome::Failed,
                    QStringLiteral("Erase failed: the device went off the bus before answering and no boot monitor "
                                   "appeared within %1 s")
                        .arg(restartWaitMs / 1000.0),
                    candidate, {}};
        }
        DeviceOutcome out =
            transferOutcome(r, USBTALK_CMD_HEADER_SIZE + USBTALK_DATA_SIZE, QStringLiteral("Erase"), kStatusFlashErased);
        out.identity = candidate;
        return out;
    }
    return notFound(error, advice);
}
