// Command-line scanners: byte-level state machines that need no copy of the line, no allocation
// and no library. Words are runs of bytes above 0x20 (bytes 0x80 and above included); every byte
// from 0x01 to 0x20 separates them. A scan reads only below the window end, (address AND NOT
// 0xF) + 0x10000 but never past 4 GiB, so a line without a NUL cannot make it run away.
//
// The scanners are templates over the byte reader so that the setup program can build its own
// copy that reads through a segment; the decompressor reads flat physical memory.
#pragma once

#include "common/types.h"

constexpr u32 command_line_window = 0x10000;

// One past the last byte a scan reads, modulo 2^32. For a line in the top 64 KiB of the address
// space the window ends at 4 GiB, which reads as 0 here; the scanners stop when the address
// reaches the end (not when it passes it), so they read up to the last byte and never wrap.
inline u32 command_line_window_end(u32 address) {
  const u32 start = address & ~0xFu;
  const u32 end = start + command_line_window;
  return end < start ? 0 : end;
}

// Reader: callable as read(u32 address) -> u8.
// The value of the LAST word that begins with the option text immediately followed by "="; it is
// copied into buffer (at most size - 1 bytes and a NUL; nothing when size is 0). Returns the full
// length of that value, or -1 when address is 0 (buffer untouched) or no word matches (buffer
// then holds an empty text).
template <class Reader>
s32 scan_option_value_with(Reader read, u32 address, const char* option, char* buffer, s32 size) {
  enum { word_start, word_compare, word_skip, value_copy } state = word_start;
  if (address == 0) return -1;
  const u32 end = command_line_window_end(address);
  s32 length = -1;
  char* out = buffer;
  const char* expected = option;
  for (u32 a = address; a != end; ++a) {
    const u8 b = read(a);
    if (b == 0) break;
    if (state == word_start) {
      if (b <= 0x20) continue;
      expected = option;
      state = word_compare;
    }
    switch (state) {
      case word_compare:
        if (b == '=' && *expected == 0) {
          length = 0;
          out = buffer;
          state = value_copy;
        } else if (b <= 0x20) {
          state = word_start;
        } else if (*expected == 0 || u8(*expected++) != b) {
          state = word_skip;
        }
        break;
      case word_skip:
        if (b <= 0x20) state = word_start;
        break;
      case value_copy:
        if (b <= 0x20) {
          state = word_start;
          break;
        }
        if (length < size - 1) *out++ = char(b);
        ++length;
        break;
      case word_start:
        break;
    }
  }
  if (size != 0) *out = 0;
  return length;
}

// 1-based position of the first byte of the FIRST word equal to the option text; 0 when there is
// none (an empty option never matches, and a word must end inside the window); -1 when address
// is 0.
template <class Reader>
s32 scan_option_word_with(Reader read, u32 address, const char* option) {
  enum { word_start, word_compare, word_skip } state = word_start;
  if (address == 0) return -1;
  const u32 end = command_line_window_end(address);
  s32 word = 0;
  const char* expected = option;
  for (u32 a = address; a != end; ++a) {
    const u8 b = read(a);
    const s32 position = s32(a - address + 1);
    if (state == word_start) {
      if (b == 0) return 0;
      if (b <= 0x20) continue;
      word = position;
      expected = option;
      state = word_compare;
    }
    if (state == word_compare) {
      if (*expected == 0) {
        if (b <= 0x20) return word;
        state = word_skip;
      } else if (b == 0) {
        return 0;
      } else if (b <= 0x20) {
        state = word_start;
      } else if (u8(*expected++) != b) {
        state = word_skip;
      }
    } else {  // word_skip
      if (b == 0) return 0;
      if (b <= 0x20) state = word_start;
    }
  }
  return 0;
}

// The decompressor's copies, reading flat physical memory.
s32 scan_option_value(u32 address, const char* option, char* buffer, s32 size);
s32 scan_option_word(u32 address, const char* option);

// The same on the command line of the block active_boot_params points to.
s32 boot_option_word(const char* option);
s32 boot_option_value(const char* option, char* buffer, s32 size);
u32 boot_cmdline_address();
