// The scripted machine behind the setup program's host tests: a BIOS whose services the test
// scripts, ports with small device models (UART, i8042, port 0x92), a simulated physical memory
// below 1 MiB + 64 KiB with an A20 gate, and a processor whose CPUID, MSRs and EFLAGS the test
// chooses. It implements setup16/bios_call.h and setup16/setup_machine.h for the host.
//
// Use:
//   setup_fake::reset_machine();                       // in every test's SetUp
//   auto& bios = setup_fake::bios();
//   bios.on_ax(0x15, 0xE801, [](bios_call_frame& r) { r.ax = 0x3C00; r.bx = 0x100; r.eflags &= ~carry_flag; });
//   ... run the code ...
//   EXPECT_EQ(bios.teletype, "text\r\n");
//
// A service sees the input frame and changes it into the output frame; an interrupt or function
// nobody scripted returns the input unchanged (so carry stays set: the service looks absent).
// halt_forever throws setup_fake::halted; jump_to_32bit throws setup_fake::jumped.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "setup16/bios_call.h"
#include "setup16/setup_machine.h"

namespace setup_fake {

// The setup segment of the host tests: S x 16 = 0x10000.
constexpr u16 setup_segment = 0x1000;
constexpr u32 memory_size = 0x110000;  // 1 MiB plus the 64 KiB that A20 makes reachable

struct halted {};
struct jumped {
  u32 entry;
  u32 boot_params_linear;
};

// ---- BIOS -------------------------------------------------------------------------------------
struct bios_call_record {
  u8 vector;
  bios_call_frame in;
  bios_call_frame out;
};

class scripted_bios {
 public:
  using service = std::function<void(bios_call_frame& regs)>;

  // Lookup order of a call: the (vector, AX) service, then (vector, AH), then the vector's.
  void on_vector(u8 vector, service s) { by_vector_[vector] = std::move(s); }
  void on_ah(u8 vector, u8 ah, service s) { by_ah_[{vector, ah}] = std::move(s); }
  void on_ax(u8 vector, u16 ax, service s) { by_ax_[{vector, ax}] = std::move(s); }

  void call(u8 vector, const bios_call_frame& in, bios_call_frame* out);

  // Calls of one interrupt (and AH or AX when given) made so far.
  int count(u8 vector) const;
  int count_ah(u8 vector, u8 ah) const;
  int count_ax(u8 vector, u16 ax) const;

  std::vector<bios_call_record> calls;
  // Every character written with INT 10h AH=0Eh (the default teletype service records it).
  std::string teletype;
  // When set, calls are not kept in `calls` (for loops of millions of calls).
  bool keep_calls = true;

 private:
  std::map<u8, service> by_vector_;
  std::map<std::pair<u8, u8>, service> by_ah_;
  std::map<std::pair<u8, u16>, service> by_ax_;
};

// Output helpers for services.
inline void succeed(bios_call_frame& r) { r.eflags &= ~carry_flag; }
inline void fail(bios_call_frame& r) { r.eflags |= carry_flag; }

// ---- ports ------------------------------------------------------------------------------------
struct port_access {
  bool write;
  u16 port;
  u32 value;
  int width;  // 1 or 2 bytes
};

class fake_uart {
 public:
  explicit fake_uart(u16 base) : base(base) {}
  u16 base;
  u8 lcr = 0, ier = 0, fcr = 0, mcr = 0, dll = 0, dlh = 0;
  // Line status: bit 5 (transmit holding register empty) reads as thr_empty.
  bool thr_empty = true;
  int lsr_reads = 0;
  std::string transmitted;
  u32 divisor() const { return dlh * 256u + dll; }
  // 115200 / divisor, 0 when the latch holds 0.
  u32 rate() const { return divisor() ? 115200 / divisor() : 0; }
  u8 read(u16 offset);
  void write(u16 offset, u8 value);
};

// i8042 keyboard controller at 0x60/0x64. With answers = false the status port reads 0xFF (no
// controller). A D1h command followed by a data byte is the output-port write that A20 uses.
class fake_kbc {
 public:
  bool answers = true;
  u8 status = 0x00;  // bits 0 and 1 clear: buffers empty
  // Called with the data byte of every D1h command.
  std::function<void(u8 output_port)> on_output_port;
  std::vector<u8> commands;  // bytes written to 0x64
  std::vector<u8> data;      // bytes written to 0x60
  int status_reads = 0;
  bool expecting_output_port = false;
};

class fake_ports {
 public:
  using reader = std::function<u8(u16 port)>;
  using writer = std::function<void(u16 port, u32 value, int width)>;
  // Scripted ports take precedence over the device models.
  void on_read(u16 port, reader r) { readers_[port] = std::move(r); }
  void on_write(u16 port, writer w) { writers_[port] = std::move(w); }

