// The command-line scanners and the number parsers on arbitrary text. The first input byte picks
// the option text's length; the option is taken from the front, the line is the rest.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decompressor/cmdline_scan.h"
#include "decompressor/string_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // With 10 input bytes and a first byte of 0x23, the option takes 3 bytes and the line the other
  // 6; a short input shrinks the option.
  const size_t option_length = data[0] % 16 < size - 1 ? data[0] % 16 : size - 1;
  std::vector<char> option(data + 1, data + 1 + option_length);
  option.push_back(0);
  std::vector<char> line(data + 1 + option_length, data + size);
  line.push_back(0);
  const u32 address = u32(uintptr_t(line.data()));
  // The input may hold a NUL, so the text can end before the vector does.
  const s32 line_length = s32(std::strlen(line.data()));

  const s32 word = scan_option_word(address, option.data());
  if (word < 0 || word > line_length) std::abort();
  // A match is a position counted from 1, and 0 means not found, so the option must stand at word
  // - 1.
  if (word > 0 && std::strncmp(line.data() + word - 1, option.data(), std::strlen(option.data())) != 0)
    std::abort();

  const s32 sizes[] = {0, 1, 4, 64};
  for (s32 buffer_size : sizes) {
    char buffer[64];
    std::memset(buffer, 0x7F, sizeof buffer);
    const s32 value = scan_option_value(address, option.data(), buffer, buffer_size);
    if (value < -1 || value > line_length) std::abort();
    // The result is the value's full length even when the buffer cuts it: length 10 with a buffer
    // of 4 must leave 3 characters. A result of -1 must leave an empty string.
    if (buffer_size > 0 && std::strlen(buffer) != size_t(value < 0 ? 0 : (value < buffer_size - 1 ? value : buffer_size - 1)))
      std::abort();
  }

  for (u32 base : {0u, 8u, 10u, 16u, 36u}) {
    const char* end = nullptr;
    parse_unsigned64(line.data(), &end, base);
    if (end < line.data() || end > line.data() + line_length) std::abort();
    parse_signed(line.data(), &end, base);
    u64 value64 = 0;
    const int result = parse_unsigned64_strict(line.data(), base, &value64);
    if (result != 0 && result != parse_malformed && result != parse_out_of_range) std::abort();
    u32 value32 = 0;
    const int result32 = parse_unsigned32_strict(line.data(), base, &value32);
    // The two strict parsers must agree whenever the 64-bit value fits in 32 bits.
    if (result == 0 && value64 <= 0xFFFFFFFFu && (result32 != 0 || value32 != value64)) std::abort();
  }
  return 0;
}
