// Lays an ACPI root pointer into the machine double's fake physical memory.
#pragma once

#include <cstring>

#include "tests/decompressor/machine_double.h"

// A valid 20-byte sum; a valid 36-byte sum unless good_extended is false.
inline void put_root_pointer(u32 address, u8 revision, bool good_extended = true) {
  u8* p = fake_memory() + address;
  std::memset(p, 0, 36);
  std::memcpy(p, "RSD PTR ", 8);
  p[15] = revision;
  for (int i = 16; i < 36; ++i) p[i] = u8(i);
  u8 sum = 0;
  for (int i = 0; i < 20; ++i) sum = u8(sum + p[i]);
  p[8] = u8(-sum);
  sum = 0;
  for (int i = 0; i < 36; ++i) sum = u8(sum + p[i]);
  p[32] = u8(p[32] - sum + (good_extended ? 0 : 1));
}
