// The item search over arbitrary load options (UTF-16 at any alignment, odd sizes included).
// Every name must end within the field, and the position must move on and stay inside the text.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "uefi_stub/initrd_items.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char16_t name[] = u"initrd=";
  // An exact-size copy at an odd address: a read past the units is a fault ASan sees.
  std::vector<uint8_t> text(size + 1);
  memcpy(text.data() + 1, data, size);
  const uint8_t* units = text.data() + 1;
  const uint32_t unit_count = static_cast<uint32_t>(size / 2);

  uint32_t position = 0;
  uint16_t field[initrd_name_units + 1];
  field[initrd_name_units] = 0xBEEF;
  while (next_initrd_item(units, unit_count, &position, reinterpret_cast<const uint8_t*>(name), 14,
                          field)) {
    uint32_t length = 0;
    while (length < initrd_name_units && field[length] != 0) ++length;
    if (length >= initrd_name_units || field[initrd_name_units] != 0xBEEF) std::abort();
    if (position > unit_count || position < 8) std::abort();
    uint32_t before = position;
    if (!next_initrd_item(units, unit_count, &position, reinterpret_cast<const uint8_t*>(name), 14,
                          field))
      break;
    if (position <= before) std::abort();
  }
  return 0;
}
