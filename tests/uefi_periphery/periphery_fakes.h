// Fake protocols for the stub's periphery, on top of the common fake firmware: volumes and
// files, device-path text, LoadFile2, TCG2 and confidential-computing measurement, RNG,
// graphics adapters and PCI devices. Each fake embeds its protocol as its first member, so a
// service finds its fake from This.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/uefi_fake/fake_firmware.h"

// ---- Files. ----
struct fake_volume;
struct fake_file {
  EFI_FILE_PROTOCOL protocol{};
  fake_volume* volume = nullptr;
  std::u16string name;  // empty for the root
  u32 position = 0;
};

struct fake_volume {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol{};
  EFI_HANDLE handle = nullptr;
  std::map<std::u16string, std::vector<u8>> files;  // by the name Open receives
  // FileSize that GetInfo reports instead (Read brings 0 bytes past the real ones).
  std::map<std::u16string, u64> reported_sizes;
  EFI_STATUS open_volume_answer = EFI_SUCCESS;
  EFI_STATUS get_info_answer = EFI_SUCCESS;
  EFI_STATUS read_answer = EFI_SUCCESS;
  std::vector<std::u16string> opened;   // names given to Open, in order
  std::vector<u32> read_requests;
  int open_handles = 0;  // roots and files not yet closed
  std::vector<std::unique_ptr<fake_file>> storage;

  // Installs the volume's protocol on handle (a new handle when null).
  void install(fake_firmware& fw, EFI_HANDLE on = nullptr);
  void add(const std::string& name, std::vector<u8> bytes) {
    files[to_utf16(name)] = std::move(bytes);
  }
};

// A device path from parts (nodes without the end node), ended.
std::vector<u8> device_path(std::initializer_list<std::vector<u8>> nodes);
std::vector<u8> vendor_node(u8 tag);                       // a hardware vendor node
std::vector<u8> file_path_node(const std::u16string& name, bool terminated = true);

// ConvertTextToDevicePath: text that begins with a known volume prefix becomes the volume's
// path followed by a file-path node of the rest; any other text becomes a file-path node alone.
struct fake_text_to_path {
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL protocol{};
  struct volume_prefix {
    std::u16string prefix;
    std::vector<u8> volume_path;  // nodes, without the end node
    std::vector<u8> tail;         // replaces the file-path node when not empty
  };
  std::vector<volume_prefix> prefixes;
  bool answer_null = false;
  std::vector<std::u16string> asked;
  std::vector<std::unique_ptr<std::vector<u8>>> made;

  void install(fake_firmware& fw);
  // A volume reached through prefix: its device path is installed on its handle.
  void add_volume(fake_firmware& fw, fake_volume& volume, const std::string& prefix, u8 tag);
};

// ---- LoadFile2 on the initrd media path. ----
struct fake_load_file2 {
  EFI_LOAD_FILE2_PROTOCOL protocol{};
  std::vector<u8> data;
  EFI_STATUS probe_answer = EFI_BUFFER_TOO_SMALL;
  EFI_STATUS load_answer = EFI_SUCCESS;
  bool delivers_nothing = false;  // the loading call succeeds with 0 bytes
  int calls = 0;
  void install(fake_firmware& fw);
};

// ---- Measurement protocols. ----
struct fake_tcg2 {
  EFI_TCG2_PROTOCOL protocol{};
  struct answer {
    EFI_STATUS status = EFI_UNSUPPORTED;
    u64 start = 0;
    u64 last = 0;
  };
  answer crypto_agile;  // format 2
  answer tcg_1_2;       // format 1
  std::vector<u32> formats_asked;
  int measured = 0;
  // What each HashLogExtendEvent was asked to hash, and the tag of the event it logs.
  struct measurement {
    u64 address;
    u64 length;
    u32 pcr;
    u32 tag_id;
  };
  std::vector<measurement> measurements;
  EFI_STATUS measure_answer = EFI_SUCCESS;
  void install(fake_firmware& fw);
};

struct fake_cc {
  EFI_CC_MEASUREMENT_PROTOCOL protocol{};
  fake_tcg2::answer log;
  std::vector<u32> formats_asked;
  void install(fake_firmware& fw);
};

// ---- RNG. ----
struct fake_rng {
  EFI_RNG_PROTOCOL protocol{};
  EFI_STATUS raw_answer = EFI_SUCCESS;
  EFI_STATUS default_answer = EFI_SUCCESS;
  std::vector<bool> asked_raw;  // per call: raw algorithm (true) or the default (false)
  u8 fill = 0xA1;
  void install(fake_firmware& fw);
};

// ---- Graphics output. ----
struct fake_mode {
  u32 width;
  u32 height;
  u32 format;
  EFI_PIXEL_BITMASK masks{};
  u32 pixels_per_line = 0;  // 0: the width
  bool query_fails = false;
};

struct fake_gop {
  EFI_GRAPHICS_OUTPUT_PROTOCOL protocol{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current{};
  EFI_HANDLE handle = nullptr;
  std::vector<fake_mode> modes;
  u64 frame_base = 0x80000000;
  EFI_STATUS set_mode_answer = EFI_SUCCESS;
  std::vector<u32> queried;
  std::vector<u32> set;
  void select(u32 number);  // becomes the current mode (MaxMode = number of modes)
  void install(fake_firmware& fw, bool console_out, u32 current_mode = 0);
};
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode_information(const fake_mode& mode);

// ---- PCI devices. ----
struct fake_pci {
  EFI_PCI_IO_PROTOCOL protocol{};
  EFI_HANDLE handle = nullptr;
  u8 config[256]{};
  u32 bus = 0, device = 0, function = 0, segment = 0;
  std::vector<u8> rom_bytes;
  EFI_STATUS location_answer = EFI_SUCCESS;
  std::set<u32> failing_reads;  // configuration offsets whose read fails
  EFI_STATUS write_answer = EFI_SUCCESS;
  std::vector<std::pair<u32, u16>> writes;

  fake_pci(u16 vendor, u16 device_id, u16 class_word, u16 command = 0);
  void set_word(u32 offset, u16 value);
  u16 word(u32 offset) const;
  void set_rom(std::vector<u8> bytes);  // RomImage / RomSize from these bytes
  void install(fake_firmware& fw);
};

// Records the bytes of every pool block as FreePool receives it (to see what was zeroed).
struct freed_pool_recorder {
  explicit freed_pool_recorder(fake_firmware& fw);
  std::map<const void*, std::vector<u8>> freed;
};
