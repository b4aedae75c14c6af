// The boot parameters block: the one record that travels through every road and is handed to the
// kernel. Its layout is the interface between the setup program, the 32-bit entry stage, the
// decompressor, the UEFI stub, outside boot loaders and the kernel, so every field sits at a fixed
// offset and is checked at compile time. Little-endian, packed, 4,096 bytes.
#pragma once

#include "common/types.h"

// Text screen or framebuffer description, block offsets 0x000-0x03f.
struct __attribute__((packed)) display_info {
  u8 cursor_col;            // decompressor reads it before and writes it after every string
  u8 cursor_row;
  u16 memory_kib_88h;       // INT 15h AH=88h, KiB above 1 MiB
  u16 display_page;
  u8 current_bios_mode;     // 7 = monochrome (0xB0000, CRT at 0x3B4), else colour
  u8 text_columns;          // 0 silences the decompressor console
  u8 cursor_state;          // bit 0: hardware cursor hidden
  u8 reserved_09;
  u16 ega_config_word;
  u8 reserved_0c[2];
  u8 text_rows;             // 0 silences the decompressor console
  u8 display_type;
  u16 font_height;
  u16 x_resolution;
  u16 y_resolution;
  u16 bits_per_pixel;
  u32 frame_base;
  u32 frame_memory_size;    // setup: 64 KiB units; stub: bytes
  u8 reserved_20[4];
  u16 bytes_per_line;
  u8 red_bits;
  u8 red_shift;
  u8 green_bits;
  u8 green_shift;
  u8 blue_bits;
  u8 blue_shift;
  u8 pad_bits;
  u8 pad_shift;
  u16 pm_table_segment;
  u16 pm_table_offset;
  u16 image_page_count;
  u16 mode_attributes;
  u32 frame_flags;          // unaligned on purpose: the layout is fixed
  u32 frame_base_high;
  u8 reserved_3e[2];
};
static_assert(sizeof(display_info) == 64);
static_assert(offsetof(display_info, cursor_col) == 0x00);
static_assert(offsetof(display_info, cursor_row) == 0x01);
static_assert(offsetof(display_info, memory_kib_88h) == 0x02);
static_assert(offsetof(display_info, display_page) == 0x04);
static_assert(offsetof(display_info, current_bios_mode) == 0x06);
static_assert(offsetof(display_info, text_columns) == 0x07);
static_assert(offsetof(display_info, cursor_state) == 0x08);
static_assert(offsetof(display_info, reserved_09) == 0x09);
static_assert(offsetof(display_info, ega_config_word) == 0x0a);
static_assert(offsetof(display_info, reserved_0c) == 0x0c);
static_assert(offsetof(display_info, text_rows) == 0x0e);
static_assert(offsetof(display_info, display_type) == 0x0f);
static_assert(offsetof(display_info, font_height) == 0x10);
static_assert(offsetof(display_info, x_resolution) == 0x12);
static_assert(offsetof(display_info, y_resolution) == 0x14);
static_assert(offsetof(display_info, bits_per_pixel) == 0x16);
static_assert(offsetof(display_info, frame_base) == 0x18);
static_assert(offsetof(display_info, frame_memory_size) == 0x1c);
static_assert(offsetof(display_info, reserved_20) == 0x20);
static_assert(offsetof(display_info, bytes_per_line) == 0x24);
static_assert(offsetof(display_info, red_bits) == 0x26);
static_assert(offsetof(display_info, red_shift) == 0x27);
static_assert(offsetof(display_info, green_bits) == 0x28);
static_assert(offsetof(display_info, green_shift) == 0x29);
static_assert(offsetof(display_info, blue_bits) == 0x2a);
static_assert(offsetof(display_info, blue_shift) == 0x2b);
static_assert(offsetof(display_info, pad_bits) == 0x2c);
static_assert(offsetof(display_info, pad_shift) == 0x2d);
static_assert(offsetof(display_info, pm_table_segment) == 0x2e);
static_assert(offsetof(display_info, pm_table_offset) == 0x30);
static_assert(offsetof(display_info, image_page_count) == 0x32);
static_assert(offsetof(display_info, mode_attributes) == 0x34);
static_assert(offsetof(display_info, frame_flags) == 0x36);
static_assert(offsetof(display_info, frame_base_high) == 0x3a);
static_assert(offsetof(display_info, reserved_3e) == 0x3e);

