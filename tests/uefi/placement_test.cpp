// Kernel region placement, the page allocators and code protection.
#include <vector>

#include "tests/uefi/stub_fixture.h"
#include "uefi_stub/page_alloc.h"
#include "uefi_stub/stub_globals.h"

namespace {
constexpr u32 mib = 0x100000;
constexpr u32 region = 0x988000;  // the probe kernel's region size
constexpr u64 mirrored = EFI_MEMORY_MORE_RELIABLE;
constexpr u64 hot = EFI_MEMORY_HOT_PLUGGABLE;

// One descriptor of a fake memory map. The size is given in bytes and divided by 4096 when added,
// so it has to be a whole number of pages.
struct range {
  u32 type;
  u64 start;
  u64 bytes;
  u64 attribute;
};
}  // namespace

// Runs the slot search over a table of memory maps. A row gives the map, the request and either
// the expected address or the expected error, and is played on a fake firmware of its own so that
// no descriptors carry over.
TEST_F(stub_test, kernel_region_placement) {
  struct row {
    const char* what;
    std::vector<range> map;
    // The expected addresses fit random being scaled over all slots as (random * slots) >> 32.
    // With 4 + 2 slots, 0xFFFFFFFF gives index 5, which is 0x2100000, and 0x80000000 gives index
    // 3, which is 0x1300000.
    u32 size, align, random, lowest, highest;
    EFI_STATUS status;
    u32 address;
  };
  // In the ceiling row the block must end at or below 0x1FFFFFFF, so it can start no higher than
  // 0x20000000 - 0x988000 = 0x1F678000. Rounded down to 2 MiB that is 0x1F600000, the last slot,
  // which the largest random value selects.
  const row rows[] = {
      {"first 2 MiB boundary at or above 16 MiB",
       {{EfiConventionalMemory, 0x100000, 0x3000000, 0}}, region, 2 * mib, 0, 16 * mib,
       0x1FFFFFFF, EFI_SUCCESS, 16 * mib},
      {"only large descriptor hot-pluggable",
       {{EfiConventionalMemory, 16 * mib, 0x2000000, hot}, {EfiConventionalMemory, 0, mib, 0}},
       region, 2 * mib, 0, 16 * mib, 0x1FFFFFFF, EFI_OUT_OF_RESOURCES, 0},
      {"not conventional", {{EfiBootServicesData, 16 * mib, 0x2000000, 0}}, region, 2 * mib, 0,
       16 * mib, 0x1FFFFFFF, EFI_OUT_OF_RESOURCES, 0},
      {"ends above the ceiling: only blocks ending at or below it",
       {{EfiConventionalMemory, 0x1E000000, 0x4000000, 0}}, region, 2 * mib, 0xFFFFFFFF,
       16 * mib, 0x1FFFFFFF, EFI_SUCCESS, 0x1F600000},
      {"exactly the block on a 2 MiB boundary",
       {{EfiConventionalMemory, 0x1200000, region, 0}}, region, 2 * mib, 0, 16 * mib,
       0x1FFFFFFF, EFI_SUCCESS, 0x1200000},
      {"one page short",
       {{EfiConventionalMemory, 0x1200000, region - 0x1000, 0}}, region, 2 * mib, 0, 16 * mib,
       0x1FFFFFFF, EFI_OUT_OF_RESOURCES, 0},
      {"first in map order wins over a lower address",
       {{EfiConventionalMemory, 0x8000000, 0x1000000, 0},
        {EfiConventionalMemory, 0x1000000, 0x1000000, 0}},
       region, 2 * mib, 0, 16 * mib, 0x1FFFFFFF, EFI_SUCCESS, 0x8000000},
      {"mirrored memory with a slot is preferred",
       {{EfiConventionalMemory, 0x1000000, 0x1000000, 0},
        {EfiConventionalMemory, 0x6000000, 0x1000000, mirrored}},
       region, 2 * mib, 0, 16 * mib, 0x1FFFFFFF, EFI_SUCCESS, 0x6000000},
      {"mirrored memory without a slot is passed over",
       {{EfiConventionalMemory, 0x1000000, 0x1000000, 0},
        {EfiConventionalMemory, 0x6000000, 0x100000, mirrored}},
       region, 2 * mib, 0, 16 * mib, 0x1FFFFFFF, EFI_SUCCESS, 0x1000000},
      {"random picks among all slots",
       {{EfiConventionalMemory, 0x1000000, 0x400000, 0},     // slots 0x1000000 .. 0x1300000
        {EfiConventionalMemory, 0x2000000, 0x200000, 0}},    // slots 0x2000000 .. 0x2100000
       0x100000, 0x100000, 0xFFFFFFFF, 16 * mib, 0x1FFFFFFF, EFI_SUCCESS, 0x2100000},
      {"random half way",
       {{EfiConventionalMemory, 0x1000000, 0x400000, 0}, {EfiConventionalMemory, 0x2000000, 0x200000, 0}},
       0x100000, 0x100000, 0x80000000, 16 * mib, 0x1FFFFFFF, EFI_SUCCESS, 0x1300000},
      {"alignment 0 is 4 KiB, lowest 0 the alignment",
       {{EfiConventionalMemory, 0, 0x10000, 0}}, 0x1800, 0, 0, 0, 0xFFFFFFFF, EFI_SUCCESS,
       0x1000},
      {"an empty descriptor at 0 offers nothing", {{EfiConventionalMemory, 0, 0, 0}}, 0x1000,
       0x1000, 0, 0, 0xFFFFFFFF, EFI_OUT_OF_RESOURCES, 0},
      {"unaligned start rounds up", {{EfiConventionalMemory, 0x1001000, 0x3000000, 0}}, region,
       2 * mib, 0, 16 * mib, 0x1FFFFFFF, EFI_SUCCESS, 0x1200000},
      // A malformed map: the first slot of the top descriptor rounds up past 2^64.
      {"a first slot past 2^64 offers nothing",
       {{EfiConventionalMemory, 0xFFFFFFFFFFF00000ull, mib, 0}}, region, 2 * mib, 0, 16 * mib,
       0x1FFFFFFF, EFI_OUT_OF_RESOURCES, 0},
      {"a first slot past 2^64 does not become address 0",
       {{EfiConventionalMemory, 0xFFFFFFFFFFF00000ull, mib, 0},
        {EfiConventionalMemory, 0, 0x3000000, 0}},
       region, 2 * mib, 0, 16 * mib, 0x1FFFFFFF, EFI_SUCCESS, 16 * mib},
  };
  for (const row& r : rows) {
    fake_firmware local;
    // The constructor of local has already made it the current fake. The stub finds its services
    // through this pointer, so it must be moved as well.
    stub_system_table = &local.system_table;
    // The fake then just edits its memory map and maps no host memory, so rows can use addresses
    // such as 0x1000 that the host may refuse to map.
    local.back_fixed_pages = false;
    for (const range& m : r.map) local.add_memory(m.type, m.start, m.bytes / 4096, m.attribute);
    // A recognisable value, to prove below that a failed search leaves the output alone.
    u32 address = 0x5A5A5A5A;
    EXPECT_EQ(alloc_pages_at_slot(r.size, r.align, &address, r.random, EfiLoaderCode, r.lowest,
                                  r.highest),
              r.status)
        << r.what;
    EXPECT_TRUE(local.live_pool.empty()) << r.what;  // the snapshot is released
    if (r.status == EFI_SUCCESS) {
      EXPECT_EQ(address, r.address) << r.what;
      // One page call means that the slot was worked out from the map alone, not found by trying
      // addresses on the firmware.
      ASSERT_EQ(local.page_calls.size(), 1u) << r.what;
      EXPECT_EQ(local.page_calls[0].type, AllocateAddress) << r.what;
      EXPECT_EQ(local.page_calls[0].memory_type, EfiLoaderCode) << r.what;
      // The size is rounded up to whole pages: 0x1800 bytes ask for 2 pages, 0x988000 bytes for
      // 0x988.
      EXPECT_EQ(local.page_calls[0].pages, (r.size + 0xFFF) / 0x1000) << r.what;
    } else {
      EXPECT_EQ(address, 0x5A5A5A5Au) << r.what;
    }
  }
  // The pointer still refers to the last local, which is gone. That fake's destructor also left no
  // current fake, so a firmware call made after this point would throw.
  stub_system_table = &fw.system_table;
}

