@ Checksum applet: the CRC-32 of a memory range (flash or SRAM), computed on
@ the chip so that a verify reads back four bytes instead of the whole image.
@
@ The ROM monitor's "G20001000#" loads SP from the first word and calls the
@ second with BLX; the applet returns with "bx lr" and the monitor puts its own
@ stack back. The host fills the mailbox with "W" before and reads it with "w"
@ after:
@   +0x08 ARG0     start address
@   +0x0C ARG1     length in bytes (any, 0 included)
@   +0x14 RESULT0  CRC-32 as zlib's crc32() gives it (reflected 0xEDB88320,
@                  initial value and final xor 0xFFFFFFFF)
@
@ A table of 16 words (two lookups per byte) keeps the code small and needs no
@ table set-up in SRAM: about 10 instructions a byte. Byte loads, so any start
@ and length are fine. No stack is used; SP points at the top of the applet's
@ own area all the same, never into the monitor's.

    .syntax unified
    .cpu cortex-m3
    .thumb

    .section .header, "ax"
    .word   applet_stack_top    @ +0x00 initial SP: the top of the applet's own area
    .word   entry               @ +0x04 entry point (Thumb bit set by the linker)
mailbox:
    .word   0                   @ +0x08 ARG0
    .word   0                   @ +0x0C ARG1
    .word   0                   @ +0x10 ARG2 (unused)
    .word   0                   @ +0x14 RESULT0
    .word   0                   @ +0x18 RESULT1 (unused)

    .text
    .thumb_func
    .global entry
entry:
    ldr     r12, =mailbox
    ldr     r0, [r12, #0]       @ address
    ldr     r1, [r12, #4]       @ length
    adr     r3, table
    mvn     r2, #0              @ crc = 0xFFFFFFFF
    cbz     r1, done
next_byte:
    ldrb    r12, [r0], #1
    eor     r2, r2, r12
    and     r12, r2, #15        @ low nibble first: the CRC is reflected
    ldr     r12, [r3, r12, lsl #2]
    eor     r2, r12, r2, lsr #4
    and     r12, r2, #15
    ldr     r12, [r3, r12, lsl #2]
    eor     r2, r12, r2, lsr #4
    subs    r1, r1, #1
    bne     next_byte
done:
    mvn     r2, r2
    ldr     r12, =mailbox
    str     r2, [r12, #12]      @ RESULT0
    bx      lr

    .align  2
@ The CRC of each 4-bit value, reflected polynomial 0xEDB88320.
table:
    .word   0x00000000, 0x1DB71064, 0x3B6E20C8, 0x26D930AC
    .word   0x76DC4190, 0x6B6B51F4, 0x4DB26158, 0x5005713C
    .word   0xEDB88320, 0xF00F9344, 0xD6D6A3E8, 0xCB61B38C
    .word   0x9B64C2B0, 0x86D3D2D4, 0xA00AE278, 0xBDBDF21C
    .ltorg
