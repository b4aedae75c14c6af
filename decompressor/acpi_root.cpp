/*
 * Finds the physical address of the ACPI root pointer by trying sources in order of trust and
 * stopping at the first hit. active_boot_params must be set first, as it supplies both the
 * recorded pointer and the firmware description. The firmware kind derived from that block sets
 * the field offsets and entry size for the table search. Zero means "not found" throughout, which
 * lets each source fall through to the next, ending with a checksum-verified scan of low memory.
 */
#include "decompressor/acpi_root.h"

#include "common/little_endian.h"

#include "decompressor/active_boot_params.h"
#include "decompressor/machine.h"
#include "decompressor/string_helpers.h"
#include "decompressor/vga_console.h"

namespace {

// 8868E871-E4F1-11D3-BC22-0080C73C8881, then EB9D2D30-2D88-11D3-9A16-0090273FC14D.
constexpr config_table_guid efi_acpi_20_table_guid = {{0x71, 0xE8, 0x68, 0x88, 0xF1, 0xE4, 0xD3, 0x11,
                                                       0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
constexpr config_table_guid acpi_table_guid = {{0x30, 0x2D, 0x9D, 0xEB, 0x88, 0x2D, 0xD3, 0x11,
                                                0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// Where the system table keeps NumberOfTableEntries and ConfigurationTable, and the size of one
// configuration-table entry, by firmware width.
constexpr u32 table_entries_offset_64 = 0x68;
constexpr u32 config_table_offset_64 = 0x70;
constexpr u32 config_entry_size_64 = 24;
constexpr u32 table_entries_offset_32 = 0x40;
constexpr u32 config_table_offset_32 = 0x44;
constexpr u32 config_entry_size_32 = 20;
// VendorTable follows the 16-byte GUID at both widths; only the pointer size differs, giving 16 +
// 8 = 24 or 16 + 4 = 20 bytes per entry.
constexpr u32 vendor_table_offset = 16;

// The BIOS keeps the EBDA's real-mode segment in the word at this address.
constexpr u32 ebda_segment_address = 0x40E;
constexpr u32 bios_data_area_segment = 0x40;
constexpr u32 ebda_scan_bytes = 0x400;
constexpr u32 bios_area_start = 0xE0000;
constexpr u32 bios_area_end = 0x100000;
// ACPI places the structure on a 16-byte boundary, so other addresses need no test.
constexpr u32 rsdp_step = 16;
constexpr u32 rsdp_base_bytes = 20;
constexpr u32 rsdp_extended_bytes = 36;
constexpr u32 rsdp_revision_offset = 15;

u32 read_u32(u32 address) { return load_le32(physical_pointer(address, 4)); }

u16 read_u16(u32 address) { return load_le16(physical_pointer(address, 2)); }

// The sum wraps modulo 256; an ACPI structure is valid when its bytes, checksum included, add up
// to zero.
u8 byte_sum(const u8* p, u32 n) {
  u8 sum = 0;
  for (u32 i = 0; i < n; ++i) sum = u8(sum + p[i]);
  return sum;
}

// The signature is compared first because it is cheap and rejects nearly all candidates. Revisions
// below 2 have only the 20-byte checksum; later ones must pass the 36-byte sum as well.
bool is_root_pointer(u32 address) {
  const u8* p = physical_pointer(address, rsdp_extended_bytes);
  if (text_compare_n(reinterpret_cast<const char*>(p), "RSD PTR ", 8) != 0) return false;
  if (byte_sum(p, rsdp_base_bytes) != 0) return false;
  // The Length field is not trusted: the extended sum always covers 36 bytes.
  return p[rsdp_revision_offset] < 2 || byte_sum(p, rsdp_extended_bytes) == 0;
}

// The end is exclusive. The BIOS area from 0xE0000 to 0x100000 gives 0x20000 / 16 = 8192
// candidates.
u32 scan_for_root_pointer(u32 start, u32 end) {
  for (u32 address = start; address < end; address += rsdp_step) {
    if (is_root_pointer(address)) return address;
  }
  return 0;
}

}  // namespace

firmware_kind efi_firmware_kind(const boot_params* block) {
  const firmware_info& info = block->firmware_info;
  const char* tag = reinterpret_cast<const char*>(&info.fw_kind_tag);
  firmware_kind kind = fw_kind_none;
  if (text_compare_n(tag, "EL64", 4) == 0) {
    kind = fw_kind_64;
  } else if (text_compare_n(tag, "EL32", 4) == 0) {
    kind = fw_kind_32;
  }
  // Tables above 4 GiB are out of reach with paging off.
  if (info.fw_system_table_high != 0 || info.fw_memory_map_high != 0) kind = fw_kind_none;
  return kind;
}

u32 recorded_system_table(const boot_params* block) { return block->firmware_info.fw_system_table; }

// All checks come before the first physical read, and the out parameters stay untouched when -22
// is returned.
int recorded_config_table(const boot_params* block, u32* table, u32* count) {
  const u32 system_table = recorded_system_table(block);
  const firmware_kind kind = efi_firmware_kind(block);
  if (table == nullptr || count == nullptr || system_table == 0 || kind == fw_kind_none) return -22;
  if (kind == fw_kind_64) {
    *table = read_u32(system_table + config_table_offset_64);
    *count = read_u32(system_table + table_entries_offset_64);
  } else {
    *table = read_u32(system_table + config_table_offset_32);
    *count = read_u32(system_table + table_entries_offset_32);
  }
  return 0;
}

u32 recorded_table_search(const boot_params* block, u32 table, u32 count, config_table_guid guid) {
  const firmware_kind kind = efi_firmware_kind(block);
  if (kind == fw_kind_none || count == 0) return 0;
  const u32 entry_size = kind == fw_kind_64 ? config_entry_size_64 : config_entry_size_32;
  for (u32 i = 0; i < count; ++i) {
    const u32 entry = table + entry_size * i;
    // This test precedes the GUID comparison, so an entry with a nonzero high half ends the search
    // even if its GUID is not the wanted one.
    if (kind == fw_kind_64 && read_u32(entry + vendor_table_offset + 4) != 0) return 0;
    if (!bytes_differ(physical_pointer(entry, sizeof guid), guid.bytes, sizeof guid))
      return read_u32(entry + vendor_table_offset);
  }
  return 0;
}

u64 find_acpi_root_pointer() {
  const boot_params* block = active_boot_params;
  // A pointer the loader recorded wins; nothing is read.
  if (block->rsdp_location != 0) return block->rsdp_location;
  // The configuration tables a UEFI-aware loader recorded: the ACPI 2.0 table first.
  if (efi_firmware_kind(block) != fw_kind_none) {
    if (recorded_system_table(block) == 0)
      halt_with_message("EFI support advertised, but unable to locate system table.");
    u32 table = 0;
    u32 count = 0;
    // A missing table halts, but a table without either ACPI GUID does not: control then goes on
    // to the BIOS scan.
    if (recorded_config_table(block, &table, &count) != 0 || table == 0)
      halt_with_message("EFI config table not found.");
    u32 found = recorded_table_search(block, table, count, efi_acpi_20_table_guid);
    if (found != 0) return found;
    found = recorded_table_search(block, table, count, acpi_table_guid);
    if (found != 0) return found;
  }
  // The BIOS areas: the EBDA, then the read-only BIOS area. Segment 0x40 and below would be the
  // BIOS data area itself or lower: no EBDA there.
  u32 found = 0;
  const u32 segment = read_u16(ebda_segment_address);
  if (segment > bios_data_area_segment) {
    // A segment counts 16-byte units: 0x9FC0 becomes 0x9FC00, and the scan covers the 1 KiB up to
    // 0xA0000.
    const u32 ebda = segment * 16;
    found = scan_for_root_pointer(ebda, ebda + ebda_scan_bytes);
  }
  if (found == 0) found = scan_for_root_pointer(bios_area_start, bios_area_end);
  return found;
}
