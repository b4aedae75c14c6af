// A small video adapter behind the scripted BIOS of tests/setup_fake/: BIOS modes with their
// text sizes in the BIOS data area, text memory that a mode set clears, the cursor, font loads
// that change the row count, VBE functions from a table of modes, the VGA registers the drivers
// read and write, a key queue and a clock for the prompt.
//
//   video_fake::video_machine vm;   // resets the machine and installs the services
//   vm.adapter = adapter_ega;
//   vm.vbe_modes[0x101] = video_fake::vbe_graphics(640, 480, 8);
//   ... run the code ...
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "setup16/setup_globals.h"
#include "setup16/video_modes.h"
#include "setup16/video_vesa.h"
#include "tests/setup_fake/fake_machine.h"

namespace video_fake {

struct bios_text_mode {
  u16 columns;
  u16 rows;
  u8 char_height;
  bool graphics = false;  // the attribute and graphics controllers report graphics
};

// Mode information for VBE function 01h.
ModeInfoBlock vbe_text(u16 columns, u16 rows);
ModeInfoBlock vbe_graphics(u16 x, u16 y, u8 bpp, u8 memory_model = vbe_memory_packed_pixel,
                           u8 planes = 1);

class video_machine {
 public:
  video_machine();

  // The adapter: its class decides the answers to INT 10h AH=12h BL=10h and AX=1A00h.
  s32 adapter = adapter_vga;
  u16 ega_info_bx = 0x0003;
  // BIOS modes the adapter takes; a set of any other mode leaves the current one.
  std::map<u8, bios_text_mode> bios_modes;
  u8 mode = 3;
  u8 reported_mode_high_bit = 0;  // OR'ed into AL of AH=0Fh
  u8 page = 0;
  u16 cursor = 0;             // DH row, DL column
  u16 cursor_shape = 0x0607;  // CH start, CL end
  std::vector<u8> set_modes;  // AL of every AH=00h

  // VBE.
  bool vbe_present = true;
  char vbe_signature[4] = {'V', 'E', 'S', 'A'};
  u16 vbe_version = 0x0300;
  u8 vbe_capabilities = 0;
  u16 vbe_total_memory = 256;
  std::vector<u16> vbe_list;  // the mode numbers, 0xFFFF appended when offered
  bool vbe_list_terminated = true;
  std::map<u16, ModeInfoBlock> vbe_modes;
  bool vbe_set_fails = false;
  bool dac_switch_answers = true;
  u8 dac_width = 8;
  bool pm_interface = true;
  u16 pm_segment = 0xC000, pm_offset = 0x1234;
  std::vector<u16> vbe_sets;  // BX of every 4F02h

  // Keyboard and clock: keys are read in order, typeahead first; a key of `keys` shows as
  // waiting only once the clock was read after the last key (the prompt discards typeahead but
  // not what the user types while it waits). The clock answers the seconds in turn and then
  // repeats the last one.
  std::deque<u8> typeahead;
  std::deque<u8> keys;
  std::vector<u8> seconds;
  size_t seconds_read = 0;
  int key_polls = 0;

  // VGA registers.
  u8 crt[256] = {};
  u8 misc_output = 0x67;  // colour addressing
  std::vector<std::pair<u8, u8>> crt_writes;  // (index, value) in order

  // Text memory and the BIOS data area.
  u16 text_cell(u32 segment_base, int index) const;
  void fill_text(u16 columns, u16 rows, const char* prefix);
  std::string text_row(int row, int columns) const;
  void set_bda(u16 columns, u8 rows, u8 char_height);

  const display_info& display() const { return setup_boot_params.display_info; }

 private:
  bool clock_read_since_key_ = false;
  u8 crt_index_ = 0;
  u8 attribute_index_ = 0;
  u8 graphics_index_ = 0;
  u16 scan_lines_ = 400;
  bool next_set_350_ = false;
  void install();
  void set_mode(u8 requested);
};

}  // namespace video_fake
