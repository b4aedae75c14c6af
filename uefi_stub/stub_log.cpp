#include "uefi_stub/stub_log.h"

#include "decompressor/bounded_format.h"
#include "uefi_stub/stub_globals.h"
#include "uefi_stub/stub_options.h"

namespace {
constexpr u32 log_buffer_size = 256;
constexpr u32 console_batch_units = 128;
// A batch is flushed once it holds this many units, after a whole character, so it never
// exceeds 127 units and a NUL and never splits a surrogate pair or a CR LF.
constexpr u32 console_flush_units = 126;

u32 leading_ones(u8 byte) {
  u32 count = 0;
  while (count < 8 && (byte & (0x80u >> count))) ++count;
  return count;
}
}  // namespace

EFI_STATUS conout_write_utf16(const CHAR16* text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = stub_system_table->ConOut;
  return out->OutputString(out, text);
}

void conout_write_text(const char* text) {
  const u8* at = reinterpret_cast<const u8*>(text);
  CHAR16 batch[console_batch_units];
  u32 used = 0;
  while (*at) {
    u8 lead = *at;
    if (lead == '\n') batch[used++] = u'\r';
    u32 ones = leading_ones(lead);
    if (ones < 2 || ones > 4) {
      // ASCII, a stray continuation byte or an invalid lead byte: its Latin-1 meaning.
      batch[used++] = lead;
      ++at;
    } else {
      u32 value = lead & (0x7Fu >> ones);
      u32 extra = ones - 1;
      bool accepted = true;
      for (u32 i = 1; i <= extra; ++i) {
        // A NUL fails this test, so the scan stops at the end of the string.
        if (at[i] < 0x80 || at[i] > 0xBF) {
          accepted = false;
          break;
        }
        value = (value << 6) | (at[i] & 0x3F);
      }
      if (accepted) {
        u32 needed = (value > 0x7F) + (value > 0x7FF) + (value > 0xFFFF);
        if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF) || needed != extra)
          accepted = false;
      }
      if (!accepted) {
        batch[used++] = lead;
        ++at;
      } else if (value < 0x10000) {
        batch[used++] = static_cast<CHAR16>(value);
        at += ones;
      } else {
        batch[used++] = static_cast<CHAR16>(0xD7C0 + (value >> 10));
        batch[used++] = static_cast<CHAR16>(0xDC00 + (value & 0x3FF));
        at += ones;
      }
    }
    if (*at == 0 || used >= console_flush_units) {
      batch[used] = 0;
      conout_write_utf16(batch);
      used = 0;
    }
  }
}

s32 stub_log(const char* format, ...) {
  s32 level = -1;
  bool marked = format[0] == severity_marker;
  if (marked && format[1] >= '0' && format[1] <= '7') level = format[1] - '0';
  if (level >= 0 && level >= stub_log_threshold) return 0;
  if (level >= 0) conout_write_text("EFI stub: ");
  if (marked && (level >= 0 || format[1] == continuation_mark)) format += 2;

  char buffer[log_buffer_size];
  va_list arguments;
  va_start(arguments, format);
  s32 length = format_to_buffer_list(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  conout_write_text(buffer);
  if (length > static_cast<s32>(log_buffer_size - 1)) {
    conout_write_text("[Message truncated]\n");
    return -1;
  }
  return length;
}
