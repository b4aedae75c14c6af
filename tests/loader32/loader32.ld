/* The 32-bit test loader runs where QEMU's multiboot loader puts it: high enough (96 MiB) that
   no placement of the 32-bit part and no working area of a scenario reaches it, nor its
   modules, which QEMU places right behind it. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(loader_entry)

SECTIONS
{
  . = 0x6000000;
  .text : {
    KEEP(*(.multiboot))
    *(.text .text.*)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) *(.got .got.plt) }
  .bss : { *(.bss .bss.*) *(COMMON) }
  loader_end = .;
  /DISCARD/ : { *(.comment) *(.note.*) *(.eh_frame) *(.eh_frame_hdr) }
}
