// Placement of data whose offset in the setup segment the program's layout fixes. The linker
// script (setup16.ld) puts each section where the layout wants it and fails the link when a
// region grows past its bound.
//
//   SETUP_VIDEO_RODATA  video tables behind version_text (0x3A71 up to 0x3B20)
//   SETUP_VIDEO_DATA    initialised video data (the mode lists): after setup_heap_limit and
//                       setup_heap_cursor, before setup_signature at 0x3B98
//   SETUP_VIDEO_BSS     the video globals with screen_backup, zeroed, behind early_serial_port
//   SETUP_VBE_BLOCKS    ModeInfoBlock and VbeInfoBlock (256 bytes each), last in the zeroed data
//
// Zeroed objects must have no initialiser (setup_entry clears the whole zeroed range). In host
// tests the macros expand to nothing.
#pragma once

#if ORVEX_HOST_TEST
#define SETUP_SECTION(name)
#else
#define SETUP_SECTION(name) __attribute__((section(name), used))
#endif

#define SETUP_VIDEO_RODATA SETUP_SECTION(".setup.video_tables")
#define SETUP_VIDEO_DATA SETUP_SECTION(".setup.video_data")
#define SETUP_VIDEO_BSS SETUP_SECTION(".bss.setup.60_video")
#define SETUP_VBE_BLOCKS SETUP_SECTION(".setup.zeroed.vbe_blocks")

// The setup program's own zeroed globals, in the order the layout lists them.
#define SETUP_BSS_CPU_NAME SETUP_SECTION(".bss.setup.10_cpu_name")
#define SETUP_BSS_CPU_PROFILE SETUP_SECTION(".bss.setup.11_cpu_profile")
#define SETUP_BSS_MISSING_FEATURES SETUP_SECTION(".bss.setup.12_missing_features")
#define SETUP_BSS_PORT_TABLE SETUP_SECTION(".bss.setup.20_port_table")
#define SETUP_BSS_BOOT_PARAMS SETUP_SECTION(".bss.setup.30_boot_params")
#define SETUP_BSS_E820_BUFFER SETUP_SECTION(".bss.setup.40_e820_buffer")
#define SETUP_BSS_GDT_DESCRIPTOR SETUP_SECTION(".bss.setup.50_gdt_descriptor")
#define SETUP_BSS_SERIAL_PORT SETUP_SECTION(".bss.setup.51_serial_port")
// Initialised data pinned at the end of the initialised range.
#define SETUP_DATA_SIGNATURE SETUP_SECTION(".setup.signature")
