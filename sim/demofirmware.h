#pragma once
// What the simulated module's chip does with the firmware in its flash when
// it starts from it, and where the demo firmware keeps what it shows on USB.
// The demo depot's images and firmware map are built from the same values.

#include <QByteArray>
#include <QString>
#include <QtEndian>

#include <cstdint>

namespace demofw {

// USB string descriptors of the running firmware (the firmware map's
// "Manufacturer" and "DeviceName" entries), offsets into the image.
inline constexpr int kManufacturerOffset = 0x200;
inline constexpr int kManufacturer10Offset = 0x240;
inline constexpr int kProductOffset = 0x280;
inline constexpr int kProduct10Offset = 0x2C0;
inline constexpr int kVidOffset = 0x300;
inline constexpr int kPidOffset = 0x302;
// A CPLD programming firmware carries this word here: it programs the CPLD
// and clears its own boot bit, so the next start is the boot monitor.
inline constexpr int kKindOffset = 0x10C;
inline constexpr uint32_t kKindCpldUpdater = 0x444C5043;  // "CPLD"

inline uint32_t word(const QByteArray &flash, int offset)
{
    if (offset < 0 || flash.size() < offset + 4) return 0;
    return qFromLittleEndian<uint32_t>(flash.constData() + offset);
}

// The chip can start the firmware: the initial stack pointer is a
// word-aligned address in one of its SRAMs and the reset entry a Thumb
// address in flash bank 0.
inline bool CanStart(const QByteArray &flash)
{
    const uint32_t sp = word(flash, 0), reset = word(flash, 4);
    auto in = [sp](uint32_t start, uint32_t end) { return sp > start && sp <= end; };
    const bool spOk = (sp & 3u) == 0
                      && (in(0x20000000, 0x20008000) || in(0x20080000, 0x20084000) || in(0x20100000, 0x20101000));
    const bool resetOk = (reset & 1u) && (reset & ~1u) >= 0x00080000 && (reset & ~1u) < 0x000A0000;
    return spOk && resetOk;
}

inline bool IsCpldUpdater(const QByteArray &flash)
{
    return word(flash, kKindOffset) == kKindCpldUpdater;
}

// The text of the USB string descriptor at offset; empty when there is none.
inline QString UsbString(const QByteArray &flash, int offset)
{
    if (offset < 0 || flash.size() < offset + 2) return {};
    const int length = uint8_t(flash[offset]);
    if (flash[offset + 1] != 3 || length < 2 || length % 2 || flash.size() < offset + length) return {};
    QString text;
    for (int i = 2; i < length; i += 2)
        text += QChar(qFromLittleEndian<uint16_t>(flash.constData() + offset + i));
    return text;
}

} // namespace demofw
