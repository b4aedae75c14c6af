// Host doubles of the setup program's machine layer and of bios_call (see fake_machine.h).
#include "tests/setup_fake/fake_machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace setup_fake {
namespace {

// Everything a test can change on the fake side sits in one object, so replacing it resets the lot
// at once.
struct machine {
  scripted_bios bios;
  fake_ports ports;
  fake_memory memory;
  fake_cpu cpu;
};

machine* current = nullptr;

// Creates the machine on first use, so the accessors work even before a test has called
// reset_machine.
machine& the_machine() {
  if (!current) reset_machine();
  return *current;
}

void record_teletype(bios_call_frame& r) { the_machine().bios.teletype += static_cast<char>(r.al); }

// Aborts the whole test program instead of reporting a failure, because its caller has no valid
// pointer to return.
[[noreturn]] void test_bug(const char* what, u32 value) {
  std::fprintf(stderr, "setup_fake: %s 0x%x\n", what, value);
  std::abort();
}

}  // namespace

scripted_bios& bios() { return the_machine().bios; }
fake_ports& ports() { return the_machine().ports; }
fake_memory& memory() { return the_machine().memory; }
fake_cpu& cpu() { return the_machine().cpu; }

// References taken earlier from bios(), ports(), memory() or cpu() dangle after this call and must
// be fetched again.
void reset_machine() {
  delete current;
  current = new machine();
  current->bios.on_ah(0x10, 0x0E, record_teletype);
  fill_port_access_table();
}

// vendor12 must hold at least 12 characters. CPUID returns them in the order EBX, EDX, ECX, so
// GenuineIntel is split into Genu, ineI and ntel.
void set_cpu_vendor(const char* vendor12, u32 max_leaf) {
  cpuid_result r{};
  r.eax = max_leaf;
  std::memcpy(&r.ebx, vendor12, 4);
  std::memcpy(&r.edx, vendor12 + 4, 4);
  std::memcpy(&r.ecx, vendor12 + 8, 4);
  cpu().set_leaf(0, r);
}

void set_cpu_signature(u32 family, u32 model, u32 edx, u32 ecx) {
  cpuid_result r{};
  // Family 6 model 2 gives 0x620; model 0x1A puts its upper digit in bits 16 and up, giving
  // 0x106A0. The family is cut to four bits.
  r.eax = ((model >> 4) << 16) | ((family & 15) << 8) | ((model & 15) << 4);
  r.ecx = ecx;
  r.edx = edx;
  cpu().set_leaf(1, r);
}

// ---- BIOS -------------------------------------------------------------------------------------
void scripted_bios::call(u8 vector, const bios_call_frame& in, bios_call_frame* out) {
  bios_call_frame r = in;
  // The service sees a stack pointer 0x40 below the CPU's, and this value replaces the caller's
  // ESP in the output frame too unless the service changes it.
  r.esp = cpu().stack_pointer - 0x40;
  auto ax = by_ax_.find({vector, in.ax});
  if (ax != by_ax_.end()) {
    ax->second(r);
  } else if (auto ah = by_ah_.find({vector, in.ah}); ah != by_ah_.end()) {
    ah->second(r);
  } else if (auto v = by_vector_.find(vector); v != by_vector_.end()) {
    v->second(r);
  }
  // Logged after the service has run, so a service that counts calls does not yet see its own. It
  // also comes before the write to out, so the logged input stays intact when in and out are the
  // same frame.
  if (keep_calls) calls.push_back({vector, in, r});
  if (out) *out = r;
}

int scripted_bios::count(u8 vector) const {
  int n = 0;
  for (auto& c : calls) n += c.vector == vector;
  return n;
}
int scripted_bios::count_ah(u8 vector, u8 ah) const {
  int n = 0;
  // Matches the input frame, since a service may overwrite AX with its result. Calls made while
  // keep_calls is false are not counted.
  for (auto& c : calls) n += c.vector == vector && c.in.ah == ah;
  return n;
}
int scripted_bios::count_ax(u8 vector, u16 ax) const {
  int n = 0;
  for (auto& c : calls) n += c.vector == vector && c.in.ax == ax;
  return n;
}

// ---- ports ------------------------------------------------------------------------------------
u8 fake_uart::read(u16 offset) {
  // Bit 7 of the line control register switches offsets 0 and 1 from data and interrupt enable to
  // the two divisor bytes.
  bool dlab = lcr & 0x80;
  switch (offset) {
    case 0: return dlab ? dll : 0;
    case 1: return dlab ? dlh : ier;
    case 3: return lcr;
    case 4: return mcr;
    // 0x60 sets bits 5 and 6, holding register and transmitter empty. With thr_empty false a
    // polling loop sees 0 until its own limit ends it.
    case 5: ++lsr_reads; return thr_empty ? 0x60 : 0x00;
    default: return 0;
  }
}

