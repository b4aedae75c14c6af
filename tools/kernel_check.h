// The compressed kernel an image carries, decoded on the host with the boot image's own decoder
// and put through unpacking's own steps (decompressor/kernel_unpack.h), so that the checker
// passes a kernel exactly when the boot would unpack it.
#pragma once

#include <cstdint>
#include <string>

#include "tools/byte_io.h"

// What the compressed kernel holds, read while it was checked.
struct kernel_facts {
  uint32_t unpacked_length = 0;    // bytes decoded: the ELF image and its relocation table
  uint32_t loadable_segments = 0;
  uint32_t relocations = 0;
};

// What unpacking is given by the image it runs from.
struct packed_kernel_input {
  const uint8_t* packed = nullptr;  // the LZMA stream, then the 4-byte unpacked-size trailer
  uint32_t packed_length = 0;       // build_sizes.packed_kernel_length, 17 or more
  uint32_t unpacked_length = 0;     // build_sizes.unpacked_length
  uint32_t relocation_limit = 0;
  uint32_t region_size = 0;         // writable bytes from the output address
};

// "" when the stream decodes to exactly unpacked_length bytes and the result unpacks and
// relocates without a halt; else what is wrong, with the message the boot would halt with.
std::string check_packed_kernel(const packed_kernel_input& input, kernel_facts& facts);

// The steps after decoding alone, on the unpacked bytes.
std::string check_unpacked_kernel(const bytes& unpacked, uint32_t relocation_limit, uint32_t region_size,
                                  kernel_facts& facts);

// "0x1F34 bytes unpacked: 2 loadable segments, 17 relocations".
std::string describe_kernel(const kernel_facts& facts);
