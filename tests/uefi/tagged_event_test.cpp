// Tagged-event measurement through TCG2 or the confidential-computing protocol.
#include <vector>

#include "tests/uefi/stub_fixture.h"
#include "uefi_stub/tagged_event.h"

namespace {
// One measurement as the protocol received it. The address and length describe the measured data,
// while record is a copy of the event that describes it.
struct hash_call {
  int protocol;  // 2: TCG2, 1: confidential computing
  u64 flags, address, length;
  std::vector<u8> record;
};
std::vector<hash_call> calls;
EFI_STATUS hash_answer = EFI_SUCCESS;
EFI_STATUS map_answer = EFI_SUCCESS;

// Copies the event during the call, because the stub frees its buffer afterwards. The event's Size
// field counts the whole record, itself included.
void record(int protocol, u64 flags, u64 address, u64 length, EFI_TCG2_EVENT* event) {
  const u8* bytes = reinterpret_cast<const u8*>(event);
  calls.push_back({protocol, flags, address, length, std::vector<u8>(bytes, bytes + event->Size)});
}
EFI_STATUS EFIAPI tcg2_hash(EFI_TCG2_PROTOCOL*, UINT64 flags, EFI_PHYSICAL_ADDRESS address,
                            UINT64 length, EFI_TCG2_EVENT* event) {
  record(2, flags, address, length, event);
  return hash_answer;
}
EFI_STATUS EFIAPI cc_hash(EFI_CC_MEASUREMENT_PROTOCOL*, UINT64 flags,
                          EFI_PHYSICAL_ADDRESS address, UINT64 length, EFI_TCG2_EVENT* event) {
  record(1, flags, address, length, event);
  return hash_answer;
}
// Answers a register index that differs from the PCR, so a record shows whether the mapped value
// was used.
EFI_STATUS EFIAPI cc_map(EFI_CC_MEASUREMENT_PROTOCOL*, UINT32 pcr, UINT32* index) {
  EXPECT_EQ(pcr, 9u);
  *index = 2;
  return map_answer;
}

// Builds the packed little-endian event by hand, independent of the stub's structures. The 26
// fixed bytes are 4 of total size, 14 of header and 8 of tag id and text length; a 13-byte text
// therefore gives 39. The text length includes the terminating NUL.
std::vector<u8> expected_record(u32 pcr, u32 id, const char* text, u32 text_length) {
  std::vector<u8> out;
  auto put32 = [&](u32 v) {
    for (int i = 0; i < 4; ++i) out.push_back((v >> (8 * i)) & 0xFF);
  };
  put32(26 + text_length);
  put32(14);
  out.push_back(1);
  out.push_back(0);
  put32(pcr);
  put32(6);
  put32(id);
  put32(text_length);
  out.insert(out.end(), text, text + text_length);
  return out;
}
}  // namespace

class tagged_event_test : public stub_test {
 protected:
  // The logs and answers outlive a test, so they are reset here. The protocols are filled in but
  // not installed: which ones the firmware offers is up to the test.
  tagged_event_test() {
    calls.clear();
    hash_answer = map_answer = EFI_SUCCESS;
    tcg2.HashLogExtendEvent = tcg2_hash;
    cc.HashLogExtendEvent = cc_hash;
    cc.MapPcrToMrIndex = cc_map;
  }
  EFI_TCG2_PROTOCOL tcg2{};
  EFI_CC_MEASUREMENT_PROTOCOL cc{};
  u8 data[16] = {};
};

TEST_F(tagged_event_test, records_for_both_events_through_tcg2) {
  fw.install(fw.new_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, &cc);
  fw.install(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tcg2);
  u32 address = reinterpret_cast<uintptr_t>(data);
  EXPECT_EQ(tpm_log_tagged_data(address, sizeof data, tagged_event_initrd), EFI_SUCCESS);
  EXPECT_EQ(tpm_log_tagged_data(address, 3, tagged_event_load_options), EFI_SUCCESS);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].protocol, 2);  // TCG2 wins when both exist
  EXPECT_EQ(calls[0].flags, 0u);
  EXPECT_EQ(calls[0].address, address);  // the caller's bytes are hashed, never the record
  EXPECT_EQ(calls[0].length, sizeof data);
  EXPECT_EQ(calls[0].record, expected_record(9, 0x8F3B22EC, "Orvex initrd", 13));
  EXPECT_EQ(calls[0].record.size(), 39u);
  EXPECT_EQ(calls[1].record, expected_record(9, 0x8F3B22ED, "LOADED_IMAGE::LoadOptions", 26));
  EXPECT_EQ(calls[1].record.size(), 52u);
  EXPECT_EQ(calls[1].length, 3u);
  // The event record is a temporary pool block and must be gone after both calls.
  EXPECT_TRUE(fw.live_pool.empty());
  EXPECT_EQ(console(), "");
}

TEST_F(tagged_event_test, confidential_computing_maps_the_register) {
  fw.install(fw.new_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, &cc);
  EXPECT_EQ(tpm_log_tagged_data(reinterpret_cast<uintptr_t>(data), 1, 0), EFI_SUCCESS);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].protocol, 1);
  // The record carries the mapped index 2 in place of PCR 9; everything else matches the TCG2
  // record.
  EXPECT_EQ(calls[0].record, expected_record(2, 0x8F3B22EC, "Orvex initrd", 13));
}

TEST_F(tagged_event_test, failures) {
  // No protocol at all: unsupported, silently.
  EXPECT_EQ(tpm_log_tagged_data(0, 1, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(console(), "");

  fw.install(fw.new_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, &cc);
  map_answer = EFI_DEVICE_ERROR;
  EXPECT_EQ(tpm_log_tagged_data(0, 1, 1), EFI_DEVICE_ERROR);
  EXPECT_EQ(console(), "EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\r\n");
  // The register is mapped before the record is allocated, so a failed mapping requests no pool.
  EXPECT_TRUE(fw.pool_requests.empty());

  fw.console.clear();
  map_answer = EFI_SUCCESS;
  // Here the record has been built when the protocol refuses it, so it must be freed on the error
  // path too.
  hash_answer = EFI_VOLUME_FULL;
  EXPECT_EQ(tpm_log_tagged_data(0, 1, 0), EFI_VOLUME_FULL);
  EXPECT_EQ(console(), "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000b\r\n");
  EXPECT_TRUE(fw.live_pool.empty());

  fw.console.clear();
  // With no memory for the record the allocation status is returned, under the same warning as the
  // other failures.
  fw.pool_failure = [](EFI_MEMORY_TYPE, u32) { return EFI_OUT_OF_RESOURCES; };
  EXPECT_EQ(tpm_log_tagged_data(0, 1, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(console(), "EFI stub: WARNING: Failed to measure data for event 0: 0x80000009\r\n");
}
