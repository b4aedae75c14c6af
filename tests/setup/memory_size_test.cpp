/*
 * Checks how the BIOS memory queries turn scripted INT 15h answers into fields of the boot
 * parameters. Each test installs services on the fake BIOS, runs query_memory_size or query_gsic,
 * then compares the stored values. The E820h tests use a stateful service that also records what
 * it was asked, while the others use short lambdas. Services stay installed until the machine is
 * reset, so tests that run several cases call SetUp before each.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "setup16/memory_size.h"
#include "tests/setup/setup_machine_fixture.h"

namespace {

constexpr u32 smap = 0x534D4150;

// An E820h service handing out ranges i = 0, 1, ... (base i MiB, length i + 1, type i + 1) with
// continuation i + 1, and 0 after the last. bad_signature_at: the call that answers without
// "SMAP"; carry_at: the call that fails.
struct e820_bios {
  // Both call numbers count from 0, so the default -1 matches no call.
  explicit e820_bios(u32 ranges, int bad_signature_at = -1, int carry_at = -1)
      : ranges(ranges), bad_signature_at(bad_signature_at), carry_at(carry_at) {}
  u32 ranges;
  int bad_signature_at;
  int carry_at;
  int calls = 0;
  std::vector<u32> continuations_seen;

  void install() {
    // The service keeps a pointer to this object, which must therefore outlive every query made
    // before the next machine reset.
    setup_fake::bios().on_ax(0x15, 0xE820, [this](bios_call_frame& r) {
      int call = calls++;
      continuations_seen.push_back(r.ebx);
      EXPECT_EQ(r.edx, smap);
      EXPECT_EQ(r.cx, 20);
      u32 i = r.ebx;
      e820_record record{u64(i) << 20, u64(i) + 1, i + 1};
      // The record is written even on a call that then fails or loses its signature, so the caller
      // must judge by carry and EAX, not by the buffer.
      std::memcpy(setup_fake::memory().at(r.es, r.edi), &record, sizeof record);
      r.eax = call == bad_signature_at ? 0 : smap;
      r.ebx = i + 1 < ranges ? i + 1 : 0;
      r.ecx = 20;
      if (call == carry_at) setup_fake::fail(r); else setup_fake::succeed(r);
    });
  }
};

class memory_size_test : public setup_machine_test {};

}  // namespace

TEST_F(memory_size_test, e820_stop_rules) {
  // With carry_at 3, calls 0 to 2 each store a range and the fourth fails, giving 4 calls and a
  // count of 3.
  struct {
    const char* what;
    u32 ranges;
    int bad_signature_at, carry_at;
    int calls, count;
  } cases[] = {
      {"the range given with continuation 0 is kept", 5, -1, -1, 5, 5},
      {"carry on the first call", 5, -1, 0, 1, 0},
      {"carry later keeps what came before", 5, -1, 3, 4, 3},
      {"a lost signature discards everything", 6, 3, -1, 4, 0},
      {"more than 128 ranges", 200, -1, -1, 128, 128},
  };
  for (auto& c : cases) {
    // Drops the previous case's service, whose object is already destroyed, and zeroes e820_count.
    SetUp();
    e820_bios bios{c.ranges, c.bad_signature_at, c.carry_at};
    bios.install();
    query_memory_size();
    EXPECT_EQ(bios.calls, c.calls) << c.what;
    EXPECT_EQ(setup_boot_params.e820_count, c.count) << c.what;
  }
  // Each call carries the continuation the last one returned; ranges are stored unchanged.
  SetUp();
  e820_bios bios{3};
  bios.install();
  query_memory_size();
  EXPECT_EQ(bios.continuations_seen, (std::vector<u32>{0, 1, 2}));
  EXPECT_EQ(setup_boot_params.e820_ranges[2].range_base, 2u << 20);
  EXPECT_EQ(setup_boot_params.e820_ranges[2].range_length, 3u);
  EXPECT_EQ(setup_boot_params.e820_ranges[2].range_type, 3u);
}

TEST_F(memory_size_test, e801_and_88) {
  // The second register counts 64 KiB units and is added only when the first is exactly 0x3C00:
  // 0x3C00 + 0x100 * 64 = 0x7C00. A smaller first value stands alone, a larger one gives 0.
  struct {
    u16 ax, bx, cx, dx;
    bool carry;
    u32 expected;
  } cases[] = {
      {0x3C00, 0x100, 0, 0, false, 0x7C00},
      {0x3000, 0x999, 0, 0, false, 0x3000},
      {0x3C01, 0x100, 0, 0, false, 0},
      {0x1111, 0x2222, 0x3C00, 0x10, false, 0x3C00 + 0x10 * 64},
      // Either of CX and DX nonzero replaces both AX and BX.
      {0x3C00, 0x100, 0x2000, 0, false, 0x2000},
      {0x3000, 0x100, 0, 0x10, false, 0},
      {0x3C00, 0x100, 0, 0, true, 0},
  };
  for (auto& c : cases) {
    SetUp();
    setup_fake::bios().on_ax(0x15, 0xE801, [&](bios_call_frame& r) {
      r.ax = c.ax, r.bx = c.bx, r.cx = c.cx, r.dx = c.dx;
      if (c.carry) setup_fake::fail(r); else setup_fake::succeed(r);
    });
    // 88h is stored whatever the carry flag says.
    setup_fake::bios().on_ah(0x15, 0x88, [](bios_call_frame& r) { r.ax = 0xFC00; });
    query_memory_size();
    EXPECT_EQ(setup_boot_params.memory_kib_e801h, c.expected)
        << std::hex << "AX " << c.ax << " BX " << c.bx << " CX " << c.cx << " DX " << c.dx;
    EXPECT_EQ(setup_display().memory_kib_88h, 0xFC00);
  }
}

TEST_F(memory_size_test, gsic_registers_are_stored_as_returned) {
  setup_fake::bios().on_ax(0x15, 0xE980, [](bios_call_frame& r) {
    EXPECT_EQ(r.edx, 0x47534943u);
    r.eax = 1, r.ebx = 2, r.ecx = 3, r.edx = 4;  // carry stays set: stored anyway
  });
  query_gsic();
  auto& g = setup_gsic();
  EXPECT_EQ(g.gsic_eax, 1u);
  EXPECT_EQ(g.gsic_ebx, 2u);
  EXPECT_EQ(g.gsic_ecx, 3u);
  EXPECT_EQ(g.gsic_edx, 4u);
}
