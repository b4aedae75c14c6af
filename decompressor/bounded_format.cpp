/*
 * Formats printf-style text into a fixed buffer without a C library or 64-bit division. The main
 * loop copies literal bytes and parses each conversion into flags, width, precision and length
 * modifier, then takes the text or the number path. Both paths write through one bounded_output,
 * which drops what does not fit but keeps counting. The last step uses that count to place the
 * terminator and to return the full length. UTF-16 text is measured first and written second,
 * because right alignment needs the length before the first byte.
 */
#include "decompressor/bounded_format.h"

#include "common/little_endian.h"
#include "decompressor/string_helpers.h"

namespace {

// Output position and bound. The position counts on past the buffer so that the caller learns
// the full length; it saturates instead of wrapping, since widths come from the format.
struct bounded_output {
  char* buffer;
  u32 capacity;
  u32 position;

  void advance(u32 count) {
    // Unsigned overflow shows as a sum smaller than the old position; the result then stays at the
    // maximum, which is never below capacity.
    u32 next = position + count;
    position = next < position ? 0xFFFFFFFFu : next;
  }
  void put(char byte) {
    // This may fill even the buffer's last byte; the terminator written at the end of formatting
    // replaces it.
    if (position < capacity) buffer[position] = byte;
    advance(1);
  }
  void put_repeated(char byte, s32 count) {
    if (count <= 0) return;
    // The loop is bounded by the space left, not by the count: a width of 2147483647 with a
    // 16-byte buffer stores at most 16 bytes, yet the position advances by the full count.
    u32 room = position < capacity ? capacity - position : 0;
    u32 stored = static_cast<u32>(count) < room ? static_cast<u32>(count) : room;
    for (u32 i = 0; i < stored; ++i) buffer[position + i] = byte;
    advance(static_cast<u32>(count));
  }
  // A multi-byte UTF-8 character goes in whole or not at all, so the buffer read up to its
  // first NUL never ends inside one.
  void put_character(const char* bytes, u32 count) {
    if (count == 1) {
      put(bytes[0]);
      return;
    }
    // The NUL goes in first and is overwritten only if the character and a later terminator both
    // fit. With capacity 4 and position 1, a 3-byte character does not fit, so the text ends at 1.
    // The position still moves to 4, so no later byte lands behind that NUL.
    if (position < capacity) {
      buffer[position] = 0;
      if (capacity - 1 >= count && position <= capacity - 1 - count)
        for (u32 i = 0; i < count; ++i) buffer[position + i] = bytes[i];
    }
    advance(count);
  }
};

// Load options may hand us UTF-16 at an odd address (inside an EFI_LOAD_OPTION record).
u32 unit_at(const char16_t* text, u32 index) { return load_le16(text + index); }

// UTF-8 of one code point into out; returns the byte count. Lone surrogates arrive here as
// U+FFFD already.
u32 encode_utf8(u32 value, char* out) {
  if (value < 0x80) {
    out[0] = static_cast<char>(value);
    return 1;
  }
  // Two bytes carry 5 + 6 bits: U+00E9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
  if (value < 0x800) {
    out[0] = static_cast<char>(0xC0 | (value >> 6));
    out[1] = static_cast<char>(0x80 | (value & 0x3F));
    return 2;
  }
  if (value < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (value >> 12));
    out[1] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (value & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (value >> 18));
  out[1] = static_cast<char>(0x80 | ((value >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((value >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (value & 0x3F));
  return 4;
}

// Measures a UTF-16 string in UTF-8 bytes, taking only whole characters within limit
// (-1: none). Returns the byte length; *units gets the number of units taken.
u32 measure_utf16(const char16_t* text, s32 limit, u32* units) {
  u32 length = 0;
  u32 index = 0;
  // A negative limit becomes the largest u32, so the room tests below need no separate unlimited
  // case.
  u32 room = limit < 0 ? 0xFFFFFFFFu : static_cast<u32>(limit);
  // No character fits in no room: stop before reading a unit that may lie past the text.
  while (room != length) {
    u32 unit = unit_at(text, index);
    if (unit == 0) break;
    u32 bytes;
    u32 taken = 1;
    if (unit < 0x80) {
      bytes = 1;
    } else if (unit < 0x800) {
      bytes = 2;
    } else if (is_high_surrogate(unit)) {
      // Needs room for a pair even when no low surrogate follows.
      if (room - length < 4) break;
      if (is_low_surrogate(unit_at(text, index + 1))) {
        bytes = 4;
        taken = 2;
      } else {
        bytes = 3;
      }
    } else {
      // Lone low surrogates land here too; they count 3 bytes, the UTF-8 size of the U+FFFD that
      // write_utf16 puts in their place.
      bytes = 3;
    }
    if (room - length < bytes) break;
    length += bytes;
    index += taken;
  }
  *units = index;
  return length;
}

// The units count must come from measure_utf16, so that the bytes written here match the length
// used for padding.
void write_utf16(bounded_output& out, const char16_t* text, u32 units) {
  char bytes[4];
  for (u32 index = 0; index < units;) {
    u32 unit = unit_at(text, index++);
    u32 value = unit;
    if (is_high_surrogate(unit) && index < units && is_low_surrogate(unit_at(text, index))) {
      // Each half supplies 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      value = 0x10000 + ((unit - 0xD800) << 10) + (unit_at(text, index++) - 0xDC00);
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      value = 0xFFFD;
    }
    out.put_character(bytes, encode_utf8(value, bytes));
  }
}

// The 20 decimal digits of a 64-bit value without 64-bit division: its four 16-bit parts are
// folded into base-10000 groups (the factors are the base-10000 digits of 2^16, 2^32, 2^48).
// Writes the digits, without leading zeros, ending at end; returns their count.
u32 decimal_digits(u64 value, char* end) {
  u32 p0 = static_cast<u32>(value) & 0xFFFF;
  u32 p1 = static_cast<u32>(value) >> 16;
  u32 p2 = static_cast<u32>(value >> 32) & 0xFFFF;
  u32 p3 = static_cast<u32>(value >> 32) >> 16;
  u32 groups[5];
  // Each line adds the carry from the group below. For 65536, p1 is 1: this sum is 5536, the next
  // is 6, and the groups read 6|5536. With all parts at 0xFFFF the sums still fit in 32 bits.
  u32 sum = p0 + 5536 * p1 + 7296 * p2 + 656 * p3;
  groups[0] = sum % 10000;
  sum = sum / 10000 + 6 * p1 + 9496 * p2 + 7671 * p3;
  groups[1] = sum % 10000;
  sum = sum / 10000 + 42 * p2 + 4749 * p3;
  groups[2] = sum % 10000;
  sum = sum / 10000 + 281 * p3;
  groups[3] = sum % 10000;
  groups[4] = sum / 10000;
  // Groups are stored lowest first and digits are written backwards, so the buffer needs 20 bytes
  // before end even for short numbers.
  char* at = end;
  for (u32 group : groups)
    for (int i = 0; i < 4; ++i) {
      *--at = static_cast<char>('0' + group % 10);
      group /= 10;
    }
  u32 count = 20;
  while (count > 0 && at[20 - count] == '0') --count;
  return count;
}

constexpr char digit_table[] = "0123456789ABCDEF";

enum length_modifier { modifier_none, modifier_h, modifier_hh, modifier_l, modifier_ll };

}  // namespace

// Consumes arguments, so the caller must not read from the list again before va_end. With capacity
// 0 nothing is stored and only the length is computed.
s32 format_to_buffer_list(char* buffer, u32 capacity, const char* format, va_list arguments) {
  bounded_output out{buffer, capacity, 0};
  const char* f = format;
  while (*f) {
    if (*f != '%') {
      out.put(*f++);
      continue;
    }
    if (f[1] == '%') {
      out.put('%');
      f += 2;
      continue;
    }
    ++f;

    bool zero_pad = false, plus = false, space = false, left = false, alternate = false;
    // Flags may come in any order and repeat; the first other character starts the width.
    for (;; ++f) {
      if (*f == '0') zero_pad = true;
      else if (*f == '+') plus = true;
      else if (*f == ' ') space = true;
      else if (*f == '-') left = true;
      else if (*f == '#') alternate = true;
      else break;
    }

    s32 width = 0;
    if (*f == '*') {
      width = va_arg(arguments, s32);
      if (width < 0) {
        left = true;
        // INT32_MIN has no positive counterpart in 32 bits, so it is clamped rather than negated.
        width = width == INT32_MIN ? INT32_MAX : -width;
      }
      ++f;
    } else {
      while (*f >= '0' && *f <= '9') {
        s32 digit = *f++ - '0';
        // The test runs before the multiplication, so signed overflow cannot happen; longer digit
        // strings stay at INT32_MAX.
        width = width > (INT32_MAX - digit) / 10 ? INT32_MAX : width * 10 + digit;
      }
    }
    if (left) zero_pad = false;

    s32 precision = -1;
    if (*f == '.') {
      ++f;
      if (*f == '*') {
        precision = va_arg(arguments, s32);
        // A negative precision from an argument counts as none given, while a bare "." means zero.
        if (precision < 0) precision = -1;
        ++f;
      } else {
        precision = 0;
        while (*f >= '0' && *f <= '9') {
          s32 digit = *f++ - '0';
          precision = precision > (INT32_MAX - digit) / 10 ? INT32_MAX : precision * 10 + digit;
        }
      }
      // An explicit precision already sets the number of digits, so the 0 flag is dropped:
      // "%05.2d" of 7 gives three spaces and 07.
      if (precision >= 0) zero_pad = false;
    }

    length_modifier modifier = modifier_none;
    if (*f == 'h') {
      ++f;
      modifier = modifier_h;
      if (*f == 'h') {
        ++f;
        modifier = modifier_hh;
      }
    } else if (*f == 'l') {
      ++f;
      modifier = modifier_l;
      if (*f == 'l') {
        ++f;
        modifier = modifier_ll;
      }
    }

    char conversion = *f;
    if (conversion == 'c' || conversion == 's') {
      // Text: only the left flag counts.
      const char* bytes = nullptr;
      const char16_t* units = nullptr;
      u32 unit_count = 0;
      u32 length = 0;
      char16_t single[2] = {0, 0};
      char byte = 0;
      if (conversion == 'c') {
        u32 slot = va_arg(arguments, u32);
        if (modifier == modifier_l) {
          single[0] = static_cast<char16_t>(slot);
          units = single;
          // The second element of single is the terminator that stops the measuring. A zero unit
          // therefore prints nothing here, while plain %c writes a NUL byte.
          length = measure_utf16(single, -1, &unit_count);
        } else {
          byte = static_cast<char>(slot);
          bytes = &byte;
          length = 1;
        }
      } else {
        const void* pointer = va_arg(arguments, const void*);
        if (!pointer) {
          bytes = "(null)";
          // The placeholder is printed whole or not at all: a precision of 3 yields an empty text,
          // not "(nu".
          length = precision < 0 || precision >= 6 ? 6 : 0;
        } else if (modifier == modifier_l) {
          units = static_cast<const char16_t*>(pointer);
          length = measure_utf16(units, precision, &unit_count);
        } else {
          bytes = static_cast<const char*>(pointer);
          length = text_size_max(bytes, precision < 0 ? 0xFFFFFFFFu : static_cast<u32>(precision));
        }
      }
      // The length is capped so the subtraction stays within s32; a text longer than the width
      // gives a negative count, which put_repeated ignores.
      s32 padding = width - static_cast<s32>(length > INT32_MAX ? INT32_MAX : length);
      if (!left) out.put_repeated(' ', padding);
      if (units)
        write_utf16(out, units, unit_count);
      else
        for (u32 i = 0; i < length; ++i) out.put(bytes[i]);
      if (left) out.put_repeated(' ', padding);
      ++f;
      continue;
    }

    u32 base;
    bool is_signed = false, lower_case = false;
    switch (conversion) {
      case 'd':
      case 'i':
        base = 10;
        is_signed = true;
        alternate = false;
        break;
      case 'u':
        base = 10;
        alternate = false;
        break;
      case 'o':
        base = 8;
        break;
      case 'x':
        base = 16;
        lower_case = true;
        break;
      case 'X':
        base = 16;
        break;
      case 'p':
        base = 16;
        lower_case = true;
        modifier = modifier_none;
        // Pointers print as 32-bit values with at least 8 digits, so 0x1000 appears as 00001000.
        if (precision < 0) precision = 8;
        break;
      default:
        // Unknown conversion (or the format's end): the output stops here.
        goto finished;
    }
    if (!is_signed) plus = space = false;

    {
      u64 magnitude;
      char sign = 0;
      if (modifier == modifier_ll) {
        // A 64-bit argument is taken as two 32-bit slots, low half first, as 32-bit x86 passes it
        // on the stack.
        u32 low = va_arg(arguments, u32);
        u32 high = va_arg(arguments, u32);
        magnitude = (static_cast<u64>(high) << 32) | low;
      } else {
        u32 slot = va_arg(arguments, u32);
        if (modifier == modifier_h)
          slot = is_signed ? static_cast<u32>(static_cast<s32>(static_cast<int16_t>(slot)))
                           : (slot & 0xFFFF);
        else if (modifier == modifier_hh)
          slot = is_signed ? static_cast<u32>(static_cast<s32>(static_cast<int8_t>(slot)))
                           : (slot & 0xFF);
        magnitude = is_signed ? static_cast<u64>(static_cast<int64_t>(static_cast<s32>(slot)))
                              : slot;
      }
      if (is_signed && static_cast<int64_t>(magnitude) < 0) {
        // Negating in unsigned arithmetic also works for the most negative 64-bit value, whose
        // magnitude is 2^63.
        magnitude = 0 - magnitude;
        sign = '-';
      } else if (plus) {
        sign = '+';
      } else if (space) {
        sign = ' ';
      }
      // The sign's column is reserved here, before zero padding: "%05d" of -42 leaves width 4 and
      // prints -0042.
      if (sign && width > 0) --width;

      char digits[24];
      char* end = digits + sizeof digits;
      u32 digit_count = 0;
      // Zero produces no digits of its own; the field minimum below supplies its "0", and an
      // explicit precision of 0 leaves the number empty.
      if (magnitude != 0) {
        if (base == 10) {
          digit_count = decimal_digits(magnitude, end);
        } else {
          u32 shift = base == 16 ? 4 : 3;
          u64 rest = magnitude;
          while (rest) {
            char digit = digit_table[static_cast<u32>(rest) & (base - 1)];
            // Setting bit 0x20 turns A-F into a-f and leaves 0-9 unchanged, since their codes
            // already contain it.
            if (lower_case) digit |= 0x20;
            end[-1 - static_cast<s32>(digit_count)] = digit;
            ++digit_count;
            rest >>= shift;
          }
        }
      }
      s32 field = precision < 0 ? 1 : precision;
      if (static_cast<s32>(digit_count) > field) field = static_cast<s32>(digit_count);

      const char* prefix = nullptr;
      if (alternate && base == 8) {
        // The octal prefix is one more leading zero, added only if the precision brings none: 8
        // prints as 010 with "%#o".
        if (static_cast<s32>(digit_count) >= field) ++field;
      } else if (alternate && base == 16 && field > 0) {
        width = width > 2 ? width - 2 : 0;
        prefix = conversion == 'X' ? "0X" : "0x";
      }
      // Zero padding widens the digit field itself, so no spaces remain and the zeros come after
      // the sign and prefix.
      if (zero_pad && width > field) field = width;

      if (!left) out.put_repeated(' ', width - field);
      if (sign) out.put(sign);
      if (prefix) {
        out.put(prefix[0]);
        out.put(prefix[1]);
      }
      out.put_repeated('0', field - static_cast<s32>(digit_count));
      for (u32 i = 0; i < digit_count; ++i) out.put(end[static_cast<s32>(i) - static_cast<s32>(digit_count)]);
      if (left) out.put_repeated(' ', width - field);
    }
    ++f;
  }
finished:
  // A truncated text gets its terminator in the last byte; with capacity 0 there is no byte to
  // write.
  if (capacity != 0) buffer[out.position < capacity - 1 ? out.position : capacity - 1] = 0;
  // The result excludes the terminator and counts dropped bytes, so a value at or above capacity
  // tells the caller the text was cut.
  return out.position > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<s32>(out.position);
}

s32 format_to_buffer(char* buffer, u32 capacity, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  s32 result = format_to_buffer_list(buffer, capacity, format, arguments);
  va_end(arguments);
  return result;
}
