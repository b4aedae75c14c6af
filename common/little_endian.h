// Little-endian fields at any alignment: firmware tables, log records, relocation words and
// file headers are read byte by byte, so an odd address never faults or needs a special case.
#pragma once

#include "common/types.h"

inline u16 load_le16(const void* at) {
  const u8* p = static_cast<const u8*>(at);
  return static_cast<u16>(p[0] | p[1] << 8);
}

inline u32 load_le32(const void* at) {
  const u8* p = static_cast<const u8*>(at);
  return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24;
}

inline void store_le16(void* at, u16 value) {
  u8* p = static_cast<u8*>(at);
  p[0] = static_cast<u8>(value);
  p[1] = static_cast<u8>(value >> 8);
}

inline void store_le32(void* at, u32 value) {
  u8* p = static_cast<u8*>(at);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(value >> (8 * i));
}