// display_type values.
constexpr u8 display_vga_text = 0x01;
constexpr u8 display_vesa_frame = 0x23;
constexpr u8 display_uefi_frame = 0x70;

// What BIOS INT 15h AX=E980h (EDX = "GSIC") returned, block offsets 0x060-0x06f.
struct __attribute__((packed)) gsic_info {
  u32 gsic_eax;
  u32 gsic_ebx;
  u32 gsic_ecx;
  u32 gsic_edx;
};
static_assert(sizeof(gsic_info) == 16);
static_assert(offsetof(gsic_info, gsic_eax) == 0);
static_assert(offsetof(gsic_info, gsic_ebx) == 4);
static_assert(offsetof(gsic_info, gsic_ecx) == 8);
static_assert(offsetof(gsic_info, gsic_edx) == 12);

// UEFI firmware description, block offsets 0x1c0-0x1df.
struct __attribute__((packed)) firmware_info {
  u32 fw_kind_tag;            // the four bytes "EL32" or "EL64"; anything else: no UEFI
  u32 fw_system_table;
  u32 fw_descriptor_size;
  u32 fw_descriptor_version;
  u32 fw_memory_map;
  u32 fw_memory_map_size;
  u32 fw_system_table_high;   // nonzero: a reader treats the block as describing no UEFI
  u32 fw_memory_map_high;     // likewise
};
static_assert(sizeof(firmware_info) == 32);
static_assert(offsetof(firmware_info, fw_kind_tag) == 0x00);
static_assert(offsetof(firmware_info, fw_system_table) == 0x04);
static_assert(offsetof(firmware_info, fw_descriptor_size) == 0x08);
static_assert(offsetof(firmware_info, fw_descriptor_version) == 0x0c);
static_assert(offsetof(firmware_info, fw_memory_map) == 0x10);
static_assert(offsetof(firmware_info, fw_memory_map_size) == 0x14);
static_assert(offsetof(firmware_info, fw_system_table_high) == 0x18);
static_assert(offsetof(firmware_info, fw_memory_map_high) == 0x1c);

// fw_kind_tag as a little-endian u32 of its four ASCII bytes.
constexpr u32 fw_kind_tag_el32 = 'E' | ('L' << 8) | ('3' << 16) | (u32('2') << 24);
constexpr u32 fw_kind_tag_el64 = 'E' | ('L' << 8) | ('6' << 16) | (u32('4') << 24);

// One memory range, the layout of the BIOS E820h buffer.
struct __attribute__((packed)) e820_record {
  u64 range_base;
  u64 range_length;
  u32 range_type;
};
static_assert(sizeof(e820_record) == 20);
static_assert(offsetof(e820_record, range_base) == 0);
static_assert(offsetof(e820_record, range_length) == 8);
static_assert(offsetof(e820_record, range_type) == 16);

// Range types, named as ACPI names them.
constexpr u32 AddressRangeMemory = 1;
constexpr u32 AddressRangeReserved = 2;
constexpr u32 AddressRangeACPI = 3;
constexpr u32 AddressRangeNVS = 4;
constexpr u32 AddressRangeUnusable = 5;
constexpr u32 AddressRangePersistentMemory = 7;

constexpr u32 e820_capacity = 128;

