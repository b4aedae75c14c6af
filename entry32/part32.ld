/* The 32-bit part, linked once per kernel by the packing command (tools/) from part32.o and
   the kernel's payload object (packed_kernel, build_sizes, relocation_limit).

   Linked at 0x4000, its file offset in the image, so that every address here is also an RVA
   of the PE view. The entry stage takes every size and distance from the symbols below. */
ENTRY(part32_relocate)

SECTIONS
{
  . = 0x4000;
  part32_start = .;
  /* First half of the entry stage, then the compressed kernel right behind it. */
  .part32.head : { KEEP(*(.part32.head)) }
  .part32.packed_kernel : { KEEP(*(.part32.packed_kernel)) }
  /* Second half at the next 4-byte boundary. */
  .part32.tail ALIGN(4) : { KEEP(*(.part32.tail)) }
  /* The code opens with the UEFI entry at the next 16-byte boundary behind the second half, so
     that AddressOfEntryPoint follows from the compressed kernel's end (entry_stage_layout.h). */
  .text ALIGN(16) : { KEEP(*(.text.uefi_application_entry)) *(.text .text.*) }
  ASSERT(uefi_application_entry == ADDR(.text), "the UEFI entry does not open the code")
  .rodata : { *(.rodata .rodata.*) }
  /* Position-independent code needs a GOT base. Load-time relocations, if any crept in, stay
     visible here so that the packing command refuses the link; the dynamic tables that only a
     dynamic loader would read are dropped below. */
  .got : { *(.got) *(.igot) }
  .got.plt : { *(.got.plt) *(.igot.plt) }
  .rel.dyn : { *(.rel.*) }
  . = ALIGN(0x1000);
  part32_text_end = .;

  /* Initialised data on a page boundary (file offset = RVA), stored in whole file-alignment
     units; the descriptor table comes first. */
  .data : {
    part32_data_start = .;
    KEEP(*(.part32.gdt))
    *(.data .data.*)
    . = ALIGN(0x200);
  }
  part32_stored_end = .;
  /* The image checker finds .data at the last page boundary before the stored bytes' end. */
  ASSERT(part32_stored_end - part32_data_start <= 0x1000,
         "the 32-bit part's initialised data (.data) is larger than a page (4 KiB); the image format holds at most one page of it")

  .bss (NOLOAD) : {
    KEEP(*(.part32.stack))
    part32_stack_top = .;
    *(.bss.decompressor)
    *(.bss.unpack_heap)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
  }
  part32_used_end = .;
  . = ALIGN(0x1000);
  part32_image_end = .;

  /DISCARD/ : { *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.interp) *(.note .note.*) *(.comment) *(.eh_frame .eh_frame_hdr) }
}
