/* The setup program, linked at offset 0 of its segment: offsets are file offsets. Bytes below
 * 0x26C belong to the image tool (MS-DOS and PE headers, boot_header with the jump at 0x200),
 * and 0x3A20-0x3A70 is the hole it fills with version_text. Every offset the boot protocol or
 * the image relies on is asserted here, so growing past one fails the link. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_entry)

SECTIONS
{
  /* Zeros in the binary, so that its offsets are the segment's; the image tool overwrites them. */
  .image_tool_area 0 : {
    BYTE(0);
    . = 0x26C;
  }
  .text 0x26C : {
    KEEP(*(.setup.entry))
    *(.text .text.*)
  }
  .rodata : {
    *(.rodata .rodata.*)
  }
  setup_readonly_end = .;
  ASSERT(setup_readonly_end <= 0x3A20, "setup program: code and read-only data run into version_text at 0x3A20")

  version_text = 0x3A20;
  .video_tables 0x3A72 : {
    KEEP(*(.setup.video_tables))
  }
  ASSERT(. <= 0x3B20, "setup program: the video tables behind version_text run into the initialised data at 0x3B20")

  .data 0x3B20 : {
    KEEP(*(.setup.heap_words.1))
    KEEP(*(.setup.heap_words.2))
    KEEP(*(.setup.video_data))
    *(.data .data.*)
    ASSERT(ABSOLUTE(.) <= 0x3B98, "setup program: initialised data run into setup_signature at 0x3B98");
    . = 0x3B98 - 0x3B20;
    KEEP(*(.setup.signature))
  }
  setup_initialised_end = .;

  /* Zeroed data: setup_entry clears it; the file holds zeros up to 0x3FFF, the rest exists in
   * memory only. Listed in the order of the program's layout. */
  .bss 0x3BA0 (NOLOAD) : {
    setup_zeroed_start = ABSOLUTE(.);
    KEEP(*(.bss.setup.10_cpu_name))
    KEEP(*(.bss.setup.11_cpu_profile))
    KEEP(*(.bss.setup.12_missing_features))
    KEEP(*(.bss.setup.20_port_table))
    KEEP(*(.bss.setup.30_boot_params))
    KEEP(*(.bss.setup.40_e820_buffer))
    KEEP(*(.bss.setup.50_gdt_descriptor))
    KEEP(*(.bss.setup.51_serial_port))
    KEEP(*(.bss.setup.60_video))
    *(.bss .bss.* COMMON)
    KEEP(*(.setup.zeroed.vbe_blocks))
    setup_zeroed_used_end = ABSOLUTE(.);
    ASSERT(ABSOLUTE(.) <= 0x4F20, "setup program: zeroed data run into the heap at 0x4F20");
    . = 0x4F20 - 0x3BA0;
    setup_zeroed_end = ABSOLUTE(.);
  }
  setup_heap_base = .;

  /DISCARD/ : {
    *(.comment) *(.note*) *(.eh_frame*) *(.debug*) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr)
  }
}

ASSERT(setup_entry == 0x26C, "setup program: setup_entry must be at 0x26C, where the jump at 0x200 lands")
ASSERT(setup_signature == 0x3B98, "setup program: setup_signature must be at 0x3B98")
ASSERT(setup_heap_limit == 0x3B20, "setup program: setup_heap_limit must open the initialised data at 0x3B20")
ASSERT(setup_heap_cursor == 0x3B24, "setup program: setup_heap_cursor must follow setup_heap_limit")
ASSERT(setup_zeroed_start == 0x3BA0 && setup_zeroed_end - setup_zeroed_start == 0x4E0 * 4,
       "setup program: setup_entry clears 0x4E0 dwords from 0x3BA0")
ASSERT(setup_zeroed_end == 0x4F20, "setup program: the zeroed data must end at 0x4F20")
ASSERT(setup_heap_base == 0x4F20, "setup program: the heap must start at 0x4F20")
