/* Every applet runs where the host loads it: in SRAM0 above the monitor's own variables. */
ENTRY(entry)
SECTIONS
{
    . = 0x20001000;
    .text : { KEEP(*(.header)) *(.text*) *(.rodata*) }
    /DISCARD/ : { *(.ARM.attributes) *(.comment) }
}
