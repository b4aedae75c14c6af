/*
 * Implements the fake UEFI protocols that the periphery tests install into the fake firmware. Each
 * install() fills a protocol table with the functions above it and registers the table on a
 * handle; when the stub calls one, the function finds its fake from the protocol pointer, logs the
 * call, and answers from fields the test has set. Requests are mostly logged before a configured
 * failure is returned, so tests can count refused calls as well. The firmware keeps raw pointers
 * to the tables, so a fake must stay in place for as long as the stub may use it.
 */
#include "tests/uefi_periphery/periphery_fakes.h"

#include <cstring>

#include "uefi_stub/initrd.h"

namespace {

// Turns the protocol pointer the stub passes back into the fake around it. This holds only while
// the protocol is the first member of the fake, at the same address; a member placed before it
// would break every function below.
template <typename Fake, typename Protocol>
Fake* fake_of(Protocol* protocol) {
  return reinterpret_cast<Fake*>(protocol);
}

fake_firmware& fw() { return fake_firmware::current(); }

// ---- Files. ----
EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** opened,
                            const CHAR16* name, UINT64 mode, UINT64) {
  fake_file* dir = fake_of<fake_file>(self);
  fake_volume* volume = dir->volume;
  std::u16string key = text_of(name);
  // Logged ahead of the checks, so names that are not found show up too. Keys are compared unit by
  // unit, and slashes are not converted here.
  volume->opened.push_back(key);
  if (mode != EFI_FILE_MODE_READ) return EFI_WRITE_PROTECTED;
  if (!volume->files.count(key)) return EFI_NOT_FOUND;
  // A copy of the directory's entry brings along the function table and the volume. Entries are
  // held by pointer, so the protocol addresses already given out survive the growth of the vector.
  volume->storage.push_back(std::make_unique<fake_file>(*dir));
  fake_file* file = volume->storage.back().get();
  file->name = key;
  file->position = 0;
  ++volume->open_handles;
  *opened = &file->protocol;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL* self) {
  // Only the count goes down. The entry stays in storage, so its memory remains valid until the
  // volume goes.
  --fake_of<fake_file>(self)->volume->open_handles;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL* self, UINTN* size, void* buffer) {
  fake_file* file = fake_of<fake_file>(self);
  fake_volume* volume = file->volume;
  volume->read_requests.push_back(*size);
  if (volume->read_answer != EFI_SUCCESS) return volume->read_answer;
  const std::vector<u8>& bytes = volume->files[file->name];
  // Reads stop at the end of the data, not at the reported size. With 100 bytes, a request for 300
  // returns 100 and the next one returns 0, both with success.
  u32 left = static_cast<u32>(bytes.size()) - file->position;
  u32 count = *size < left ? *size : left;
  memcpy(buffer, bytes.data() + file->position, count);
  file->position += count;
  *size = count;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL* self, const EFI_GUID* type, UINTN* size,
                                void* buffer) {
  fake_file* file = fake_of<fake_file>(self);
  fake_volume* volume = file->volume;
  if (volume->get_info_answer != EFI_SUCCESS) return volume->get_info_answer;
  if (*type != EFI_FILE_INFO_ID) return EFI_UNSUPPORTED;
  // The fixed part of the record is 80 bytes, and the name follows with its terminating 0: "a"
  // needs 80 + 2 * 2 = 84.
  u32 needed = 80 + 2 * static_cast<u32>(file->name.size() + 1);
  // A caller may first ask with a small buffer, learn the size here and come back with enough
  // room.
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  auto* info = static_cast<EFI_FILE_INFO*>(buffer);
  // Also supplies the name's terminating 0, since the copy below leaves it out.
  memset(buffer, 0, needed);
  info->Size = needed;
  // A test can make a file claim a size other than the one it has; reads still go by the real
  // data.
  auto reported = volume->reported_sizes.find(file->name);
  info->FileSize = reported != volume->reported_sizes.end() ? reported->second
                                                             : volume->files[file->name].size();
  info->PhysicalSize = info->FileSize;
  memcpy(info->FileName, file->name.data(), 2 * file->name.size());
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root) {
  fake_volume* volume = fake_of<fake_volume>(self);
  if (volume->open_volume_answer != EFI_SUCCESS) return volume->open_volume_answer;
  // The root directory is a handle like any file and is counted, so open_handles returns to 0 only
  // when it is closed too.
  volume->storage.push_back(std::make_unique<fake_file>());
  fake_file* dir = volume->storage.back().get();
  dir->volume = volume;
  dir->protocol.Open = file_open;
  dir->protocol.Close = file_close;
  dir->protocol.Read = file_read;
  dir->protocol.GetInfo = file_get_info;
  ++volume->open_handles;
  *root = &dir->protocol;
  return EFI_SUCCESS;
}

