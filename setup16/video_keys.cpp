#include "setup16/bios_call.h"
#include "setup16/video_choice.h"
#include "setup16/video_modes.h"

namespace {

constexpr u8 keyboard_interrupt = 0x16;
constexpr u8 clock_interrupt = 0x1A;

__attribute__((noinline)) void keyboard_or_clock(u8 vector, u8 ah) {
  reset_bios_regs(&video_regs);
  video_regs.ah = ah;
  video_regs_call(vector);
}

}  // namespace

int key_waiting() {
  keyboard_or_clock(keyboard_interrupt, 0x01);
  return (video_regs.eflags & zero_flag) ? 0 : 1;
}

u8 rtc_seconds() {
  keyboard_or_clock(clock_interrupt, 0x02);
  return video_regs.dh;
}

u8 read_key() {
  keyboard_or_clock(keyboard_interrupt, 0x00);
  return video_regs.al;
}

void discard_keys() {
  while (key_waiting()) read_key();
}

u8 read_key_timed() {
  u8 seconds = rtc_seconds();
  int changes_left = 30;
  // Counts changes of the seconds byte however far it moved, so a stopped clock waits for a key.
  for (;;) {
    if (key_waiting()) return read_key();
    u8 now = rtc_seconds();
    if (now != seconds && --changes_left == 0) return 0;
    seconds = now;
  }
}
