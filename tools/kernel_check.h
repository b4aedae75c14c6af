// The compressed kernel an image carries, decoded on the host with the boot image's own decoder,
// held to the packing command's own kernel rules (tools/kernel_container.h) and put through
// unpacking's own steps (decompressor/kernel_unpack.h), so that the checker passes a kernel
// exactly when the packing command could have written it and the boot would unpack it.
#pragma once

#include <cstdint>
#include <string>

#include "tools/byte_io.h"
#include "tools/kernel_container.h"

// What the compressed kernel holds, read while it was checked: the layout the packing command
// derives from its segments (filled once the kernel passed its rules), and what decoding and
// unpacking it gave.
struct kernel_facts : kernel_layout {
  uint32_t unpacked_length = 0;  // bytes decoded: the ELF image and its relocation table
  uint32_t relocations = 0;
  // Largest (bytes written - bytes of compressed input read) during the decode, as the packing
  // command measured it to choose unpack_area_size; 0 when the kernel was given unpacked.
  int64_t max_excess = 0;
  // The stream's length as its encoder wrote it (its flush included), the LZMA header included.
  uint32_t stream_length = 0;
};

// What unpacking is given by the image it runs from.
struct packed_kernel_input {
  const uint8_t* packed = nullptr;  // the LZMA stream, then the 4-byte unpacked-size trailer
  uint32_t packed_length = 0;       // build_sizes.packed_kernel_length, 17 or more
  uint32_t unpacked_length = 0;     // build_sizes.unpacked_length
  uint32_t relocation_limit = 0;
};

// "" when the stream decodes to exactly unpacked_length bytes and the result is a payload the
// packing command writes (a kernel that passes its rules, then the relocation table it writes,
// with relocation_limit the one it derives) that unpacks and relocates without a halt; else what
// is wrong, with the message the packing command refuses or the boot halts with.
std::string check_packed_kernel(const packed_kernel_input& input, kernel_facts& facts);

// The steps after decoding alone, on the unpacked bytes.
std::string check_unpacked_kernel(const bytes& unpacked, uint32_t relocation_limit, kernel_facts& facts);

// "0x1F34 bytes unpacked: 2 loadable segments, 17 relocations".
std::string describe_kernel(const kernel_facts& facts);
