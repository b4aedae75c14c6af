/*
 * Scripts a small display adapter, a keyboard and a clock on top of the fake BIOS, memory and
 * ports, so that video setup code can run against them. The constructor resets the machine and the
 * setup globals, seeds two BIOS modes, then registers one handler per service or register. The
 * handlers hold a pointer to the object and read its fields at call time, so a test may change a
 * field after construction, but the object must not move or die while they can still be called.
 * Mode sets and font loads meet in the BIOS data area, and a mode set decides the scan lines a
 * later font load divides.
 */
#include "tests/setup_video/video_machine.h"

#include <cstring>
#include <stdexcept>

#include "setup16/setup_heap.h"
#include "setup16/video_choice.h"

using setup_fake::bios;
using setup_fake::memory;
using setup_fake::ports;

namespace video_fake {

namespace {

// Linear addresses: segment B800h or B000h times 16.
constexpr u32 colour_text = 0xB8000;
constexpr u32 mono_text = 0xB0000;
// Where the VBE BIOS keeps its mode list (segment:offset C000:0100).
constexpr u16 vbe_list_segment = 0xC000;
constexpr u16 vbe_list_offset = 0x0100;

// These globals outlive a single test, so whatever one run probed, saved or allocated would
// otherwise leak into the next.
void clear_globals() {
  std::memset(&setup_boot_params, 0, sizeof setup_boot_params);
  video_hw_class = graphics_active = screen_cleared = forced_columns = forced_rows = 0;
  drivers_probed[0] = drivers_probed[1] = 0;
  for (video_driver& d : video_drivers) {
    d.mode_list = nullptr;
    d.mode_count = 0;
  }
  video_drivers[vga_driver_row].driver_name = video_driver_names + name_vga;
  std::memset(&screen_backup, 0, sizeof screen_backup);
  text_segment = 0;
  std::memset(&vbe_mode_info, 0, sizeof vbe_mode_info);
  std::memset(&vbe_controller_info, 0, sizeof vbe_controller_info);
  // With the limit equal to the cursor the heap starts with no room at all.
  setup_heap_limit = setup_heap_cursor = setup_heap_start;
}

}  // namespace

ModeInfoBlock vbe_text(u16 columns, u16 rows) {
  ModeInfoBlock m{};
  m.ModeAttributes = vbe_mode_supported | vbe_mode_bios_text | vbe_mode_colour;
  // In a VBE text mode the resolution fields count characters, not pixels.
  m.XResolution = columns;
  m.YResolution = rows;
  m.NumberOfPlanes = 4;
  m.MemoryModel = 0;
  return m;
}

ModeInfoBlock vbe_graphics(u16 x, u16 y, u8 bpp, u8 memory_model, u8 planes) {
  ModeInfoBlock m{};
  m.ModeAttributes = vbe_framebuffer_bits | 0x02;
  m.XResolution = x;
  m.YResolution = y;
  m.BitsPerPixel = bpp;
  m.MemoryModel = memory_model;
  m.NumberOfPlanes = planes;
  // Bytes per pixel round up: 15 bits give (15 + 7) / 8 = 2, so a 640-pixel line takes 1280 bytes.
  m.BytesPerScanLine = static_cast<u16>(x * ((bpp + 7) / 8));
  m.NumberOfImagePages = 3;
  m.PhysBasePtr = 0xFD000000;
  // Only 16 and 32 bits get colour masks, 5:6:5 and 8:8:8:8; other depths keep the zeros from the
  // initialisation.
  if (bpp == 16) {
    m.RedMaskSize = 5, m.RedFieldPosition = 11;
    m.GreenMaskSize = 6, m.GreenFieldPosition = 5;
    m.BlueMaskSize = 5, m.BlueFieldPosition = 0;
  } else if (bpp == 32) {
    m.RedMaskSize = 8, m.RedFieldPosition = 16;
    m.GreenMaskSize = 8, m.GreenFieldPosition = 8;
    m.BlueMaskSize = 8, m.BlueFieldPosition = 0;
    m.RsvdMaskSize = 8, m.RsvdFieldPosition = 24;
  }
  return m;
}

video_machine::video_machine() {
  // The reset comes first, because the later steps write into the machine it resets.
  setup_fake::reset_machine();
  clear_globals();
  bios_modes[3] = {80, 25, 16};
  bios_modes[7] = {80, 25, 14};
  set_bda(80, 25, 16);
  install();
}

void video_machine::set_bda(u16 columns, u8 rows, u8 char_height) {
  // The byte at 484h holds the row count minus one, so 25 rows are stored as 24. The character
  // height is a word at an odd address, hence the widening and the memcpy.
  std::memcpy(memory().linear(0x44A), &columns, 2);
  *memory().linear(0x484) = static_cast<u8>(rows - 1);
  u16 height = char_height;
  std::memcpy(memory().linear(0x485), &height, 2);
}

u16 video_machine::text_cell(u32 segment_base, int index) const {
  u16 v;
  // A cell is two bytes, the character low and the attribute high, so index counts cells and not
  // bytes.
  std::memcpy(&v, memory().linear(segment_base + 2 * index), 2);
  return v;
}

// Each row begins with the two prefix characters and its number modulo 10, then letters that shift
// by one per row. Row 12 has '2' in column 2 and 'A' + 15 = 'P' in column 3, so a moved or lost
// row shows up.
void video_machine::fill_text(u16 columns, u16 rows, const char* prefix) {
  for (int r = 0; r < rows; r++)
    for (int c = 0; c < columns; c++) {
      char ch = c < 2 ? prefix[c] : static_cast<char>('A' + (r + c) % 26);
      if (c == 2) ch = static_cast<char>('0' + r % 10);
      // The inner cast keeps a character of 80h or more from sign-extending over the attribute
      // byte.
      u16 cell = static_cast<u16>(0x0700 | static_cast<u8>(ch));
      std::memcpy(memory().linear(colour_text + 2 * (r * columns + c)), &cell, 2);
    }
}

std::string video_machine::text_row(int row, int columns) const {
  std::string s;
  for (int c = 0; c < columns; c++) s += static_cast<char>(text_cell(colour_text, row * columns + c) & 0xFF);
  return s;
}

void video_machine::set_mode(u8 requested) {
  // Recorded before the mode is looked up, so refused requests appear in the list too.
  set_modes.push_back(requested);
  // Bit 7 is dropped, so 83h selects mode 3; the text memory is blanked either way.
  u8 m = requested & 0x7F;
  auto it = bios_modes.find(m);
  if (it == bios_modes.end()) return;
  mode = m;
  // The 350-line choice made through AH=12h lasts for one accepted mode set. A refused mode
  // returns above and leaves it pending.
  scan_lines_ = next_set_350_ ? 350 : 400;
  next_set_350_ = false;
  const bios_text_mode& t = it->second;
  set_bda(t.columns, static_cast<u8>(t.rows), t.char_height);
  u32 base = m == 7 ? mono_text : colour_text;
  // The cap of 4000h cells is 32 KB, which keeps the fill from B8000h below C0000h however large
  // the mode's text size is.
  for (int i = 0; i < t.columns * t.rows && i < 0x4000; i++) {
    u16 blank = 0x0720;
    std::memcpy(memory().linear(base + 2 * i), &blank, 2);
  }
  cursor = 0;
  crt[0x0F] = 0;
}

void video_machine::install() {
  auto& b = bios();
  // Video: the teletype recorder of the fake stays for AH=0Eh.
  b.on_ah(0x10, 0x00, [this](bios_call_frame& r) { set_mode(r.al); });
  b.on_ah(0x10, 0x0F, [this](bios_call_frame& r) {
    r.al = static_cast<u8>(mode | reported_mode_high_bit);
    // The count comes first because indexing the map would insert a missing mode and so make it
    // settable.
    r.ah = static_cast<u8>(bios_modes.count(mode) ? bios_modes[mode].columns : 80);
    r.bh = page;
  });
  b.on_ah(0x10, 0x01, [this](bios_call_frame& r) { cursor_shape = r.cx; });
  b.on_ah(0x10, 0x02, [this](bios_call_frame& r) { cursor = r.dx; });
  b.on_ah(0x10, 0x03, [this](bios_call_frame& r) {
    r.dx = cursor;
    r.cx = cursor_shape;
  });
  b.on_ah(0x10, 0x12, [this](bios_call_frame& r) {
    if (r.bl == 0x10) {
      // For a CGA, BX comes back unchanged; a BL still equal to 10h tells the caller that there is
      // no EGA.
      if (adapter != adapter_cga) r.bx = ega_info_bx;
    } else if (r.al == 0x01 && r.bl == 0x30) {
      next_set_350_ = true;
    }
  });
  b.on_ax(0x10, 0x1A00, [this](bios_call_frame& r) {
    if (adapter == adapter_vga) {
      r.al = 0x1A;
      r.bx = 0x0008;
    }
  });
  // A font load keeps the scan lines and changes the rows: 400 / 8 = 50, 400 / 14 = 28, 350 / 8 =
  // 43. The handlers below copy this lambda, since the local one ends with install.
  auto font = [this](u8 height) {
    u8 rows = static_cast<u8>(scan_lines_ / height);
    set_bda(80, rows, height);
  };
  b.on_ax(0x10, 0x1112, [font](bios_call_frame&) { font(8); });
  b.on_ax(0x10, 0x1111, [font](bios_call_frame&) { font(14); });

  // VBE.
  b.on_ax(0x10, 0x4F00, [this](bios_call_frame& r) {
    // Returning without touching the frame leaves AX as the caller set it, which is how an absent
    // service looks.
    if (!vbe_present) return;
    VbeInfoBlock info{};
    std::memcpy(info.VbeSignature, vbe_signature, 4);
    info.VbeVersion = vbe_version;
    info.Capabilities[0] = vbe_capabilities;
    info.VideoModePtr[0] = vbe_list_offset;
    info.VideoModePtr[1] = vbe_list_segment;
    info.TotalMemory = vbe_total_memory;
    std::memcpy(memory().at(r.es, r.edi), &info, sizeof info);
    std::vector<u16> list = vbe_list;
    // Without the terminator a reader of the list runs on into whatever memory follows.
    if (vbe_list_terminated) list.push_back(0xFFFF);
    // C000h * 16 + 100h = C0100h, the same place the far pointer above names.
    u32 at = vbe_list_segment * 16u + vbe_list_offset;
    for (u16 n : list) {
      std::memcpy(memory().linear(at), &n, 2);
      at += 2;
    }
    r.ax = vbe_success;
  });
  b.on_ax(0x10, 0x4F01, [this](bios_call_frame& r) {
    auto it = vbe_modes.find(r.cx);
    if (it == vbe_modes.end()) {
      // AL=4Fh says the function exists, AH=01h that the call failed.
      r.ax = 0x014F;
      return;
    }
    std::memcpy(memory().at(r.es, r.edi), &it->second, sizeof(ModeInfoBlock));
    r.ax = vbe_success;
  });
  b.on_ax(0x10, 0x4F02, [this](bios_call_frame& r) {
    vbe_sets.push_back(r.bx);
    // The mask strips flag bits such as the linear framebuffer request: 4101h is looked up as
    // 101h.
    if (vbe_set_fails || !vbe_modes.count(r.bx & 0x1FF)) {
      r.ax = 0x014F;
      return;
    }
    r.ax = vbe_success;
  });
  b.on_ax(0x10, 0x4F08, [this](bios_call_frame& r) {
    if (!dac_switch_answers) return;
    r.bh = dac_width;
    r.ax = vbe_success;
  });
  b.on_ax(0x10, 0x4F0A, [this](bios_call_frame& r) {
    if (!pm_interface) return;
    r.es = pm_segment;
    r.di = pm_offset;
    r.cx = 0x100;
    r.ax = vbe_success;
  });

  // Keyboard: AH=01h clears ZF when a key waits. Typed-ahead keys wait at once; the others are
  // typed while the prompt watches the clock.
  b.on_ah(0x16, 0x01, [this](bios_call_frame& r) {
    key_polls++;
    if (!typeahead.empty() || (!keys.empty() && clock_read_since_key_))
      r.eflags &= ~zero_flag;
    else
      r.eflags |= zero_flag;
  });
  b.on_ah(0x16, 0x00, [this](bios_call_frame& r) {
    std::deque<u8>& from = typeahead.empty() ? keys : typeahead;
    // A real BIOS would wait here forever; throwing turns that hang into a test failure.
    if (from.empty()) throw std::runtime_error("read_key with no key left");
    r.al = from.front();
    from.pop_front();
    // Hides the next entry of keys again until the prompt reads the clock once more.
    clock_read_since_key_ = false;
  });
  b.on_ah(0x1A, 0x02, [this](bios_call_frame& r) {
    clock_read_since_key_ = true;
    if (seconds.empty()) {
      r.dh = 0;
      return;
    }
    // Seconds of {10, 11} answer 10, 11, 11 and so on, while seconds_read keeps counting every
    // such read.
    size_t i = seconds_read < seconds.size() ? seconds_read : seconds.size() - 1;
    seconds_read++;
    clock_read_since_key_ = true;
    r.dh = seconds[i];
  });

  // VGA registers.
  auto& p = ports();
  p.on_read(0x3CC, [this](u16) { return misc_output; });
  p.on_write(0x3C2, [this](u16, u32 v, int) { misc_output = static_cast<u8>(v); });
  // The colour and mono ports share one index and one register array, so code using either address
  // sees the same state.
  for (u16 base : {u16(0x3D4), u16(0x3B4)}) {
    p.on_write(base, [this](u16, u32 v, int width) {
      crt_index_ = static_cast<u8>(v);
      // A word write selects and stores at once: 090Fh puts 09h into register 0Fh. A byte write
      // only selects.
      if (width == 2) {
        crt[crt_index_] = static_cast<u8>(v >> 8);
        crt_writes.push_back({crt_index_, static_cast<u8>(v >> 8)});
      }
    });
    p.on_read(base + 1, [this](u16) { return crt[crt_index_]; });
  }
  p.on_write(0x3C0, [this](u16, u32 v, int) { attribute_index_ = static_cast<u8>(v); });
  p.on_read(0x3C1, [this](u16) -> u8 {
    // Bit 0 of this register, like bit 0 of the graphics register further down, tells graphics
    // from text; other indexes read as zero.
    if (attribute_index_ != 0x10) return 0;
    return bios_modes.count(mode) && bios_modes[mode].graphics ? 0x01 : 0x00;
  });
  p.on_write(0x3CE, [this](u16, u32 v, int) { graphics_index_ = static_cast<u8>(v); });
  p.on_read(0x3CF, [this](u16) -> u8 {
    if (graphics_index_ != 0x06) return 0;
    return bios_modes.count(mode) && bios_modes[mode].graphics ? 0x01 : 0x0E;
  });
}

}  // namespace video_fake
