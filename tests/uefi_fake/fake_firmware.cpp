/*
 * Plays a UEFI firmware inside the test process. Calls made through an ordinary system table land
 * in static entry points, which look up the current fake and work on its state. That state is kept
 * in containers that tests can fill and inspect, while hooks and queued answers force failures.
 * Successful changes to memory or configuration tables advance map_key, which ExitBootServices
 * compares with the caller's key unless an answer is queued. A fake must be constructed before the
 * first firmware call; its destructor releases the pool blocks, mappings and handles still left.
 */
#include "tests/uefi_fake/fake_firmware.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {
// UEFI entry points get no context argument, so they find their fake here. The pointer doesn't own
// the object. The newest fake replaces the previous one, which does not become current again when
// the newer one is destroyed.
fake_firmware* current_fake = nullptr;

// Turns a GUID into its raw bytes, which have an ordering and so can be part of a map key.
std::vector<u8> guid_key(const EFI_GUID& guid) {
  const u8* bytes = reinterpret_cast<const u8*>(&guid);
  return std::vector<u8>(bytes, bytes + sizeof(guid));
}

// The length is stored as two bytes, low byte first, and includes the node's own 4-byte header.
u16 node_length(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return static_cast<u16>(node->Length[0] | (node->Length[1] << 8));
}
// The mask ignores the top bit of the type. Subtype 0xFF ends the whole path, so a node that ends
// just one instance of a multi-instance path is walked over.
bool is_end_node(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return (node->Type & 0x7F) == END_DEVICE_PATH_TYPE && node->SubType == 0xFF;
}
// Bytes of a device path before its end node.
u32 path_body_length(const EFI_DEVICE_PATH_PROTOCOL* path) {
  u32 length = 0;
  const u8* at = reinterpret_cast<const u8*>(path);
  for (;;) {
    auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(at + length);
    // A node shorter than its own header also ends the walk; a length of 0 would otherwise keep it
    // in place for ever.
    if (is_end_node(node) || node_length(node) < 4) return length;
    length += node_length(node);
  }
}
}  // namespace

bool operator==(const EFI_GUID& a, const EFI_GUID& b) { return memcmp(&a, &b, sizeof a) == 0; }

// A null pointer gives an empty string.
std::u16string text_of(const CHAR16* text) {
  std::u16string out;
  while (text && *text) out.push_back(*text++);
  return out;
}

// Widens byte by byte without decoding UTF-8, so it suits ASCII text.
std::u16string to_utf16(const std::string& text) {
  std::u16string out;
  for (unsigned char c : text) out.push_back(c);
  return out;
}