// The map has 64 MiB free from 16 MiB up and so holds many slots, yet a refused allocation must
// end the search with the firmware's own status.
TEST_F(stub_test, placement_takes_the_allocation_answer_and_tries_no_other_slot) {
  fw.back_fixed_pages = false;
  fw.add_memory(EfiConventionalMemory, 16 * mib, 0x4000);
  // The fake asks this hook before it touches the memory map, so the refusal leaves the map as it
  // was.
  fw.page_failure = [](const fake_firmware::page_call&) { return EFI_NOT_FOUND; };
  u32 address = 0;
  EXPECT_EQ(alloc_pages_at_slot(region, 2 * mib, &address, 0, EfiLoaderCode, 16 * mib, 0x1FFFFFFF),
            EFI_NOT_FOUND);
  EXPECT_EQ(fw.page_calls.size(), 1u);
  EXPECT_TRUE(fw.live_pool.empty());

  // This fails the very first call, the one that asks for the map's size. The device error is not
  // passed on but reported as a load error.
  fw.get_memory_map_failure = [](int) { return EFI_DEVICE_ERROR; };
  EXPECT_EQ(alloc_pages_at_slot(region, 2 * mib, &address, 0, EfiLoaderCode, 16 * mib, 0x1FFFFFFF),
            EFI_LOAD_ERROR);  // the probe did not answer EFI_BUFFER_TOO_SMALL
}

