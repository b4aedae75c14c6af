#include "setup16/setup_main.h"

#include "setup16/bios_call.h"
#include "decompressor/cmdline_scan.h"
#include "setup16/cpu_fitness.h"
#include "setup16/early_serial.h"
#include "setup16/memory_size.h"
#include "setup16/protected_mode.h"
#include "setup16/setup_console.h"
#include "setup16/setup_globals.h"
#include "setup16/setup_heap.h"
#include "setup16/setup_machine.h"
#include "setup16/setup_sections.h"
#include "setup16/setup_strings.h"
#include "setup16/video_entry.h"

namespace {

// The old command-line protocol's two words, in the image's MS-DOS header area.
constexpr u32 legacy_cmdline_magic_offset = 0x20;
constexpr u32 legacy_cmdline_offset_offset = 0x22;
constexpr u16 legacy_cmdline_magic = 0xA33F;
constexpr u16 legacy_cmdline_segment = 0x9000;

u16 segment_word(u32 offset) {
  u16 w;
  move_bytes(&w, segment_pointer(offset), 2);
  return w;
}

// An address already in the header wins over the old protocol. An offset at or above
// legacy_cmdline_limit is taken in segment 0x9000: 0x8000 gives 0x98000.
void take_legacy_command_line(boot_header& header) {
  if (header.command_line_address != 0 || segment_word(legacy_cmdline_magic_offset) != legacy_cmdline_magic)
    return;
  u16 offset = segment_word(legacy_cmdline_offset_offset);
  u32 segment = offset < header.legacy_cmdline_limit ? current_ds() : legacy_cmdline_segment;
  header.command_line_address = segment * 16 + offset;
}

// Without the flag the limit stays at setup_heap_start and the heap has no room. Otherwise the
// lower bound wins, keeping 0x400 bytes for the stack: a ceiling of 0x9000 allows 0x9200, but a
// stack that began at 0x9400 holds the limit just below 0x9000.
void set_heap_limit(const boot_header& header) {
  if (!(header.handoff_flags & heap_ceiling_valid)) {
    print_formatted("WARNING: Ancient bootloader, some functionality may be limited!\n");
    return;
  }
  u32 ceiling = header.setup_heap_ceiling + 0x200u;
  u32 below_stack = current_stack_pointer() - 0x400u;
  setup_heap_limit = ceiling < below_stack ? ceiling : below_stack;
}

void set_up_keyboard() {
  bios_call_frame in, out;
  reset_bios_regs(&in);
  in.ah = 0x02;  // shift flags
  bios_call(0x16, &in, &out);
  setup_boot_params.keyboard_flags = out.al;
  reset_bios_regs(&in);
  in.ax = 0x0305;  // typematic rate and delay: the fastest
  in.bx = 0;
  bios_call(0x16, &in, nullptr);
}

}  // namespace

void setup_main() {
  fill_port_access_table();
  // The image's boot_header as the loader left it, at the same offset in the setup segment.
  move_bytes(&setup_boot_params.boot_header, segment_pointer(boot_header_offset), sizeof(boot_header));
  boot_header& header = setup_header();

  take_legacy_command_line(header);
  configure_early_console();
  u32 command_line = header.command_line_address;
  if (command_line > real_mode_limit || scan_option_word(command_line, "debug") != 0)
    print_formatted("early console in setup code\n");

  set_heap_limit(header);

  if (cpu_fitness_report() != 0) {
    print_formatted("Unable to boot - please use a kernel appropriate for your CPU.\n");
    halt_forever();
  }
  query_memory_size();
  set_up_keyboard();
  if (cpu_profile.cpu_level > 5) query_gsic();
  choose_video_mode();
  leave_real_mode();
}