// Joins surrogate pairs before encoding: D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 =
// 0x1F600, written as F0 9F 98 80. A surrogate without its partner is encoded by itself as three
// bytes.
std::string to_utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    u32 unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      unit = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (unit < 0x80) {
      out.push_back(static_cast<char>(unit));
    } else if (unit < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
      out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    } else if (unit < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
      out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (unit >> 18)));
      out.push_back(static_cast<char>(0x80 | ((unit >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    }
  }
  return out;
}

EFI_MEMORY_DESCRIPTOR make_descriptor(u32 type, u64 start, u64 pages, u64 attribute) {
  EFI_MEMORY_DESCRIPTOR d{};
  d.Type = type;
  d.PhysicalStart = start;
  d.NumberOfPages = pages;
  d.Attribute = attribute;
  return d;
}

// The EFIAPI entry points; each forwards to the current fake.
struct fake_services {
  static fake_firmware& fw() { return fake_firmware::current(); }

  static EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                          UINTN pages, EFI_PHYSICAL_ADDRESS* memory) {
    fw().note_call();
    return fw().do_allocate_pages(type, memory_type, pages, memory);
  }
  static EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    fw().note_call();
    return fw().do_free_pages(memory, pages);
  }
  static EFI_STATUS EFIAPI get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                          UINTN* descriptor_size, UINT32* version) {
    // The flag marks the one service that is not counted as a stray call after a failed
    // ExitBootServices.
    fw().note_call(true);
    return fw().do_get_memory_map(size, map, key, descriptor_size, version);
  }
  static EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
    fw().note_call();
    return fw().do_allocate_pool(type, size, buffer);
  }
  static EFI_STATUS EFIAPI free_pool(void* buffer) {
    fw().note_call();
    return fw().do_free_pool(buffer);
  }
  static EFI_STATUS EFIAPI create_event(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY, void*,
                                        EFI_EVENT* event) {
    fw().note_call();
    if (fw().create_event_failure != EFI_SUCCESS) return fw().create_event_failure;
    *event = fw().new_handle();
    fw().events[*event] = {type};
    return EFI_SUCCESS;
  }
  // Just stores the trigger and ignores the kind of delay. No real time passes; wait_for_event
  // adds the trigger to a simulated clock.
  static EFI_STATUS EFIAPI set_timer(EFI_EVENT event, EFI_TIMER_DELAY, UINT64 trigger) {
    fw().note_call();
    auto found = fw().events.find(event);
    if (found == fw().events.end()) return EFI_INVALID_PARAMETER;
    found->second.trigger_100ns = trigger;
    return EFI_SUCCESS;
  }
  // Picks the event that would signal, without blocking. A queued key wins over a timer wherever
  // the two stand in the array; otherwise the first timer event fires at once.
  static EFI_STATUS EFIAPI wait_for_event(UINTN count, EFI_EVENT* events, UINTN* index) {
    fw().note_call();
    for (UINTN i = 0; i < count; ++i) {
      if (events[i] == fw().conin.WaitForKey && !fw().keys.empty()) {
        *index = i;
        return EFI_SUCCESS;
      }
    }
    for (UINTN i = 0; i < count; ++i) {
      auto found = fw().events.find(events[i]);
      if (found != fw().events.end() && (found->second.type & EVT_TIMER)) {
        // Advances simulated time by the timer's period in 100 ns units, so a trigger of
        // 10,000,000 counts as one second.
        fw().elapsed_100ns += found->second.trigger_100ns;
        *index = i;
        return EFI_SUCCESS;
      }
    }
    return EFI_UNSUPPORTED;  // nothing could ever signal: a real wait would hang
  }
  static EFI_STATUS EFIAPI close_event(EFI_EVENT event) {
    fw().note_call();
    auto found = fw().events.find(event);
    if (found == fw().events.end()) return EFI_INVALID_PARAMETER;
    // The entry stays in the table with a mark, so a test can still see that the event existed and
    // was closed.
    found->second.closed = true;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, const EFI_GUID* guid,
                                           void** interface) {
    fw().note_call();
    if (!interface) return EFI_INVALID_PARAMETER;
    void* found = fw().interface_on(handle, *guid);
    if (!found) return EFI_UNSUPPORTED;
    *interface = found;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI locate_device_path(const EFI_GUID* protocol,
                                              EFI_DEVICE_PATH_PROTOCOL** path,
                                              EFI_HANDLE* device) {
    fw().note_call();
    return fw().do_locate_device_path(protocol, path, device);
  }
  static EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID* guid, void* table) {
    fw().note_call();
    return fw().install_config_table(*guid, table);
  }
  // A successful Exit does not come back to the image, so the fake throws to unwind to the test.
  // With exit_returns set it returns instead, which exercises the code after the call.
  static EFI_STATUS EFIAPI exit(EFI_HANDLE image, EFI_STATUS status, UINTN, CHAR16*) {
    fw().note_call();
    fw().exit_statuses.push_back(status);
    if (fw().exit_returns) return EFI_SUCCESS;
    throw fake_exit_called{image, status};
  }
  static EFI_STATUS EFIAPI exit_boot_services(EFI_HANDLE image, UINTN key) {
    // There is no note_call here: the method counts calls after exit itself, and a second try must
    // not count as a call between tries.
    return fw().do_exit_boot_services(image, key);
  }
  static EFI_STATUS EFIAPI stall(UINTN microseconds) {
    fw().note_call();
    fw().stalled_us += microseconds;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI disconnect_controller(EFI_HANDLE controller, EFI_HANDLE, EFI_HANDLE) {
    fw().note_call();
    fw().disconnected.push_back(controller);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type,
                                                const EFI_GUID* guid, void*, UINTN* count,
                                                EFI_HANDLE** buffer) {
    fw().note_call();
    // Searching by protocol is the one kind supported.
    if (type != ByProtocol || !guid || !count || !buffer) return EFI_INVALID_PARAMETER;
    std::vector<EFI_HANDLE> found;
    for (auto& entry : fw().handles)
      for (auto& protocol : entry.protocols)
        if (protocol.first == *guid) {
          found.push_back(entry.handle);
          break;
        }
    if (found.empty()) return EFI_NOT_FOUND;
    void* array = nullptr;
    // The array comes from the fake pool, as the caller is expected to free it. It therefore shows
    // up in live_pool, can be made to fail through pool_failure and advances map_key.
    EFI_STATUS status =
        fw().do_allocate_pool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &array);
    if (status != EFI_SUCCESS) return status;
    memcpy(array, found.data(), found.size() * sizeof(EFI_HANDLE));
    *count = found.size();
    *buffer = static_cast<EFI_HANDLE*>(array);
    return EFI_SUCCESS;
  }
  // The first handle that carries the protocol wins, in the order in which handles were first
  // given one.
  static EFI_STATUS EFIAPI locate_protocol(const EFI_GUID* guid, void*, void** interface) {
    fw().note_call();
    if (!interface) return EFI_INVALID_PARAMETER;
    for (auto& entry : fw().handles)
      for (auto& protocol : entry.protocols)
        if (protocol.first == *guid) {
          *interface = protocol.second;
          return EFI_SUCCESS;
        }
    *interface = nullptr;
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI get_variable(const CHAR16* name, const EFI_GUID* guid,
                                        UINT32* attributes, UINTN* size, void* data) {
    fw().note_call();
    std::u16string key = text_of(name);
    if (fw().get_variable_failure) {
      EFI_STATUS status = fw().get_variable_failure(key);
      if (status != EFI_SUCCESS) return status;
    }
    const fake_firmware::variable* found = fw().find_variable(key, *guid);
    if (!found) return EFI_NOT_FOUND;
    // A short buffer gets the needed size and no data. This test comes before the null check, so a
    // probe with size 0 and a null buffer works.
    if (*size < found->data.size()) {
      *size = found->data.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    if (!data) return EFI_INVALID_PARAMETER;
    memcpy(data, found->data.data(), found->data.size());
    *size = found->data.size();
    if (attributes) *attributes = found->attributes;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI set_variable(const CHAR16* name, const EFI_GUID* guid,
                                        UINT32 attributes, UINTN size, const void* data) {
    fw().note_call();
    std::u16string key = text_of(name);
    if (fw().set_variable_failure) {
      EFI_STATUS status = fw().set_variable_failure(key);
      if (status != EFI_SUCCESS) return status;
    }
    auto map_key = std::make_pair(key, guid_key(*guid));
    // Size 0 deletes the variable, and deleting one that doesn't exist is an error. Any other size
    // replaces both data and attributes.
    if (size == 0) {
      if (!fw().variables.erase(map_key)) return EFI_NOT_FOUND;
      return EFI_SUCCESS;
    }
    const u8* bytes = static_cast<const u8*>(data);
    fw().variables[map_key] = {attributes, std::vector<u8>(bytes, bytes + size)};
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* text) {
    // Counts output after exit directly and skips note_call, so a message printed between two exit
    // tries is not held against the stub.
    if (fw().boot_services_exited) ++fw().calls_after_exit;
    std::u16string written = text_of(text);
    fw().console += written;
    // The text is kept both joined and per call, so a test can check how output was split into
    // writes.
    fw().console_writes.push_back(written);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* key) {
    fw().note_call();
    // A forced failure comes before the queue and leaves the queued keys in place.
    if (fw().read_key_failure != EFI_SUCCESS) return fw().read_key_failure;
    if (fw().keys.empty()) return EFI_NOT_READY;
    *key = fw().keys.front();
    fw().keys.pop_front();
    return EFI_SUCCESS;
  }
};

fake_firmware& fake_firmware::current() {
  // Stops with a clear error when the stub calls firmware while no fake is alive.
  if (!current_fake) throw std::logic_error("no fake firmware in this test");
  return *current_fake;
}

// The tables hold pointers to this object's own members, so the fake must stay at its address
// while the stub uses it.
fake_firmware::fake_firmware() {
  current_fake = this;

  boot.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  boot.Hdr.HeaderSize = sizeof boot;
  boot.AllocatePages = fake_services::allocate_pages;
  boot.FreePages = fake_services::free_pages;
  boot.GetMemoryMap = fake_services::get_memory_map;
  boot.AllocatePool = fake_services::allocate_pool;
  boot.FreePool = fake_services::free_pool;
  boot.CreateEvent = fake_services::create_event;
  boot.SetTimer = fake_services::set_timer;
  boot.WaitForEvent = fake_services::wait_for_event;
  boot.CloseEvent = fake_services::close_event;
  boot.HandleProtocol = fake_services::handle_protocol;
  boot.LocateDevicePath = fake_services::locate_device_path;
  boot.InstallConfigurationTable = fake_services::install_configuration_table;
  boot.Exit = fake_services::exit;
  boot.ExitBootServices = fake_services::exit_boot_services;
  boot.Stall = fake_services::stall;
  boot.DisconnectController = fake_services::disconnect_controller;
  boot.LocateHandleBuffer = fake_services::locate_handle_buffer;
  boot.LocateProtocol = fake_services::locate_protocol;

  runtime.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  runtime.Hdr.HeaderSize = sizeof runtime;
  runtime.GetVariable = fake_services::get_variable;
  runtime.SetVariable = fake_services::set_variable;

  conout.OutputString = fake_services::output_string;
  conin.ReadKeyStroke = fake_services::read_key_stroke;
  // The key event is registered without the timer type, so wait_for_event signals it through the
  // key queue alone.
  conin.WaitForKey = new_handle();
  events[conin.WaitForKey] = {EVT_NOTIFY_WAIT};

  system_table.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  system_table.Hdr.HeaderSize = sizeof system_table;
  system_table.ConIn = &conin;
  system_table.ConOut = &conout;
  // Both outputs share one console, so error text appears in the same log in the order it was
  // written.
  system_table.StdErr = &conout;
  system_table.BootServices = &boot;
  system_table.RuntimeServices = &runtime;
  // Reserving up front keeps the array from moving while it grows to 256 entries, so a table
  // pointer the stub has already read stays valid.
  config_tables.reserve(256);
  refresh_config_table();

  image_handle = new_handle();
  loaded_image.SystemTable = &system_table;
  loaded_image.DeviceHandle = new_handle();
  install(image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image);
}

fake_firmware::~fake_firmware() {
  // Frees what the test left allocated, including blocks the stub leaked. Tests that care check
  // live_pool before this.
  for (auto& block : live_pool) free(block.first);
  for (auto& mapped : mapped_pages)
    munmap(reinterpret_cast<void*>(static_cast<uintptr_t>(mapped.first)), mapped.second);
  for (u8* storage : handle_storage) delete[] storage;
  // Leaves the pointer alone if a newer fake has taken over.
  if (current_fake == this) current_fake = nullptr;
}

// Passes the UTF-16 units as they are and adds no terminating NUL; a test that wants one puts it
// in the text.
void fake_firmware::set_load_options(const std::u16string& text) {
  std::vector<u8> bytes(text.size() * 2);
  memcpy(bytes.data(), text.data(), bytes.size());
  set_load_options_bytes(bytes);
}

void fake_firmware::set_load_options_bytes(const std::vector<u8>& bytes) {
  // The image points into this copy, so a later call replaces the storage behind an earlier
  // LoadOptions pointer.
  load_options_bytes = bytes;
  loaded_image.LoadOptionsSize = static_cast<u32>(bytes.size());
  loaded_image.LoadOptions = bytes.empty() ? nullptr : load_options_bytes.data();
}

// Descriptors are neither sorted nor checked for overlap. The order of the calls is the order
// GetMemoryMap reports.
void fake_firmware::add_memory(u32 type, u64 start, u64 pages, u64 attribute) {
  memory_map.push_back(make_descriptor(type, start, pages, attribute));
}

// Keeps two counts that tests can check: calls made after boot services ended, and calls other
// than GetMemoryMap made after a failed exit.
void fake_firmware::note_call(bool is_get_memory_map) {
  if (boot_services_exited) ++calls_after_exit;
  if (exit_failed_last && !is_get_memory_map) ++calls_between_exit_tries;
}

EFI_STATUS fake_firmware::do_get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                            UINTN* stride, UINT32* version) {
  // The counter goes up before the hook runs, so the hook sees 1 on the first call, while the
  // failure callback is given 0. The hook may still change the map or the stride for this same
  // call.
  int call = get_memory_map_calls++;
  if (before_get_memory_map) before_get_memory_map();
  if (get_memory_map_failure) {
    EFI_STATUS status = get_memory_map_failure(call);
    if (status != EFI_SUCCESS) return status;
  }
  if (!size || !stride || !version || !key) return EFI_INVALID_PARAMETER;
  // The size follows the configurable stride, not the structure's size, so callers have to step by
  // the reported stride. Stride and version are reported even when the buffer is too small; the
  // key is not.
  u32 needed = static_cast<u32>(memory_map.size()) * descriptor_size;
  *stride = descriptor_size;
  *version = descriptor_version;
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!map) return EFI_INVALID_PARAMETER;
  u8* out = reinterpret_cast<u8*>(map);
  // With a stride larger than the structure, the gap after a descriptor reads as zero.
  memset(out, 0, needed);
  for (size_t i = 0; i < memory_map.size(); ++i)
    memcpy(out + i * descriptor_size, &memory_map[i], sizeof(EFI_MEMORY_DESCRIPTOR));
  *size = needed;
  *key = map_key;
  return EFI_SUCCESS;
}

