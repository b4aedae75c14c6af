#pragma once
// The search for "initrd=" items in the UTF-16 load options and the name each one carries.
// Plain logic on bytes: the options may lie at any address, so units are read byte by byte.
#include <stdint.h>

// The name field: 255 units of name and the terminating 0 unit.
constexpr uint32_t initrd_name_units = 256;

// Looks for the next item at or behind unit `*position` of the `text_units` units of `text`.
// On a find, the item's name (leading separators dropped, at most 255 units) goes to
// `name_field` with a 0 unit behind it, `*position` moves behind what the name consumed, and
// the result is true. Without one the result is false and nothing is written.
bool next_initrd_item(const uint8_t* text, uint32_t text_units, uint32_t* position,
                      const uint8_t* option_name, uint32_t option_name_bytes,
                      uint16_t name_field[initrd_name_units]);