  u32 read(u16 port);
  void write(u16 port, u32 value, int width);

  fake_uart& add_uart(u16 base);  // a UART at base..base+7
  fake_uart* uart(u16 base);

  fake_kbc kbc;
  u8 port92 = 0x00;
  std::function<void(u8 value)> on_port92_write;

  // Accesses to any port but 0x80 (the delay port is only counted).
  std::vector<port_access> log;
  long delay_writes = 0;
  // Value last written to each port.
  std::map<u16, u32> last_written;
  // What an unscripted, unmodelled port reads as.
  u8 open_bus = 0xFF;

 private:
  std::map<u16, reader> readers_;
  std::map<u16, writer> writers_;
  std::vector<fake_uart> uarts_;
};

// ---- memory -----------------------------------------------------------------------------------
class fake_memory {
 public:
  fake_memory();
  // With A20 closed, linear addresses wrap at 1 MiB (bit 20 cleared).
  bool a20_open = false;
  u8 bytes[memory_size];
  // Linear address of segment:offset after the A20 wrap; the setup segment maps onto bytes.
  u8* at(u16 segment, u32 offset);
  u8* linear(u32 address);
  void put(u32 address, const void* data, size_t n);
  void put_text(u32 address, const char* text);  // with its NUL
  // Reads and writes of linear 0x200 / 0x100200 through far memory (the A20 probe).
  long probe_reads = 0;
};

// ---- processor ------------------------------------------------------------------------------
class fake_cpu {
 public:
  // EFLAGS bits that can be toggled (AC on a 486, ID with CPUID).
  u32 writable_eflags = alignment_check_flag | cpuid_id_flag;
  // CPUID answers by (leaf, subleaf); a leaf asked with any subleaf falls back to subleaf 0;
  // a leaf absent from the map answers zeros.
  std::map<std::pair<u32, u32>, cpuid_result> leaves;
  void set_leaf(u32 leaf, cpuid_result r, u32 subleaf = 0) { leaves[{leaf, subleaf}] = r; }
  std::vector<std::pair<u32, u32>> cpuid_calls;

  std::map<u32, u64> msrs;
  std::vector<std::pair<u32, u64>> msr_writes;
  std::function<void(u32 index, u64 value)> on_msr_write;

  u32 cr0 = 0x00000010;
  std::vector<u32> cr0_writes;
  // FPU probe: with an FPU the status word reads 0 and the control word 0x037F.
  bool fpu = true;

  u32 stack_pointer = 0x5320;
  u16 fs = 0, gs = 0;
  bool interrupts_disabled = false;
  std::vector<u32> far_calls;
  std::vector<std::vector<u8>> idt_loads, gdt_loads;  // the 6 descriptor bytes of each load
};

// The machine of the current test.
scripted_bios& bios();
fake_ports& ports();
fake_memory& memory();
fake_cpu& cpu();

// Resets the machine: no services beyond the teletype recorder, no UARTs, memory zero, A20
// closed, a processor with an FPU and a writable ID flag but no CPUID leaves (all zero), and the
// setup's port_access_table filled. Call it at the start of every test.
void reset_machine();

// Standard CPUID answers: leaf 0 with max_leaf and a vendor text, leaf 1 with family and model
// (family above 5 gets its extended model bits from model >> 4) and the feature words.
void set_cpu_vendor(const char* vendor12, u32 max_leaf);
void set_cpu_signature(u32 family, u32 model, u32 edx, u32 ecx = 0);

}  // namespace setup_fake
