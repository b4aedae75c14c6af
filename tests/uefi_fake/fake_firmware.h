// A fake UEFI firmware for host tests of the stub: a system table with boot and runtime
// services behind it, a scripted memory map with a page allocator that hands out real memory,
// pool with accounting, configuration tables, a handle/protocol database, variables, events,
// and consoles that record what the stub writes.
//
// Use: construct one fake_firmware per test (it becomes the current one), script it, then
// call the stub with fw.system_table / fw.image_handle (or set stub_system_table =
// &fw.system_table before calling a routine directly). Any service can be replaced by
// assigning another EFIAPI routine to fw.boot / fw.runtime / fw.conout members; inside it,
// fake_firmware::current() is the fake.
//
// Observable ends: Exit throws fake_exit_called, the stub's halt throws fake_halted and the
// kernel hand-over throws fake_kernel_entered (see stub_machine_double.cpp).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "uefi_stub/efi.h"

struct fake_exit_called {
  EFI_HANDLE image;
  EFI_STATUS status;
};
struct fake_halted {};
struct fake_kernel_entered {
  u32 entry;
  u32 block;
  u32 e820_count;
};

bool operator==(const EFI_GUID& a, const EFI_GUID& b);
inline bool operator!=(const EFI_GUID& a, const EFI_GUID& b) { return !(a == b); }

// UTF-16 from a narrow literal (ASCII) and back (non-ASCII units as UTF-8).
std::u16string to_utf16(const std::string& text);
std::string to_utf8(const std::u16string& text);
// The NUL-terminated UTF-16 text a service received (empty for null).
std::u16string text_of(const CHAR16* text);

class fake_firmware {
 public:
  fake_firmware();
  ~fake_firmware();
  fake_firmware(const fake_firmware&) = delete;
  fake_firmware& operator=(const fake_firmware&) = delete;

  static fake_firmware& current();