// The boot-protocol header, 123 bytes at file offset 0x1f1 and mirrored at the same offset in
// the block. The comments give the block (and file) offset of each field.
struct __attribute__((packed)) boot_header {
  u8 real_mode_sectors;        // 0x1f1
  u16 flag_word_1f2;           // 0x1f2
  u32 part32_paragraphs;       // 0x1f4
  u16 reserved_1f8;            // 0x1f8
  u16 requested_screen_mode;   // 0x1fa
  u16 reserved_1fc;            // 0x1fc
  u16 boot_signature;          // 0x1fe
  u8 real_mode_entry[2];       // 0x200
  u8 protocol_magic[4];        // 0x202 "HdrS"
  u16 protocol_revision;       // 0x206
  u32 irq_disable_hook;        // 0x208 16:16 far pointer, 0 = none
  u16 fixed_word_20c;          // 0x20c
  u16 version_text_offset;     // 0x20e
  u8 loader_id;                // 0x210
  u8 handoff_flags;            // 0x211
  u16 legacy_cmdline_limit;    // 0x212
  u32 pm_entry_address;        // 0x214
  u32 initrd_address;          // 0x218
  u32 initrd_length;           // 0x21c
  u32 reserved_220;            // 0x220
  u16 setup_heap_ceiling;      // 0x224
  u8 reserved_226;             // 0x226
  u8 reserved_227;             // 0x227
  u32 command_line_address;    // 0x228
  u32 initrd_ceiling;          // 0x22c
  u32 load_alignment;          // 0x230
  u8 fixed_byte_234;           // 0x234
  u8 least_alignment_shift;    // 0x235
  u16 feature_flags;           // 0x236
  u32 command_line_limit;      // 0x238
  u32 reserved_23c;            // 0x23c
  u64 reserved_240;            // 0x240
  u32 packed_kernel_offset;    // 0x248
  u32 packed_kernel_length;    // 0x24c
  u64 chain_head_address;      // 0x250
  u64 suggested_load_address;  // 0x258
  u32 unpack_area_size;        // 0x260
  u32 reserved_264;            // 0x264
  u32 extended_header_offset;  // 0x268
};
constexpr u32 boot_header_offset = 0x1f1;
static_assert(sizeof(boot_header) == 123);
#define ORVEX_HEADER_FIELD_AT(field, block_offset) \
  static_assert(offsetof(boot_header, field) + boot_header_offset == (block_offset))
ORVEX_HEADER_FIELD_AT(real_mode_sectors, 0x1f1);
ORVEX_HEADER_FIELD_AT(flag_word_1f2, 0x1f2);
ORVEX_HEADER_FIELD_AT(part32_paragraphs, 0x1f4);
ORVEX_HEADER_FIELD_AT(reserved_1f8, 0x1f8);
ORVEX_HEADER_FIELD_AT(requested_screen_mode, 0x1fa);
ORVEX_HEADER_FIELD_AT(reserved_1fc, 0x1fc);
ORVEX_HEADER_FIELD_AT(boot_signature, 0x1fe);
ORVEX_HEADER_FIELD_AT(real_mode_entry, 0x200);
ORVEX_HEADER_FIELD_AT(protocol_magic, 0x202);
ORVEX_HEADER_FIELD_AT(protocol_revision, 0x206);
ORVEX_HEADER_FIELD_AT(irq_disable_hook, 0x208);
ORVEX_HEADER_FIELD_AT(fixed_word_20c, 0x20c);
ORVEX_HEADER_FIELD_AT(version_text_offset, 0x20e);
ORVEX_HEADER_FIELD_AT(loader_id, 0x210);
ORVEX_HEADER_FIELD_AT(handoff_flags, 0x211);
ORVEX_HEADER_FIELD_AT(legacy_cmdline_limit, 0x212);
ORVEX_HEADER_FIELD_AT(pm_entry_address, 0x214);
ORVEX_HEADER_FIELD_AT(initrd_address, 0x218);
ORVEX_HEADER_FIELD_AT(initrd_length, 0x21c);
ORVEX_HEADER_FIELD_AT(reserved_220, 0x220);
ORVEX_HEADER_FIELD_AT(setup_heap_ceiling, 0x224);
ORVEX_HEADER_FIELD_AT(reserved_226, 0x226);
ORVEX_HEADER_FIELD_AT(reserved_227, 0x227);
ORVEX_HEADER_FIELD_AT(command_line_address, 0x228);
ORVEX_HEADER_FIELD_AT(initrd_ceiling, 0x22c);
ORVEX_HEADER_FIELD_AT(load_alignment, 0x230);
ORVEX_HEADER_FIELD_AT(fixed_byte_234, 0x234);
ORVEX_HEADER_FIELD_AT(least_alignment_shift, 0x235);
ORVEX_HEADER_FIELD_AT(feature_flags, 0x236);
ORVEX_HEADER_FIELD_AT(command_line_limit, 0x238);
ORVEX_HEADER_FIELD_AT(reserved_23c, 0x23c);
ORVEX_HEADER_FIELD_AT(reserved_240, 0x240);
ORVEX_HEADER_FIELD_AT(packed_kernel_offset, 0x248);
ORVEX_HEADER_FIELD_AT(packed_kernel_length, 0x24c);
ORVEX_HEADER_FIELD_AT(chain_head_address, 0x250);
ORVEX_HEADER_FIELD_AT(suggested_load_address, 0x258);
ORVEX_HEADER_FIELD_AT(unpack_area_size, 0x260);
ORVEX_HEADER_FIELD_AT(reserved_264, 0x264);
ORVEX_HEADER_FIELD_AT(extended_header_offset, 0x268);
#undef ORVEX_HEADER_FIELD_AT

