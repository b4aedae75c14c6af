#include "setup16/bios_call.h"
#include "setup16/video_choice.h"

namespace {

constexpr u8 keyboard_interrupt = 0x16;
constexpr u8 clock_interrupt = 0x1A;

void keyboard_or_clock(u8 vector, u8 ah, bios_call_frame* out) {
  bios_call_frame in;
  reset_bios_regs(&in);
  in.ah = ah;
  bios_call(vector, &in, out);
}

}  // namespace

int key_waiting() {
  bios_call_frame out;
  keyboard_or_clock(keyboard_interrupt, 0x01, &out);
  return (out.eflags & zero_flag) ? 0 : 1;
}

u8 rtc_seconds() {
  bios_call_frame out;
  keyboard_or_clock(clock_interrupt, 0x02, &out);
  return out.dh;
}

u8 read_key() {
  bios_call_frame out;
  keyboard_or_clock(keyboard_interrupt, 0x00, &out);
  return out.al;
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
