/*
 * Scans UTF-16 options for an option name and copies out the value behind it. The caller's
 * position carries the search from one call to the next.
 */
#include "uefi_stub/initrd_items.h"

#include "common/little_endian.h"
#include "decompressor/string_helpers.h"

namespace {

uint16_t unit_at(const uint8_t* text, uint32_t index) { return load_le16(text + 2 * index); }

}  // namespace

bool next_initrd_item(const uint8_t* text, uint32_t text_units, uint32_t* position,
                      const uint8_t* option_name, uint32_t option_name_bytes,
                      uint16_t name_field[initrd_name_units]) {
  uint32_t name_units = option_name_bytes / 2;
  uint32_t start = *position;
  // Keeps the unsigned window below from wrapping.
  if (start > text_units) return false;
  // The window: units start .. text_units - 1. An item needs one unit behind its name.
  uint32_t window = text_units - start;
  uint32_t k = 0;
  for (; k + name_units < window; ++k)
    if (!bytes_differ(text + 2 * (start + k), option_name, option_name_bytes)) break;
  if (k + name_units >= window) return false;

  // In "quiet initrd=\a.img" k is 6, so i starts at 13; the backslash is skipped and the name is
  // "a.img".
  uint32_t i = start + k + name_units;
  while (i < text_units && (unit_at(text, i) == '/' || unit_at(text, i) == '\\')) ++i;
  uint32_t length = 0;
  while (i < text_units) {
    uint16_t unit = unit_at(text, i++);
    if (unit == 0 || unit == ' ' || unit == '\n') break;
    name_field[length++] = unit;
    // The terminator is consumed above, but a name cut at 255 units leaves its rest for the next
    // search.
    if (length == initrd_name_units - 1) break;
  }
  name_field[length] = 0;
  *position = i;
  return true;
}
