// Host double of the stub's machine layer: the ends that the target reaches in assembly become
// exceptions a test can catch.
#include "tests/uefi_fake/fake_firmware.h"
#include "uefi_stub/stub_machine.h"

void stub_halt_forever() { throw fake_halted{}; }

void stub_enter_kernel(u32 entry, u32 block, u32 e820_count) {
  throw fake_kernel_entered{entry, block, e820_count};
}
