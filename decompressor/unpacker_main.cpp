#include "decompressor/unpacker_main.h"

#include "decompressor/acpi_root.h"
#include "decompressor/active_boot_params.h"
#include "decompressor/cmdline_scan.h"
#include "decompressor/kernel_unpack.h"
#include "decompressor/machine.h"
#include "decompressor/string_helpers.h"
#include "decompressor/unpack_heap.h"
#include "decompressor/vga_console.h"

u8 cleanup_copy[sizeof(boot_params)];

void clear_stale_fields(boot_params* block) {
  u8* bytes = reinterpret_cast<u8*>(block);
  fill_bytes(cleanup_copy, 0, sizeof cleanup_copy);
  for (const keep_range& row : boot_params_keep_table)
    move_bytes(cleanup_copy + row.range_offset, bytes + row.range_offset, row.range_bytes);
  move_bytes(bytes, cleanup_copy, sizeof cleanup_copy);
}

u32 unpacker_main(u32 boot_params_address, u32 output) {
  active_boot_params = reinterpret_cast<boot_params*>(uintptr_t(boot_params_address));
  boot_params& block = *active_boot_params;
  block.boot_header.handoff_flags &= u8(~handoff_flag_bit1);

  // Memory-encryption request: only first occurrences count; -1 (no command line) on both sides
  // asks for nothing.
  const s32 on = boot_option_word("mem_encrypt=on");
  const s32 off = boot_option_word("mem_encrypt=off");
  if (on > off) block.boot_header.feature_flags |= encryption_request;

  // The two fields just written lie inside the kept boot_header, so the clean-up keeps them.
  if (block.stale_fields_marker != 0) clear_stale_fields(&block);

  // The console, from the block's screen: from here on a halt prints.
  if (block.display_info.current_bios_mode == mono_bios_mode) {
    console_video_memory = mono_video_memory;
    console_crt_port = mono_crt_port;
  } else {
    console_video_memory = colour_video_memory;
    console_crt_port = colour_crt_port;
  }
  console_rows = block.display_info.text_rows;
  console_columns = block.display_info.text_columns;
  port_access_table.read_byte = port_read_byte;
  port_access_table.write_byte = port_write_byte;
  port_access_table.write_word = port_write_word;

  block.rsdp_location = find_acpi_root_pointer();

  unpack_heap_start = u32(uintptr_t(unpack_heap_area));
  unpack_heap_limit = unpack_heap_start + unpack_heap_size;
  if ((output & (output_alignment - 1)) != 0)
    halt_with_message("Destination physical address inappropriately aligned");
  // The heap lies a fixed distance above the output address inside the working area, so
  // its address stands for the whole area.
  if (unpack_heap_start > heap_address_ceiling) halt_with_message("Destination address too large");

  const u32 offset = unpack_kernel_image(output, link_base, halt_with_message);
  // Only the unreported failure to allocate the decoder's table comes back here.
  if (offset == 0xFFFFFFFFu) halt_with_message("Failed to decompress kernel");
  return output + offset;
}
