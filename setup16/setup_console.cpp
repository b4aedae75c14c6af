/*
 * Formats printf-style text and writes it to the screen through the BIOS, and to the serial port
 * once one is set. format_into parses the format, fetches the arguments and hands numbers to
 * emit_integer; both send their characters through a format_sink. A sink with a buffer stores
 * them, one without passes each to teletype_write_char. print_formatted therefore needs no buffer,
 * while format_unbounded and its list form add a closing NUL.
 */
#include "setup16/setup_console.h"

#include "setup16/bios_call.h"
#include "setup16/early_serial.h"
#include "setup16/setup_machine.h"
#include "setup16/setup_strings.h"

namespace {

// Where formatted characters go: into a buffer, or (buffer null) straight to the teletype.
struct format_sink {
  char* buffer;
  // Characters put so far, which is also the next index in buffer and the number %n stores.
  u32 count;
  void put(char c) {
    if (buffer)
      buffer[count] = c;
    else
      teletype_write_char(c);
    ++count;
  }
};

constexpr u32 unbounded = 0xFFFFFFFF;  // text_size_max's bound for a %s without precision
constexpr u16 serial_line_status = 5;
constexpr u8 transmit_holding_empty = 0x20;

// Works out the padding before writing, as sign, prefix and digits all take from width. For %05d
// and -42 the sign leaves width 4, the two digits leave 2, and the output is -0042.
void emit_integer(format_sink& out, u32 value, int base, int width, int precision, u32 flags) {
  static const char digit_table[] = "0123456789ABCDEF";
  // OR with 0x20 turns A-F and X to lower case and leaves 0-9 alone, as those codes already have
  // that bit.
  char lower = (flags & format_lower) ? 0x20 : 0;
  if (flags & format_left) flags &= ~format_zero_pad;
  char pad = (flags & format_zero_pad) ? '0' : ' ';
  char sign = 0;
  if (flags & format_signed) {
    if (static_cast<s32>(value) < 0) {
      sign = '-';
      // Unsigned subtraction, so 0x80000000 keeps its magnitude instead of overflowing.
      value = 0u - value;
      --width;
    } else if (flags & format_plus) {
      sign = '+';
      --width;
    } else if (flags & format_space) {
      sign = ' ';
      --width;
    }
  }
  if (flags & format_prefix) {
    if (base == 16)
      width -= 2;
    else if (base == 8)
      width -= 1;
  }
  // Filled lowest digit first and written out backwards; base 8 needs at most 11 places.
  char digits[32];
  int count = 0;
  if (value == 0) {
    digits[count++] = '0';
  } else {
    while (value != 0) {
      digits[count++] = digit_table[value % static_cast<u32>(base)] | lower;
      value /= static_cast<u32>(base);
    }
  }
  if (precision < count) precision = count;
  width -= precision;
  // At most one of three padding loops writes: this one before the sign, the next after sign and
  // prefix, the last on the right. A loop that runs leaves width at -1, which stops the later
  // ones.
  if (!(flags & (format_zero_pad | format_left)))
    while (width-- > 0) out.put(' ');
  if (sign) out.put(sign);
  if (flags & format_prefix) {
    if (base == 8) {
      out.put('0');
    } else if (base == 16) {
      out.put('0');
      out.put(static_cast<char>('X' | lower));
    }
  }
  if (!(flags & format_left))
    while (width-- > 0) out.put(pad);
  while (count < precision--) out.put('0');
  while (count-- > 0) out.put(digits[count]);
  while (width-- > 0) out.put(' ');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int read_decimal(const char*& p) {
  int value = 0;
  while (is_digit(*p)) value = value * 10 + (*p++ - '0');
  return value;
}

void format_into(format_sink& out, const char* format, va_list args) {
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      out.put(*p);
      continue;
    }
    u32 flags = 0;
    for (;;) {
      ++p;
      if (*p == '-') flags |= format_left;
      else if (*p == '+') flags |= format_plus;
      else if (*p == ' ') flags |= format_space;
      else if (*p == '#') flags |= format_prefix;
      else if (*p == '0') flags |= format_zero_pad;
      else break;
    }
    int width = -1;
    if (is_digit(*p)) {
      width = read_decimal(p);
    } else if (*p == '*') {
      ++p;
      width = va_arg(args, int);
      if (width < 0) {
        width = -width;
        flags |= format_left;
      }
    }
    int precision = -1;
    if (*p == '.') {
      ++p;
      if (is_digit(*p)) {
        precision = read_decimal(p);
      } else if (*p == '*') {
        ++p;
        precision = va_arg(args, int);
      }
      // A point with no number means 0, so %.s prints nothing; without a point the -1 stays and
      // the whole string is printed.
      if (precision < 0) precision = 0;
    }
    char length = 0;
    // Only h changes the value below; with l or L the number is fetched as 32 bits just the same.
    if (*p == 'h' || *p == 'l' || *p == 'L') length = *p++;

    int base = 10;
    switch (*p) {
      case 'c':
        // The decrement comes first because the character itself fills one place: %3c writes two
        // spaces.
        if (!(flags & format_left))
          while (--width > 0) out.put(' ');
        out.put(static_cast<char>(va_arg(args, int)));
        while (--width > 0) out.put(' ');
        continue;
      case 's': {
        const char* text = va_arg(args, const char*);
        int size = static_cast<int>(text_size_max(text, precision < 0 ? unbounded : static_cast<u32>(precision)));
        // %5s with a 3-character text writes two spaces here and leaves width at 2, so the loop
        // after the text adds none.
        if (!(flags & format_left))
          while (size < width--) out.put(' ');
        for (int i = 0; i < size; ++i) out.put(text[i]);
        while (size < width--) out.put(' ');
        continue;
      }
      case 'p':
        if (width == -1) {
          width = 8;
          flags |= format_zero_pad;
        }
        emit_integer(out, static_cast<u32>(reinterpret_cast<uintptr_t>(va_arg(args, void*))), 16, width, precision,
                     flags);
        continue;
      case 'n':
        *va_arg(args, int*) = static_cast<int>(out.count);
        continue;
      case '%':
        out.put('%');
        continue;
      case 'o':
        base = 8;
        break;
      case 'x':
        flags |= format_lower;
        base = 16;
        break;
      case 'X':
        base = 16;
        break;
      case 'd':
      case 'i':
        flags |= format_signed;
        break;
      case 'u':
        break;
      default:
        out.put('%');
        if (*p)
          out.put(*p);
        else
          --p;  // the format ends here; the loop's step reaches the NUL again
        continue;
    }
    u32 value = va_arg(args, u32);
    // With 0xFFFF, %hd gives -1 and %hu gives 65535.
    if (length == 'h') value = (flags & format_signed) ? static_cast<u32>(static_cast<s32>(static_cast<s16>(value)))
                                                       : static_cast<u16>(value);
    emit_integer(out, value, base, width, precision, flags);
  }
}

}  // namespace

