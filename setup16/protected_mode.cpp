/*
 * Takes the machine from real mode to the 32-bit entry point and does not return. leave_real_mode
 * first stops interrupts, then opens A20, quiets the coprocessor and the interrupt controllers,
 * and loads the descriptor tables before the jump. Ports are written through port_access_table,
 * which must be filled beforehand.
 */
#include "setup16/protected_mode.h"

#include "setup16/a20_gate.h"
#include "setup16/setup_console.h"
#include "setup16/setup_globals.h"
#include "setup16/setup_machine.h"
#include "setup16/setup_sections.h"

extern "C" {
SETUP_BSS_GDT_DESCRIPTOR descriptor_table_pointer setup_gdt_descriptor;

const u8 setup_gdt[5 * 8] = {
    0,    0,    0, 0,    0, 0,    0,    0,     // 0x00 null
    0,    0,    0, 0,    0, 0,    0,    0,     // 0x08 null
    0xFF, 0xFF, 0, 0,    0, 0x9B, 0xCF, 0,     // 0x10 flat 32-bit code, base 0, 4 GiB
    0xFF, 0xFF, 0, 0,    0, 0x93, 0xCF, 0,     // 0x18 flat data, base 0, 4 GiB
    0x67, 0,    0, 0x10, 0, 0x89, 0,    0,     // 0x20 32-bit TSS, base 0x1000, limit 0x67
};
}

namespace {

const u8 null_idt_descriptor[6] = {};

constexpr u16 nmi_mask_port = 0x70;
constexpr u8 nmi_disable = 0x80;
constexpr u16 coprocessor_clear_busy = 0xF0;
constexpr u16 coprocessor_reset = 0xF1;
constexpr u16 slave_pic_mask = 0xA1;
constexpr u16 master_pic_mask = 0x21;

void write_and_pause(u8 value, u16 port) {
  port_access_table.write_byte(value, port);
  port_pause();
}

}  // namespace

void leave_real_mode() {
  boot_header& header = setup_header();
  // A hook given in the header replaces both steps of the else branch, so it has to stop
  // interrupts itself.
  if (header.irq_disable_hook != 0) {
    far_call(header.irq_disable_hook);
  } else {
    disable_interrupts();
    write_and_pause(nmi_disable, nmi_mask_port);
  }

  if (open_a20_gate() != 0) {
    print_formatted("A20 gate not responding, unable to boot...\n");
    halt_forever();
  }

  write_and_pause(0, coprocessor_clear_busy);
  write_and_pause(0, coprocessor_reset);
  // Everything masked but the cascade: the kernel sets up its own interrupt handling.
  write_and_pause(0xFF, slave_pic_mask);
  write_and_pause(0xFB, master_pic_mask);

  // From here on an interrupt would find no handler, which is why they are stopped first.
  load_idt(null_idt_descriptor);
  u32 segment_base = current_ds() * 16u;
  // The limit is the last valid offset, 40 - 1 = 39.
  setup_gdt_descriptor.limit = sizeof setup_gdt - 1;
  // LGDT takes a linear address: with DS 0x1000, offset 0 lies at 0x10000.
  setup_gdt_descriptor.base = segment_base + segment_offset(setup_gdt);
  load_gdt(&setup_gdt_descriptor);

  jump_to_32bit(header.pm_entry_address, segment_base + segment_offset(&setup_boot_params));
}