// Takes a page range out of free memory by splitting its descriptor. Taking 0x988 pages at
// 0x1200000 from 0x1000 free pages at 0x1000000 leaves 0x200 free pages before it and 0x478 after
// it, from 0x1B88000. Returns false and changes nothing if no descriptor fits.
bool fake_firmware::carve(u64 start, u64 pages, u32 type) {
  u64 end = start + pages * 4096;
  for (size_t i = 0; i < memory_map.size(); ++i) {
    // Works on a copy, because the entry is erased below while its fields are still needed.
    EFI_MEMORY_DESCRIPTOR d = memory_map[i];
    u64 d_end = d.PhysicalStart + d.NumberOfPages * 4096;
    // The range must lie inside a single free descriptor; one that spans two neighbours is
    // refused.
    if (d.Type != EfiConventionalMemory || start < d.PhysicalStart || end > d_end) continue;
    std::vector<EFI_MEMORY_DESCRIPTOR> parts;
    if (start > d.PhysicalStart)
      parts.push_back(make_descriptor(d.Type, d.PhysicalStart, (start - d.PhysicalStart) / 4096,
                                       d.Attribute));
    parts.push_back(make_descriptor(type, start, pages, d.Attribute));
    if (end < d_end) parts.push_back(make_descriptor(d.Type, end, (d_end - end) / 4096, d.Attribute));
    memory_map.erase(memory_map.begin() + i);
    // The parts go back in the old position, which keeps the map's order.
    memory_map.insert(memory_map.begin() + i, parts.begin(), parts.end());
    return true;
  }
  return false;
}

