/*
 * Checks the register frame used for BIOS calls, the order in which the fake BIOS looks up its
 * scripted handlers, and the small setup heap. Each test starts from a reset machine, so handlers
 * and heap state do not carry over.
 */
#include "setup16/bios_call.h"

#include <gtest/gtest.h>

#include "setup16/setup_heap.h"
#include "setup16/setup_machine.h"
#include "tests/setup_fake/fake_machine.h"

using namespace setup_fake;

class bios_call_test : public ::testing::Test {
 protected:
  void SetUp() override { reset_machine(); }
};

TEST_F(bios_call_test, reset_frame_has_current_segments_and_only_carry) {
  cpu().fs = 0x1234;
  cpu().gs = 0x5678;
  bios_call_frame f;
  // Garbage goes in first, so the zeros checked below must come from the reset.
  f.eax = f.ebx = f.edi = 0xDEADBEEF;
  reset_bios_regs(&f);
  EXPECT_EQ(f.eax | f.ebx | f.ecx | f.edx | f.esi | f.edi | f.ebp, 0u);
  EXPECT_EQ(f.ds, setup_segment);
  EXPECT_EQ(f.es, setup_segment);
  EXPECT_EQ(f.fs, 0x1234);
  EXPECT_EQ(f.gs, 0x5678);
  EXPECT_EQ(f.eflags, carry_flag);
}

TEST_F(bios_call_test, unscripted_service_looks_failed_and_scripted_ones_are_found_by_ax_ah_vector) {
  // The narrowest match wins: 0xE801 finds the AX handler although AH and vector match too, 0xE820
  // falls back to AH 0xE8, and 0x8800 to the vector. This handler does not call succeed, so the
  // carry set by the reset stays.
  bios().on_vector(0x15, [](bios_call_frame& r) { r.ebx = 1; });
  bios().on_ah(0x15, 0xE8, [](bios_call_frame& r) { r.ebx = 2; succeed(r); });
  bios().on_ax(0x15, 0xE801, [](bios_call_frame& r) { r.ebx = 3; succeed(r); });
  bios_call_frame in, out;
  reset_bios_regs(&in);
  in.ax = 0xE801;
  bios_call(0x15, &in, &out);
  EXPECT_EQ(out.ebx, 3u);
  in.ax = 0xE820;
  bios_call(0x15, &in, &out);
  EXPECT_EQ(out.ebx, 2u);
  in.ax = 0x8800;
  bios_call(0x15, &in, &out);
  EXPECT_EQ(out.ebx, 1u);
  EXPECT_TRUE(out.eflags & carry_flag);
  bios_call(0x16, &in, &out);
  EXPECT_EQ(out.eax, in.eax);
  EXPECT_TRUE(out.eflags & carry_flag);
  EXPECT_EQ(bios().count(0x15), 3);
}

TEST_F(bios_call_test, heap_takes_even_offsets_and_never_tests_the_limit) {
  EXPECT_EQ(setup_heap_free(), 0);
  setup_heap_limit = 0x5000;
  // An odd cursor is rounded up first: 0x4F21 becomes 0x4F22, and 8 bytes more give 0x4F2A.
  setup_heap_cursor = 0x4F21;
  void* p = setup_heap_take(8);
  EXPECT_EQ(segment_offset(p), 0x4F22u);
  EXPECT_EQ(setup_heap_cursor, 0x4F2Au);
  EXPECT_EQ(setup_heap_free(), 0x5000 - 0x4F2A);
  // Only 0xD6 bytes are left, yet 0x100 are handed out; callers have to compare with
  // setup_heap_free beforehand.
  setup_heap_take(0x100);
  EXPECT_LT(setup_heap_free(), 0);
  setup_heap_reset();
  EXPECT_EQ(setup_heap_cursor, setup_heap_start);
}
