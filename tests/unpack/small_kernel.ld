/* Linked for physical 16 MiB and virtual 0xC1000000; e_entry holds the physical entry. */
ENTRY(kernel_entry_physical)
PHDRS {
  text PT_LOAD;
  data PT_LOAD;
  note PT_NOTE;
}
SECTIONS {
  . = 0xC1000000;
  .text : AT(0x1000000) { *(.text*) *(.rodata*) } :text
  .note.small : { *(.note.small) } :text :note
  . = ALIGN(0x1000);
  .data : AT(ADDR(.data) - 0xC0000000) { *(.data*) } :data
  .bss : { *(.bss*) } :data
  /DISCARD/ : { *(.comment) *(.note.GNU-stack) }
}
kernel_entry_physical = kernel_entry - 0xC0000000;
