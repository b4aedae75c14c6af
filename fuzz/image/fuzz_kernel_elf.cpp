// Any byte string given to the packing command as a kernel is refused with a message or packed;
// it never reads outside the file.
#include "tools/kernel_container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bytes file(data, data + size);
  try {
    kernel_payload payload = prepare_kernel(file);
    if (payload.unpacked.size() < payload.elf_bytes + 4) __builtin_trap();
  } catch (const tool_error&) {
  }
  return 0;
}
