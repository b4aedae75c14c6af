// The per-kernel object of the image link: an ELF32 relocatable file that defines
// packed_kernel (section .part32.packed_kernel, placed right behind the first half of the
// entry stage) and build_sizes with relocation_limit (read-only data).
#pragma once

#include "decompressor/kernel_unpack.h"
#include "tools/byte_io.h"

bytes make_payload_object(const bytes& packed_kernel, const build_sizes_record& sizes, uint32_t relocation_limit);