// Maps host memory at exactly this address, so code under test can really use what it was given.
// Returns null if the place is taken.
void* fake_firmware::map_at(u32 address, u32 bytes) {
  void* wanted = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
  // MAP_FIXED_NOREPLACE fails instead of overwriting an existing mapping. A kernel that doesn't
  // know the flag treats the address as a hint, hence the comparison below.
  void* got = mmap(wanted, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == MAP_FAILED) return nullptr;
  if (got != wanted) {
    munmap(got, bytes);
    return nullptr;
  }
  mapped_pages[address] = bytes;
  return got;
}

EFI_STATUS fake_firmware::do_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                            UINTN pages, EFI_PHYSICAL_ADDRESS* memory) {
  // Captures the requested address now, because the same variable later receives the result.
  page_call call{type, memory_type, pages, memory ? *memory : 0, 0, EFI_SUCCESS};
  // All exits go through here, so refused requests are logged with their status too.
  auto finish = [&](EFI_STATUS status) {
    call.status = status;
    page_calls.push_back(call);
    return status;
  };
  if (!memory || pages == 0) return finish(EFI_INVALID_PARAMETER);
  if (page_failure) {
    EFI_STATUS status = page_failure(call);
    if (status != EFI_SUCCESS) return finish(status);
  }
  u64 bytes = static_cast<u64>(pages) * 4096;
  if (type == AllocateAddress) {
    u64 start = *memory;
    // A fixed address must be page-aligned, and the block must end at or below 4 GiB. The sum is
    // 64-bit, so it can't wrap.
    if ((start & 0xFFF) || start + bytes > 0x100000000ull) return finish(EFI_NOT_FOUND);
    if (!carve(start, pages, memory_type)) return finish(EFI_NOT_FOUND);
    if (back_fixed_pages && !map_at(static_cast<u32>(start), static_cast<u32>(bytes)))
      return finish(EFI_NOT_FOUND);
    call.address = start;
  } else {
    // The limit is the last usable byte, hence the + 1 below. Unlike fixed requests, these take
    // any free host address and leave memory_map as it is.
    u64 limit = type == AllocateMaxAddress ? *memory : 0xFFFFFFFFull;
    if (limit > 0xFFFFFFFFull) limit = 0xFFFFFFFFull;
    // Without this the subtraction below would wrap for a block larger than the space under the
    // limit.
    if (bytes > limit + 1) return finish(EFI_OUT_OF_RESOURCES);
    // Highest free place first, as firmware does, in 64 KiB steps.
    u64 top = ((limit + 1 - bytes) & ~0xFFFFull);
    void* got = nullptr;
    // The search stops at 1 MiB, so low addresses are not handed out.
    for (u64 at = top; at >= 0x100000 && !got; at -= 0x10000)
      got = map_at(static_cast<u32>(at), static_cast<u32>(bytes));
    if (!got) return finish(EFI_OUT_OF_RESOURCES);
    call.address = reinterpret_cast<uintptr_t>(got);
  }
  // Makes the key of any map read earlier stale, so ExitBootServices with that key will fail.
  ++map_key;
  *memory = call.address;
  return finish(EFI_SUCCESS);
}