// ---- Device paths. ----
fake_text_to_path* current_text_to_path = nullptr;

// This protocol function gets no self pointer, so the fake is reached through the variable above,
// which install() sets.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI convert_text_to_path(const CHAR16* text) {
  fake_text_to_path* self = current_text_to_path;
  std::u16string wanted = text_of(text);
  self->asked.push_back(wanted);
  if (self->answer_null) return nullptr;
  std::vector<u8> path;
  std::u16string rest = wanted;
  std::vector<u8> tail;
  // The first prefix that matches gives the volume's node, and the rest of the text becomes the
  // file name. "VOL2:/dir/x" yields 20 bytes for the vendor node, 4 + 2 * 7 = 18 for the file node
  // and 4 for the end, 42 in all. Without a match the whole text becomes one file node.
  for (auto& volume : self->prefixes) {
    if (wanted.compare(0, volume.prefix.size(), volume.prefix) == 0) {
      path = volume.volume_path;
      rest = wanted.substr(volume.prefix.size());
      tail = volume.tail;
      break;
    }
  }
  // A tail set by the test takes the place of the file node, which is how odd nodes get behind a
  // volume.
  if (tail.empty()) tail = file_path_node(rest);
  path.insert(path.end(), tail.begin(), tail.end());
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  // The fake keeps each path it made, so the returned pointer stays valid after this call.
  self->made.push_back(std::make_unique<std::vector<u8>>(path));
  return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(self->made.back()->data());
}

// ---- LoadFile2. ----
EFI_STATUS EFIAPI load_file(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN,
                            UINTN* size, void* buffer) {
  fake_load_file2* fake = fake_of<fake_load_file2>(self);
  ++fake->calls;
  // A null buffer is the size probe. The size is filled in only with EFI_BUFFER_TOO_SMALL, the
  // normal answer to a probe; with another answer it is left as the caller had it.
  if (!buffer) {
    if (fake->probe_answer == EFI_BUFFER_TOO_SMALL) *size = fake->data.size();
    return fake->probe_answer;
  }
  if (fake->load_answer != EFI_SUCCESS) return fake->load_answer;
  // Success with a size of 0, for a provider that promises data and then hands over none.
  if (fake->delivers_nothing) {
    *size = 0;
    return EFI_SUCCESS;
  }
  if (*size < fake->data.size()) return EFI_BUFFER_TOO_SMALL;
  memcpy(buffer, fake->data.data(), fake->data.size());
  *size = fake->data.size();
  return EFI_SUCCESS;
}