TEST_F(stub_test, placement_refuses_a_map_whose_stride_is_shorter_than_a_descriptor) {
  // The firmware sizes the map with a sane stride, then fills it with a malformed one: 0 would
  // keep the walk on its first descriptor for ever, 16 would have the counts written past it.
  for (u32 stride : {0u, 16u}) {
    fake_firmware local;
    stub_system_table = &local.system_table;
    local.back_fixed_pages = false;
    local.add_memory(EfiConventionalMemory, 16 * mib, 0x4000);
    // The fake counts the call before it runs this hook, so 2 means the second call, the one that
    // fills the buffer. The hook also runs before the needed size is computed, so the smaller
    // stride makes the map fit and the fake reports success.
    local.before_get_memory_map = [&local, stride] {
      if (local.get_memory_map_calls == 2) local.descriptor_size = stride;
    };
    u32 address = 0x5A5A5A5A;
    EXPECT_EQ(alloc_pages_at_slot(region, 2 * mib, &address, 0, EfiLoaderCode, 16 * mib,
                                  0x1FFFFFFF),
              EFI_LOAD_ERROR)
        << stride;
    EXPECT_EQ(address, 0x5A5A5A5Au) << stride;
    // The map is refused before any page is requested, and the buffer that held it is still given
    // back.
    EXPECT_TRUE(local.page_calls.empty()) << stride;
    EXPECT_TRUE(local.live_pool.empty()) << stride;
  }
  // Moves the stub off the destroyed local, as at the end of the placement table.
  stub_system_table = &fw.system_table;
}

