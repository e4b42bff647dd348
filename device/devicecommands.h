#pragma once
// The three operations on the running audio device: Write Flash, Test and
// Erase. Each step opens the device, makes one call and closes it again, so
// no handle outlives the operation. They reach the device through transport,
// the attached devices unless told otherwise.

#include "device/audiotransport.h"
#include "device/i2ctable.h"

#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <span>

inline constexpr int32_t USBTALK_CMD_ERASE = 0x20000;
inline constexpr int32_t USBTALK_CMD_TEST = 0x2000;

inline constexpr const char *kStatusNotFound = "Audio Device Not Found!";
inline constexpr const char *kStatusFlashUpdated = "Flash updated!";
inline constexpr const char *kStatusFlashErased = "Flash erased!";

// Identities Erase falls back to, in order, after the identity field's.
inline constexpr std::array<const char *, 2> kEraseFallbackIdentities{"vid_16d0&pid_0e3b", "vid_16d0&pid_0f47"};

// "\\?\usb#" followed by the identity.
QString AudioDevicePath(const QString &identity);

// The status of an open that failed: "Audio Device Not Found!", or for a
// device that refused access, that fact and how to get access.
QString OpenFailureStatus(int libusbError);
// The status of a transfer that failed: what failed and libusb's reason.
QString TransferFailureStatus(const QString &what, int32_t result);

// How long Erase waits for the boot monitor of a device that went off the bus
// before it answered the erase command.
inline constexpr int kEraseRestartWaitMs = 5000;

struct DeviceOutcome {
    enum Kind { NotFound, Done, Failed };
    Kind kind = NotFound;
    QString status;   // the status line's text
    QString identity; // Erase: the identity of the path that opened
    QString note;     // a log line that goes before the status (empty: none)
    bool ok() const { return kind == Done; }
};

// Fills the 1024-byte image; may throw (a malformed number, too many commands).
using ImageBuilder = std::function<void(std::span<uint8_t, USER_OPTIONS_IMAGE_SIZE>)>;

// Opens the device, builds the image (an exception from the builder releases
// the device and ends the operation with nothing sent), sends it and closes.
DeviceOutcome WriteFlash(const QString &identity, const ImageBuilder &buildImage,
                         AudioTransport &transport = LibusbAudioTransport());

// The test command for the event index (-1: none selected, sent as 0xFF).
// NotFound when the device does not open; Done without a status on success.
DeviceOutcome SendTestCommand(const QString &identity, int eventIndex,
                              AudioTransport &transport = LibusbAudioTransport());
// The test command's 1024 bytes: byte 0 the event index cut to 8 bits.
std::array<uint8_t, USER_OPTIONS_IMAGE_SIZE> TestCommandBuffer(int eventIndex);

// The first of identity and Erase's fallbacks whose audio device is on the
// bus (whether it opens or not), in Erase's order; empty when none is.
QString AttachedAudioIdentity(const QString &identity, AudioTransport &transport = LibusbAudioTransport());

// Tries identity, then the fallbacks, and erases the first device that opens.
// Every attempt is reported to tried, in order, when given. The erase restarts
// the chip into its boot monitor, and a device may go off the bus before it
// has answered the command: that counts as done when the boot monitor appears
// within restartWaitMs (the note says so), as a failure naming the cause otherwise.
DeviceOutcome EraseDevice(const QString &identity, QStringList *tried = nullptr,
                          int restartWaitMs = kEraseRestartWaitMs,
                          AudioTransport &transport = LibusbAudioTransport());