void fake_uart::write(u16 offset, u8 value) {
  bool dlab = lcr & 0x80;
  switch (offset) {
    case 0: if (dlab) dll = value; else transmitted += static_cast<char>(value); break;
    case 1: if (dlab) dlh = value; else ier = value; break;
    case 2: fcr = value; break;
    case 3: lcr = value; break;
    case 4: mcr = value; break;
    default: break;
  }
}

fake_uart& fake_ports::add_uart(u16 base) {
  // Growing the vector can move the UARTs, so a reference from an earlier add_uart may dangle;
  // uart(base) finds the device again.
  uarts_.emplace_back(base);
  return uarts_.back();
}

fake_uart* fake_ports::uart(u16 base) {
  for (auto& u : uarts_)
    if (u.base == base) return &u;
  return nullptr;
}

u32 fake_ports::read(u16 port) {
  // The entry is added before the value is known and completed through log.back() below, so a
  // scripted reader must not access ports itself.
  log.push_back({false, port, 0, 1});
  u32 value = open_bus;
  if (auto r = readers_.find(port); r != readers_.end()) {
    value = r->second(port);
  } else if (port == 0x64) {
    ++kbc.status_reads;
    value = kbc.answers ? kbc.status : 0xFF;
  } else if (port == 0x60) {
    value = kbc.answers ? 0x00 : 0xFF;
  } else if (port == 0x92) {
    value = port92;
  } else {
    for (auto& u : uarts_)
      if (port >= u.base && port < u.base + 8) value = u.read(port - u.base);
  }
  log.back().value = value;
  return value;
}

void fake_ports::write(u16 port, u32 value, int width) {
  // Returns before the log and the scripted writers, so neither sees byte writes to the delay
  // port.
  if (port == 0x80 && width == 1) {
    ++delay_writes;
    return;
  }
  log.push_back({true, port, value, width});
  last_written[port] = value;
  // A scripted writer replaces the device model, but the access is already in log and
  // last_written.
  if (auto w = writers_.find(port); w != writers_.end()) {
    w->second(port, value, width);
    return;
  }
  if (port == 0x64) {
    kbc.commands.push_back(static_cast<u8>(value));
    // Arms the output-port write for the next byte to 0x60; any other command in between cancels
    // it.
    kbc.expecting_output_port = value == 0xD1;
  } else if (port == 0x60) {
    kbc.data.push_back(static_cast<u8>(value));
    if (kbc.expecting_output_port && kbc.on_output_port) kbc.on_output_port(static_cast<u8>(value));
    kbc.expecting_output_port = false;
  } else if (port == 0x92) {
    port92 = static_cast<u8>(value);
    // Storing the value does not move the A20 gate; a test that wants port 0x92 to open it sets
    // a20_open in this hook.
    if (on_port92_write) on_port92_write(static_cast<u8>(value));
  } else {
    for (auto& u : uarts_)
      if (port >= u.base && port < u.base + 8) u.write(port - u.base, static_cast<u8>(value));
  }
}

// ---- memory -----------------------------------------------------------------------------------
fake_memory::fake_memory() { std::memset(bytes, 0, sizeof bytes); }

u8* fake_memory::linear(u32 address) {
  // With the gate closed, 0x100200 becomes 0x200. The range check follows the wrap, so it judges
  // the address really used.
  if (!a20_open) address &= ~0x100000u;
  if (address >= memory_size) test_bug("linear address outside the fake memory", address);
  return bytes + address;
}

u8* fake_memory::at(u16 segment, u32 offset) {
  // Offsets in the setup segment may be host pointers turned into offsets (segment_offset).
  if (segment == setup_segment) return static_cast<u8*>(segment_pointer(offset));
  return linear(segment * 16u + offset);
}

// Only the first byte's address is wrapped and checked, so the caller must keep the whole block
// inside the fake memory.
void fake_memory::put(u32 address, const void* data, size_t n) {
  std::memcpy(linear(address), data, n);
}

void fake_memory::put_text(u32 address, const char* text) { put(address, text, std::strlen(text) + 1); }

}  // namespace setup_fake

using namespace setup_fake;

// ---- the machine layer, host side -----------------------------------------------------------
void bios_call(u8 vector, const bios_call_frame* in, bios_call_frame* out) { bios().call(vector, *in, out); }