// handoff_flags bits.
constexpr u8 heap_ceiling_valid = 0x80;      // setup_heap_ceiling is valid
constexpr u8 handoff_flag_bit1 = 0x02;       // cleared by the decompressor on entry
// feature_flags bits.
constexpr u16 encryption_request = 0x0080;   // memory encryption asked for on the command line
// loader_id the stub writes.
constexpr u8 stub_loader_id = 0x21;

// boot_signing_status values.
constexpr u8 signing_not_probed = 0;
constexpr u8 signing_unreadable = 1;
constexpr u8 signing_off = 2;
constexpr u8 signing_on = 3;

struct __attribute__((packed)) boot_params {
  ::display_info display_info;        // 0x000
  u8 kept_area_040[20];               // 0x040
  u8 reserved_054[4];                 // 0x054
  u8 kept_area_058[8];                // 0x058
  ::gsic_info gsic_info;              // 0x060
  u64 rsdp_location;                  // 0x070 ACPI root pointer, 0 = none recorded
  u8 reserved_078[8];                 // 0x078
  u8 kept_area_080[16];               // 0x080
  u8 kept_area_090[16];               // 0x090
  u8 kept_area_0a0[16];               // 0x0a0
  u8 kept_area_0b0[16];               // 0x0b0
  u32 initrd_address_high;            // 0x0c0
  u32 initrd_length_high;             // 0x0c4
  u32 command_line_address_high;      // 0x0c8
  u8 reserved_0cc[112];               // 0x0cc
  u8 kept_area_13c[4];                // 0x13c
  u8 reserved_140[128];               // 0x140
  ::firmware_info firmware_info;      // 0x1c0
  u32 memory_kib_e801h;               // 0x1e0
  u32 part32_stack_word;              // 0x1e4 the entry stage's first stack slot
  u8 e820_count;                      // 0x1e8 valid entries in e820_ranges, 0 to 128
  u8 kept_area_1e9;                   // 0x1e9
  u8 kept_area_1ea;                   // 0x1ea
  u8 keyboard_flags;                  // 0x1eb
  u8 boot_signing_status;             // 0x1ec
  u8 reserved_1ed[2];                 // 0x1ed
  u8 stale_fields_marker;             // 0x1ef nonzero: clear everything outside the keep table
  u8 reserved_1f0;                    // 0x1f0
  ::boot_header boot_header;          // 0x1f1
  u8 reserved_26c[36];                // 0x26c
  u8 kept_area_290[64];               // 0x290
  e820_record e820_ranges[e820_capacity];  // 0x2d0
  u8 reserved_cd0[48];                // 0xcd0
  u8 kept_area_d00[492];              // 0xd00
  u8 reserved_eec[276];               // 0xeec
};
static_assert(sizeof(boot_params) == 4096);
static_assert(offsetof(boot_params, display_info) == 0x000);
static_assert(offsetof(boot_params, kept_area_040) == 0x040);
static_assert(offsetof(boot_params, reserved_054) == 0x054);
static_assert(offsetof(boot_params, kept_area_058) == 0x058);
static_assert(offsetof(boot_params, gsic_info) == 0x060);
static_assert(offsetof(boot_params, rsdp_location) == 0x070);
static_assert(offsetof(boot_params, reserved_078) == 0x078);
static_assert(offsetof(boot_params, kept_area_080) == 0x080);
static_assert(offsetof(boot_params, kept_area_090) == 0x090);
static_assert(offsetof(boot_params, kept_area_0a0) == 0x0a0);
static_assert(offsetof(boot_params, kept_area_0b0) == 0x0b0);
static_assert(offsetof(boot_params, initrd_address_high) == 0x0c0);
static_assert(offsetof(boot_params, initrd_length_high) == 0x0c4);
static_assert(offsetof(boot_params, command_line_address_high) == 0x0c8);
static_assert(offsetof(boot_params, reserved_0cc) == 0x0cc);
static_assert(offsetof(boot_params, kept_area_13c) == 0x13c);
static_assert(offsetof(boot_params, reserved_140) == 0x140);
static_assert(offsetof(boot_params, firmware_info) == 0x1c0);
static_assert(offsetof(boot_params, memory_kib_e801h) == 0x1e0);
static_assert(offsetof(boot_params, part32_stack_word) == 0x1e4);
static_assert(offsetof(boot_params, e820_count) == 0x1e8);
static_assert(offsetof(boot_params, kept_area_1e9) == 0x1e9);
static_assert(offsetof(boot_params, kept_area_1ea) == 0x1ea);
static_assert(offsetof(boot_params, keyboard_flags) == 0x1eb);
static_assert(offsetof(boot_params, boot_signing_status) == 0x1ec);
static_assert(offsetof(boot_params, reserved_1ed) == 0x1ed);
static_assert(offsetof(boot_params, stale_fields_marker) == 0x1ef);
static_assert(offsetof(boot_params, reserved_1f0) == 0x1f0);
static_assert(offsetof(boot_params, boot_header) == boot_header_offset);
static_assert(offsetof(boot_params, reserved_26c) == 0x26c);
static_assert(offsetof(boot_params, kept_area_290) == 0x290);
static_assert(offsetof(boot_params, e820_ranges) == 0x2d0);
static_assert(offsetof(boot_params, reserved_cd0) == 0xcd0);
static_assert(offsetof(boot_params, kept_area_d00) == 0xd00);
static_assert(offsetof(boot_params, reserved_eec) == 0xeec);

