#include "uefi_stub/page_alloc.h"

#include "uefi_stub/memory_map.h"
#include "uefi_stub/stub_globals.h"
#include "uefi_stub/stub_log.h"

namespace {
constexpr u32 page_mask = EFI_PAGE_SIZE - 1;

u32 pages_for(u32 size) { return (size >> 12) + ((size & page_mask) != 0); }

u64 align_up64(u64 value, u32 align) { return (value + align - 1) & ~static_cast<u64>(align - 1); }

// The first slot of a descriptor: the lowest aligned address at or above both its start and
// lowest. Counting and allocating must agree on it.
u64 first_slot(const EFI_MEMORY_DESCRIPTOR* d, u32 align, u32 lowest) {
  return align_up64(d->PhysicalStart > lowest ? d->PhysicalStart : lowest, align);
}

// Slots of one descriptor for a block of block_size bytes at align inside [lowest, highest].
u32 slot_count(const EFI_MEMORY_DESCRIPTOR* d, u32 block_size, u32 align, u32 lowest,
               u32 highest) {
  if (d->Type != EfiConventionalMemory || (d->Attribute & EFI_MEMORY_HOT_PLUGGABLE)) return 0;
  // An empty descriptor offers nothing (its "last byte" would wrap below its start), and one
  // that claims to run past the top of the address space is cut there.
  if (d->NumberOfPages == 0) return 0;
  u64 bytes = d->NumberOfPages > (~0ull >> 12) ? ~0ull : d->NumberOfPages << 12;
  u64 last_byte = bytes > ~0ull - d->PhysicalStart ? ~0ull : d->PhysicalStart + bytes - 1;
  u64 end = last_byte < highest ? last_byte : highest;
  if (end < block_size) return 0;
  // A malformed descriptor near 2^64 rounds its first slot up past the top to a small address
  // it does not cover, which would pass the test against last: it offers nothing. (One that
  // lies wholly above highest without wrapping fails that test by itself.)
  u64 first = first_slot(d, align, lowest);
  if (first < d->PhysicalStart || first < lowest) return 0;
  u64 last = (end + 1 - block_size) & ~static_cast<u64>(align - 1);
  if (last < first) return 0;
  // align is a power of two: the division is a shift, and the count fits 32 bits since
  // last lies below 4 GiB.
  return static_cast<u32>((last - first) >> __builtin_ctz(align)) + 1;
}
}  // namespace

EFI_STATUS alloc_pages_at_slot(u32 size, u32 align, u32* address_out, u32 random,
                               u32 memory_type, u32 lowest, u32 highest) {
  memory_map_snapshot* snapshot = nullptr;
  EFI_STATUS status = snapshot_memory_map(&snapshot, false);
  if (status != EFI_SUCCESS) return status;
  // The counts are written into each descriptor by this stride: one shorter than a descriptor
  // would write past the copy, and 0 would never end the walk.
  if (snapshot->DescriptorSize < sizeof(EFI_MEMORY_DESCRIPTOR)) {
    release_pool(&snapshot);
    return EFI_LOAD_ERROR;
  }

  if (align < EFI_PAGE_SIZE) align = EFI_PAGE_SIZE;
  if (lowest == 0) lowest = align;
  u32 block_size = (size + page_mask) & ~page_mask;

  // The count of each descriptor goes into VirtualStart of our own copy: no second buffer.
  u32 total = 0, mirrored_total = 0;
  for (u32 offset = 0; offset + snapshot->DescriptorSize <= snapshot->MemoryMapSize;
       offset += snapshot->DescriptorSize) {
    EFI_MEMORY_DESCRIPTOR* d = snapshot_descriptor(snapshot, offset);
    u32 count = slot_count(d, block_size, align, lowest, highest);
    d->VirtualStart = count;
    total += count;
    if (d->Attribute & EFI_MEMORY_MORE_RELIABLE) mirrored_total += count;
  }
  bool mirrored_only = mirrored_total != 0;
  if (mirrored_only) total = mirrored_total;

  u32 target = static_cast<u32>((static_cast<u64>(total) * random) >> 32);
  status = EFI_OUT_OF_RESOURCES;
  for (u32 offset = 0; total != 0 && offset + snapshot->DescriptorSize <= snapshot->MemoryMapSize;
       offset += snapshot->DescriptorSize) {
    EFI_MEMORY_DESCRIPTOR* d = snapshot_descriptor(snapshot, offset);
    if (mirrored_only && !(d->Attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
    u32 count = static_cast<u32>(d->VirtualStart);
    if (target >= count) {
      target -= count;
      continue;
    }
    EFI_PHYSICAL_ADDRESS address = first_slot(d, align, lowest) + static_cast<u64>(target) * align;
    status = boot_services()->AllocatePages(AllocateAddress,
                                            static_cast<EFI_MEMORY_TYPE>(memory_type),
                                            block_size >> 12, &address);
    if (status == EFI_SUCCESS) *address_out = static_cast<u32>(address);
    break;
  }
  release_pool(&snapshot);
  return status;
}

EFI_STATUS alloc_pages_below(u32 size, u32* address_out, u32 highest) {
  // The last byte of the last whole page at or below highest, in 32 bits, so that 0xFFFFFFFF
  // stays 0xFFFFFFFF.
  EFI_PHYSICAL_ADDRESS address = static_cast<u32>(((highest + 1) & ~page_mask) - 1);
  EFI_STATUS status =
      boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages_for(size), &address);
  if (status == EFI_SUCCESS) *address_out = static_cast<u32>(address);
  return status;
}

void free_loader_pages(u32 size, u32 address) {
  if (size == 0) return;
  boot_services()->FreePages(address, pages_for(size));
}

EFI_STATUS make_range_executable(u32 start, u32 size) {
  u64 first = start & ~page_mask;
  u64 end = (static_cast<u64>(start) + size + page_mask) & ~static_cast<u64>(page_mask);
  u64 length = end - first;
  EFI_MEMORY_ATTRIBUTE_PROTOCOL* protocol = stub_memory_attribute;
  if (!protocol) return EFI_SUCCESS;
  EFI_STATUS status = protocol->SetMemoryAttributes(protocol, first, length, EFI_MEMORY_RO);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_WARNING "WARNING: Failed to set EFI_MEMORY_RO attribute\n");
    return status;
  }
  status = protocol->ClearMemoryAttributes(protocol, first, length, EFI_MEMORY_XP);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_WARNING "WARNING: Failed to clear EFI_MEMORY_XP attribute\n");
    return status;
  }
  return EFI_SUCCESS;
}
