// Target side of the stub's machine layer.
#include "uefi_stub/stub_machine.h"

void stub_halt_forever() {
  // Interrupts off first: after ExitBootServices no firmware handler may be relied on.
  for (;;) __asm__ volatile("cli; hlt" ::: "memory");
}

void stub_enter_kernel(u32 entry, u32 block, u32 e820_count) {
  // A jump, not a call: the kernel gets no return address, and the stack pointer stays in
  // the stub's frame on the firmware's stack.
  __asm__ volatile("jmp *%%ecx"
                   :
                   : "c"(entry), "S"(block), "D"(block), "a"(e820_count)
                   : "memory");
  __builtin_unreachable();
}
