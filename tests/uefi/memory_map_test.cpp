// Memory-map snapshots, leaving boot services, and the E820 conversion.
#include <memory>
#include <vector>

#include "common/boot_params.h"
#include "tests/uefi/stub_fixture.h"
#include "uefi_stub/memory_map.h"
#include "uefi_stub/stub_globals.h"

namespace {
constexpr u32 mib = 0x100000;

// The tests depend on the zeros: a chain_head_address of 0 means an empty chain, and an e820_count
// of 0 shows that no map was written.
std::unique_ptr<boot_params> fresh_block() {
  auto block = std::make_unique<boot_params>();
  memset(block.get(), 0, sizeof(boot_params));
  return block;
}

// n descriptors that never merge (alternating types, gaps between them).
void add_unmergeable(fake_firmware& fw, u32 n) {
  // Descriptor i starts at (i + 1) MiB and is one page long: ACPI memory at 0x100000, usable
  // memory at 0x200000, and so on. Each descriptor therefore yields exactly one E820 entry, which
  // makes the counts below predictable.
  for (u32 i = 0; i < n; ++i)
    fw.add_memory(i % 2 ? EfiConventionalMemory : EfiACPIReclaimMemory, 0x100000ull * (i + 1), 1);
}

const e820_record& entry(const boot_params& block, u32 i) { return block.e820_ranges[i]; }
}  // namespace

// Follows both modes of the snapshot: a private one in loader data that no table names, and a
// published one that is found by GUID.
TEST_F(stub_test, snapshot_private_and_published) {
  add_unmergeable(fw, 5);
  memory_map_snapshot* snapshot = nullptr;
  ASSERT_EQ(snapshot_memory_map(&snapshot, false), EFI_SUCCESS);
  EXPECT_EQ(fw.live_pool.at(snapshot).type, EfiLoaderData);
  // A 20-byte header, the five descriptors present and room for 32 more: 20 + 240 + 1536 = 1796
  // bytes. The spare room is needed because allocating the buffer can itself add descriptors to
  // the map.
  EXPECT_EQ(fw.live_pool.at(snapshot).size, 20u + 5 * 48 + 32 * 48);
  EXPECT_EQ(snapshot->capacity_bytes, 5u * 48 + 32 * 48);
  // The size actually read, as opposed to the capacity above, which includes the reserve.
  EXPECT_EQ(snapshot->MemoryMapSize, 5u * 48);
  EXPECT_EQ(snapshot->DescriptorSize, 48u);
  EXPECT_EQ(snapshot->MapKey, fw.map_key);
  // The second argument is an offset in bytes, so 48 selects the second descriptor.
  EXPECT_EQ(snapshot_descriptor(snapshot, 48)->PhysicalStart, 0x200000u);
  EXPECT_EQ(fw.find_config_table(map_snapshot_guid), nullptr);
  release_pool(&snapshot);

  ASSERT_EQ(snapshot_memory_map(&snapshot, true), EFI_SUCCESS);
  // The E820 conversion reports this type as ACPI memory and not as usable memory, so the kernel
  // does not take the published snapshot for free space.
  EXPECT_EQ(fw.live_pool.at(snapshot).type, EfiACPIReclaimMemory);
  EXPECT_EQ(fw.find_config_table(map_snapshot_guid), snapshot);
  EXPECT_EQ(snapshot->MapKey, fw.map_key);  // taken after the table was installed
}