EFI_STATUS fake_firmware::do_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  // The free is logged and the key advanced before anything is checked, so a refused free shows up
  // as well.
  page_frees.push_back({memory, pages});
  ++map_key;
  // The descriptor becomes free again if start and page count match exactly. It is not merged with
  // its neighbours, so a split map stays split.
  for (auto& d : memory_map)
    if (d.PhysicalStart == memory && d.NumberOfPages == pages && d.Type != EfiConventionalMemory)
      d.Type = EfiConventionalMemory;
  auto found = mapped_pages.find(static_cast<u32>(memory));
  // Without backing, fixed pages have no mapping to find, so that case counts as success.
  if (found == mapped_pages.end()) return back_fixed_pages ? EFI_NOT_FOUND : EFI_SUCCESS;
  // A block has to be freed whole.
  if (found->second != pages * 4096) return EFI_INVALID_PARAMETER;
  munmap(reinterpret_cast<void*>(static_cast<uintptr_t>(memory)), found->second);
  mapped_pages.erase(found);
  return EFI_SUCCESS;
}

EFI_STATUS fake_firmware::do_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  // Logged before any check, so pool_requests includes failed requests, while pool_history holds
  // successful ones.
  pool_requests.push_back({type, size});
  if (!buffer) return EFI_INVALID_PARAMETER;
  if (pool_failure) {
    EFI_STATUS status = pool_failure(type, size);
    if (status != EFI_SUCCESS) return status;
  }
  if (size > 0x10000000) return EFI_OUT_OF_RESOURCES;
  // Rounds up to a multiple of 8, the alignment: 13 bytes take 16. A request for 0 bytes takes 8,
  // so it still gets a block of its own.
  void* block = aligned_alloc(8, (size + 7) & ~7u ? (size + 7) & ~7u : 8);
  if (!block) return EFI_OUT_OF_RESOURCES;
  memset(block, 0xA5, size);  // pool is not zeroed: show reads of unwritten bytes
  live_pool[block] = {type, static_cast<u32>(size)};
  pool_history.push_back({type, static_cast<u32>(size)});
  ++map_key;
  *buffer = block;
  return EFI_SUCCESS;
}

