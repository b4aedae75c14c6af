// Compression of the kernel payload with liblzma, in the stream form the image carries.
#pragma once

#include "tools/byte_io.h"

// The LZMA-alone stream header the image's decoder expects.
constexpr uint8_t packed_properties_byte = 0x5D;  // lc 3, lp 0, pb 2
constexpr uint32_t packed_dictionary_size = 0x04000000;

// An LZMA-alone stream of data: 13-byte header (properties 0x5D, 64 MiB dictionary, declared
// size all ones), the range-coded data, the end marker.
bytes lzma_alone_compress(const bytes& data);
