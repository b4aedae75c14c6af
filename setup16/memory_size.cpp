#include "setup16/memory_size.h"

#include "setup16/bios_call.h"
#include "setup16/setup_globals.h"
#include "setup16/setup_machine.h"
#include "setup16/setup_sections.h"
#include "setup16/setup_strings.h"

extern "C" {
// Each E820h answer lands here (ES:DI of the call) before it is copied into the map.
SETUP_BSS_E820_BUFFER e820_record e820_buffer;
}

namespace {

constexpr u32 smap_signature = 0x534D4150;  // "SMAP"
constexpr u32 gsic_signature = 0x47534943;  // "GSIC"
constexpr u16 kib_below_16mib = 0x3C00;     // E801h's 1-16 MiB count is at most 15 MiB

void query_e820_map() {
  bios_call_frame in, out;
  reset_bios_regs(&in);
  in.ax = 0xE820;
  in.edx = smap_signature;
  in.cx = sizeof(e820_record);
  in.edi = segment_offset(&e820_buffer);
  in.ebx = 0;

  boot_params& params = setup_boot_params;
  u32 count = 0;
  for (;;) {
    bios_call(0x15, &in, &out);
    in.ebx = out.ebx;
    if (out.eflags & carry_flag) break;
    if (out.eax != smap_signature) {
      // A BIOS that forgets the signature midway cannot be trusted for the ranges before it.
      count = 0;
      break;
    }
    move_bytes(&params.e820_ranges[count], &e820_buffer, sizeof(e820_record));
    ++count;
    if (in.ebx == 0 || count >= e820_capacity) break;
  }
  params.e820_count = static_cast<u8>(count);
}

void query_e801() {
  bios_call_frame in, out;
  reset_bios_regs(&in);
  in.ax = 0xE801;
  bios_call(0x15, &in, &out);
  if (out.eflags & carry_flag) return;
  u16 below_16mib = out.ax, above_16mib = out.bx;
  if (out.cx != 0 || out.dx != 0) {
    below_16mib = out.cx;
    above_16mib = out.dx;
  }
  if (below_16mib > kib_below_16mib) return;
  setup_boot_params.memory_kib_e801h =
      below_16mib == kib_below_16mib ? above_16mib * 64u + kib_below_16mib : below_16mib;
}

void query_88() {
  bios_call_frame in, out;
  reset_bios_regs(&in);
  in.ah = 0x88;
  bios_call(0x15, &in, &out);
  setup_display().memory_kib_88h = out.ax;
}

}  // namespace

void query_memory_size() {
  query_e820_map();
  query_e801();
  query_88();
}

void query_gsic() {
  bios_call_frame in, out;
  reset_bios_regs(&in);
  in.ax = 0xE980;
  in.edx = gsic_signature;
  bios_call(0x15, &in, &out);
  gsic_info& gsic = setup_gsic();
  gsic.gsic_eax = out.eax;
  gsic.gsic_ebx = out.ebx;
  gsic.gsic_ecx = out.ecx;
  gsic.gsic_edx = out.edx;
}
