/*
 * Binds the header's scanner templates to a physical-memory byte reader; the boot variants look up
 * the line's address again on each call.
 */
#include "decompressor/cmdline_scan.h"

#include "decompressor/active_boot_params.h"
#include "decompressor/machine.h"

namespace {
u8 read_flat(u32 address) { return *physical_pointer(address, 1); }
}  // namespace

s32 scan_option_value(u32 address, const char* option, char* buffer, s32 size) {
  return scan_option_value_with(read_flat, address, option, buffer, size);
}

s32 scan_option_word(u32 address, const char* option) {
  return scan_option_word_with(read_flat, address, option);
}

// active_boot_params must already point to a block; an address of 0 makes both boot scans return
// -1 without reading.
u32 boot_cmdline_address() { return active_boot_params->boot_header.command_line_address; }

s32 boot_option_word(const char* option) { return scan_option_word(boot_cmdline_address(), option); }

// A result of size or more means truncation: "a=23" with size 2 returns 2 but stores "2".
s32 boot_option_value(const char* option, char* buffer, s32 size) {
  return scan_option_value(boot_cmdline_address(), option, buffer, size);
}
