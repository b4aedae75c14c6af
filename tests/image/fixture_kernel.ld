/* Physical 16 MiB, virtual 0xC1000000; code and data in two segments that move down. */
OUTPUT_FORMAT("elf32-i386")
ENTRY(fixture_entry_physical)
fixture_entry_physical = fixture_entry - 0xC0000000;
fixture_absolute = 0x1234;
PHDRS
{
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
}
SECTIONS
{
  . = 0xC1000000;
  .text : AT(ADDR(.text) - 0xC0000000) { *(.text .text.*) } :text
  . = ALIGN(0x1000);
  .data : AT(ADDR(.data) - 0xC0000000) { *(.data .data.*) } :data
  .bss (NOLOAD) : AT(ADDR(.bss) - 0xC0000000) { *(.bss .bss.*) } :data
  /DISCARD/ : { *(.note.*) *(.comment) }
}
