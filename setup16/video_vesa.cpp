#include "setup16/video_vesa.h"

#include "setup16/bios_call.h"
#include "setup16/setup_globals.h"
#include "setup16/setup_heap.h"
#include "setup16/setup_machine.h"
#include "setup16/setup_sections.h"

SETUP_VBE_BLOCKS vbe_block_area vbe_blocks;

namespace {

// VBE function ax with BX and CX and, when block is given, ES:DI at it; true when the BIOS
// answers AX = 004Fh.
bool vbe_call(u16 ax, u16 bx, u16 cx, void* block) {
  reset_bios_regs(&video_regs);
  video_regs.ax = ax;
  video_regs.bx = bx;
  video_regs.cx = cx;
  if (block) video_regs.edi = segment_offset(block);
  video_regs_call(video_interrupt);
  return video_regs.ax == vbe_success;
}

// Clears the mode information block and asks for mode n.
bool vbe_mode_information(u16 n) {
  __builtin_memset(&vbe_mode_info, 0, sizeof(vbe_mode_info));
  return vbe_call(0x4F01, 0, n, &vbe_mode_info);
}

bool is_text_mode(u16 attributes) { return (attributes & vbe_text_mask) == vbe_text_value; }
bool is_framebuffer_mode(u16 attributes) {
  return (attributes & vbe_framebuffer_bits) == vbe_framebuffer_bits;
}

}  // namespace

int vbe_list_modes() {
  video_mode_entry* list = static_cast<video_mode_entry*>(setup_heap_take(0));
  video_drivers[vesa_driver_row].mode_list = list;
  if (!vbe_call(0x4F00, 0, 0, &vbe_controller_info)) return 0;
  const char* sig = vbe_controller_info.VbeSignature;
  if (sig[0] != 'V' || sig[1] != 'E' || sig[2] != 'S' || sig[3] != 'A') return 0;
  if (vbe_controller_info.VbeVersion <= 0x0101) return 0;

  int count = 0;
  u16 list_segment = vbe_controller_info.VideoModePtr[1];
  // A list that never ends with 0xFFFF is still cut at the end of its segment.
  for (u32 at = vbe_controller_info.VideoModePtr[0]; at <= 0xFFFE; at += 2) {
    u16 k = far_read_u16(list_segment, at);
    if (k == 0xFFFF) break;
    if (setup_heap_free() <= 7) break;
    if (k > 0x1FF) continue;
    if (!vbe_mode_information(k)) continue;
    const ModeInfoBlock& info = vbe_mode_info;
    u16 depth;
    if (is_text_mode(info.ModeAttributes)) {
      depth = 0;
    } else if (is_framebuffer_mode(info.ModeAttributes) &&
               (info.MemoryModel == vbe_memory_packed_pixel ||
                info.MemoryModel == vbe_memory_direct_colour) &&
               info.NumberOfPlanes == 1) {
      depth = info.BitsPerPixel;
    } else {
      continue;
    }
    video_mode_entry* e = static_cast<video_mode_entry*>(setup_heap_take(sizeof(video_mode_entry)));
    e->mode_id = static_cast<u16>(k + vesa_first_mode_id);
    e->columns = info.XResolution;
    e->rows = info.YResolution;
    e->depth = depth;
    count++;
  }
  return count;
}

int vbe_program_mode(const video_mode_entry* e) {
  u16 n = static_cast<u16>(e->mode_id - vesa_first_mode_id);
  if (!vbe_mode_information(n)) return -1;
  const ModeInfoBlock& info = vbe_mode_info;
  s32 graphics;
  if (is_text_mode(info.ModeAttributes)) {
    graphics = 0;
  } else if (is_framebuffer_mode(info.ModeAttributes)) {
    graphics = 1;
    n |= vbe_use_linear_framebuffer;
  } else {
    return -1;
  }
  // Bit 15 of BX stays clear: the BIOS clears the display.
  if (!vbe_call(0x4F02, n, 0, nullptr)) return -1;
  graphics_active = graphics;
  if (!graphics) {
    forced_columns = e->columns;
    forced_rows = e->rows;
    screen_cleared = 1;
    return 0;
  }

  display_info& d = setup_display();
  d.display_type = display_vesa_frame;
  d.mode_attributes = info.ModeAttributes;
  d.bytes_per_line = info.BytesPerScanLine;
  // XResolution, YResolution and the eight colour-field bytes lie in the same order in both
  // records.
  __builtin_memcpy(&d.x_resolution, &info.XResolution, 4);
  d.bits_per_pixel = info.BitsPerPixel;
  d.image_page_count = info.NumberOfImagePages;
  d.frame_base = info.PhysBasePtr;
  __builtin_memcpy(&d.red_bits, &info.RedMaskSize, 8);
  d.frame_memory_size = vbe_controller_info.TotalMemory;

  if (info.BitsPerPixel <= 8) {
    // A palette mode: every colour field is as wide as the DAC.
    u8 dac_width = 6;
    if (vbe_controller_info.Capabilities[0] & 1) {
      if (vbe_call(0x4F08, 0x0800, 0, nullptr)) dac_width = video_regs.bh;
    }
    u8* fields = &d.red_bits;  // size, position, size, position, ...
    for (int i = 0; i < 8; i += 2) {
      fields[i] = dac_width;
      fields[i + 1] = 0;
    }
  }
  if (vbe_call(0x4F0A, 0, 0, nullptr)) {
    d.pm_table_segment = video_regs.es;
    d.pm_table_offset = video_regs.di;
  }
  return 0;
}

void vbe_edid_hook() {}
