/* One section from 0x1000: the PE writer turns it into the application's only section. */
ENTRY(initrd_loader_entry)
SECTIONS {
  . = 0x1000;
  .image : {
    *(.text .text.*)
    *(.rodata .rodata.*)
    *(.got .got.plt)
    *(.data .data.*)
    *(.bss .bss.* COMMON)
  }
  image_end = .;
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.dynamic) *(.interp) }
}
