// The 32-bit test loader: QEMU starts it as a multiboot kernel with the boot image as its first
// module (and an initial ramdisk as the optional second one). It does what a 32-bit boot loader
// does with the image: copies the 32-bit part to the address the scenario names, builds the
// boot parameters block and jumps to the start of the 32-bit part with ESI = the block.
//
// Its command line (QEMU -append) holds the scenario's parameters, each word NAME=NUMBER (C
// syntax: decimal, 0x hex); everything after a word "--" is the kernel command line, and with
// no "--" the block carries no command line at all.
//   place=A        address of the 32-bit part (default 0x100000)
//   round=1        place it at A rounded up to the load_alignment of the image's own header
//                  (0x230), as a 32-bit boot loader does, rather than at A itself
//   align=N        load_alignment (default: the image's)
//   unpack=N       unpack_area_size (default: the image's)
//   stale=N        stale_fields_marker (default 0)
//   junk=1         fill every byte the stale-field clean-up clears with 0xA5, and the kept areas
//                  that are only carried for the kernel with 0x5A
//   rsdp=A         rsdp_location given by the loader
//   feature=N      feature_flags as the loader hands them over
//   columns=N rows=N   text screen size (default 80 x 25; 0 silences the image's console)
//   loader_id=N    (default 0xFF)
// It reports what it did on the serial port as "loader: ..." lines; a refused image ends QEMU
// with exit status 37.
#include "tests/probe_kernel/probe_kernel.h"
#include "tests/probe_kernel/probe_output.h"

#include "common/boot_params.h"

extern "C" [[noreturn]] void loader_enter_part32(u32 entry, u32 boot_params_address);

