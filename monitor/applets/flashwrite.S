@ Programming applet: writes pages from SRAM into flash bank 0 through the
@ flash controller EEFC0, one "erase page and write page" command per page.
@
@ Started like every applet (see checksum.S): SP from +0x00, entry at +0x04,
@ return with "bx lr". Mailbox:
@   +0x08 ARG0     source address in SRAM: the pages one after another, 256 bytes each
@   +0x0C ARG1     first page number (page p is at 0x00080000 + 256 * p)
@   +0x10 ARG2     page count
@   +0x14 RESULT0  0: every page written; else the FSR value that stopped it
@                  (FCMDE bit 1: command refused, FLOCKE bit 2: page locked), or
@                  0xFFFFFFFF when FRDY did not come back within kPolls reads
@   +0x18 RESULT1  the page it stopped at, ARG1 + ARG2 when all went well
@
@ Per page: wait for FRDY, fill the page latch with 64 word stores to the
@ page's own addresses (the latch takes 32-bit writes only), write
@ FCR = 0x5A000003 | page << 8, wait for FRDY and check that status.
@
@ No stack: where the ROM keeps its own is not documented, and SP may sit
@ next to it. The registers the monitor expects back (r4-r7, lr) are kept in
@ the applet's own save area instead.

    .syntax unified
    .cpu cortex-m3
    .thumb

    .equ    EEFC0, 0x400E0800
    .equ    FCR, 0x04
    .equ    FSR, 0x08
    .equ    FSR_FRDY, 1
    .equ    FSR_ERRORS, 6                   @ FCMDE | FLOCKE
    .equ    FLASH0, 0x00080000
    .equ    CMD_EWP, 0x5A000003             @ key and "erase page and write page"
    @ FSR reads before giving up on FRDY: 4 Mi polls of 5 instructions are about
    @ 0.4 s at 48 MHz, a hundred times a page program's worst case.
    .equ    kPolls, 0x400000

    .section .header, "ax"
    .word   applet_stack_top    @ +0x00 initial SP: the top of the applet's own area
    .word   entry               @ +0x04 entry point (Thumb bit set by the linker)
mailbox:
    .word   0                   @ +0x08 ARG0
    .word   0                   @ +0x0C ARG1
    .word   0                   @ +0x10 ARG2
    .word   0                   @ +0x14 RESULT0
    .word   0                   @ +0x18 RESULT1

    .text
    .thumb_func
    .global entry
entry:
    ldr     r12, =saved
    stmia   r12, {r4-r7, lr}
    ldr     r7, =mailbox
    ldr     r0, [r7, #0]        @ source
    ldr     r1, [r7, #4]        @ page
    ldr     r2, [r7, #8]
    add     r2, r1, r2          @ end page
    ldr     r6, =EEFC0
next_page:
    cmp     r1, r2
    bhs     all_written
    @ An error flag seen here belongs to a command before ours (reading FSR
    @ clears it); only a controller that stays busy stops us.
    bl      wait_ready
    adds    r3, r3, #1
    beq     timed_out
    ldr     r4, =FLASH0
    add     r4, r4, r1, lsl #8
    movs    r5, #64
fill_latch:
    ldr     r3, [r0], #4
    str     r3, [r4], #4
    subs    r5, r5, #1
    bne     fill_latch
    ldr     r3, =CMD_EWP
    orr     r3, r3, r1, lsl #8
    str     r3, [r6, #FCR]
    bl      wait_ready
    tst     r3, #FSR_ERRORS     @ the timeout's 0xFFFFFFFF has them too
    bne     stop
    adds    r1, r1, #1
    b       next_page
timed_out:
    mvn     r3, #0
    b       stop
all_written:
    movs    r3, #0
stop:
    str     r3, [r7, #12]       @ RESULT0
    str     r1, [r7, #16]       @ RESULT1
    ldr     r12, =saved
    ldmia   r12, {r4-r7, lr}
    bx      lr

@ r3 = FSR once FRDY is set, or 0xFFFFFFFF after kPolls reads. Uses r5.
    .thumb_func
wait_ready:
    ldr     r5, =kPolls
poll:
    ldr     r3, [r6, #FSR]
    tst     r3, #FSR_FRDY
    bne     ready
    subs    r5, r5, #1
    bne     poll
    mvn     r3, #0
ready:
    bx      lr

    .ltorg

    .align  2
saved:
    .space  20                  @ r4-r7 and lr of the caller
