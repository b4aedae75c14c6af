/*
 * Copies blocks within the setup segment or to and from the segment in FS, moving whole dwords
 * first and the remaining bytes after them: n = 11 takes two dwords and three bytes, and n = 0
 * touches nothing. It also recognises hexadecimal digits.
 */
#include "setup16/setup_strings.h"

#include "setup16/setup_machine.h"

int char_is_hex(u8 c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void copy_forward(void* dst, const void* src, u16 n) {
  auto d = static_cast<u8*>(dst);
  auto s = static_cast<const u8*>(src);
  for (u16 words = n / 4; words != 0; --words, d += 4, s += 4) {
    u32 w;
    __builtin_memcpy(&w, s, 4);
    __builtin_memcpy(d, &w, 4);
  }
  for (u16 rest = n % 4; rest != 0; --rest) *d++ = *s++;
}

void read_far_block(void* dst, u16 src, u16 n) {
  u16 segment = current_fs();
  auto d = static_cast<u8*>(dst);
  // Held in 32 bits, the offset does not wrap to 0 after 0xFFFF, so src + n must not exceed
  // 0x10000.
  u32 offset = src;
  for (u16 words = n / 4; words != 0; --words, d += 4, offset += 4) {
    u32 w = far_read_u32(segment, offset);
    __builtin_memcpy(d, &w, 4);
  }
  for (u16 rest = n % 4; rest != 0; --rest) *d++ = far_read_u8(segment, offset++);
}

void write_far_block(u16 dst, const void* src, u16 n) {
  u16 segment = current_fs();
  auto s = static_cast<const u8*>(src);
  u32 offset = dst;
  for (u16 words = n / 4; words != 0; --words, s += 4, offset += 4) {
    u32 w;
    __builtin_memcpy(&w, s, 4);
    far_write_u32(segment, offset, w);
  }
  for (u16 rest = n % 4; rest != 0; --rest) far_write_u8(segment, offset++, *s++);
}