u8 port_read_byte(u16 port) { return static_cast<u8>(ports().read(port)); }
void port_write_byte(u8 value, u16 port) { ports().write(port, value, 1); }
void port_write_word(u16 value, u16 port) { ports().write(port, value, 2); }
void cpu_pause() {}

void* segment_pointer(u32 offset) {
  uintptr_t base = reinterpret_cast<uintptr_t>(memory().bytes + setup_segment * 16u);
  // The sum is cut to 32 bits to undo segment_offset, which wraps for objects below the base. With
  // base 0x20000000, an object at 0x08000000 has offset 0xE8000000, and the sum 0x108000000 is cut
  // back to 0x08000000. This needs host addresses below 4 GiB.
  return reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<u32>(base + offset)));
}
u32 segment_offset(const void* pointer) {
  uintptr_t base = reinterpret_cast<uintptr_t>(memory().bytes + setup_segment * 16u);
  return static_cast<u32>(reinterpret_cast<uintptr_t>(pointer) - base);
}

u16 current_cs() { return setup_segment; }
u16 current_ds() { return setup_segment; }
u16 current_fs() { return cpu().fs; }
u16 current_gs() { return cpu().gs; }
void set_fs(u16 segment) { cpu().fs = segment; }
void set_gs(u16 segment) { cpu().gs = segment; }
u32 current_stack_pointer() { return cpu().stack_pointer; }

u8 far_read_u8(u16 segment, u32 offset) { return *memory().at(segment, offset); }
u16 far_read_u16(u16 segment, u32 offset) {
  u16 v;
  // memcpy allows odd offsets, where a direct u16 access could be misaligned on the host.
  std::memcpy(&v, memory().at(segment, offset), 2);
  return v;
}
u32 far_read_u32(u16 segment, u32 offset) {
  u32 v;
  std::memcpy(&v, memory().at(segment, offset), 4);
  return v;
}
void far_write_u8(u16 segment, u32 offset, u8 value) { *memory().at(segment, offset) = value; }
void far_write_u16(u16 segment, u32 offset, u16 value) { std::memcpy(memory().at(segment, offset), &value, 2); }
void far_write_u32(u16 segment, u32 offset, u32 value) { std::memcpy(memory().at(segment, offset), &value, 4); }

bool eflags_bit_writable(u32 mask) { return (cpu().writable_eflags & mask) != 0; }

cpuid_result cpuid_query(u32 leaf, u32 subleaf) {
  auto& c = cpu();
  // Logged before the lookup, so queries for leaves the test never set show up as well.
  c.cpuid_calls.push_back({leaf, subleaf});
  if (auto e = c.leaves.find({leaf, subleaf}); e != c.leaves.end()) return e->second;
  if (auto e = c.leaves.find({leaf, 0}); e != c.leaves.end()) return e->second;
  return {};
}

// Reading an MSR the test did not set yields 0 and creates its entry.
u64 read_msr(u32 index) { return cpu().msrs[index]; }
void write_msr(u32 index, u64 value) {
  auto& c = cpu();
  c.msr_writes.push_back({index, value});
  c.msrs[index] = value;
  // The hook runs after the store, so it can replace the new value in msrs.
  if (c.on_msr_write) c.on_msr_write(index, value);
}
u32 read_cr0() { return cpu().cr0; }
void write_cr0(u32 value) {
  cpu().cr0 = value;
  cpu().cr0_writes.push_back(value);
}
void fpu_init_and_store(u16* status, u16* control) {
  // Without an FPU both words keep what the caller put there, which is how a probe can tell that
  // nothing answered.
  if (!cpu().fpu) return;
  *status = 0;
  *control = 0x037F;
}

// The exception ends the run where real hardware would stop; code between here and the test must
// let it pass.
void halt_forever() { throw halted{}; }
void disable_interrupts() { cpu().interrupts_disabled = true; }
// The target is recorded and not run.
void far_call(u32 segment_and_offset) { cpu().far_calls.push_back(segment_and_offset); }
void load_idt(const void* descriptor) {
  auto p = static_cast<const u8*>(descriptor);
  // Copies the 16-bit limit and 32-bit base at load time, so later changes to the descriptor do
  // not alter the record.
  cpu().idt_loads.emplace_back(p, p + 6);
}
void load_gdt(const void* descriptor) {
  auto p = static_cast<const u8*>(descriptor);
  cpu().gdt_loads.emplace_back(p, p + 6);
}
void jump_to_32bit(u32 entry, u32 boot_params_linear) { throw jumped{entry, boot_params_linear}; }
