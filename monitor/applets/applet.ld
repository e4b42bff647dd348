/* Every applet runs where the host loads it: in SRAM0 just above the monitor's
   own variables. Its area (code, mailbox, save area and a small stack) is
   APPLET_AREA_BYTES long; the page buffer starts where it ends. */
ENTRY(entry)
applet_stack_top = 0x20001200;
SECTIONS
{
    . = 0x20001000;
    .text : { KEEP(*(.header)) *(.text*) *(.rodata*) }
    /DISCARD/ : { *(.ARM.attributes) *(.comment) }
    ASSERT(. <= applet_stack_top - 64, "the applet leaves its stack less than 64 bytes")
}
