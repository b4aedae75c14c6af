// The formatter on outside data: UTF-16 text (as "%ls" and "%.*ls" take it from the load
// options), byte strings, and one numeric conversion whose flags, width, precision and
// modifier come from the input. The first bytes choose the bound.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decompressor/bounded_format.h"

namespace {
// Checks one bounded result against the unbounded one.
void check_bound(const std::string& full, s32 full_length, const char* bounded, u32 capacity,
                 s32 length) {
  if (length != full_length) std::abort();
  if (capacity == 0) return;
  u32 end = static_cast<u32>(length) < capacity - 1 ? static_cast<u32>(length) : capacity - 1;
  if (bounded[end] != 0) std::abort();
  size_t shown = std::strlen(bounded);
  if (shown > end || full.compare(0, shown, bounded, shown) != 0) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  u32 capacity = data[0] % 80;
  s32 precision = static_cast<s32>(data[1]) - 16;
  u32 slot_a = data[2] | (data[3] << 8) | (data[4] << 16) | (static_cast<u32>(data[5]) << 24);
  const char flags_table[] = "0+ -#";
  std::string format = "%";
  for (int i = 0; i < 5; ++i)
    if (data[6] & (1 << i)) format += flags_table[i];
  if (data[6] & 0x20) format += std::to_string(data[7] % 40);
  if (data[6] & 0x40) format += "." + std::to_string(data[7] / 40);
  const char* modifiers[] = {"", "h", "hh", "l", "ll"};
  u32 modifier = (data[7] >> 2) % 5;
  format += modifiers[modifier];
  const char conversions[] = "diouxXpc";
  char conversion = conversions[data[7] % 8];
  format += conversion;
  // "ll" integers take two slots; every other conversion one.
  bool two_slots = modifier == 4 && conversion != 'p' && conversion != 'c';
  format += "|%ls|%.*ls|%.*s|";

  std::vector<char16_t> units((size - 8) / 2 + 1, 0);
  memcpy(units.data(), data + 8, (size - 8) / 2 * 2);
  std::string bytes(reinterpret_cast<const char*>(data + 8), size - 8);

  std::vector<char> unbounded(4096 + units.size() * 8);
  auto run = [&](char* buffer, u32 bound) {
    if (two_slots)
      return format_to_buffer(buffer, bound, format.c_str(), slot_a, slot_a, units.data(), precision,
                              units.data(), precision, bytes.c_str());
    return format_to_buffer(buffer, bound, format.c_str(), slot_a, units.data(), precision,
                            units.data(), precision, bytes.c_str());
  };
  s32 full_length = run(unbounded.data(), unbounded.size());
  if (full_length < 0 || static_cast<size_t>(full_length) >= unbounded.size()) std::abort();
  std::string full(unbounded.data(), full_length);

  std::vector<char> bounded(capacity);  // exactly capacity bytes: ASan sees any overrun
  s32 length = run(bounded.data(), capacity);
  check_bound(full, full_length, bounded.data(), capacity, length);
  return 0;
}
