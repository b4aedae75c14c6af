// Arbitrary load options (UTF-16 text or an EFI_LOAD_OPTION record around it) through the
// unwrapping and the command-line builder.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/uefi_fake/fake_firmware.h"
#include "uefi_stub/command_line.h"
#include "uefi_stub/stub_globals.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fake_firmware fw;
  stub_system_table = &fw.system_table;
  load_option_warned_descriptor = load_option_warned_workaround = 0;

  // Exactly the input's bytes, so a read past them is caught.
  std::vector<u8> options(data, data + size);
  const void* pointer = options.empty() ? nullptr : options.data();
  u32 length = static_cast<u32>(options.size());
  unwrap_load_option(&pointer, &length);
  if (pointer) {
    const u8* start = static_cast<const u8*>(pointer);
    if (start < options.data() || start + length != options.data() + options.size()) std::abort();
  } else if (length != 0 && length != options.size()) {
    std::abort();
  }

  fw.set_load_options_bytes(options);
  char* line = build_command_line(&fw.loaded_image);
  if (!line) std::abort();
  size_t line_length = std::strlen(line);
  if (line_length > command_line_limit) std::abort();
  if (fw.live_pool.at(line).size < line_length + 1) std::abort();
  return 0;
}
