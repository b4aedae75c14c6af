// The image file as orvex-pack assembles it: the setup area (PE headers, boot header, the 16-bit
// setup program with the version text) followed by the 32-bit part. The headers' description is
// tools/image_headers.h; the checker is tools/image_check.h.
#pragma once

#include <ctime>
#include <string>

#include "decompressor/kernel_unpack.h"
#include "tools/byte_io.h"
#include "tools/image_headers.h"
#include "tools/part32_link.h"

// The release, builder and date fields of the version text, joined in its form:
// "<release> (<user>@<host>) #1 SMP PREEMPT <Www Mmm d hh:mm:ss> UTC <yyyy>".
std::string make_version_text(const std::string& release, const std::string& builder, std::time_t when);

struct image_parts {
  bytes setup;  // setup16.bin, 0x4000 bytes; empty for the placeholder setup area (no BIOS road)
  linked_part32 part;
  build_sizes_record sizes{};
  std::string version_text;
};

// Lays out the whole file and fills every header field from the parts.
bytes assemble_image(const image_parts& parts);

// Without a setup program a BIOS loader still finds a first instruction: it stops the machine.
constexpr uint8_t placeholder_setup_code[] = {0xFA, 0xF4, 0xEB, 0xFD};  // cli; hlt; jmp to hlt