TEST_F(stub_test, snapshot_failures_leave_nothing_behind) {
  add_unmergeable(fw, 3);
  memory_map_snapshot* snapshot = nullptr;

  // The probe must answer EFI_BUFFER_TOO_SMALL.
  fw.get_memory_map_failure = [](int call) { return call == 0 ? EFI_SUCCESS : EFI_SUCCESS; };
  fw.memory_map.clear();
  // The size is learned from a first call that is expected to fail for lack of room. With no
  // descriptors that call succeeds, no size can be learned, and the snapshot gives up with
  // EFI_LOAD_ERROR.
  EXPECT_EQ(snapshot_memory_map(&snapshot, false), EFI_LOAD_ERROR);  // empty map fits in 0
  add_unmergeable(fw, 3);

  // The second read fails: the table entry is withdrawn and the block released.
  int first = fw.get_memory_map_calls;
  // Calls are numbered from zero, so with `first` calls already made, call `first` is the size
  // probe and `first + 1` the real read.
  fw.get_memory_map_failure = [first](int call) {
    return call == first + 1 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  };
  EXPECT_EQ(snapshot_memory_map(&snapshot, true), EFI_DEVICE_ERROR);
  // An entry left behind would make the configuration table point at released memory.
  EXPECT_EQ(fw.find_config_table(map_snapshot_guid), nullptr);
  EXPECT_TRUE(fw.live_pool.empty());
  fw.get_memory_map_failure = nullptr;

  // With no room in the table, installing the entry fails after the buffer has been allocated, so
  // the buffer has to be released on this path too.
  fw.config_table_capacity = 0;
  EXPECT_EQ(snapshot_memory_map(&snapshot, true), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(fw.live_pool.empty());

  fw.pool_failure = [](EFI_MEMORY_TYPE, u32) { return EFI_OUT_OF_RESOURCES; };
  EXPECT_EQ(snapshot_memory_map(&snapshot, false), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(snapshot, nullptr);
}

// Checks convert_memory_map() alone, on hand-made maps, without any firmware calls.
TEST_F(stub_test, e820_conversion_types_and_merging) {
  struct row {
    const char* what;
    std::vector<EFI_MEMORY_DESCRIPTOR> map;
    std::vector<e820_record> entries;
  };
  auto d = [](u32 type, u64 start, u64 pages) { return make_descriptor(type, start, pages); };
  // Merging looks only at the entry written last and only extends it upwards. In the first row 16
  // pages are 0x10000 bytes, so each range starts where the one before ends, and the last page
  // takes the total to 0x31000. Types 15 and 99 produce no entry at all, which is why the twelve
  // descriptors of "each type" give eleven entries.
  const row rows[] = {
      {"usable kinds in ascending order merge",
       {d(EfiConventionalMemory, 0, 16), d(EfiLoaderCode, 0x10000, 16),
        d(EfiBootServicesData, 0x20000, 16), d(EfiLoaderData, 0x30000, 1)},
       {{0, 0x31000, AddressRangeMemory}}},
      {"higher range listed first does not merge",
       {d(EfiConventionalMemory, 0x10000, 16), d(EfiConventionalMemory, 0, 16)},
       {{0x10000, 0x10000, AddressRangeMemory}, {0, 0x10000, AddressRangeMemory}}},
      {"a dropped type does not break a merge",
       {d(EfiConventionalMemory, 0, 16), d(15, 0x10000, 1), d(EfiConventionalMemory, 0x10000, 16)},
       {{0, 0x20000, AddressRangeMemory}}},
      {"each type",
       {d(EfiReservedMemoryType, 0, 1), d(EfiRuntimeServicesCode, 0x2000, 1),
        d(EfiUnusableMemory, 0x4000, 1), d(EfiACPIReclaimMemory, 0x6000, 1),
        d(EfiACPIMemoryNVS, 0x8000, 1), d(EfiMemoryMappedIO, 0xA000, 1),
        d(EfiPersistentMemory, 0xC000, 1), d(EfiPalCode, 0xE000, 1), d(99, 0x10000, 1),
        d(EfiBootServicesCode, 0x12000, 1), d(EfiRuntimeServicesData, 0x14000, 1),
        d(EfiMemoryMappedIOPortSpace, 0x16000, 1)},
       {{0, 0x1000, AddressRangeReserved},
        {0x2000, 0x1000, AddressRangeReserved},
        {0x4000, 0x1000, AddressRangeUnusable},
        {0x6000, 0x1000, AddressRangeACPI},
        {0x8000, 0x1000, AddressRangeNVS},
        {0xA000, 0x1000, AddressRangeReserved},
        {0xC000, 0x1000, AddressRangePersistentMemory},
        {0xE000, 0x1000, AddressRangeReserved},
        {0x12000, 0x1000, AddressRangeMemory},
        {0x14000, 0x1000, AddressRangeReserved},
        {0x16000, 0x1000, AddressRangeReserved}}},
      {"different types side by side stay apart",
       {d(EfiConventionalMemory, 0, 1), d(EfiACPIReclaimMemory, 0x1000, 1),
        d(EfiConventionalMemory, 0x2000, 1)},
       {{0, 0x1000, 1}, {0x1000, 0x1000, 3}, {0x2000, 0x1000, 1}}},
      {"above 4 GiB", {d(EfiConventionalMemory, 0x100000000ull, 0x100000)},
       {{0x100000000ull, 0x100000000ull, AddressRangeMemory}}},
  };
  for (const row& r : rows) {
    auto block = fresh_block();
    // Descriptors are placed 48 bytes apart, whatever the size of the structure, so a converter
    // that stepped by sizeof instead of the stride it is given would read the wrong data.
    std::vector<u8> map(r.map.size() * 48);
    for (size_t i = 0; i < r.map.size(); ++i) memcpy(&map[i * 48], &r.map[i], sizeof r.map[i]);
    // No overflow record is passed, which is enough because no row comes near the 128 entries that
    // the block can hold.
    ASSERT_EQ(convert_memory_map(block.get(), map.data(), 48, r.map.size(), nullptr, 0),
              EFI_SUCCESS)
        << r.what;
    ASSERT_EQ(block->e820_count, r.entries.size()) << r.what;
    for (size_t i = 0; i < r.entries.size(); ++i) {
      EXPECT_EQ(entry(*block, i).range_base, r.entries[i].range_base) << r.what << " " << i;
      EXPECT_EQ(entry(*block, i).range_length, r.entries[i].range_length) << r.what << " " << i;
      EXPECT_EQ(entry(*block, i).range_type, r.entries[i].range_type) << r.what << " " << i;
    }
  }
}

// Checks how large the overflow record is made and when it is linked; the two are decided
// separately, from the map at sizing time and from the final map.
TEST_F(stub_test, exit_boot_sizes_the_overflow_record) {
  struct row {
    u32 descriptors;
    u32 overflow_bytes;  // 0: none allocated
    u32 entries;
    u32 linked_body;     // 0: not linked
  };
  // The record has a 16-byte header and 20 bytes for each possible entry beyond 128, counting a
  // reserve of 32. For 97 descriptors that is 97 + 32 - 128 = 1 entry, or 36 bytes; for 96 it is
  // none, so nothing is allocated. Only the last row really spills, by one entry of 20 bytes.
  const row rows[] = {
      {96, 0, 96, 0},
      {97, 36, 97, 0},
      {128, 16 + 20 * 32, 128, 0},
      {129, 16 + 20 * 33, 128, 20},
  };
  for (const row& r : rows) {
    fake_firmware local;
    // The stub reaches the firmware through this global, so it must be pointed at the row's own
    // firmware before exit_boot() runs.
    stub_system_table = &local.system_table;
    add_unmergeable(local, r.descriptors);
    auto block = fresh_block();
    ASSERT_EQ(exit_boot(block.get(), local.image_handle), EFI_SUCCESS) << r.descriptors;
    EXPECT_TRUE(local.boot_services_exited);
    EXPECT_EQ(local.calls_after_exit, 0);
    EXPECT_EQ(block->e820_count, r.entries) << r.descriptors;
    EXPECT_EQ(block->memory_kib_e801h, 32768u);
    // The private snapshot is gone; the published one and the overflow record stay.
    u32 overflow_blocks = 0;
    // Private snapshots are loader data as well. Finding at most one such block, of exactly the
    // overflow size, therefore also proves that the private snapshot was released.
    for (auto& [address, pool] : local.live_pool)
      if (pool.type == EfiLoaderData) {
        ++overflow_blocks;
        EXPECT_EQ(pool.size, r.overflow_bytes) << r.descriptors;
      }
    EXPECT_EQ(overflow_blocks, r.overflow_bytes ? 1u : 0u) << r.descriptors;
    auto* chain = reinterpret_cast<chain_record*>(
        static_cast<uintptr_t>(block->boot_header.chain_head_address));
    if (r.linked_body) {
      ASSERT_NE(chain, nullptr);
      EXPECT_EQ(chain->record_kind, chain_kind_e820_overflow);
      EXPECT_EQ(chain->body_length, r.linked_body);
      EXPECT_EQ(chain->next_record_address, 0u);
      // The entries follow directly behind the record's header.
      auto* spilled = reinterpret_cast<e820_record*>(chain + 1);
      // The 129th descriptor, at 0x8100000, is the first that does not fit in the block.
      EXPECT_EQ(spilled->range_base, 0x100000ull * 129);
    } else {
      // A record that was allocated as a precaution but stayed empty must not appear in the chain.
      EXPECT_EQ(chain, nullptr) << r.descriptors;
    }
  }
}

TEST_F(stub_test, exit_boot_records_the_final_map_in_firmware_info) {
  add_unmergeable(fw, 4);
  auto block = fresh_block();
  ASSERT_EQ(exit_boot(block.get(), fw.image_handle), EFI_SUCCESS);
  const firmware_info& info = block->firmware_info;
  EXPECT_EQ(memcmp(&info.fw_kind_tag, "EL32", 4), 0);
  EXPECT_EQ(info.fw_system_table, reinterpret_cast<uintptr_t>(&fw.system_table));
  auto* published = static_cast<memory_map_snapshot*>(fw.find_config_table(map_snapshot_guid));
  ASSERT_NE(published, nullptr);
  // The kernel is given the address inside the published snapshot, which stays allocated, and not
  // one inside the private snapshot, which is released.
  EXPECT_EQ(info.fw_memory_map, reinterpret_cast<uintptr_t>(published->MemoryMap));
  EXPECT_EQ(info.fw_memory_map_size, 4u * 48);
  EXPECT_EQ(info.fw_descriptor_size, 48u);
  EXPECT_EQ(info.fw_descriptor_version, 1u);
  EXPECT_EQ(info.fw_system_table_high, 0u);
  EXPECT_EQ(info.fw_memory_map_high, 0u);
  // ExitBootServices accepts only the key of the current map, so the key used must belong to the
  // map that is handed over.
  EXPECT_EQ(fw.exit_boot_services_keys.back(), published->MapKey);
}

TEST_F(stub_test, exit_retries_once_with_a_refreshed_map) {
  add_unmergeable(fw, 4);
  auto block = fresh_block();
  // The map changes between the published snapshot and the first exit.
  fw.exit_boot_services_answers = {EFI_INVALID_PARAMETER};
  fw.before_get_memory_map = [this] {
    // Each snapshot takes two calls, a probe and a read. The private and the published one use up
    // four, so the fifth is the refresh after the refused exit.
    if (fw.get_memory_map_calls == 5) fw.add_memory(EfiConventionalMemory, 0x40000000, 1);
  };
  ASSERT_EQ(exit_boot(block.get(), fw.image_handle), EFI_SUCCESS);
  EXPECT_EQ(fw.exit_boot_services_keys.size(), 2u);
  EXPECT_EQ(fw.calls_between_exit_tries, 0);  // only GetMemoryMap between the two
  // Grows from four descriptors to five, or 240 bytes. The spare room in the snapshot takes the
  // new one, so the refresh needs no allocation.
  EXPECT_EQ(block->firmware_info.fw_memory_map_size, 5u * 48);  // refreshed
  EXPECT_EQ(block->e820_count, 5u);

  // Twice stale, or another failure once: that status comes back, boot services stay.
  for (auto answers : {std::deque<EFI_STATUS>{EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
                       std::deque<EFI_STATUS>{EFI_DEVICE_ERROR}}) {
    fake_firmware local;
    stub_system_table = &local.system_table;
    add_unmergeable(local, 4);
    local.exit_boot_services_answers = answers;
    auto other = fresh_block();
    EXPECT_EQ(exit_boot(other.get(), local.image_handle), answers.back());
    // A stale key is tried twice and then given up, while any other failure ends after the first
    // try.
    EXPECT_EQ(local.exit_boot_services_keys.size(), answers.size());
    EXPECT_FALSE(local.boot_services_exited);
  }
}

TEST_F(stub_test, exit_boot_failures_before_the_exit) {
  // Over 96 descriptors, so that an overflow record is needed at all.
  add_unmergeable(fw, 100);
  auto block = fresh_block();
  // The overflow record cannot be had: the sizing snapshot is released, nothing exits.
  int requests = 0;
  fw.pool_failure = [&requests](EFI_MEMORY_TYPE, u32) {
    // The first request is the sizing snapshot and the second is the overflow record.
    return ++requests == 2 ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  };
  EXPECT_EQ(exit_boot(block.get(), fw.image_handle), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(fw.live_pool.empty());
  EXPECT_FALSE(fw.boot_services_exited);
}

TEST_F(stub_test, overflow_record_goes_behind_existing_chain_records) {
  add_unmergeable(fw, 130);
  auto block = fresh_block();
  // Sixteen zero bytes are a bare chain record with no body and no successor.
  u8 rom_a[16] = {}, rom_b[16] = {};
  chain_append(block.get(), reinterpret_cast<chain_record*>(rom_a));
  chain_append(block.get(), reinterpret_cast<chain_record*>(rom_b));
  ASSERT_EQ(exit_boot(block.get(), fw.image_handle), EFI_SUCCESS);
  EXPECT_EQ(block->boot_header.chain_head_address, reinterpret_cast<uintptr_t>(rom_a));
  EXPECT_EQ(reinterpret_cast<chain_record*>(rom_a)->next_record_address,
            reinterpret_cast<uintptr_t>(rom_b));
  auto* overflow = reinterpret_cast<chain_record*>(static_cast<uintptr_t>(
      reinterpret_cast<chain_record*>(rom_b)->next_record_address));
  ASSERT_NE(overflow, nullptr);
  EXPECT_EQ(overflow->record_kind, chain_kind_e820_overflow);
  // Of 130 descriptors 128 fit in the block, and the other two take 2 * 20 bytes.
  EXPECT_EQ(overflow->body_length, 40u);
  EXPECT_EQ(chain_tail(block.get()), overflow);
}

TEST_F(stub_test, a_final_map_grown_past_the_reserve_stops_the_processor) {
  add_unmergeable(fw, 100);  // the reserve covers 132 descriptors
  auto block = fresh_block();
  fw.before_get_memory_map = [this] {
    // Grows once the sizing snapshot is taken: 33 more descriptors than it saw.
    if (fw.get_memory_map_calls == 3)
      for (u32 i = 0; i < 33; ++i) fw.add_memory(EfiACPIMemoryNVS, 0x80000000ull + 0x2000 * i, 1);
  };
  // The shortage shows only after boot services have ended, when neither returning to the firmware
  // nor Exit is possible, so halting is all that is left.
  EXPECT_THROW(exit_boot(block.get(), fw.image_handle), fake_halted);
  EXPECT_TRUE(fw.boot_services_exited);
  EXPECT_EQ(fw.calls_after_exit, 0);
  EXPECT_EQ(block->e820_count, 0u);  // never a truncated map
}

// Entries are added and removed between lookups, so a cached result would fail here. The two
// integers serve only as distinct addresses.
TEST_F(stub_test, configuration_table_lookup_reads_the_live_table) {
  int first = 1, second = 2;
  EXPECT_EQ(config_table_by_guid(seed_record_guid), nullptr);
  fw.install_config_table(ACPI_TABLE_GUID, &first);
  fw.install_config_table(seed_record_guid, &second);
  EXPECT_EQ(config_table_by_guid(seed_record_guid), &second);
  EXPECT_EQ(config_table_by_guid(ACPI_TABLE_GUID), &first);
  EFI_GUID near = seed_record_guid;
  near.Data4[7] ^= 1;  // the last byte counts too
  EXPECT_EQ(config_table_by_guid(near), nullptr);
  // Installing a null pointer for a known GUID is how UEFI removes the entry.
  fw.install_config_table(seed_record_guid, nullptr);
  EXPECT_EQ(config_table_by_guid(seed_record_guid), nullptr);
}

TEST_F(stub_test, release_pool_frees_what_the_variable_holds) {
  void* block = fw.allocate_pool(EfiLoaderData, 8);
  void* held = block;
  release_pool(&held);
  EXPECT_TRUE(fw.live_pool.empty());
  // Because the pointer is not cleared, a caller must not release the same variable twice.
  EXPECT_EQ(held, block);  // the variable is left as it was
  void* none = nullptr;
  // A null pointer is accepted and must not reach the firmware's FreePool.
  release_pool(&none);
  EXPECT_EQ(fw.bad_pool_frees, 0);
}
