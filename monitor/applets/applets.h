#pragma once
// Small Thumb programs that run on the chip, started by the boot monitor's
// "G" command: a CRC-32 of a flash range, and a page writer fed from SRAM.
// Their sources are the .S files beside this header; the bytes are
// assembled at build time.
//
// Both share one layout at APPLET_ADDRESS: the initial stack pointer, the
// entry point (Thumb), three argument words and two result words. "G" takes
// the stack pointer and the entry from there, in the ROM's Cortex-M
// convention, and the applet returns to the monitor with "bx lr".

#include <QByteArray>

#include <cstdint>

// The monitor keeps its own variables in the first 4 KiB of SRAM0 and (we
// assume) its stack in the last 1 KiB. An applet's area starts above the
// variables and holds its code, mailbox and a small stack of its own (the
// applets use none); the page buffer follows it, sized from the chip's
// SRAM0 (see the chip table).
inline constexpr uint32_t APPLET_ADDRESS = 0x20001000;
inline constexpr uint32_t APPLET_AREA_BYTES = 0x200;
// The SP word of both applets: the top of their own area (applet.ld).
inline constexpr uint32_t APPLET_STACK_TOP = APPLET_ADDRESS + APPLET_AREA_BYTES;
inline constexpr uint32_t APPLET_ARG0 = APPLET_ADDRESS + 0x08;
inline constexpr uint32_t APPLET_ARG1 = APPLET_ADDRESS + 0x0C;
inline constexpr uint32_t APPLET_ARG2 = APPLET_ADDRESS + 0x10;
inline constexpr uint32_t APPLET_RESULT0 = APPLET_ADDRESS + 0x14;
inline constexpr uint32_t APPLET_RESULT1 = APPLET_ADDRESS + 0x18;
// The programming applet's RESULT0 when the controller never became ready.
inline constexpr uint32_t APPLET_NOT_READY = 0xFFFFFFFF;

// ARG0 start address, ARG1 length in bytes; RESULT0 the CRC-32 (IEEE, as
// zlib computes it).
QByteArray ChecksumApplet();
// ARG0 source address in SRAM, ARG1 first page, ARG2 page count; RESULT0 0
// when every page was written, else the FSR that stopped it (or
// APPLET_NOT_READY); RESULT1 the page it stopped at.
QByteArray ProgrammingApplet();
