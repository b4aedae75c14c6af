// Arbitrary command lines through the stub's option parser (and so the tokenizer and the
// "efifb:" items).
#include <cstdlib>
#include <string>

#include "tests/uefi_fake/fake_firmware.h"
#include "uefi_stub/stub_globals.h"
#include "uefi_stub/stub_options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fake_firmware fw;
  stub_system_table = &fw.system_table;
  std::string line(reinterpret_cast<const char*>(data), size);
  if (apply_stub_options(line.c_str()) != EFI_SUCCESS) std::abort();
  if (!fw.live_pool.empty()) std::abort();  // the private copy is always released
  if (stub_log_threshold != 4 && stub_log_threshold != 5 && stub_log_threshold != 10) std::abort();
  if (option_mem_encrypt < -1 || option_mem_encrypt > 1) std::abort();
  // Every input starts from the options of a command line that names none.
  stub_log_threshold = 5;
  option_noinitrd = 0;
  option_nochunk = 0;
  option_mem_encrypt = 0;
  option_disable_early_pci_dma = 0;
  return 0;
}
