/*
 * Puts the stub's globals back to their starting values, then aims the stub at the test's own fake
 * firmware. The reset must come first because it clears the system table pointer.
 */
#include "tests/uefi/stub_fixture.h"

#include "decompressor/active_boot_params.h"
#include "uefi_stub/command_line.h"
#include "uefi_stub/efifb_request.h"
#include "uefi_stub/stub_globals.h"
#include "uefi_stub/stub_options.h"

void reset_stub_state() {
  stub_system_table = nullptr;
  stub_loaded_image = nullptr;
  stub_memory_attribute = nullptr;
  stub_log_threshold = 5;
  option_noinitrd = 0;
  option_nochunk = 0;
  option_mem_encrypt = 0;
  option_disable_early_pci_dma = 0;
  efifb_request = {};
  load_option_warned_descriptor = 0;
  load_option_warned_workaround = 0;
  active_boot_params = nullptr;
}

stub_test::stub_test() {
  reset_stub_state();
  stub_system_table = &fw.system_table;
}