// A shortcut for test code that goes through the same bookkeeping and failure hook as the stub's
// requests.
void* fake_firmware::allocate_pool(EFI_MEMORY_TYPE type, u32 size) {
  void* block = nullptr;
  if (do_allocate_pool(type, size, &block) != EFI_SUCCESS) return nullptr;
  return block;
}

EFI_STATUS fake_firmware::do_free_pool(void* buffer) {
  auto found = live_pool.find(buffer);
  // A pointer that is not live, such as one freed twice, is counted and refused and does not reach
  // the host's free.
  if (found == live_pool.end()) {
    ++bad_pool_frees;
    return EFI_INVALID_PARAMETER;
  }
  free(buffer);
  live_pool.erase(found);
  ++map_key;
  return EFI_SUCCESS;
}

EFI_STATUS fake_firmware::do_exit_boot_services(EFI_HANDLE, UINTN key) {
  if (boot_services_exited) ++calls_after_exit;
  exit_boot_services_keys.push_back(key);
  EFI_STATUS status;
  // Queued answers are used up first and override the key check. After that the key decides: it
  // must be the one from a memory map read since the last change.
  if (!exit_boot_services_answers.empty()) {
    status = exit_boot_services_answers.front();
    exit_boot_services_answers.pop_front();
  } else {
    status = key == map_key ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }
  // From here until the next try, note_call counts services other than GetMemoryMap.
  exit_failed_last = status != EFI_SUCCESS;
  if (status == EFI_SUCCESS) boot_services_exited = true;
  return status;
}