namespace {

constexpr u32 multiboot_loader_magic = 0x2BADB002;
constexpr u32 debug_exit_loader_refused = 0x12;

struct __attribute__((packed)) multiboot_info {
  u32 flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
  u32 syms[4];
  u32 mmap_length, mmap_addr;
};
static_assert(offsetof(multiboot_info, mmap_addr) == 48);
struct __attribute__((packed)) multiboot_module {
  u32 mod_start, mod_end, string, reserved;
};
struct __attribute__((packed)) multiboot_mmap_entry {
  u32 size;
  u64 base_addr, length;
  u32 type;
};
constexpr u32 mbi_has_cmdline = 1u << 2, mbi_has_mods = 1u << 3, mbi_has_mmap = 1u << 6;

// The kept areas that the system only carries for the kernel (the clean-up keeps them too).
bool kernel_only_area(u32 offset) {
  const u16 areas[] = {0x040, 0x058, 0x080, 0x090, 0x0A0, 0x0B0, 0x13C, 0x1E9, 0x1EA, 0x290, 0xD00};
  for (u16 area : areas)
    if (area == offset) return true;
  return false;
}

alignas(16) boot_params block;
char kernel_command_line[4096];


[[noreturn]] void refuse(const char* why) {
  serial_text("loader: error: ");
  serial_text(why);
  serial_text("\n");
  port_out32(debug_exit_port, debug_exit_loader_refused);
  for (;;) asm volatile("cli; hlt");
}

bool text_starts(const char* text, const char* prefix) {
  while (*prefix)
    if (*text++ != *prefix++) return false;
  return true;
}

bool parse_number(const char* text, u32 length, u64* value) {
  u64 result = 0;
  u32 base = 10, i = 0;
  if (length > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  if (i == length) return false;
  for (; i < length; ++i) {
    char c = text[i];
    u32 digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    result = result * base + digit;
  }
  *value = result;
  return true;
}

struct loader_parameters {
  u32 place = 0x100000;
  u32 round = 0;
  bool has_align = false, has_unpack = false, has_rsdp = false, has_feature = false;
  u32 align = 0, unpack = 0, feature = 0;
  u64 rsdp = 0;
  u32 stale = 0, junk = 0, columns = 80, rows = 25, loader_id = 0xFF;
  bool has_command_line = false;
};

loader_parameters parse_parameters(const char* line) {
  loader_parameters p;
  bool first = true;
  while (*line) {
    while (*line == ' ') ++line;
    const char* word = line;
    while (*line && *line != ' ') ++line;
    u32 length = static_cast<u32>(line - word);
    if (!length) break;
    if (first) {  // QEMU puts the loader's own file name first
      first = false;
      continue;
    }
    if (length == 2 && word[0] == '-' && word[1] == '-') {
      while (*line == ' ') ++line;
      u32 n = 0;
      while (line[n] && n + 1 < sizeof(kernel_command_line)) {
        kernel_command_line[n] = line[n];
        ++n;
      }
      kernel_command_line[n] = 0;
      p.has_command_line = true;
      break;
    }
    const char* equals = word;
    while (equals < line && *equals != '=') ++equals;
    u64 value;
    if (equals == line || !parse_number(equals + 1, static_cast<u32>(line - equals - 1), &value)) {
      refuse("loader parameters are NAME=NUMBER words, then -- and the kernel command line");
    }
    u32 v = static_cast<u32>(value);
    if (text_starts(word, "place=")) p.place = v;
    else if (text_starts(word, "round=")) p.round = v;
    else if (text_starts(word, "align=")) p.align = v, p.has_align = true;
    else if (text_starts(word, "unpack=")) p.unpack = v, p.has_unpack = true;
    else if (text_starts(word, "stale=")) p.stale = v;
    else if (text_starts(word, "junk=")) p.junk = v;
    else if (text_starts(word, "rsdp=")) p.rsdp = value, p.has_rsdp = true;
    else if (text_starts(word, "feature=")) p.feature = v, p.has_feature = true;
    else if (text_starts(word, "columns=")) p.columns = v;
    else if (text_starts(word, "rows=")) p.rows = v;
    else if (text_starts(word, "loader_id=")) p.loader_id = v;
    else refuse("unknown loader parameter");
  }
  return p;
}

void fill_junk() {
  u8* bytes = reinterpret_cast<u8*>(&block);
  for (u32 i = 0; i < sizeof(block); ++i) bytes[i] = 0xA5;
  for (const keep_range& row : boot_params_keep_table) {
    u8 fill = kernel_only_area(row.range_offset) ? 0x5A : 0;
    for (u32 i = 0; i < row.range_bytes; ++i) bytes[row.range_offset + i] = fill;
  }
}

// A blank text screen with the cursor at its top left, so that what the image writes there
// can be read back.
void clear_text_screen(u32 columns, u32 rows) {
  volatile u16* cells = reinterpret_cast<volatile u16*>(0xB8000);
  u32 count = columns * rows;
  if (!count || count > 0x4000) count = 80 * 25;
  for (u32 i = 0; i < count; ++i) cells[i] = 0x0720;
  port_out8(0x3D4, 14);
  port_out8(0x3D5, 0);
  port_out8(0x3D4, 15);
  port_out8(0x3D5, 0);
}

u32 copy_memory_map(const multiboot_info* mbi) {
  if (!(mbi->flags & mbi_has_mmap)) return 0;
  u32 count = 0;
  for (u32 at = mbi->mmap_addr; at < mbi->mmap_addr + mbi->mmap_length && count < e820_capacity;) {
    multiboot_mmap_entry entry;
    __builtin_memcpy(&entry, reinterpret_cast<const void*>(at), sizeof(entry));
    e820_record& range = block.e820_ranges[count++];
    range.range_base = entry.base_addr;
    range.range_length = entry.length;
    range.range_type = entry.type;
    at += entry.size + 4;
  }
  return count;
}

void move_memory(u8* dst, const u8* src, u32 n) {
  if (dst < src) {
    for (u32 i = 0; i < n; ++i) dst[i] = src[i];
  } else {
    for (u32 i = n; i-- > 0;) dst[i] = src[i];
  }
}

}  // namespace

extern "C" void loader_main(u32 magic, const multiboot_info* mbi) {
  serial_init();
  serial_text("\nloader: 32-bit test loader\n");
  if (magic != multiboot_loader_magic) refuse("not started by a multiboot loader");
  if (!(mbi->flags & mbi_has_mods) || mbi->mods_count < 1) refuse("no image module");
  const auto* modules = reinterpret_cast<const multiboot_module*>(mbi->mods_addr);
  const u8* image = reinterpret_cast<const u8*>(modules[0].mod_start);
  u32 image_size = modules[0].mod_end - modules[0].mod_start;
  loader_parameters p = parse_parameters(
      mbi->flags & mbi_has_cmdline ? reinterpret_cast<const char*>(mbi->cmdline) : "");

  const auto* header = reinterpret_cast<const boot_header*>(image + boot_header_offset);
  if (image_size < 0x1000 || header->boot_signature != 0xAA55 ||
      !text_starts(reinterpret_cast<const char*>(header->protocol_magic), "HdrS")) {
    refuse("the module is not a boot image (no boot signature or header magic)");
  }
  u32 setup_sectors = header->real_mode_sectors;
  u32 part32_offset = ((setup_sectors ? setup_sectors : 4) + 1) * 512;
  if (part32_offset >= image_size) refuse("the image has no 32-bit part");
  u32 part32_size = image_size - part32_offset;
  if (p.round && header->load_alignment > 1) {
    u32 mask = header->load_alignment - 1;
    p.place = (p.place + mask) & ~mask;
  }

  if (p.junk) fill_junk();
  boot_header& h = block.boot_header;
  __builtin_memcpy(&h, header, sizeof(boot_header));
  h.loader_id = static_cast<u8>(p.loader_id);
  if (p.has_align) h.load_alignment = p.align;
  if (p.has_unpack) h.unpack_area_size = p.unpack;
  if (p.has_feature) h.feature_flags = static_cast<u16>(p.feature);
  if (p.has_rsdp) block.rsdp_location = p.rsdp;
  block.stale_fields_marker = static_cast<u8>(p.stale);
  h.command_line_address = p.has_command_line ? reinterpret_cast<u32>(kernel_command_line) : 0;
  if (mbi->mods_count >= 2) {
    h.initrd_address = modules[1].mod_start;
    h.initrd_length = modules[1].mod_end - modules[1].mod_start;
  }
  display_info& d = block.display_info;
  d.cursor_col = 0;
  d.cursor_row = 0;
  d.current_bios_mode = 3;
  d.text_columns = static_cast<u8>(p.columns);
  d.text_rows = static_cast<u8>(p.rows);
  d.display_type = display_vga_text;
  d.font_height = 16;
  block.e820_count = static_cast<u8>(copy_memory_map(mbi));
  clear_text_screen(p.columns, p.rows);

  serial_text("loader: image ");
  serial_decimal(image_size);
  serial_text(" bytes, 32-bit part ");
  serial_decimal(part32_size);
  serial_text(" bytes at ");
  serial_hex(p.place, 8);
  serial_text(", load_alignment ");
  serial_hex(h.load_alignment, 8);
  serial_text(", unpack_area_size ");
  serial_hex(h.unpack_area_size, 8);
  serial_text(", block at ");
  serial_hex(reinterpret_cast<u32>(&block), 8);
  serial_text("\n");
  // The block as handed over, so that a scenario can tell what the image changed in it.
  report_block_dump("loader.bp.", reinterpret_cast<const u8*>(&block));

  move_memory(reinterpret_cast<u8*>(p.place), image + part32_offset, part32_size);
  loader_enter_part32(p.place, reinterpret_cast<u32>(&block));
}
