#pragma once
// How the device commands reach the running audio device: open it by its
// identity, send the configuration image or a command, close it. The libusb
// implementation (usbtalk.cpp) carries the vendor requests of usbtalk.h; tests
// put a device of their own behind the same interface.

#include "device/usbtalk.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <span>

// The 1024 data bytes of a transfer.
using AudioDataBytes = std::span<const uint8_t, USBTALK_DATA_SIZE>;

// An open audio device; destroying it releases the device.
class AudioConnection {
public:
    virtual ~AudioConnection() = default;

    // Sends the configuration image: the bytes the device took (1024 when it
    // took all of them) or a negative libusb error.
    virtual int32_t writeData(AudioDataBytes image) = 0;
    // Sends a command with its value and 1024 data bytes: the bytes the device
    // took (USBTALK_CMD_HEADER_SIZE + 1024 when it took all of them) or a
    // negative libusb error.
    virtual int32_t writeCommand(int32_t command, int32_t value, AudioDataBytes data) = 0;
};

// What an open gave: the connection, or why there is none.
struct AudioOpenResult {
    std::unique_ptr<AudioConnection> connection;
    // With no connection: the libusb error (LIBUSB_ERROR_NOT_FOUND when no
    // device has the identity, LIBUSB_ERROR_ACCESS when one refused to open).
    int error = 0;
    // With no connection: the status to show instead of the error's when the
    // device is attached but the system offers no way to it (UsbDriverAdvice
    // on Windows); empty otherwise.
    QString advice;

    explicit operator bool() const { return connection != nullptr; }
};

class AudioTransport {
public:
    virtual ~AudioTransport() = default;

    // Opens the audio device with the identity "vid_XXXX&pid_XXXX". An
    // identity of any other form names no device.
    virtual AudioOpenResult open(const QString &identity) = 0;
    // Whether a device with the identity is on the bus, whether or not it
    // could be opened. By default an open that finds one, its refusal included.
    virtual bool attached(const QString &identity);
};

// The attached audio devices, through libusb (usbtalk.cpp).
AudioTransport &LibusbAudioTransport();
// Opens the audio device named by path ("\\?\usb#" and its identity) through
// libusb. Where libusb offers UsbDk it is tried first, then WinUSB; the vendor
// interface is claimed where the backend needs it. The connection holds the
// device, released when it goes. Without one, error is LIBUSB_ERROR_NOT_FOUND
// when no attached device matches (or the path is malformed),
// LIBUSB_ERROR_ACCESS when a matching device refused to open, and
// LIBUSB_ERROR_NOT_SUPPORTED with advice when one is attached but no Windows
// backend could reach its vendor interface.
AudioOpenResult OpenAudioUsb(const char *path);
// True when a device with the IDs of path is on the bus; nothing is opened.
bool AudioUsbAttached(const char *path);