// Must follow each change of config_tables, since the system table holds its own count and
// pointer.
void fake_firmware::refresh_config_table() {
  system_table.NumberOfTableEntries = static_cast<UINTN>(config_tables.size());
  system_table.ConfigurationTable = config_tables.empty() ? nullptr : config_tables.data();
}

EFI_STATUS fake_firmware::install_config_table(const EFI_GUID& guid, void* table) {
  for (size_t i = 0; i < config_tables.size(); ++i) {
    if (config_tables[i].VendorGuid != guid) continue;
    // For a GUID already present, a table replaces the old one and null removes the entry. Both
    // change the key, as on real firmware.
    if (table)
      config_tables[i].VendorTable = table;
    else
      config_tables.erase(config_tables.begin() + i);
    ++map_key;
    refresh_config_table();
    return EFI_SUCCESS;
  }
  // Null asks for removal, and there is nothing to remove.
  if (!table) return EFI_NOT_FOUND;
  if (config_tables.size() >= config_table_capacity) return EFI_OUT_OF_RESOURCES;
  config_tables.push_back({guid, table});
  ++map_key;
  refresh_config_table();
  return EFI_SUCCESS;
}

void* fake_firmware::find_config_table(const EFI_GUID& guid) const {
  for (auto& entry : config_tables)
    if (entry.VendorGuid == guid) return entry.VendorTable;
  return nullptr;
}

