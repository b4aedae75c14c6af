/*
 * Runs publish_random_seed() against a fake firmware and checks what it leaves behind: the record
 * in the configuration table, pool blocks, the RandomSeed variable and the console. A test first
 * prepares up to three sources (RNG protocol, variable, earlier record), then makes the call and
 * reads the result back. The fixture connects the stub to its firmware through the global
 * stub_system_table. Because the recorder keeps each block's bytes as they were at FreePool, tests
 * can prove that seed material was zeroed before release.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tests/uefi_periphery/periphery_fakes.h"
#include "uefi_stub/random_seed.h"
#include "uefi_stub/stub_globals.h"
#include "uefi_stub/stub_options.h"

namespace {

const std::string alloc_warning = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const std::string obtain_warning =
    "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
// Ends without a line break, unlike the two texts above; the tests compare the whole console text,
// so it has to match exactly.
const std::string retain_warning = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

class seed_test : public ::testing::Test {
 protected:
  fake_firmware fw;
  fake_rng rng;
  // Hooks into fw, so it must stay declared after it: members are constructed in declaration
  // order.
  freed_pool_recorder frees{fw};

  void SetUp() override {
    stub_system_table = &fw.system_table;
    // Level 5 lets the warnings through; no_pool_for_the_record lowers it to 4 to see them
    // disappear.
    stub_log_threshold = 5;
  }
  void variable(u32 size, u8 value) {
    fw.set_variable(u"RandomSeed", seed_record_guid, EFI_VARIABLE_NON_VOLATILE,
                    std::vector<u8>(size, value));
  }
  // An earlier record, published as a loader before the stub would have.
  seed_record* earlier(u32 size, u8 value) {
    // The 4 extra bytes hold seed_length, so a 32-byte seed takes 36. The block comes from the
    // fake pool so that live_pool and the recorder can follow it.
    auto* record = static_cast<seed_record*>(fw.allocate_pool(EfiACPIReclaimMemory, 4 + size));
    record->seed_length = size;
    memset(record->seed_bytes, value, size);
    fw.install_config_table(seed_record_guid, record);
    return record;
  }
  const seed_record* published() const {
    return static_cast<const seed_record*>(fw.find_config_table(seed_record_guid));
  }
  // Needs an installed record, as published() is dereferenced unchecked. Only the seed_length
  // bytes that count are copied, not slack behind them.
  std::vector<u8> seed() const {
    return std::vector<u8>(published()->seed_bytes,
                           published()->seed_bytes + published()->seed_length);
  }
  static bool all_zero(const std::vector<u8>& bytes, size_t from = 0) {
    for (size_t i = from; i < bytes.size(); ++i)
      if (bytes[i]) return false;
    return true;
  }
};

TEST_F(seed_test, rng_bytes_alone) {
  rng.install(fw);
  ASSERT_EQ(publish_random_seed(), EFI_SUCCESS);
  EXPECT_EQ(seed(), std::vector<u8>(32, rng.fill));
  EXPECT_EQ(fw.live_pool.at(const_cast<seed_record*>(published())).size, 36u);
  EXPECT_EQ(fw.live_pool.at(const_cast<seed_record*>(published())).type, EfiACPIReclaimMemory);
  // A single entry: once the raw algorithm succeeds, the default one is not asked.
  EXPECT_EQ(rng.asked_raw, std::vector<bool>{true});
}

TEST_F(seed_test, rng_variable_and_earlier_record_merge_in_that_order) {
  rng.install(fw);
  variable(64, 0xB2);
  seed_record* old = earlier(32, 0xC3);
  ASSERT_EQ(publish_random_seed(), EFI_SUCCESS);
  // 32 RNG bytes, 64 from the variable and 32 from the earlier record make 128 in total.
  std::vector<u8> expected(32, rng.fill);
  expected.insert(expected.end(), 64, 0xB2);
  expected.insert(expected.end(), 32, 0xC3);
  EXPECT_EQ(seed(), expected);
  EXPECT_EQ(fw.find_variable(u"RandomSeed", seed_record_guid), nullptr);
  // The earlier record went back with its seed bytes zeroed (its length field is left).
  ASSERT_TRUE(frees.freed.count(old));
  // The low byte of the little-endian length; the seed itself starts at offset 4.
  EXPECT_EQ(frees.freed[old][0], 32);
  EXPECT_TRUE(all_zero(frees.freed[old], 4));
  EXPECT_EQ(fw.console_text(), "");
}

TEST_F(seed_test, the_default_algorithm_when_the_raw_one_is_refused) {
  rng.raw_answer = EFI_UNSUPPORTED;
  rng.install(fw);
  ASSERT_EQ(publish_random_seed(), EFI_SUCCESS);
  EXPECT_EQ(rng.asked_raw, (std::vector<bool>{true, false}));
  EXPECT_EQ(published()->seed_length, 32u);
}

TEST_F(seed_test, a_variable_that_cannot_be_deleted_is_not_used) {
  rng.install(fw);
  variable(16, 0xB2);
  earlier(8, 0xC3);
  // Every SetVariable from here on fails, and deleting a variable is such a call.
  fw.set_variable_failure = [](const std::u16string&) { return EFI_WRITE_PROTECTED; };
  ASSERT_EQ(publish_random_seed(), EFI_SUCCESS);
  std::vector<u8> expected(32, rng.fill);
  expected.insert(expected.end(), 8, 0xC3);
  EXPECT_EQ(seed(), expected);
  // The variable's slot in the record (behind what is counted) holds no trace of it.
  const u8* tail = published()->seed_bytes + published()->seed_length;
  // The variable's 16 bytes had offsets 32 to 47. The earlier seed took over 32 to 39, so the 8
  // bytes at 40 to 47 are where a remainder would show.
  EXPECT_TRUE(all_zero(std::vector<u8>(tail, tail + 8)));
}

TEST(seed, an_earlier_record_is_merged_up_to_512_bytes) {
  struct row {
    u32 earlier_bytes;
    bool merged;
  };
  for (const row& r : {row{512, true}, row{513, false}}) {
    fake_firmware local;
    stub_system_table = &local.system_table;
    freed_pool_recorder local_frees(local);
    fake_rng local_rng;
    local_rng.install(local);
    auto* old = static_cast<seed_record*>(local.allocate_pool(EfiACPIReclaimMemory, 4 + r.earlier_bytes));
    old->seed_length = r.earlier_bytes;
    memset(old->seed_bytes, 0x77, r.earlier_bytes);
    local.install_config_table(seed_record_guid, old);
    ASSERT_EQ(publish_random_seed(), EFI_SUCCESS);
    auto* now = static_cast<const seed_record*>(local.find_config_table(seed_record_guid));
    EXPECT_NE(now, old);
    // 512 earlier bytes give a length of 544; with 513 the new record holds just the 32 RNG bytes,
    // and the old block is left allocated.
    EXPECT_EQ(now->seed_length, 32 + (r.merged ? r.earlier_bytes : 0)) << r.earlier_bytes;
    EXPECT_EQ(local_frees.freed.count(old), r.merged ? 1u : 0u) << r.earlier_bytes;
    EXPECT_EQ(local.live_pool.count(old), r.merged ? 0u : 1u) << r.earlier_bytes;
  }
}

TEST_F(seed_test, nothing_to_gather_changes_nothing) {
  seed_record* old = earlier(32, 0xC3);
  EXPECT_EQ(publish_random_seed(), EFI_NOT_FOUND);
  EXPECT_EQ(published(), old);
  EXPECT_EQ(fw.console_text(), "");
  // The one live block is the earlier record, so no allocation of the call is left over.
  EXPECT_EQ(fw.live_pool.size(), 1u);
}

TEST_F(seed_test, a_failing_rng_without_a_variable_keeps_the_earlier_record) {
  rng.raw_answer = EFI_DEVICE_ERROR;
  rng.install(fw);
  seed_record* old = earlier(32, 0xC3);
  // default_answer is still EFI_SUCCESS, so a second attempt would have worked: a device error,
  // unlike EFI_UNSUPPORTED, does not lead to the default algorithm.
  EXPECT_EQ(publish_random_seed(), EFI_DEVICE_ERROR);
  EXPECT_EQ(published(), old);
  EXPECT_EQ(fw.console_text(), obtain_warning + retain_warning);
  // The new allocation went back zeroed.
  ASSERT_EQ(frees.freed.size(), 1u);
  EXPECT_TRUE(all_zero(frees.freed.begin()->second));
}

TEST_F(seed_test, a_failed_installation_zeroes_what_was_gathered) {
  rng.install(fw);
  variable(16, 0xB2);
  // With no room in the table the installation fails after both sources have been gathered.
  fw.config_table_capacity = 0;
  EXPECT_EQ(publish_random_seed(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.console_text(), obtain_warning);
  ASSERT_EQ(frees.freed.size(), 1u);
  EXPECT_EQ(frees.freed.begin()->second.size(), 4u + 32 + 16);
  EXPECT_TRUE(all_zero(frees.freed.begin()->second));
  EXPECT_EQ(fw.find_variable(u"RandomSeed", seed_record_guid), nullptr);  // read and gone
}

TEST_F(seed_test, no_pool_for_the_record) {
  rng.install(fw);
  earlier(32, 0xC3);
  // Set after earlier(), which needs the same pool for its own record.
  fw.pool_failure = [](EFI_MEMORY_TYPE, u32) { return EFI_OUT_OF_RESOURCES; };
  variable(16, 0xB2);
  EXPECT_EQ(publish_random_seed(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.console_text(), alloc_warning + retain_warning);
  // The record is allocated before the variable is touched, so a failed allocation does not use up
  // the stored seed.
  EXPECT_NE(fw.find_variable(u"RandomSeed", seed_record_guid), nullptr);  // not read
  // Quiet hides the warnings.
  fw.console.clear();
  stub_log_threshold = 4;
  publish_random_seed();
  EXPECT_EQ(fw.console_text(), "");
}

}  // namespace
