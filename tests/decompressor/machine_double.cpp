/*
 * Replaces the hardware layer for tests: physical addresses map to arrays, port writes are logged,
 * port reads come from preset values, and a halt becomes an exception. The state is shared by the
 * whole process, so a test calls reset_machine_double before relying on it.
 */
#include "tests/decompressor/machine_double.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "decompressor/machine.h"

namespace {
u8 memory[fake_memory_size];
u8 top_memory[0x10000];
bool top_memory_in_use;
std::vector<port_write_record> writes;
std::map<u16, u8> inputs;
int halts;
}  // namespace

u8* fake_memory() { return memory; }
const std::vector<port_write_record>& port_writes() { return writes; }
void set_port_input(u16 port, u8 value) { inputs[port] = value; }
int halt_count() { return halts; }

void reset_machine_double() {
  std::memset(memory, 0, sizeof memory);
  writes.clear();
  inputs.clear();
  halts = 0;
  // Top addresses go back to plain pointers; the array itself is cleared when it is next switched
  // on.
  top_memory_in_use = false;
}

u8* use_fake_top_memory() {
  std::memset(top_memory, 0, sizeof top_memory);
  top_memory_in_use = true;
  return top_memory;
}

u8 port_read_byte(u16 port) {
  auto found = inputs.find(port);
  // A port without a preset value reads as all ones.
  return found == inputs.end() ? 0xFF : found->second;
}

void port_write_byte(u8 value, u16 port) { writes.push_back({port, value, 1}); }

void port_write_word(u16 value, u16 port) { writes.push_back({port, value, 2}); }

void machine_halt() {
  ++halts;
  // Callers do not expect a halt to return; throwing leaves them and hands control back to the
  // test.
  throw machine_halt_exception{};
}

u8* physical_pointer(u32 address, u32 size) {
  if (address < fake_memory_size) {
    // Code under test must not reach past the fake memory it was given.
    if (size > fake_memory_size - address) {
      std::fprintf(stderr, "physical access 0x%x+0x%x runs past the fake memory\n", address, size);
      std::abort();
    }
    return memory + address;
  }
  if (top_memory_in_use && address >= fake_top_memory_start) {
    // Nothing lies beyond 4 GiB: an access that would wrap to address 0 is a fault.
    if (u64(address) + size > 0x100000000ull) {
      std::fprintf(stderr, "physical access 0x%x+0x%x runs past 4 GiB\n", address, size);
      std::abort();
    }
    return top_memory + (address - fake_top_memory_start);
  }
  // Other addresses are real pointers to the test's own objects, which must therefore lie below 4
  // GiB and above the fake range.
  return reinterpret_cast<u8*>(uintptr_t(address));
}
