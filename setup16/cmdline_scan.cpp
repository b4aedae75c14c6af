// The setup's copies of the command-line scanners: the decompressor's scanners, reading the line
// through a segment (address / 16) so that real mode reaches every byte of the 64 KiB window.
// Callers pass only addresses up to 0xFFFFF.
#include "decompressor/cmdline_scan.h"

#include "setup16/setup_machine.h"

namespace {

struct segment_reader {
  u16 segment;
  u8 operator()(u32 address) const { return far_read_u8(segment, address - segment * 16u); }
};

}  // namespace

s32 scan_option_value(u32 address, const char* option, char* buffer, s32 size) {
  return scan_option_value_with(segment_reader{static_cast<u16>(address >> 4)}, address, option, buffer, size);
}

s32 scan_option_word(u32 address, const char* option) {
  return scan_option_word_with(segment_reader{static_cast<u16>(address >> 4)}, address, option);
}