// The byte ranges of the block that survive the stale-field clean-up, in their fixed stored
// order (not sorted); they do not overlap.
struct __attribute__((packed)) keep_range {
  u32 range_offset;
  u32 range_bytes;
};
static_assert(sizeof(keep_range) == 8);
static_assert(offsetof(keep_range, range_offset) == 0);
static_assert(offsetof(keep_range, range_bytes) == 4);

constexpr u32 boot_params_keep_rows = 20;
inline constexpr keep_range boot_params_keep_table[boot_params_keep_rows] = {
    {0x000, 64},    // display_info
    {0x040, 20},    // kept_area_040
    {0x058, 8},     // kept_area_058
    {0x060, 16},    // gsic_info
    {0x080, 16},    // kept_area_080
    {0x090, 16},    // kept_area_090
    {0x0a0, 16},    // kept_area_0a0
    {0x0b0, 16},    // kept_area_0b0
    {0x1c0, 32},    // firmware_info
    {0x1e0, 4},     // memory_kib_e801h
    {0x1e4, 4},     // part32_stack_word
    {0x1e8, 1},     // e820_count
    {0x1e9, 1},     // kept_area_1e9
    {0x1ea, 1},     // kept_area_1ea
    {0x290, 64},    // kept_area_290
    {0x1ec, 1},     // boot_signing_status
    {0x1f1, 123},   // boot_header
    {0x2d0, 2560},  // e820_ranges
    {0xd00, 492},   // kept_area_d00
    {0x13c, 4},     // kept_area_13c
};
