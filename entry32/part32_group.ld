/* Gathers the bare-machine objects of every stage into one relocatable part32.o, sorting the
   zero-initialised data by owner so that the per-kernel link (part32.ld) can lay it out in
   order: the stack, the decompressor's globals, its heap, everything else.
   The first matching statement takes an input section, so the heap's object comes first.
   The UEFI entry opens the code (part32.ld relies on it).
   The initialised data keeps the order loaders know: the decompressor's, the word of 1, the rest. */
SECTIONS
{
  .part32.head : { *(.part32.head) }
  .part32.tail : { *(.part32.tail) }
  .text : { *(.text.uefi_application_entry) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .part32.gdt : { *(.part32.gdt) }
  .data : { *orvex_decompressor32.dir/*(.data .data.*) *(.part32.data_word) *(.data .data.*) }
  .part32.stack : { *(.part32.stack) }
  .bss.unpack_heap : { *unpack_heap*.o(.bss .bss.*) }
  .bss.decompressor : { *orvex_decompressor32.dir/*(.bss .bss.*) }
  .bss : { *(.bss .bss.*) *(COMMON) }
}