TEST_F(stub_test, pages_below_a_limit) {
  struct row {
    u32 size, highest;
    u32 pages;
    // The limit the firmware must receive. It is the last byte of a whole page: 0x7FFFFFFF already
    // is one and stays, while 0x30000800 lies inside a page and drops to 0x2FFFFFFF.
    u64 asked;
  };
  const row rows[] = {
      {4096, 0xFFFFFFFF, 1, 0xFFFFFFFF},
      {4097, 0x7FFFFFFF, 2, 0x7FFFFFFF},
      {1, 0x3FFFFFFF, 1, 0x3FFFFFFF},
      {4096, 0x30000000, 1, 0x2FFFFFFF},  // the first byte of a page
      {4096, 0x30000800, 1, 0x2FFFFFFF},  // inside a page
  };
  for (const row& r : rows) {
    // The fixture's fake serves all rows here, so earlier calls are dropped to make entry 0 belong
    // to this row.
    fw.page_calls.clear();
    u32 address = 0;
    ASSERT_EQ(alloc_pages_below(r.size, &address, r.highest), EFI_SUCCESS);
    ASSERT_EQ(fw.page_calls.size(), 1u);
    EXPECT_EQ(fw.page_calls[0].type, AllocateMaxAddress);
    EXPECT_EQ(fw.page_calls[0].memory_type, EfiLoaderData);
    EXPECT_EQ(fw.page_calls[0].pages, r.pages);
    EXPECT_EQ(fw.page_calls[0].requested, r.asked);
    EXPECT_EQ(address, fw.page_calls[0].address);
    // The last byte of the block may equal the limit but not pass it. The 64-bit factor keeps the
    // sum from wrapping near 4 GiB.
    EXPECT_LE(address + r.pages * 4096ull - 1, r.asked);
    // The caller passes the byte size again, and the free must cover the same page count as the
    // allocation. The fake refuses a count that differs from what it mapped.
    free_loader_pages(r.size, address);
    EXPECT_EQ(fw.page_frees.back(), std::make_pair(static_cast<u64>(address), r.pages));
  }
  // Freeing zero bytes must not reach the firmware at all.
  size_t frees = fw.page_frees.size();
  free_loader_pages(0, 0x1000);
  EXPECT_EQ(fw.page_frees.size(), frees);

  fw.page_failure = [](const fake_firmware::page_call&) { return EFI_OUT_OF_RESOURCES; };
  // As with placement, a failure passes the firmware's status through and leaves the output
  // variable unwritten.
  u32 untouched = 7;
  EXPECT_EQ(alloc_pages_below(4096, &untouched, 0xFFFFFFFF), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(untouched, 7u);
}

namespace {
// One call to the fake attribute protocol; set tells a request to set attributes from one to clear
// them.
struct attribute_call {
  bool set;
  u64 base, length, attributes;
};
// The protocol's members are plain function pointers and can't capture test state, so the log and
// the two answers live at namespace scope. The test that uses them has to reset them itself.
std::vector<attribute_call> attribute_calls;
EFI_STATUS set_answer, clear_answer;
EFI_STATUS EFIAPI set_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL*, EFI_PHYSICAL_ADDRESS base,
                                 UINT64 length, UINT64 attributes) {
  attribute_calls.push_back({true, base, length, attributes});
  return set_answer;
}
EFI_STATUS EFIAPI clear_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL*, EFI_PHYSICAL_ADDRESS base,
                                   UINT64 length, UINT64 attributes) {
  attribute_calls.push_back({false, base, length, attributes});
  return clear_answer;
}
}  // namespace

TEST_F(stub_test, code_ranges_become_read_only_and_executable) {
  // The members are, in order, get, set and clear. Get stays null, so a call to it would crash the
  // test.
  EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol{nullptr, set_attributes, clear_attributes};
  attribute_calls.clear();
  set_answer = clear_answer = EFI_SUCCESS;

  // Without the protocol: success and no call.
  EXPECT_EQ(make_range_executable(0x1000800, 0x100), EFI_SUCCESS);
  EXPECT_TRUE(attribute_calls.empty());

  stub_memory_attribute = &protocol;
  // The range runs from 0x1000800 to 0x1001800. Rounded outward to pages it becomes 0x1000000 to
  // 0x1002000, hence the length 0x2000 below.
  EXPECT_EQ(make_range_executable(0x1000800, 0x1000), EFI_SUCCESS);  // touches two pages
  ASSERT_EQ(attribute_calls.size(), 2u);
  // The order matters: write access goes away before execution is allowed, so the range is not
  // writable and executable at the same time.
  EXPECT_TRUE(attribute_calls[0].set);
  EXPECT_EQ(attribute_calls[0].base, 0x1000000u);
  EXPECT_EQ(attribute_calls[0].length, 0x2000u);
  EXPECT_EQ(attribute_calls[0].attributes, EFI_MEMORY_RO);
  EXPECT_FALSE(attribute_calls[1].set);
  EXPECT_EQ(attribute_calls[1].length, 0x2000u);
  EXPECT_EQ(attribute_calls[1].attributes, EFI_MEMORY_XP);

  attribute_calls.clear();
  set_answer = EFI_UNSUPPORTED;
  EXPECT_EQ(make_range_executable(0x1000000, 0x1000), EFI_UNSUPPORTED);
  EXPECT_EQ(attribute_calls.size(), 1u);  // the clear is not attempted
  EXPECT_EQ(console(), "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n");

  fw.console.clear();
  // Now the first step succeeds and the second fails, which must give the second step's status and
  // its own warning.
  set_answer = EFI_SUCCESS;
  clear_answer = EFI_ACCESS_DENIED;
  EXPECT_EQ(make_range_executable(0x1000000, 0x1000), EFI_ACCESS_DENIED);
  EXPECT_EQ(console(), "EFI stub: WARNING: Failed to clear EFI_MEMORY_XP attribute\r\n");
}