// ---- Measurement. ----
EFI_STATUS EFIAPI tcg2_get_event_log(EFI_TCG2_PROTOCOL* self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                     EFI_PHYSICAL_ADDRESS* start, EFI_PHYSICAL_ADDRESS* last,
                                     BOOLEAN* truncated) {
  fake_tcg2* fake = fake_of<fake_tcg2>(self);
  fake->formats_asked.push_back(format);
  // The two log formats have separate answers, so one can fail while the other succeeds. The order
  // in which they were tried remains in formats_asked.
  const fake_tcg2::answer& a =
      format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? fake->crypto_agile : fake->tcg_1_2;
  if (a.status != EFI_SUCCESS) return a.status;
  *start = a.start;
  *last = a.last;
  *truncated = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI tcg2_hash_log_extend(EFI_TCG2_PROTOCOL* self, UINT64,
                                       EFI_PHYSICAL_ADDRESS address, UINT64 length,
                                       EFI_TCG2_EVENT* event) {
  fake_tcg2* fake = fake_of<fake_tcg2>(self);
  ++fake->measured;
  u32 tag_id;
  // The tag id is the first four bytes behind the event header. Copying them avoids relying on
  // their alignment.
  memcpy(&tag_id, reinterpret_cast<const u8*>(event) + sizeof(EFI_TCG2_EVENT), 4);
  // Recorded even if measure_answer is a failure, so an attempt that was refused still counts.
  fake->measurements.push_back({address, length, event->Header.PCRIndex, tag_id});
  return fake->measure_answer;
}

EFI_STATUS EFIAPI cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL* self,
                                   EFI_TCG2_EVENT_LOG_FORMAT format, EFI_PHYSICAL_ADDRESS* start,
                                   EFI_PHYSICAL_ADDRESS* last, BOOLEAN* truncated) {
  fake_cc* fake = fake_of<fake_cc>(self);
  // One answer serves whatever format is asked for; the log of formats shows what the caller
  // wanted.
  fake->formats_asked.push_back(format);
  if (fake->log.status != EFI_SUCCESS) return fake->log.status;
  *start = fake->log.start;
  *last = fake->log.last;
  *truncated = 0;
  return EFI_SUCCESS;
}

// ---- RNG. ----
EFI_STATUS EFIAPI rng_get(EFI_RNG_PROTOCOL* self, const EFI_GUID* algorithm, UINTN length,
                          UINT8* value) {
  fake_rng* fake = fake_of<fake_rng>(self);
  bool raw = algorithm && *algorithm == EFI_RNG_ALGORITHM_RAW;
  fake->asked_raw.push_back(raw);
  // A null algorithm asks for the default one. Raw has its own answer and any other algorithm is
  // unsupported, so a test can refuse raw and let the default succeed.
  EFI_STATUS answer = algorithm ? (raw ? fake->raw_answer : EFI_UNSUPPORTED) : fake->default_answer;
  if (answer != EFI_SUCCESS) return answer;
  memset(value, fake->fill, length);
  return EFI_SUCCESS;
}

// ---- Graphics. ----
EFI_STATUS EFIAPI gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 number, UINTN* size,
                                 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
  fake_gop* fake = fake_of<fake_gop>(self);
  fake->queried.push_back(number);
  if (number >= fake->modes.size()) return EFI_INVALID_PARAMETER;
  if (fake->modes[number].query_fails) return EFI_DEVICE_ERROR;
  // Each successful query allocates a new record from the pool, which the caller has to free; one
  // that is forgotten stays in live_pool.
  auto* record = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(
      fw().allocate_pool(EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION)));
  *record = mode_information(fake->modes[number]);
  *info = record;
  *size = sizeof *record;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 number) {
  fake_gop* fake = fake_of<fake_gop>(self);
  // Holds refused requests too. The current mode changes only when select() is reached.
  fake->set.push_back(number);
  if (fake->set_mode_answer != EFI_SUCCESS) return fake->set_mode_answer;
  if (number >= fake->modes.size()) return EFI_UNSUPPORTED;
  fake->select(number);
  return EFI_SUCCESS;
}