void teletype_write_char(char c) {
  // The carriage return takes the same path, so the serial port gets it too.
  if (c == '\n') teletype_write_char('\r');
  bios_call_frame regs;
  reset_bios_regs(&regs);
  regs.ah = 0x0E;
  regs.al = static_cast<u8>(c);
  regs.bx = 0x0007;
  regs.cx = 1;
  bios_call(0x10, &regs, nullptr);

  if (early_serial_port != 0) {
    u16 port = static_cast<u16>(early_serial_port);
    // A port that never reports room still gets the character, after a bounded wait.
    for (u16 tries = 0xFFFF; tries != 0; --tries) {
      if (port_access_table.read_byte(static_cast<u16>(port + serial_line_status)) & transmit_holding_empty) break;
      cpu_pause();
    }
    port_access_table.write_byte(static_cast<u8>(c), port);
  }
}

void teletype_write_string(const char* text) {
  while (*text) teletype_write_char(*text++);
}

// Writes no closing NUL; the result points just past the last character.
char* format_integer(char* out, u32 value, int base, int width, int precision, u32 flags) {
  format_sink sink{out, 0};
  emit_integer(sink, value, base, width, precision, flags);
  return out + sink.count;
}

// buffer must hold the whole output and the NUL, which the result does not count. It must not be
// null, since the sink takes null to mean the teletype.
int format_unbounded_list(char* buffer, const char* format, va_list args) {
  format_sink sink{buffer, 0};
  format_into(sink, format, args);
  buffer[sink.count] = 0;
  return static_cast<int>(sink.count);
}

int format_unbounded(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = format_unbounded_list(buffer, format, args);
  va_end(args);
  return n;
}

int print_formatted(const char* format, ...) {
  // Straight to the teletype rather than through a 1,024-byte buffer on the stack: without a
  // heap from the loader the program's whole stack is 1 KiB (0x4F20 to 0x5320), and such a
  // buffer would run into the zeroed data below it. The output is the same, and no message is
  // cut.
  format_sink sink{nullptr, 0};
  va_list args;
  va_start(args, format);
  format_into(sink, format, args);
  va_end(args);
  // A newline counts once, though teletype_write_char sends two characters for it.
  return static_cast<int>(sink.count);
}