  EFI_SYSTEM_TABLE system_table{};
  EFI_BOOT_SERVICES boot{};
  EFI_RUNTIME_SERVICES runtime{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL conout{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL conin{};

  // The running image, with its loaded image protocol installed.
  EFI_HANDLE image_handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  std::vector<u8> load_options_bytes;   // storage used by set_load_options
  void set_load_options(const std::u16string& text);     // no terminator
  void set_load_options_bytes(const std::vector<u8>& bytes);

  // ---- Memory map (scripted). ----
  std::vector<EFI_MEMORY_DESCRIPTOR> memory_map;
  u32 descriptor_size = 48;  // larger than the record, as real firmware reports
  u32 descriptor_version = 1;
  u32 map_key = 0x100;       // changes with every allocation, free and table change
  void add_memory(u32 type, u64 start, u64 pages, u64 attribute = 0);
  // Called at the start of every GetMemoryMap; may change memory_map.
  std::function<void()> before_get_memory_map;
  // Returning other than EFI_SUCCESS fails the n-th (0-based) GetMemoryMap call with it.
  std::function<EFI_STATUS(int call)> get_memory_map_failure;
  int get_memory_map_calls = 0;

  // ---- Pages. AllocateAddress must fall inside one conventional descriptor, which is then
  // split (the range takes the requested type); it is backed by real memory at that address.
  // AllocateMaxAddress / AllocateAnyPages hand out real memory below the limit and leave the
  // scripted map alone. ----
  struct page_call {
    EFI_ALLOCATE_TYPE type;
    EFI_MEMORY_TYPE memory_type;
    u32 pages;
    u64 requested;  // the address asked for (exact or maximum)
    u64 address;    // the address handed out (0 on failure)
    EFI_STATUS status;
  };
  std::vector<page_call> page_calls;
  std::vector<std::pair<u64, u32>> page_frees;  // (address, pages)
  // Returning other than EFI_SUCCESS fails that AllocatePages call with it.
  std::function<EFI_STATUS(const page_call&)> page_failure;
  bool back_fixed_pages = true;  // false: AllocateAddress hands out the address unbacked
  u32 live_page_blocks() const { return static_cast<u32>(mapped_pages.size()); }

  // ---- Pool. ----
  struct pool_block {
    EFI_MEMORY_TYPE type;
    u32 size;
  };
  std::map<void*, pool_block> live_pool;
  std::vector<pool_block> pool_history;  // every successful AllocatePool, in order
  std::vector<std::pair<EFI_MEMORY_TYPE, u32>> pool_requests;  // every request
  std::function<EFI_STATUS(EFI_MEMORY_TYPE, u32 size)> pool_failure;
  int bad_pool_frees = 0;
  void* allocate_pool(EFI_MEMORY_TYPE type, u32 size);  // for fixtures (through accounting)

  // ---- Configuration tables (live in system_table). ----
  std::vector<EFI_CONFIGURATION_TABLE> config_tables;
  u32 config_table_capacity = 32;
  EFI_STATUS install_config_table(const EFI_GUID& guid, void* table);
  void* find_config_table(const EFI_GUID& guid) const;

  // ---- Handles and protocols. ----
  EFI_HANDLE new_handle();
  void install(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
  void* interface_on(EFI_HANDLE handle, const EFI_GUID& guid) const;

  // ---- Exit, ExitBootServices. ----
  bool exit_returns = false;  // Exit comes back with EFI_SUCCESS instead of throwing
  std::vector<EFI_STATUS> exit_statuses;
  // When not empty, each ExitBootServices call takes its answer from the front (EFI_SUCCESS
  // exits); otherwise a stale MapKey answers EFI_INVALID_PARAMETER.
  std::deque<EFI_STATUS> exit_boot_services_answers;
  std::vector<u32> exit_boot_services_keys;
  bool boot_services_exited = false;
  int calls_after_exit = 0;          // any service or console write after a successful exit
  int calls_between_exit_tries = 0;  // services other than GetMemoryMap after a failed exit

  // ---- Console. ----
  std::u16string console;                  // everything OutputString received
  std::vector<std::u16string> console_writes;
  std::string console_text() const { return to_utf8(console); }
  std::deque<EFI_INPUT_KEY> keys;          // ReadKeyStroke takes from the front
  EFI_STATUS read_key_failure = EFI_SUCCESS;

  // ---- Events and time. ----
  struct event_record {
    u32 type;
    u64 trigger_100ns = 0;
    bool closed = false;
  };
  std::map<EFI_EVENT, event_record> events;
  u64 elapsed_100ns = 0;
  u64 stalled_us = 0;
  EFI_STATUS create_event_failure = EFI_SUCCESS;

  // ---- Variables. ----
  struct variable {
    u32 attributes;
    std::vector<u8> data;
  };
  std::map<std::pair<std::u16string, std::vector<u8>>, variable> variables;
  void set_variable(const std::u16string& name, const EFI_GUID& guid, u32 attributes,
                    const std::vector<u8>& data);
  const variable* find_variable(const std::u16string& name, const EFI_GUID& guid) const;
  std::function<EFI_STATUS(const std::u16string& name)> get_variable_failure;
  std::function<EFI_STATUS(const std::u16string& name)> set_variable_failure;

  // ---- DisconnectController. ----
  std::vector<EFI_HANDLE> disconnected;

  // Service bodies (public so a test's replacement can fall back to them).
  EFI_STATUS do_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                               EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS do_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS do_get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                               UINTN* descriptor_size, UINT32* version);
  EFI_STATUS do_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer);
  EFI_STATUS do_free_pool(void* buffer);
  EFI_STATUS do_locate_device_path(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** path,
                                   EFI_HANDLE* device);
  EFI_STATUS do_exit_boot_services(EFI_HANDLE image, UINTN key);

  void note_call(bool is_get_memory_map = false);

 private:
  friend struct fake_services;
  struct handle_entry {
    EFI_HANDLE handle;
    std::vector<std::pair<EFI_GUID, void*>> protocols;
  };
  std::vector<handle_entry> handles;
  std::vector<u8*> handle_storage;
  std::map<u32, u32> mapped_pages;  // address -> bytes, memory the fake mapped
  bool exit_failed_last = false;
  void refresh_config_table();
  bool carve(u64 start, u64 pages, u32 type);
  void* map_at(u32 address, u32 bytes);
};

// Convenience: a plain conventional descriptor list from (start, pages) pairs.
EFI_MEMORY_DESCRIPTOR make_descriptor(u32 type, u64 start, u64 pages, u64 attribute = 0);
