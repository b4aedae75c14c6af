// The image file's format: where its parts lie and what its headers, 0x000-0x26B (the MS-DOS and
// PE/COFF headers, the fill, the boot header), hold. Both commands stand on this one description:
// orvex-pack writes the headers from it, and orvex-check derives the same inputs from a file and
// requires every compared header byte to be the byte the packing command would write. It knows
// neither of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/boot_params.h"
#include "tools/byte_io.h"
#include "tools/pe_format.h"

// Where the parts of the file lie.
constexpr uint32_t part32_file_offset = 0x4000;          // the 32-bit part; also its link address
constexpr uint32_t setup_area_size = part32_file_offset;  // 32 sectors below 1 MiB
constexpr uint32_t image_headers_end = 0x26C;             // the setup program's code starts here
constexpr uint32_t pe_headers_end = 0x1000;               // SizeOfHeaders; .setup starts here
constexpr uint32_t pe_file_alignment = 0x200;             // the 32-bit part is stored in such units
constexpr uint32_t pe_section_alignment = 0x1000;
constexpr uint32_t version_text_file_offset = 0x3A20;
constexpr uint32_t version_text_room = 0x3A71 - 0x3A20;  // 80 characters and the NUL
constexpr uint32_t version_text_longest = version_text_room - 1;
constexpr uint32_t setup_signature_file_offset = 0x3B98;

// The boot header's offsets into the setup area (version_text_offset) count from its second
// sector, where the real-mode entry's jump stands.
constexpr uint32_t boot_header_offsets_base = 0x200;
constexpr uint32_t real_mode_entry_offset = boot_header_offset + offsetof(boot_header, real_mode_entry);
static_assert(real_mode_entry_offset == boot_header_offsets_base);
// A short jump over the rest of the headers to the setup program's code.
constexpr uint8_t real_mode_entry_jump[2] = {0xEB, uint8_t(image_headers_end - (real_mode_entry_offset + 2))};
constexpr uint32_t protocol_magic_offset = boot_header_offset + offsetof(boot_header, protocol_magic);
constexpr char protocol_magic_value[4] = {'H', 'd', 'r', 'S'};
constexpr uint32_t dos_header_marker_value = 0x818223CD;

// The compressed kernel: the LZMA-alone header, the range-coded data, then the 4-byte trailer
// naming the unpacked length. A stream has at least its header.
constexpr uint32_t lzma_alone_header_size = 13;
constexpr uint32_t packed_kernel_trailer_size = 4;
constexpr uint32_t smallest_packed_kernel_length = lzma_alone_header_size + packed_kernel_trailer_size;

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

// The headers' bytes, 0x000-0x26B.
bytes make_image_headers(const header_inputs& inputs);

// Where the entry stage's second half lies in the file: it follows the compressed kernel
// (packed_kernel_offset and _length, from the start of the 32-bit part) at the next 4-byte
// boundary.
uint64_t second_half_behind(uint32_t packed_kernel_offset, uint32_t packed_kernel_length);
// Where the 32-bit part's UEFI entry lies: the code opens at the 16-byte boundary behind the
// entry stage's second half.
uint32_t efi_entry_behind(uint32_t packed_kernel_offset, uint32_t packed_kernel_length);

// Which image a header field is left out of the comparison in.
enum class header_image { unsigned_image, signed_image };

// The fields whose bytes differ between the file and the headers made from inputs, each as
// "FIELD (0xOFFSET) holds VALUE; orvex-pack writes VALUE for this image". Left out, as the field
// table marks them: CheckSum in every image (no firmware or loader reads it; a signing tool sets
// it and removing the signature leaves it), and the certificate-table directory in a signed one.
std::vector<std::string> header_differences(const bytes& image, const bytes& expected, header_image kind);
