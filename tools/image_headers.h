// The image's headers, 0x000-0x26B: the MS-DOS and PE/COFF headers, the fill, the boot header.
// One description serves both commands: orvex-pack writes the headers from it, and orvex-check
// derives the same inputs from the file and requires every header byte to be the byte the
// packing command would write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/byte_io.h"

// Everything the headers depend on; every other header value is a constant of the format.
struct header_inputs {
  uint32_t stored_end = 0;              // end of the 32-bit part's stored bytes (file offset = RVA)
  uint32_t data_start = 0;              // RVA of .data, the page-aligned end of .text
  uint32_t image_end = 0;               // SizeOfImage: the page-aligned end of the zeroed data
  uint32_t efi_entry = 0;               // uefi_application_entry
  uint32_t packed_kernel_offset = 0;    // from the start of the 32-bit part
  uint32_t packed_kernel_length = 0;    // the trailer included
  uint32_t unpack_area_size = 0;
  uint32_t extended_header_offset = 0;  // from the start of the 32-bit part
};

constexpr uint32_t image_headers_end = 0x26C;  // the setup program's code starts here

// The headers' bytes, 0x000-0x26B.
bytes make_image_headers(const header_inputs& inputs);

// Where the 32-bit part's UEFI entry lies: the code opens at the 16-byte boundary behind the
// entry stage's second half, which follows the compressed kernel at the next 4-byte boundary.
uint32_t efi_entry_behind(uint32_t packed_kernel_offset, uint32_t packed_kernel_length);

// The fields whose bytes differ between the file and the headers made from inputs, each as
// "FIELD (0xOFFSET) holds VALUE; orvex-pack writes VALUE for this image". ignore names fields
// left out of the comparison (those a signing tool rewrites).
std::vector<std::string> header_differences(const bytes& image, const bytes& expected,
                                            const std::vector<std::string>& ignore = {});
