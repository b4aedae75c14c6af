#include "uefi_stub/command_line.h"

#include "common/little_endian.h"
#include "decompressor/bounded_format.h"
#include "uefi_stub/stub_globals.h"
#include "uefi_stub/stub_log.h"
#include "uefi_stub/stub_options.h"
#include "uefi_stub/tagged_event.h"

u8 load_option_warned_descriptor;
u8 load_option_warned_workaround;

namespace {
constexpr u32 load_option_allowed_attributes = 0x1F09;  // ACTIVE, HIDDEN, CATEGORY
}  // namespace

void unwrap_load_option(const void** options, u32* size) {
  // Records are byte-packed: nothing in them is aligned.
  const u8* record = static_cast<const u8*>(*options);
  u32 total = *size;
  if (!record || total <= 5) return;
  if (load_le32(record) & ~load_option_allowed_attributes) return;
  u32 file_path_list_length = load_le16(record + 4);

  const u8* at = record + 6;
  u32 left = total - 6;
  for (;;) {  // Description, up to and including its NUL unit
    if (left < 2) return;
    u32 unit = load_le16(at);
    at += 2;
    left -= 2;
    if (unit == 0) break;
  }
  const u8* description_end = at;
  for (;;) {  // FilePathList, up to and including its end node
    if (left < 4) return;
    u32 type = at[0], sub_type = at[1], length = load_le16(at + 2);
    if (length < 4 || length > left) return;
    at += length;
    left -= length;
    if ((type & 0x7F) == END_DEVICE_PATH_TYPE && sub_type == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
  }
  if (static_cast<u32>(at - description_end) != file_path_list_length) return;

  if (!load_option_warned_descriptor) {
    load_option_warned_descriptor = 1;
    stub_log(STUB_WARNING
             "WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
  }
  if (!load_option_warned_workaround) {
    load_option_warned_workaround = 1;
    stub_log(STUB_WARNING "WARNING: [Firmware Bug]: Using OptionalData as a workaround\n");
  }
  *options = left ? at : nullptr;
  *size = left;
}

char* build_command_line(EFI_LOADED_IMAGE_PROTOCOL* image) {
  const void* options = image->LoadOptions;
  u32 size = image->LoadOptionsSize;
  if (size != 0)
    tpm_log_tagged_data(reinterpret_cast<uintptr_t>(options), size, tagged_event_load_options);
  unwrap_load_option(&options, &size);

  // UTF-8 length of the options, and where to cut them when they are too long: before the
  // last blank outside double quotes.
  u32 taken = 0;
  if (options) {
    const u8* units = static_cast<const u8*>(options);
    u32 count = size / 2;
    u32 length = 0, cut = 0;
    bool quoted = false;
    for (u32 i = 0; i < count; ++i) {
      u32 unit = load_le16(units + 2 * i);
      if (unit < 0x80) {
        if (unit == 0 || unit == '\n') break;
        if (unit == '"')
          quoted = !quoted;
        else if (!quoted && is_blank(static_cast<u8>(unit)))
          cut = length;
        length += 1;
      } else {
        if (is_high_surrogate(unit) && i + 1 == count) break;
        length += unit < 0x800 ? 2 : 3;
        if (is_high_surrogate(unit) && is_low_surrogate(load_le16(units + 2 * (i + 1)))) {
          length += 1;
          ++i;
        }
      }
      if (length > command_line_limit) {
        stub_log(STUB_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", cut);
        length = cut;
        break;
      }
    }
    taken = length;
  }

  char* line = nullptr;
  if (boot_services()->AllocatePool(EfiLoaderData, taken + 1, reinterpret_cast<void**>(&line)) !=
      EFI_SUCCESS)
    return nullptr;
  format_to_buffer(line, taken + 1, "%.*ls", taken, options);
  return line;
}
