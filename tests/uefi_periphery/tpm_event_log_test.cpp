/*
 * Builds firmware event logs in memory, offers them through fake TPM and confidential-computing
 * protocols, and checks the copy that publish_tpm_event_log installs as a configuration table. The
 * firmware reports where a log starts and where its last event starts, not where it ends, so most
 * cases turn on whether that last event can be sized. A crypto-agile event can be sized only with
 * the Spec ID event at the head of the log, which lists the digest algorithms. The closing test
 * calls crypto_agile_event_size directly, with exact limits on the bytes it may read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tests/uefi_periphery/periphery_fakes.h"
#include "uefi_stub/stub_globals.h"
#include "uefi_stub/stub_options.h"
#include "uefi_stub/tpm_event_log.h"
#include "uefi_stub/tpm_event_log_size.h"

using ::testing::HasSubstr;

namespace {

constexpr u16 sha1 = 0x0004, sha256 = 0x000B;

// Event logs built byte by byte, as the firmware lays them out.
struct log_bytes {
  std::vector<u8> bytes;
  // Values are written low byte first, whatever the host's byte order: put32(0x0000000B) appends
  // 0B 00 00 00.
  void put32(u32 v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<u8>(v >> (8 * i)));
  }
  void put16(u16 v) {
    bytes.push_back(static_cast<u8>(v));
    bytes.push_back(static_cast<u8>(v >> 8));
  }
  void fill(u32 n, u8 v) { bytes.insert(bytes.end(), n, v); }

  // The Spec ID event that opens a crypto-agile log.
  u32 spec_id(const std::vector<std::pair<u16, u16>>& algorithms) {
    u32 at = static_cast<u32>(bytes.size());
    put32(0);
    put32(EV_NO_ACTION);
    fill(20, 0);
    // Size of what follows this field: 16 signature bytes, 4 + 4 + 4 bytes up to the algorithm
    // list, 4 per algorithm and 1 for the vendor size. Two banks give 28 + 8 + 1 = 37, so the
    // whole event takes 32 + 37 = 69 bytes.
    put32(28 + 4 * static_cast<u32>(algorithms.size()) + 1);
    // Fifteen characters and the terminating NUL, so the signature fills offsets 32 to 47 of the
    // event.
    const char signature[16] = "Spec ID Event03";
    bytes.insert(bytes.end(), signature, signature + 16);
    put32(0);             // platform class
    fill(4, 0);           // versions, errata, uintn size
    put32(static_cast<u32>(algorithms.size()));
    for (auto& a : algorithms) {
      put16(a.first);
      put16(a.second);
    }
    bytes.push_back(0);  // no vendor information
    return at;
  }
  // A crypto-agile event; returns its offset.
  u32 event2(u32 type, const std::vector<std::pair<u16, u16>>& digests, u32 data_size) {
    u32 at = static_cast<u32>(bytes.size());
    put32(8);
    put32(type);
    // The digest count sits at offset 8 and the digests follow from offset 12. With both banks an
    // event takes 12 + 22 + 34 + 4 = 72 bytes plus its data.
    put32(static_cast<u32>(digests.size()));
    for (auto& d : digests) {
      put16(d.first);
      fill(d.second, 0xD1);
    }
    put32(data_size);
    fill(data_size, 0xE2);
    return at;
  }
  // A TCG 1.2 event.
  u32 event1(u32 data_size) {
    u32 at = static_cast<u32>(bytes.size());
    put32(4);
    put32(13);
    // This format has one 20-byte digest and no algorithm ids, so an event is 32 bytes plus its
    // data and needs no Spec ID event to be sized.
    fill(20, 0xC3);
    put32(data_size);
    fill(data_size, 0xE4);
    return at;
  }
  // The result holds only until the next append, which may move the vector's storage, so ask for
  // it once the log is complete.
  u64 address(u32 offset) const { return reinterpret_cast<uintptr_t>(bytes.data() + offset); }
};

const std::vector<std::pair<u16, u16>> banks = {{sha1, 20}, {sha256, 32}};

class tpm_log_test : public ::testing::Test {
 protected:
  fake_firmware fw;
  fake_tcg2 tpm;
  log_bytes log;
  log_bytes finals;
  // Offset of the last event in `log`. It is also the expected copy length whenever that event
  // cannot be sized.
  u32 last = 0;

  void SetUp() override {
    stub_system_table = &fw.system_table;
    stub_log_threshold = 5;
  }
  // A crypto-agile log of three events, the last one sized 123 data bytes.
  void crypto_agile_log() {
    log.spec_id(banks);
    log.event2(1, banks, 10);
    last = log.event2(0x80000001, banks, 123);
    // Set after the last append, because both addresses point into the vector. The three events
    // take 69 + 82 + 195 = 346 bytes, and `last` is 151.
    tpm.crypto_agile = {EFI_SUCCESS, log.address(0), log.address(last)};
    tpm.install(fw);
  }
  // A final-events table: NumberOfEvents, then events of the given data sizes.
  std::vector<u32> final_events(u64 count, const std::vector<u32>& sizes) {
    finals.put32(1);
    finals.put32(0);
    finals.put32(static_cast<u32>(count));
    finals.put32(static_cast<u32>(count >> 32));
    std::vector<u32> lengths;
    for (u32 size : sizes) {
      u32 at = finals.event2(1, banks, size);
      // Length of the whole event, header and digests included: 77 for 5 data bytes.
      lengths.push_back(static_cast<u32>(finals.bytes.size()) - at);
    }
    fw.install_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals.bytes.data());
    return lengths;
  }
  const tpm_log_copy* published() const {
    return static_cast<const tpm_log_copy*>(fw.find_config_table(tpm_log_copy_guid));
  }
};

TEST_F(tpm_log_test, a_crypto_agile_log_is_copied_with_its_final_events) {
  crypto_agile_log();
  std::vector<u32> lengths = final_events(2, {5, 7});
  finals.fill(64, 0xFF);  // behind the counted events
  publish_tpm_event_log();
  const tpm_log_copy* copy = published();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->log_format, 2);
  EXPECT_EQ(copy->log_length, log.bytes.size());
  // 77 + 79 = 156 bytes; the 0xFF filler must not be counted.
  EXPECT_EQ(copy->late_events_bytes, lengths[0] + lengths[1]);
  EXPECT_EQ(memcmp(copy->log_bytes, log.bytes.data(), log.bytes.size()), 0);
  const u8 tail[3] = {0, 0, 0};
  EXPECT_EQ(memcmp(copy->log_bytes + copy->log_length, tail, 3), 0);
  // The block is looked up by the published address, so the table has to point at the start of the
  // pool allocation. Here its size is 12 + 346 = 358.
  EXPECT_EQ(fw.live_pool.at(const_cast<tpm_log_copy*>(copy)).size, 12 + log.bytes.size());
  EXPECT_EQ(fw.live_pool.at(const_cast<tpm_log_copy*>(copy)).type, EfiACPIReclaimMemory);
}

TEST_F(tpm_log_test, without_a_final_events_table_no_late_events_count) {
  crypto_agile_log();
  publish_tpm_event_log();
  ASSERT_NE(published(), nullptr);
  EXPECT_EQ(published()->late_events_bytes, 0u);
  EXPECT_EQ(published()->log_length, log.bytes.size());
}

TEST_F(tpm_log_test, a_tcg_1_2_log_when_the_crypto_agile_one_is_missing) {
  log.event1(8);
  last = log.event1(40);
  final_events(1, {5});  // never looked at for this format
  struct row {
    fake_tcg2::answer crypto_agile;
  };
  const row rows[] = {{{EFI_UNSUPPORTED, 0, 0}}, {{EFI_SUCCESS, 0, 0}}};  // refused, or empty
  tpm.install(fw);
  for (const row& r : rows) {
    tpm.crypto_agile = r.crypto_agile;
    tpm.tcg_1_2 = {EFI_SUCCESS, log.address(0), log.address(last)};
    // Cleared for each row, so that the comparison below sees the formats asked in this pass
    // alone: crypto-agile first, then TCG 1.2.
    tpm.formats_asked.clear();
    publish_tpm_event_log();
    EXPECT_EQ(tpm.formats_asked, (std::vector<u32>{2, 1}));
    ASSERT_NE(published(), nullptr);
    EXPECT_EQ(published()->log_format, 1);
    EXPECT_EQ(published()->log_length, log.bytes.size());
    EXPECT_EQ(published()->late_events_bytes, 0u);
  }
  // A last entry of 0: an empty copy.
  tpm.tcg_1_2.last = 0;
  // The log start is still valid, so a table is published, but it holds only the 12 bytes of fixed
  // fields.
  publish_tpm_event_log();
  EXPECT_EQ(published()->log_length, 0u);
  EXPECT_EQ(fw.live_pool.at(const_cast<tpm_log_copy*>(published())).size, 12u);
}

TEST_F(tpm_log_test, a_failing_spec_id_event_ends_the_copy_where_the_last_event_begins) {
  // Any signature byte, the terminating NUL included.
  for (u32 offset : {32u, 40u, 46u, 47u}) {
    log = {};
    finals = {};
    crypto_agile_log();
    final_events(1, {5});
    // Changed in place, so the addresses already given to the fake stay valid. Without a valid
    // Spec ID event neither the last event nor the final events can be sized, hence a length of
    // `last` and no late bytes.
    log.bytes[offset] ^= 0x20;
    publish_tpm_event_log();
    ASSERT_NE(published(), nullptr);
    EXPECT_EQ(published()->log_length, last) << offset;
    EXPECT_EQ(published()->late_events_bytes, 0u) << offset;
  }
}

TEST_F(tpm_log_test, an_unknown_algorithm_in_the_last_event_leaves_it_out) {
  log.spec_id(banks);
  log.event2(1, banks, 10);
  // Two digests match the Spec ID event's count, so it is the unlisted algorithm 0x0012 that makes
  // the size unknown.
  last = log.event2(1, {{sha1, 20}, {0x0012, 48}}, 4);
  tpm.crypto_agile = {EFI_SUCCESS, log.address(0), log.address(last)};
  tpm.install(fw);
  publish_tpm_event_log();
  ASSERT_NE(published(), nullptr);
  EXPECT_EQ(published()->log_length, last);
}

TEST_F(tpm_log_test, the_count_of_final_events) {
  struct row {
    const char* name;
    u64 number_of_events;
    bool zero_event_second;
    u32 counted;  // events whose sizes add up
  };
  // The rows fit a count taken from the low 32 bits as a signed number: 0x80000003 is negative and
  // counts nothing, while 0xFFFFFFFF00000002 counts two.
  const row rows[] = {
      {"all three", 3, false, 3},
      {"an event of type 0 and size 0 ends the count", 3, true, 1},
      {"top bit of the low half set", 0x80000003ull, false, 0},
      {"low half 0, high half not", 0x100000000ull, false, 0},
      {"high half ignored", 0xFFFFFFFF00000002ull, false, 2},
  };
  for (const row& r : rows) {
    log = {};
    finals = {};
    crypto_agile_log();
    finals.put32(1);
    finals.put32(0);
    finals.put32(static_cast<u32>(r.number_of_events));
    finals.put32(static_cast<u32>(r.number_of_events >> 32));
    std::vector<u32> lengths;
    for (int i = 0; i < 3; ++i) {
      // Three events are present in each row, whatever the count says. Data sizes of 9, 10 and 11
      // give lengths of 81, 82 and 83, so a wrong choice of events shows in the sum.
      u32 at = r.zero_event_second && i == 1 ? finals.event2(0, banks, 0)
                                             : finals.event2(1, banks, 9 + i);
      lengths.push_back(static_cast<u32>(finals.bytes.size()) - at);
    }
    fw.install_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, finals.bytes.data());
    publish_tpm_event_log();
    u32 expected = 0;
    for (u32 i = 0; i < r.counted; ++i) expected += lengths[i];
    ASSERT_NE(published(), nullptr) << r.name;
    EXPECT_EQ(published()->late_events_bytes, expected) << r.name;
  }
}

TEST_F(tpm_log_test, the_confidential_computing_log_is_taken_without_a_tpm) {
  log.spec_id(banks);
  last = log.event2(1, banks, 3);
  fake_cc cc;
  cc.log = {EFI_SUCCESS, log.address(0), log.address(last)};
  cc.install(fw);
  finals.put32(1);
  finals.put32(0);
  finals.put32(1);
  finals.put32(0);
  // The event starts at offset 16, behind the two 64-bit header fields, and takes 72 + 6 = 78
  // bytes.
  u32 at = finals.event2(1, banks, 6);
  fw.install_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, finals.bytes.data());
  publish_tpm_event_log();
  ASSERT_NE(published(), nullptr);
  EXPECT_EQ(cc.formats_asked, std::vector<u32>{2});
  EXPECT_EQ(published()->log_format, 2);
  EXPECT_EQ(published()->log_length, log.bytes.size());
  EXPECT_EQ(published()->late_events_bytes, finals.bytes.size() - at);
}

TEST_F(tpm_log_test, nothing_is_published_without_a_usable_log) {
  publish_tpm_event_log();  // no protocol at all
  tpm.crypto_agile = {EFI_UNSUPPORTED, 0, 0};
  tpm.tcg_1_2 = {EFI_DEVICE_ERROR, 0, 0};
  tpm.install(fw);
  publish_tpm_event_log();
  tpm.tcg_1_2 = {EFI_SUCCESS, 0, 0};  // log start 0
  publish_tpm_event_log();
  EXPECT_EQ(published(), nullptr);
  // Giving up must leave no pool allocation behind, and it is silent too: a missing log is not
  // reported as an error.
  EXPECT_TRUE(fw.live_pool.empty());
  EXPECT_EQ(fw.console_text(), "");
}

TEST_F(tpm_log_test, allocation_and_installation_failures) {
  crypto_agile_log();
  fw.pool_failure = [](EFI_MEMORY_TYPE, u32) { return EFI_OUT_OF_RESOURCES; };
  publish_tpm_event_log();
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
  fw.pool_failure = nullptr;
  // The allocation now succeeds but the table cannot be installed; the empty pool below shows that
  // the copy was freed.
  fw.config_table_capacity = 0;
  publish_tpm_event_log();
  EXPECT_EQ(published(), nullptr);
  EXPECT_TRUE(fw.live_pool.empty());
}

TEST(crypto_agile_size, reads_stay_inside_what_the_firmware_described) {
  log_bytes log;
  log.spec_id(banks);
  u32 at = log.event2(1, banks, 16);
  u32 size = static_cast<u32>(log.bytes.size()) - at;
  const u8* first = log.bytes.data();
  const u8* event = first + at;
  // Exactly the 69 bytes of the Spec ID event, so one byte less must fail.
  u32 first_room = at;
  EXPECT_EQ(crypto_agile_event_size(event, size, first, first_room), size);
  // The event is 88 bytes long. The rooms end one byte before its end, one byte before the end of
  // the SHA-1 digest (33), one byte short of the 12-byte header, and at nothing.
  for (u32 room : {size - 1, 12u + 2 + 19, 11u, 0u})
    EXPECT_EQ(crypto_agile_event_size(event, room, first, first_room), 0u) << room;
  // The Spec ID event must lie inside its own room.
  EXPECT_EQ(crypto_agile_event_size(event, size, first, first_room - 1), 0u);

  // A Spec ID event that names more algorithms than its own size holds fails, even for an
  // event whose digests would all be found.
  log_bytes bad;
  bad.spec_id(banks);
  // Low byte of the algorithm count. Three algorithms would need 28 + 12 + 1 = 41 bytes, but the
  // size field still says 37.
  bad.bytes[56] = 3;
  u32 bad_at = bad.event2(1, {{sha1, 20}, {sha256, 32}, {sha1, 20}}, 16);
  // Rooms of 1000 keep the room limits from being the cause of the failure.
  EXPECT_EQ(crypto_agile_event_size(bad.bytes.data() + bad_at, 1000, bad.bytes.data(), 1000), 0u);
  // A digest count other than the Spec ID event's algorithm count fails.
  log_bytes one_bank;
  one_bank.spec_id(banks);
  // One digest against two listed algorithms; the event is 42 bytes long, so a room of 100 is
  // ample.
  u32 short_at = one_bank.event2(1, {{sha1, 20}}, 4);
  EXPECT_EQ(crypto_agile_event_size(one_bank.bytes.data() + short_at, 100, one_bank.bytes.data(), 100),
            0u);
}

}  // namespace
