// The probe's report: what the boot image handed over, as key=value lines between
// "probe=begin" and "probe=end" (the keys are listed at the top of tests/emu/harness.py).
#include "tests/probe_kernel/probe_kernel.h"
#include "tests/probe_kernel/probe_output.h"

#include "common/boot_params.h"

namespace {

const boot_params* block;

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
  report_hex("tr", r.tr);
  report_hex("ldtr", r.ldtr);
  report_hex("gdtr_base", r.gdtr_base);
  report_hex("gdtr_limit", r.gdtr_limit);
  report_hex("idtr_base", r.idtr_base);
  report_hex("idtr_limit", r.idtr_limit);
  report_hex("pic_master_mask", r.pic_master_mask);
  report_hex("pic_slave_mask", r.pic_slave_mask);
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
  report_decimal("cursor_col", block->display_info.cursor_col);
  report_decimal("cursor_row", block->display_info.cursor_row);
  report_hex("current_bios_mode", block->display_info.current_bios_mode);
  report_decimal("text_columns", block->display_info.text_columns);
  report_decimal("text_rows", block->display_info.text_rows);
  report_hex("display_type", block->display_info.display_type);
  report_decimal("x_resolution", block->display_info.x_resolution);
  report_decimal("y_resolution", block->display_info.y_resolution);
  report_decimal("bits_per_pixel", block->display_info.bits_per_pixel);
  report_hex("frame_base", block->display_info.frame_base);
  report_hex("frame_base_high", block->display_info.frame_base_high);
  report_hex("frame_flags", block->display_info.frame_flags);
  report_decimal("bytes_per_line", block->display_info.bytes_per_line);
}

void report_memory() {
  report_decimal("memory_kib_88h", block->display_info.memory_kib_88h);
  report_decimal("memory_kib_e801h", block->memory_kib_e801h);
  u32 count = block->e820_count;
  report_decimal("e820_count", count);
  if (count > e820_capacity) count = e820_capacity;
  for (u32 i = 0; i < count; ++i) {
    const e820_record& range = block->e820_ranges[i];
    serial_text("e820.");
    serial_decimal(i);
    serial_char('=');
    serial_hex(range.range_base, 16);
    serial_char(':');
    serial_hex(range.range_length, 16);
    serial_char(':');
    serial_decimal(range.range_type);
    serial_text("\n");
  }
}

void report_command_line_and_initrd() {
  u32 cmdline = block->boot_header.command_line_address;
  report_hex("command_line_address", cmdline);
  report_hex("command_line_address_high", block->command_line_address_high);
  if (cmdline && !block->command_line_address_high) report_text_at("command_line", cmdline, 4096);
  u64 initrd = (u64{block->initrd_address_high} << 32) | block->boot_header.initrd_address;
  u64 length = (u64{block->initrd_length_high} << 32) | block->boot_header.initrd_length;
  report_hex64("initrd_address", initrd);
  report_hex64("initrd_length", length);
  if (reachable(initrd, length)) {
    report_hex("initrd_fnv1a", fnv1a(reinterpret_cast<const u8*>(static_cast<u32>(initrd)),
                                     static_cast<u32>(length)));
  }
}

void report_loader_fields() {
  report_hex("loader_id", block->boot_header.loader_id);
  report_hex("handoff_flags", block->boot_header.handoff_flags);
  report_hex("keyboard_flags", block->keyboard_flags);
  report_hex("boot_signing_status", block->boot_signing_status);
  report_hex("stale_fields_marker", block->stale_fields_marker);
  report_hex("feature_flags", block->boot_header.feature_flags);
  report_hex("requested_screen_mode", block->boot_header.requested_screen_mode);
  report_hex("load_alignment", block->boot_header.load_alignment);
  report_hex("unpack_area_size", block->boot_header.unpack_area_size);
  report_hex("part32_stack_word", block->part32_stack_word);
}

void report_firmware() {
  u64 rsdp = block->rsdp_location;
  report_hex64("rsdp_location", rsdp);
  if (reachable(rsdp, 8)) {
    serial_text("rsdp_signature=");
    serial_escaped(reinterpret_cast<const u8*>(static_cast<u32>(rsdp)), 8);
    serial_text("\n");
  }
  serial_text("fw_kind_tag=");
  const firmware_info& fw = block->firmware_info;
  serial_escaped(reinterpret_cast<const u8*>(&fw.fw_kind_tag), 4);
  serial_text("\n");
  report_hex("fw_system_table", fw.fw_system_table);
  report_hex("fw_descriptor_size", fw.fw_descriptor_size);
  report_hex("fw_descriptor_version", fw.fw_descriptor_version);
  report_hex("fw_memory_map", fw.fw_memory_map);
  report_hex("fw_memory_map_size", fw.fw_memory_map_size);
  report_hex("fw_system_table_high", fw.fw_system_table_high);
  report_hex("fw_memory_map_high", fw.fw_memory_map_high);
}

// The chain records the UEFI stub hands over: u64 next, u32 kind, u32 body length, body.
void report_chain() {
  u64 next = block->boot_header.chain_head_address;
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
    serial_hex_bytes(body, shown);
    serial_text("\n");
    next = field64_from(at);
  }
}

// The UEFI configuration tables, read through the system table that firmware_info names:
// efi_table.N=GUID:ADDRESS:FIRST64BYTES (GUID bytes as stored). A table the stub publishes
// with a length in front (tpm_log_copy, seed_record, memory_map_snapshot) is also shown whole,
// up to 64 KiB.
// A loop rather than memcmp: the probe links no library routine.
bool same_guid(const u8* a, const u8* b) {
  u32 i = 0;
  while (i < 16 && a[i] == b[i]) ++i;
  return i == 16;
}

