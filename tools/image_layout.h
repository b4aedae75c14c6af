// The image file: the setup area (PE headers, boot header, the 16-bit setup program with the
// version text) followed by the 32-bit part, and the header values it carries.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "common/boot_params.h"
#include "decompressor/kernel_unpack.h"
#include "tools/byte_io.h"
#include "tools/image_headers.h"
#include "tools/kernel_check.h"
#include "tools/kernel_container.h"
#include "tools/part32_link.h"
#include "tools/pe_format.h"

constexpr uint32_t setup_area_size = part32_file_offset;     // 32 sectors below 1 MiB
// The 32-bit part with its zeroed data and a page above it fits the working area; a signed image
// adds its certificate table: an Authenticode entry is a few KiB, so 1 MiB holds a whole chain of
// signatures. Anything larger is no image and is refused before it is read into memory.
constexpr uint32_t largest_certificate_table = 0x100000;
constexpr uint64_t largest_image_size =
    uint64_t(setup_area_size) + (largest_unpack_area_size - 0x1000) + largest_certificate_table;
constexpr uint32_t version_text_file_offset = 0x3A20;
constexpr uint32_t version_text_room = 0x3A71 - 0x3A20;      // 80 characters and the NUL
constexpr uint32_t version_text_longest = version_text_room - 1;
constexpr uint32_t pe_headers_end = 0x1000;                  // SizeOfHeaders; .setup starts here
constexpr uint32_t pe_file_alignment = 0x200;
constexpr uint32_t pe_section_alignment = 0x1000;
constexpr uint32_t dos_header_marker_value = 0x818223CD;
constexpr uint8_t real_mode_entry_jump[2] = {0xEB, 0x6A};     // short jump to 0x26C
constexpr uint32_t setup_signature_file_offset = 0x3B98;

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

// What a loader sees in an image, read back from the file alone.
struct image_facts {
  uint32_t file_size = 0;
  uint32_t part32_stored_size = 0;
  uint32_t part32_memory_size = 0;  // SizeOfImage - 0x4000
  uint32_t entry_point = 0;
  uint32_t used_zeroed_end = 0;
  boot_header header{};
  std::string version_text;
  // The setup program is there (its setup_signature): a BIOS loader can start the image.
  bool bios_road = false;
  bool placeholder_setup = false;  // the halt that orvex-pack --no-bios-road puts in its place
  // Bytes of the Authenticode certificate table behind the stored image (0: not signed).
  uint32_t certificate_table_size = 0;
  // The compressed kernel, decoded and unpacked on the host; filled when it was reached.
  kernel_facts kernel;
};

// Every layout rule a loader relies on, and the compressed kernel decoded and unpacked as the
// boot does; returns the broken rules (empty when the image is sound). facts is filled as far
// as the file allows.
std::vector<std::string> check_image(const bytes& image, image_facts& facts);

// The roads a sound image offers, as "bios 32bit uefi" or "32bit uefi".
std::string image_roads(const image_facts& facts);

// What orvex-check prints for a sound image: its sizes, header values, version text, kernel,
// certificate table and roads, one fact a line. Text from the file is escaped (printable).
std::string image_report(const std::string& path, const image_facts& facts);
