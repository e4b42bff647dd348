#pragma once
// The device maker's USB control layer: how commands and the configuration
// image reach the audio device over libusb. The libusb transport itself (an
// open device as a connection that releases it) is declared in
// audiotransport.h; this holds the wire protocol and the pieces of the open
// that can be checked without a device.
//
// Wire protocol towards the audio device (vendor control transfers on endpoint 0,
// bmRequestType = vendor | host-to-device | device recipient = 0x40):
//   the image:   bRequest USBTALK_REQ_WRITE_DATA, wValue 0, wIndex 0,
//                data stage = the 1024-byte configuration image.
//   a command:   bRequest USBTALK_REQ_COMMAND, wValue 0, wIndex 0,
//                data stage = command (int32, little-endian), value (int32,
//                little-endian), then the 1024 data bytes (1032 bytes in all).
// The command needs more than the 16 bits of wValue (erase is 0x20000), so it
// travels in the data stage rather than in the setup packet.

#include <QString>

#include <cstdint>
#include <vector>

struct libusb_config_descriptor;

inline constexpr uint8_t USBTALK_REQUEST_TYPE = 0x40;
inline constexpr uint8_t USBTALK_REQ_WRITE_DATA = 0x01;
inline constexpr uint8_t USBTALK_REQ_COMMAND = 0x02;
inline constexpr int USBTALK_DATA_SIZE = 1024;
inline constexpr int USBTALK_CMD_HEADER_SIZE = 8;
inline constexpr unsigned USBTALK_TIMEOUT_MS = 5000;

// The prefix of an audio device path: \\?\usb#
inline constexpr const char *USBTALK_PATH_PREFIX = "\\\\?\\usb#";

// Parses "\\?\usb#vid_XXXX&pid_YYYY" (exactly four hex digits each, either case).
// Returns false for anything else.
bool ParseAudioUsbPath(const char *path, uint16_t &vid, uint16_t &pid);

// How libusb reaches the audio device. Windows has two ways, both of which
// reach the vendor requests through the claimed vendor interface: UsbDk, a
// filter driver that takes the whole device over while it is held and leaves
// its drivers installed (the audio driver has it back once it is closed), and
// WinUSB, which reaches an interface only when WinUSB is that interface's
// driver. Elsewhere libusb has the system's own way, which needs no claim.
enum class UsbBackend { System, UsbDk, WinUsb };

// The backends to try, in order, from what libusb_set_option(context,
// LIBUSB_OPTION_USE_USBDK) answered right after libusb_init: success (UsbDk is
// installed): UsbDk, then WinUSB; LIBUSB_ERROR_NOT_FOUND (Windows without
// UsbDk): WinUSB; anything else (a system that has no UsbDk): System.
std::vector<UsbBackend> UsbBackendsToTry(int useUsbDkResult);
// True when the backend needs the vendor interface claimed for the requests.
bool UsbBackendClaimsInterface(UsbBackend backend);
// The number of the configuration's first vendor-specific interface (class
// 0xFF, any alternate setting); -1 when it has none.
int VendorInterfaceNumber(const libusb_config_descriptor &config);
// The status when the device with identity ("vid_16d0&pid_0e3b") is attached
// but no Windows backend could open it and claim its vendor interface: the
// device, the interface and the two ways to give the program access.
QString UsbDriverAdvice(const QString &identity, int vendorInterface);
