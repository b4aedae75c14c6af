// The probe's report: what the boot image handed over, as key=value lines between
// "probe=begin" and "probe=end" (the keys are listed at the top of tests/emu/harness.py).
#include "tests/probe_kernel/probe_kernel.h"
#include "tests/probe_kernel/probe_output.h"

namespace {

// Field offsets of the boot parameters block.
constexpr u32 bp_size = 4096;
constexpr u32 off_cursor_col = 0x000, off_cursor_row = 0x001, off_memory_kib_88h = 0x002;
constexpr u32 off_current_bios_mode = 0x006, off_text_columns = 0x007, off_text_rows = 0x00E;
constexpr u32 off_display_type = 0x00F, off_x_resolution = 0x012, off_y_resolution = 0x014;
constexpr u32 off_bits_per_pixel = 0x016, off_frame_base = 0x018, off_bytes_per_line = 0x024;
constexpr u32 off_frame_flags = 0x036, off_frame_base_high = 0x03A;
constexpr u32 off_rsdp_location = 0x070;
constexpr u32 off_initrd_address_high = 0x0C0, off_initrd_length_high = 0x0C4;
constexpr u32 off_command_line_address_high = 0x0C8;
constexpr u32 off_firmware_info = 0x1C0;
constexpr u32 off_memory_kib_e801h = 0x1E0, off_part32_stack_word = 0x1E4;
constexpr u32 off_e820_count = 0x1E8, off_keyboard_flags = 0x1EB, off_boot_signing_status = 0x1EC;
constexpr u32 off_stale_fields_marker = 0x1EF;
constexpr u32 off_requested_screen_mode = 0x1FA, off_loader_id = 0x210, off_handoff_flags = 0x211;
constexpr u32 off_initrd_address = 0x218, off_initrd_length = 0x21C;
constexpr u32 off_command_line_address = 0x228, off_load_alignment = 0x230;
constexpr u32 off_feature_flags = 0x236, off_chain_head_address = 0x250;
constexpr u32 off_unpack_area_size = 0x260;
constexpr u32 off_e820_ranges = 0x2D0, e820_record_size = 20, e820_capacity = 128;

const u8* block;

template <typename T>
T field(u32 offset) {
  T value;
  __builtin_memcpy(&value, block + offset, sizeof(T));
  return value;
}

u64 field64_from(u32 address) {
  u64 value;
  __builtin_memcpy(&value, reinterpret_cast<const void*>(address), 8);
  return value;
}

// Distances an image may not hand over: a value above 4 GiB cannot be reached with paging off.
bool reachable(u64 address, u64 length) { return address != 0 && address + length <= 0x100000000ull; }

u32 fnv1a(const u8* bytes, u32 count) {
  u32 hash = 0x811C9DC5;
  for (u32 i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * 0x01000193;
  return hash;
}

// Absolute address words: the relocation pass must add the placement's distance from 16 MiB
// to each; the expected value is computed PC-relatively at run time. plain_word is an ordinary
// number that looks like an address and must be left alone.
int data_word_target;
int bss_word_target_storage[4];
const char rodata_word_target[] = "probe";
void* relocated_words[] = {
    reinterpret_cast<void*>(&probe_entry), reinterpret_cast<void*>(&probe_main),
    const_cast<char*>(rodata_word_target), &data_word_target, &bss_word_target_storage[3],
    const_cast<char*>(rodata_word_target + 3), probe_kernel_start,
};
volatile u32 plain_word = 0xC1000000;

struct relocation_check {
  u32 failures = 0;
  u32 first_bad = 0xFFFFFFFF;  // index; 0x10000 + i for the padding's words, 0xFFFFFFFE plain_word
  u32 found = 0, expected = 0;

  void note(u32 index, u32 word, u32 want) {
    if (!failures++) {
      first_bad = index;
      found = word;
      expected = want;
    }
  }
};

// The address where the object runs. The empty asm keeps the compiler from folding a table of
// these into static data, where it would hold link-time addresses.
u32 running_address(const void* object) {
  u32 address = reinterpret_cast<u32>(object);
  asm("" : "+r"(address));
  return address;
}

relocation_check check_relocations() {
  const u32 expected[] = {
      running_address(reinterpret_cast<const void*>(&probe_entry)),
      running_address(reinterpret_cast<const void*>(&probe_main)),
      running_address(rodata_word_target),
      running_address(&data_word_target),
      running_address(&bss_word_target_storage[3]),
      running_address(rodata_word_target + 3),
      running_address(probe_kernel_start),
  };
  static_assert(sizeof(expected) / 4 == sizeof(relocated_words) / sizeof(relocated_words[0]));
  // Read through volatile: the compiler knows the initial values and would fold them.
  void* const volatile* words = relocated_words;
  relocation_check check;
  for (u32 i = 0; i < sizeof(expected) / 4; ++i) {
    u32 word = reinterpret_cast<u32>(words[i]);
    if (word - 0xC0000000u != expected[i]) check.note(i, word, expected[i] + 0xC0000000u);
  }
  // The padding's words each name a place in the padding code, stride bytes apart.
  u32 base = running_address(probe_padding_code);
  for (u32 i = 0; i < probe_padding_word_count; ++i) {
    u32 want = base + i * probe_padding_word_stride;
    if (probe_padding_words[i] - 0xC0000000u != want) check.note(0x10000 + i, probe_padding_words[i], want + 0xC0000000u);
  }
  if (plain_word != 0xC1000000) check.note(0xFFFFFFFE, plain_word, 0xC1000000);
  return check;
}

void report_registers(const probe_entry_registers& r) {
  report_hex("eax", r.eax);
  report_hex("ebx", r.ebx);
  report_hex("ecx", r.ecx);
  report_hex("edx", r.edx);
  report_hex("esi", r.esi);
  report_hex("edi", r.edi);
  report_hex("ebp", r.ebp);
  report_hex("esp", r.esp);
  report_hex("eflags", r.eflags);
  report_hex("cs", r.cs);
  report_hex("ds", r.ds);
  report_hex("es", r.es);
  report_hex("fs", r.fs);
  report_hex("gs", r.gs);
  report_hex("ss", r.ss);
  report_hex("cr0", r.cr0);
  report_decimal("if", (r.eflags >> 9) & 1);
  report_decimal("df", (r.eflags >> 10) & 1);
  report_decimal("pg", r.cr0 >> 31);
  report_hex("entry_address", running_address(reinterpret_cast<const void*>(&probe_entry)));
  report_hex("kernel_start", running_address(probe_kernel_start));
}

void report_text_at(const char* key, u32 address, u32 limit) {
  serial_text(key);
  serial_char('=');
  const u8* text = reinterpret_cast<const u8*>(address);
  u32 n = 0;
  while (n < limit && text[n]) ++n;
  serial_escaped(text, n);
  serial_text("\n");
}

void report_display() {
  report_decimal("cursor_col", field<u8>(off_cursor_col));
  report_decimal("cursor_row", field<u8>(off_cursor_row));
  report_hex("current_bios_mode", field<u8>(off_current_bios_mode));
  report_decimal("text_columns", field<u8>(off_text_columns));
  report_decimal("text_rows", field<u8>(off_text_rows));
  report_hex("display_type", field<u8>(off_display_type));
  report_decimal("x_resolution", field<u16>(off_x_resolution));
  report_decimal("y_resolution", field<u16>(off_y_resolution));
  report_decimal("bits_per_pixel", field<u16>(off_bits_per_pixel));
  report_hex("frame_base", field<u32>(off_frame_base));
  report_hex("frame_base_high", field<u32>(off_frame_base_high));
  report_hex("frame_flags", field<u32>(off_frame_flags));
  report_decimal("bytes_per_line", field<u16>(off_bytes_per_line));
}

void report_memory() {
  report_decimal("memory_kib_88h", field<u16>(off_memory_kib_88h));
  report_decimal("memory_kib_e801h", field<u32>(off_memory_kib_e801h));
  u32 count = field<u8>(off_e820_count);
  report_decimal("e820_count", count);
  if (count > e820_capacity) count = e820_capacity;
  for (u32 i = 0; i < count; ++i) {
    u32 at = off_e820_ranges + i * e820_record_size;
    serial_text("e820.");
    serial_decimal(i);
    serial_char('=');
    serial_hex(field<u64>(at), 16);
    serial_char(':');
    serial_hex(field<u64>(at + 8), 16);
    serial_char(':');
    serial_decimal(field<u32>(at + 16));
    serial_text("\n");
  }
}

void report_command_line_and_initrd() {
  u32 cmdline = field<u32>(off_command_line_address);
  report_hex("command_line_address", cmdline);
  report_hex("command_line_address_high", field<u32>(off_command_line_address_high));
  if (cmdline && !field<u32>(off_command_line_address_high)) report_text_at("command_line", cmdline, 4096);
  u64 initrd = (u64{field<u32>(off_initrd_address_high)} << 32) | field<u32>(off_initrd_address);
  u64 length = (u64{field<u32>(off_initrd_length_high)} << 32) | field<u32>(off_initrd_length);
  report_hex64("initrd_address", initrd);
  report_hex64("initrd_length", length);
  if (reachable(initrd, length)) {
    report_hex("initrd_fnv1a", fnv1a(reinterpret_cast<const u8*>(static_cast<u32>(initrd)),
                                     static_cast<u32>(length)));
  }
}

void report_loader_fields() {
  report_hex("loader_id", field<u8>(off_loader_id));
  report_hex("handoff_flags", field<u8>(off_handoff_flags));
  report_hex("keyboard_flags", field<u8>(off_keyboard_flags));
  report_hex("boot_signing_status", field<u8>(off_boot_signing_status));
  report_hex("stale_fields_marker", field<u8>(off_stale_fields_marker));
  report_hex("feature_flags", field<u16>(off_feature_flags));
  report_hex("requested_screen_mode", field<u16>(off_requested_screen_mode));
  report_hex("load_alignment", field<u32>(off_load_alignment));
  report_hex("unpack_area_size", field<u32>(off_unpack_area_size));
  report_hex("part32_stack_word", field<u32>(off_part32_stack_word));
}

void report_firmware() {
  u64 rsdp = field<u64>(off_rsdp_location);
  report_hex64("rsdp_location", rsdp);
  if (reachable(rsdp, 8)) {
    serial_text("rsdp_signature=");
    serial_escaped(reinterpret_cast<const u8*>(static_cast<u32>(rsdp)), 8);
    serial_text("\n");
  }
  serial_text("fw_kind_tag=");
  serial_escaped(block + off_firmware_info, 4);
  serial_text("\n");
  static const char names[8][24] = {"fw_kind_word",         "fw_system_table",     "fw_descriptor_size",
                                    "fw_descriptor_version", "fw_memory_map",       "fw_memory_map_size",
                                    "fw_system_table_high", "fw_memory_map_high"};
  for (u32 i = 1; i < 8; ++i) report_hex(names[i], field<u32>(off_firmware_info + 4 * i));
}

// The chain records the UEFI stub hands over: u64 next, u32 kind, u32 body length, body.
void report_chain() {
  u64 next = field<u64>(off_chain_head_address);
  report_hex64("chain_head_address", next);
  for (u32 i = 0; next && i < 64; ++i) {
    if (!reachable(next, 16)) {
      report_decimal("chain_unreachable", i);
      return;
    }
    u32 at = static_cast<u32>(next);
    u32 kind, length;
    __builtin_memcpy(&kind, reinterpret_cast<const void*>(at + 8), 4);
    __builtin_memcpy(&length, reinterpret_cast<const void*>(at + 12), 4);
    serial_text("chain.");
    serial_decimal(i);
    serial_char('=');
    serial_hex(at, 8);
    serial_char(':');
    serial_decimal(kind);
    serial_char(':');
    serial_decimal(length);
    serial_char(':');
    u32 shown = length < 256 ? length : 256;
    const u8* body = reinterpret_cast<const u8*>(at + 16);
    for (u32 b = 0; b < shown; ++b) {
      serial_char("0123456789abcdef"[body[b] >> 4]);
      serial_char("0123456789abcdef"[body[b] & 0xF]);
    }
    serial_text("\n");
    next = field64_from(at);
  }
}

// The whole block, 32 bytes a line, so a scenario can check any byte.
void report_block_dump() {
  for (u32 at = 0; at < bp_size; at += 32) {
    serial_text("bp.");
    serial_char("0123456789abcdef"[(at >> 8) & 0xF]);
    serial_char("0123456789abcdef"[(at >> 4) & 0xF]);
    serial_char("0123456789abcdef"[at & 0xF]);
    serial_char('=');
    for (u32 b = 0; b < 32; ++b) {
      serial_char("0123456789abcdef"[block[at + b] >> 4]);
      serial_char("0123456789abcdef"[block[at + b] & 0xF]);
    }
    serial_text("\n");
  }
}

void report_text_screen() {
  u32 columns = field<u8>(off_text_columns), rows = field<u8>(off_text_rows);
  if (!columns || !rows) {
    columns = 80;
    rows = 25;
  }
  if (columns * rows * 2 > 0x8000) return;
  u32 memory = field<u8>(off_current_bios_mode) == 7 ? 0xB0000 : 0xB8000;
  const u8* cells = reinterpret_cast<const u8*>(memory);
  for (u32 row = 0; row < rows; ++row) {
    u8 line[256];
    u32 n = 0;
    for (u32 col = 0; col < columns; ++col) line[n++] = cells[2 * (row * columns + col)];
    while (n && (line[n - 1] == ' ' || line[n - 1] == 0)) --n;
    if (!n) continue;
    serial_text("vga.");
    serial_decimal(row);
    serial_char('=');
    serial_escaped(line, n);
    serial_text("\n");
  }
}

}  // namespace

extern "C" void probe_main() {
  serial_init();
  serial_text("\nprobe=begin\n");
  const probe_entry_registers& r = probe_entry_state;
  report_registers(r);
  relocation_check check = check_relocations();
  u32 bad = check.failures;
  report_decimal("relocation_words", sizeof(relocated_words) / sizeof(relocated_words[0]) + probe_padding_word_count + 1);
  report_decimal("relocation_failures", bad);
  if (bad) {
    report_hex("relocation_first_bad", check.first_bad);
    report_hex("relocation_first_bad_word", check.found);
    report_hex("relocation_first_bad_expected", check.expected);
  }
  report_hex("boot_params", r.esi);
  block = reinterpret_cast<const u8*>(r.esi);
  // Without a block nothing else can be read; the scenario sees the missing keys.
  if (r.esi && r.esi < 0xFFFFF000u) {
    report_display();
    report_memory();
    report_command_line_and_initrd();
    report_loader_fields();
    report_firmware();
    report_chain();
    report_block_dump();
  }
  report_text_screen();
  serial_text(bad ? "probe_result=fail\n" : "probe_result=pass\n");
  serial_text("probe=end\n");
  port_out32(debug_exit_port, bad ? debug_exit_fail : debug_exit_pass);
}
