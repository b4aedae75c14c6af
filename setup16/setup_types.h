// Integer aliases of the setup program; the same aliases as the rest of the tree (redeclaring an
// alias of the same type is allowed, so this header mixes with the decompressor's).
#pragma once

#include <stddef.h>
#include <stdint.h>

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using s8 = int8_t;
using s16 = int16_t;
using s32 = int32_t;
