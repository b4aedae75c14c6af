// The setup's string and memory helpers: the decompressor's helpers compiled again for the
// setup (offsets in DS = ES = SS), plus the copies that only the setup needs.
#pragma once

#include "decompressor/string_helpers.h"
#include "setup16/setup_types.h"

// 1 for "0" to "9", "a" to "f", "A" to "F", else 0.
int char_is_hex(u8 c);
// Forward copy from DS:src to ES:dst, n / 4 dwords then n % 4 bytes; no overlap handling.
void copy_forward(void* dst, const void* src, u16 n);
// copy_forward with the source at FS:src (the segment the caller put in FS).
void read_far_block(void* dst, u16 src, u16 n);
// copy_forward with the destination at FS:dst.
void write_far_block(u16 dst, const void* src, u16 n);