void report_efi_tables() {
  u32 system = block->firmware_info.fw_system_table;
  if (block->firmware_info.fw_system_table_high != 0 || !reachable(system, 72)) return;
  u32 count, entries;
  __builtin_memcpy(&count, reinterpret_cast<const void*>(system + 64), 4);
  __builtin_memcpy(&entries, reinterpret_cast<const void*>(system + 68), 4);
  static const u8 tpm_log_copy_guid[16] = {0xB0, 0x9C, 0x79, 0xB7, 0xA2, 0xEC, 0x43, 0x49,
                                           0x96, 0x67, 0x1F, 0xAE, 0x07, 0xB7, 0x47, 0xFA};
  static const u8 seed_record_guid[16] = {0xBC, 0xE5, 0xE1, 0x1C, 0xEB, 0x7C, 0xF2, 0x42,
                                          0x81, 0xE5, 0x8A, 0xAD, 0xF1, 0x80, 0xF5, 0x7B};
  static const u8 map_snapshot_guid[16] = {0x3F, 0x68, 0x0F, 0x80, 0x8B, 0xD0, 0x3A, 0x42,
                                           0xA2, 0x93, 0x96, 0x5C, 0x3C, 0x6F, 0xE2, 0xB4};
  for (u32 i = 0; i < count && i < 64 && reachable(entries + 20 * i, 20); ++i) {
    const u8* entry = reinterpret_cast<const u8*>(entries + 20 * i);
    u32 table;
    __builtin_memcpy(&table, entry + 16, 4);
    serial_text("efi_table.");
    serial_decimal(i);
    serial_char('=');
    serial_hex_bytes(entry, 16);
    serial_char(':');
    serial_hex(table, 8);
    serial_char(':');
    if (reachable(table, 64)) serial_hex_bytes(reinterpret_cast<const u8*>(table), 64);
    serial_text("\n");
    bool tpm = same_guid(entry, tpm_log_copy_guid);
    bool seed = same_guid(entry, seed_record_guid);
    bool map = same_guid(entry, map_snapshot_guid);
    if ((tpm || seed || map) && reachable(table, 20)) {
      u32 length;
      __builtin_memcpy(&length, reinterpret_cast<const void*>(table), 4);
      length = tpm ? length + 12 : seed ? length + 4 : length + 20;
      if (length > 0x10000 || !reachable(table, length)) continue;
      serial_text(tpm ? "tpm_log_copy=" : seed ? "seed_record=" : "memory_map_snapshot=");
      serial_hex_bytes(reinterpret_cast<const u8*>(table), length);
      serial_text("\n");
    }
  }
}

// PCI functions on the first buses through configuration mechanism 1:
// pci.BUS.DEVICE.FUNCTION=VENDOR:DEVICE:CLASS:COMMAND (hex), so a scenario sees what the boot
// image left in the command registers.
u32 pci_config_read(u32 bus, u32 device, u32 function, u32 offset) {
  port_out32(0xCF8, 0x80000000u | bus << 16 | device << 11 | function << 8 | (offset & 0xFC));
  u32 value;
  asm volatile("inl %1, %0" : "=a"(value) : "Nd"(static_cast<u16>(0xCFC)));
  return value;
}

void report_pci() {
  for (u32 bus = 0; bus < 4; ++bus)
    for (u32 device = 0; device < 32; ++device)
      for (u32 function = 0; function < 8; ++function) {
        u32 id = pci_config_read(bus, device, function, 0);
        if ((id & 0xFFFF) == 0xFFFF) {
          if (function == 0) break;
          continue;
        }
        serial_text("pci.");
        serial_decimal(bus);
        serial_char('.');
        serial_decimal(device);
        serial_char('.');
        serial_decimal(function);
        serial_char('=');
        serial_hex(id & 0xFFFF, 4);
        serial_char(':');
        serial_hex(id >> 16, 4);
        serial_char(':');
        serial_hex(pci_config_read(bus, device, function, 8) >> 16, 4);
        serial_char(':');
        serial_hex(pci_config_read(bus, device, function, 4) & 0xFFFF, 4);
        serial_text("\n");
        // A single-function device answers the same for every function number.
        if (function == 0 && !(pci_config_read(bus, device, 0, 12) & 0x00800000)) break;
      }
}

void report_text_screen() {
  // A framebuffer mode has no text cells; where the block says nothing, assume 80 x 25.
  u8 type = block ? block->display_info.display_type : 0;
  if (type == display_vesa_frame || type == display_uefi_frame) return;
  u32 columns = block ? block->display_info.text_columns : 0;
  u32 rows = block ? block->display_info.text_rows : 0;
  if (!columns || !rows) {
    columns = 80;
    rows = 25;
  }
  if (columns * rows * 2 > 0x8000) return;
  u32 memory = block && block->display_info.current_bios_mode == 7 ? 0xB0000 : 0xB8000;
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
  // Without a block nothing else can be read; the scenario sees the missing keys.
  if (r.esi && r.esi < 0xFFFFF000u) {
    block = reinterpret_cast<const boot_params*>(r.esi);
    report_display();
    report_memory();
    report_command_line_and_initrd();
    report_loader_fields();
    report_firmware();
    report_chain();
    report_efi_tables();
    report_pci();
    // The whole block, so a scenario can check any byte.
    report_block_dump("bp.", reinterpret_cast<const u8*>(block));
  }
  report_text_screen();
  serial_text(bad ? "probe_result=fail\n" : "probe_result=pass\n");
  serial_text("probe=end\n");
  port_out32(debug_exit_port, bad ? debug_exit_fail : debug_exit_pass);
}
