/*
 * Puts a register frame into a known starting state, so callers set only the registers their
 * service needs.
 */
#include "setup16/bios_call.h"

#include "setup16/setup_machine.h"

void reset_bios_regs(bios_call_frame* frame) {
  frame->edi = frame->esi = frame->ebp = frame->esp = 0;
  frame->ebx = frame->edx = frame->ecx = frame->eax = 0;
  frame->ds = frame->es = current_ds();
  frame->fs = current_fs();
  frame->gs = current_gs();
  frame->eflags = carry_flag;
}
