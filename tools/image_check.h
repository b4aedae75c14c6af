// orvex-check's verification of a built image: every header byte derived from the file and
// compared with what orvex-pack writes, the kernel records, and the compressed kernel decoded and
// unpacked as the boot does; and the report of a sound image.
#pragma once

#include <string>
#include <vector>

#include "decompressor/kernel_unpack.h"
#include "tools/byte_io.h"
#include "tools/image_headers.h"
#include "tools/kernel_check.h"

// The 32-bit part with its zeroed data and a page above it fits the working area; a signed image
// adds its certificate table: an Authenticode entry is a few KiB, so 1 MiB holds a whole chain of
// signatures. Anything larger is no image and is refused before it is read into memory.
constexpr uint32_t largest_certificate_table = 0x100000;
constexpr uint64_t largest_image_size =
    uint64_t(setup_area_size) + (largest_unpack_area_size - pe_section_alignment) + largest_certificate_table;

// What a loader sees in an image, read back from the file alone.
struct image_facts {
  uint32_t file_size = 0;
  uint32_t part32_stored_size = 0;
  uint32_t part32_memory_size = 0;  // SizeOfImage - 0x4000
  uint32_t entry_point = 0;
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
