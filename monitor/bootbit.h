#pragma once
// The boot bit: GPNVM bit 1, which makes the chip start its firmware from
// flash instead of its ROM monitor, written through the flash controller.
// Before it is set, bit 2 is cleared if it is set (it would start the chip
// from bank 1, where the new firmware is not); after it, the bits are read
// back and must say bank 0.

#include "core/logsink.h"
#include "monitor/flashcontroller.h"

#include <QString>

#include <functional>

class BootBit {
public:
    // refused: the bits read back wrong, naming them.
    BootBit(FlashController &flash, LogSink *log, std::function<void(const QString &cause)> refused);

    // Makes sure nothing but bit 1 will choose where the chip starts, then then().
    void prepare(std::function<void()> then);
    // Sets bit 1, then reads the bits back: then() once they say bank 0.
    // False, after the wire's failure, when the command could not be written.
    bool set(std::function<void()> then);

private:
    FlashController &m_flash;
    LogSink *m_log;
    std::function<void(const QString &)> m_refused;
};
