/* The probe kernel follows the container rules of the boot image: linked for physical
   16 MiB and virtual 0xC1000000, segments in ascending order, each stored at a file offset
   at or above its physical offset from 16 MiB so that placing it moves bytes down. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)

PHYS_BASE = 0x1000000;
VIRT_OFFSET = 0xC0000000;

/* The ELF entry is the physical address; the boot image reads it as such. */
probe_entry_physical = probe_entry - VIRT_OFFSET;
ENTRY(probe_entry_physical)

PHDRS
{
  text PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(7);
  note PT_NOTE FLAGS(4);
}

SECTIONS
{
  . = PHYS_BASE + VIRT_OFFSET;
  probe_kernel_start = .;

  .text : AT(ADDR(.text) - VIRT_OFFSET) {
    *(.text.entry)
    *(.text .text.*)
  } :text

  .rodata : AT(ADDR(.rodata) - VIRT_OFFSET) {
    *(.rodata .rodata.*)
  } :text

  .notes : AT(ADDR(.notes) - VIRT_OFFSET) {
    *(.note.probe)
  } :text :note

  . = ALIGN(0x1000);
  /* The second segment carries code too, as a real kernel's start-up code does. */
  .probe_second : AT(ADDR(.probe_second) - VIRT_OFFSET) {
    *(.probe_second)
  } :data

  .data : AT(ADDR(.data) - VIRT_OFFSET) {
    *(.data .data.*)
    *(.data.rel.ro .data.rel.ro.* .data.rel .data.rel.*)
    *(.got .got.plt)
  } :data

  .bss (NOLOAD) : AT(ADDR(.bss) - VIRT_OFFSET) {
    probe_bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    probe_bss_end = .;
  } :data

  probe_kernel_end = .;

  /DISCARD/ : {
    *(.comment) *(.note.GNU-stack) *(.note.gnu.*) *(.eh_frame) *(.eh_frame_hdr)
    *(.interp) *(.dynsym) *(.dynstr) *(.dynamic) *(.hash) *(.gnu.hash)
  }
}