EFI_HANDLE fake_firmware::new_handle() {
  // The storage is kept until the fake is destroyed, so a handle's address is not reused while the
  // test runs.
  u8* storage = new u8[4];  // a distinct address per handle
  handle_storage.push_back(storage);
  return storage;
}

void fake_firmware::install(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
  for (auto& entry : handles) {
    if (entry.handle != handle) continue;
    // A handle holds one interface per GUID; installing the same GUID again replaces the
    // interface.
    for (auto& protocol : entry.protocols)
      if (protocol.first == guid) {
        protocol.second = interface;
        return;
      }
    entry.protocols.push_back({guid, interface});
    return;
  }
  handles.push_back({handle, {{guid, interface}}});
}

void* fake_firmware::interface_on(EFI_HANDLE handle, const EFI_GUID& guid) const {
  for (auto& entry : handles)
    if (entry.handle == handle)
      for (auto& protocol : entry.protocols)
        if (protocol.first == guid) return protocol.second;
  return nullptr;
}

// Finds the handle whose device path is the longest leading part of the wanted path, then moves
// the caller's pointer past that part to the nodes that remain. On failure, path and device stay
// as they were.
EFI_STATUS fake_firmware::do_locate_device_path(const EFI_GUID* protocol,
                                                EFI_DEVICE_PATH_PROTOCOL** path,
                                                EFI_HANDLE* device) {
  if (!protocol || !path || !*path || !device) return EFI_INVALID_PARAMETER;
  const u8* wanted = reinterpret_cast<const u8*>(*path);
  u32 wanted_length = path_body_length(*path);
  EFI_HANDLE best = nullptr;
  u32 best_length = 0;
  for (auto& entry : handles) {
    // A candidate needs both the protocol asked for and a device path of its own.
    if (!interface_on(entry.handle, *protocol)) continue;
    auto* own = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(
        interface_on(entry.handle, EFI_DEVICE_PATH_PROTOCOL_GUID));
    if (!own) continue;
    u32 own_length = path_body_length(own);
    // The length test comes first, so the comparison stays inside the wanted path.
    if (own_length > wanted_length || memcmp(own, wanted, own_length) != 0) continue;
    // The match must end on a node boundary of the wanted path.
    u32 at = 0;
    while (at < own_length) {
      u16 length = node_length(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(wanted + at));
      if (length < 4) break;
      at += length;
    }
    if (at != own_length) continue;
    // The first match is taken even if its path is empty; after that just a longer one replaces
    // it, so ties go to the earlier handle.
    if (!best || own_length > best_length) {
      best = entry.handle;
      best_length = own_length;
    }
  }
  if (!best) return EFI_NOT_FOUND;
  *device = best;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<u8*>(wanted) + best_length);
  return EFI_SUCCESS;
}

// Seeds a variable for a test. It bypasses the failure hook, and empty data stores an empty
// variable instead of deleting it.
void fake_firmware::set_variable(const std::u16string& name, const EFI_GUID& guid,
                                 u32 attributes, const std::vector<u8>& data) {
  variables[{name, guid_key(guid)}] = {attributes, data};
}

const fake_firmware::variable* fake_firmware::find_variable(const std::u16string& name,
                                                            const EFI_GUID& guid) const {
  auto found = variables.find({name, guid_key(guid)});
  return found == variables.end() ? nullptr : &found->second;
}
