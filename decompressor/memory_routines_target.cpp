// The C memory routines the compiler may emit calls to. Bare-machine build only: host builds use
// their C library's own.
#include "decompressor/string_helpers.h"
#include "decompressor/vga_console.h"

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) { return copy_bytes_warning_overlap(dst, src, u32(n)); }

void* memmove(void* dst, const void* src, size_t n) { return move_bytes(dst, src, u32(n)); }

void* memset(void* dst, int byte, size_t n) {
  fill_bytes(dst, byte, u32(n));
  return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
  const u8* x = static_cast<const u8*>(a);
  const u8* y = static_cast<const u8*>(b);
  for (size_t i = 0; i < n; ++i) {
    if (x[i] != y[i]) return int(x[i]) - int(y[i]);
  }
  return 0;
}

}  // extern "C"
