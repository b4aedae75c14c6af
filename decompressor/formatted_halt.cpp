// The formatted variant of the decompressor's fatal halt, with the bounded formatter.
#include <stdarg.h>

#include "decompressor/bounded_format.h"
#include "decompressor/formatted_halt.h"
#include "decompressor/vga_console.h"

namespace {
// In the decompressor's data, not on its 4 KiB stack.
char formatted_halt_buffer[1024];
}  // namespace

void halt_with_formatted_message(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  format_to_buffer_list(formatted_halt_buffer, sizeof formatted_halt_buffer, format, arguments);
  va_end(arguments);
  u32 length = 0;
  while (formatted_halt_buffer[length]) ++length;
  if (length > 0 && formatted_halt_buffer[length - 1] == '\n') formatted_halt_buffer[length - 1] = 0;
  halt_with_message(formatted_halt_buffer);
}