// ---- PCI. ----
EFI_STATUS EFIAPI pci_read(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                           UINTN count, void* buffer) {
  fake_pci* fake = fake_of<fake_pci>(self);
  // Just single 16-bit accesses are served, and 254 is the last offset at which two bytes fit into
  // 256.
  if (width != EfiPciIoWidthUint16 || count != 1 || offset > 254) return EFI_INVALID_PARAMETER;
  if (fake->failing_reads.count(offset)) return EFI_DEVICE_ERROR;
  memcpy(buffer, fake->config + offset, 2);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI pci_write(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                            UINT32 offset, UINTN count, void* buffer) {
  fake_pci* fake = fake_of<fake_pci>(self);
  if (width != EfiPciIoWidthUint16 || count != 1 || offset > 254) return EFI_INVALID_PARAMETER;
  u16 value;
  memcpy(&value, buffer, 2);
  // The attempt is logged first; if write_answer is a failure the config word keeps its old value.
  fake->writes.push_back({offset, value});
  if (fake->write_answer != EFI_SUCCESS) return fake->write_answer;
  fake->set_word(offset, value);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI pci_get_location(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus,
                                   UINTN* device, UINTN* function) {
  fake_pci* fake = fake_of<fake_pci>(self);
  if (fake->location_answer != EFI_SUCCESS) return fake->location_answer;
  *segment = fake->segment;
  *bus = fake->bus;
  *device = fake->device;
  *function = fake->function;
  return EFI_SUCCESS;
}

// ---- Pool frees. ----
freed_pool_recorder* active_recorder = nullptr;

EFI_STATUS EFIAPI recording_free_pool(void* buffer) {
  fake_firmware& f = fw();
  auto found = f.live_pool.find(buffer);
  if (found != f.live_pool.end() && active_recorder) {
    const u8* bytes = static_cast<const u8*>(buffer);
    // The contents have to be copied before the block is freed. Pointers that are not live blocks
    // are not recorded but still go on to the firmware's own free, which deals with them.
    active_recorder->freed[buffer] = std::vector<u8>(bytes, bytes + found->second.size);
  }
  return f.do_free_pool(buffer);
}

}  // namespace

void fake_volume::install(fake_firmware& fw, EFI_HANDLE on) {
  protocol.OpenVolume = open_volume;
  // Without a given handle the volume gets a new one, so it is separate from the volume the stub
  // came from.
  handle = on ? on : fw.new_handle();
  fw.install(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &protocol);
}

// Joins the nodes and adds the four-byte end node, so callers pass nodes without one.
std::vector<u8> device_path(std::initializer_list<std::vector<u8>> nodes) {
  std::vector<u8> path;
  for (auto& node : nodes) path.insert(path.end(), node.begin(), node.end());
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

std::vector<u8> vendor_node(u8 tag) {
  // Hardware path, vendor subtype: a GUID whose first byte tells the volumes apart.
  std::vector<u8> node{0x01, 0x04, 20, 0};
  // 4 header bytes and 16 GUID bytes make the length of 20. Bytes after the tag run from 0x51 to
  // 0x5F and are the same for every volume.
  for (int i = 0; i < 16; ++i) node.push_back(i == 0 ? tag : static_cast<u8>(0x50 + i));
  return node;
}

std::vector<u8> file_path_node(const std::u16string& name, bool terminated) {
  u32 units = static_cast<u32>(name.size()) + (terminated ? 1 : 0);
  // The length covers the 4-byte header and goes in low byte first: 300 units without a terminator
  // give 604, stored as 0x5C, 0x02.
  u32 length = 4 + 2 * units;
  std::vector<u8> node{MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, static_cast<u8>(length),
                       static_cast<u8>(length >> 8)};
  for (char16_t unit : name) {
    node.push_back(static_cast<u8>(unit));
    node.push_back(static_cast<u8>(unit >> 8));
  }
  if (terminated) node.insert(node.end(), {0, 0});
  return node;
}

void fake_text_to_path::install(fake_firmware& fw) {
  protocol.ConvertTextToDevicePath = convert_text_to_path;
  // The fake installed last is the one that answers conversions.
  current_text_to_path = this;
  fw.install(fw.new_handle(), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &protocol);
}

// The volume must have been installed before, since its handle is used here. The same vendor node
// goes into the prefix entry and onto the handle, so a converted path can be matched to the
// volume; two volumes need different tags.
void fake_text_to_path::add_volume(fake_firmware& fw, fake_volume& volume, const std::string& prefix,
                                   u8 tag) {
  prefixes.push_back({to_utf16(prefix), vendor_node(tag), {}});
  made.push_back(std::make_unique<std::vector<u8>>(device_path({vendor_node(tag)})));
  fw.install(volume.handle, EFI_DEVICE_PATH_PROTOCOL_GUID, made.back()->data());
}

void fake_load_file2::install(fake_firmware& fw) {
  protocol.LoadFile = load_file;
  // The initrd's device path and the protocol share one handle: a lookup by path has to end at the
  // handle that can deliver the data.
  EFI_HANDLE handle = fw.new_handle();
  fw.install(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, const_cast<u8*>(initrd_media_path));
  fw.install(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &protocol);
}

void fake_tcg2::install(fake_firmware& fw) {
  protocol.GetEventLog = tcg2_get_event_log;
  protocol.HashLogExtendEvent = tcg2_hash_log_extend;
  fw.install(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &protocol);
}

void fake_cc::install(fake_firmware& fw) {
  protocol.GetEventLog = cc_get_event_log;
  fw.install(fw.new_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, &protocol);
}

void fake_rng::install(fake_firmware& fw) {
  protocol.GetRNG = rng_get;
  fw.install(fw.new_handle(), EFI_RNG_PROTOCOL_GUID, &protocol);
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode_information(const fake_mode& mode) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.HorizontalResolution = mode.width;
  info.VerticalResolution = mode.height;
  info.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(mode.format);
  info.PixelInformation = mode.masks;
  // A line length of 0 in a test's mode means no padding, so the width is used.
  info.PixelsPerScanLine = mode.pixels_per_line ? mode.pixels_per_line : mode.width;
  return info;
}

// Info points at the one record in the fake, so selecting another mode changes what an earlier
// pointer shows. A number outside the list makes at() throw.
void fake_gop::select(u32 number) {
  current = mode_information(modes.at(number));
  mode.Mode = number;
  mode.Info = &current;
  mode.SizeOfInfo = sizeof current;
  mode.FrameBufferBase = frame_base;
}

void fake_gop::install(fake_firmware& fw, bool console_out, u32 current_mode) {
  protocol.QueryMode = gop_query_mode;
  protocol.SetMode = gop_set_mode;
  protocol.Mode = &mode;
  // Read once, so the list of modes must be filled before installing.
  mode.MaxMode = static_cast<u32>(modes.size());
  select(current_mode);
  handle = fw.new_handle();
  fw.install(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &protocol);
  // The same handle also carries the console-out mark when asked, which lets a test tell the
  // console's display from others.
  if (console_out) fw.install(handle, EFI_CONSOLE_OUT_DEVICE_GUID, &protocol);
}

fake_pci::fake_pci(u16 vendor, u16 device_id, u16 class_word, u16 command) {
  set_word(0x00, vendor);
  set_word(0x02, device_id);
  set_word(0x04, command);
  // The word at 0x0A holds the subclass in its low byte and the base class in its high byte, so
  // 0x0300 is a display controller.
  set_word(0x0A, class_word);
}

void fake_pci::set_word(u32 offset, u16 value) { memcpy(config + offset, &value, 2); }

u16 fake_pci::word(u32 offset) const {
  u16 value;
  memcpy(&value, config + offset, 2);
  return value;
}

void fake_pci::set_rom(std::vector<u8> bytes) {
  // The protocol points into this vector, so its contents must not be resized afterwards except
  // through this function.
  rom_bytes = std::move(bytes);
  protocol.RomSize = rom_bytes.size();
  protocol.RomImage = rom_bytes.empty() ? nullptr : rom_bytes.data();
}

void fake_pci::install(fake_firmware& fw) {
  protocol.Pci.Read = pci_read;
  protocol.Pci.Write = pci_write;
  protocol.GetLocation = pci_get_location;
  handle = fw.new_handle();
  fw.install(handle, EFI_PCI_IO_PROTOCOL_GUID, &protocol);
}

// From here on frees go through recording_free_pool, which saves each live block's bytes for later
// checks. One recorder is active at a time, the newest.
freed_pool_recorder::freed_pool_recorder(fake_firmware& fw) {
  active_recorder = this;
  fw.boot.FreePool = recording_free_pool;
}
