// The per-kernel link of the 32-bit part: ld joins the prebuilt part32.o with the kernel's
// payload object under entry32/part32.ld; the result is read back, checked for anything a
// loader would have to fix up, and cut to the bytes the image stores.
#pragma once

#include <string>

#include "tools/byte_io.h"
#include "tools/image_headers.h"

struct linked_part32 {
  bytes stored;  // [part32_start, part32_stored_end): what the image file carries
  // Link addresses, which are also the image's RVAs (the part is linked at its file offset).
  uint32_t start = 0;
  uint32_t packed_kernel = 0;
  uint32_t text_end = 0;
  uint32_t data_start = 0;
  uint32_t stored_end = 0;
  uint32_t stack_top = 0;
  uint32_t used_end = 0;
  uint32_t image_end = 0;
  uint32_t build_sizes = 0;
  uint32_t extended_header = 0;
  uint32_t efi_entry = 0;  // uefi_application_entry
  uint32_t unpack_and_go = 0;
  uint32_t memory_size() const { return image_end - start; }
};

// Runs ld (the program named by ld_program) and returns the linked ELF file's bytes.
bytes link_part32(const std::string& ld_program, const std::string& script, const std::string& part32_object,
                  const bytes& payload_object);

// Fails when the link needs load-time relocations, leaves a symbol undefined or breaks the
// layout the entry stage relies on.
linked_part32 read_linked_part32(const bytes& linked_elf);
