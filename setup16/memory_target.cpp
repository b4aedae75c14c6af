// The memory routines the compiler may emit calls to. Host builds use the C library's.
#include "setup16/setup_types.h"

extern "C" {

// Copies upward only; overlapping ranges belong to memmove.
void* memcpy(void* dst, const void* src, size_t n) {
  auto d = static_cast<u8*>(dst);
  auto s = static_cast<const u8*>(src);
  while (n--) *d++ = *s++;
  return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
  auto d = static_cast<u8*>(dst);
  auto s = static_cast<const u8*>(src);
  // The destination starts inside the source, as with 4 bytes moved up by 2: copying upward would
  // overwrite bytes 2 and 3 before they are read.
  if (s < d && d < s + n) {
    while (n--) d[n] = s[n];
  } else {
    while (n--) *d++ = *s++;
  }
  return dst;
}

void* memset(void* dst, int value, size_t n) {
  auto d = static_cast<u8*>(dst);
  while (n--) *d++ = static_cast<u8>(value);
  return dst;
}

// Bytes compare as unsigned, so 0x80 ranks above 0x7F.
int memcmp(const void* a, const void* b, size_t n) {
  auto x = static_cast<const u8*>(a);
  auto y = static_cast<const u8*>(b);
  for (; n; --n, ++x, ++y)
    if (*x != *y) return *x - *y;
  return 0;
}
}
