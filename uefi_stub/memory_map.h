// Memory-map snapshots, leaving boot services, and the record chain handed to the kernel.
#pragma once

#include "uefi_stub/efi.h"

struct boot_params;

// A copy of the firmware memory map in one pool block. Private snapshots are EfiLoaderData
// and released by their user; the one taken for ExitBootServices is EfiACPIReclaimMemory and
// published under map_snapshot_guid for the kernel.
struct __attribute__((packed, aligned(4))) memory_map_snapshot {
  u32 MemoryMapSize;      // bytes of descriptors (set to capacity_bytes before each call)
  u32 DescriptorSize;     // stride of the descriptors
  u32 DescriptorVersion;
  u32 MapKey;
  u32 capacity_bytes;     // room for descriptors: probed size + 32 descriptors
  u8 MemoryMap[];         // EFI_MEMORY_DESCRIPTOR array, DescriptorSize apart
};
static_assert(sizeof(memory_map_snapshot) == 20);
static_assert(offsetof(memory_map_snapshot, MemoryMapSize) == 0);
static_assert(offsetof(memory_map_snapshot, DescriptorSize) == 4);
static_assert(offsetof(memory_map_snapshot, DescriptorVersion) == 8);
static_assert(offsetof(memory_map_snapshot, MapKey) == 12);
static_assert(offsetof(memory_map_snapshot, capacity_bytes) == 16);
static_assert(offsetof(memory_map_snapshot, MemoryMap) == 20);

inline EFI_MEMORY_DESCRIPTOR* snapshot_descriptor(memory_map_snapshot* snapshot, u32 offset) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(snapshot->MemoryMap + offset);
}

// Takes a snapshot of the memory map; on success its address goes to *snapshot_out.
EFI_STATUS snapshot_memory_map(memory_map_snapshot** snapshot_out, bool publish);

// Called once the final map is in the snapshot and before each ExitBootServices call.
using exit_boot_callback = EFI_STATUS (*)(memory_map_snapshot* snapshot, void* context);

// The context exit_boot passes through to fill_firmware_info.
struct __attribute__((packed)) exit_boot_context {
  u32 block_address;          // the boot_params block
  u32 firmware_info_address;  // its firmware_info (block + 0x1c0)
};
static_assert(sizeof(exit_boot_context) == 8);

// Publishes the final snapshot and leaves boot services, retrying once with a refreshed map
// when the firmware says the map changed.
EFI_STATUS shut_down_boot_services(EFI_HANDLE image, void* context, exit_boot_callback callback);

// Records the snapshot in firmware_info; always succeeds.
EFI_STATUS fill_firmware_info(memory_map_snapshot* snapshot, void* context);

// Leaves boot services and converts the final map into e820_ranges / e820_count (and the
// overflow record of the chain). On success no firmware service may be called any more.
EFI_STATUS exit_boot(boot_params* block, EFI_HANDLE image);

// ---- The chain of records that starts at chain_head_address. ----
constexpr u32 chain_kind_e820_overflow = 1;
constexpr u32 chain_kind_rom = 3;

struct __attribute__((packed)) chain_record {
  u64 next_record_address;  // 0 ends the chain
  u32 record_kind;
  u32 body_length;          // bytes of the body that follows
};
static_assert(sizeof(chain_record) == 16);
static_assert(offsetof(chain_record, next_record_address) == 0);
static_assert(offsetof(chain_record, record_kind) == 8);
static_assert(offsetof(chain_record, body_length) == 12);

// The last record of the chain, or null when the chain is empty. Links are followed by their
// lower 32 bits (every record lies below 4 GiB).
chain_record* chain_tail(boot_params* block);
// Links record behind tail (into chain_head_address when tail is null); the record's own link
// becomes 0.
void chain_link(boot_params* block, chain_record* tail, chain_record* record);
// chain_link behind the current tail.
void chain_append(boot_params* block, chain_record* record);

// The E820 conversion of a final map, exposed for tests: descriptors at map, stride and count
// as given; the overflow record (or null) with its allocated size. Returns EFI_BUFFER_TOO_SMALL
// when the entries do not fit, having written nothing to e820_count.
EFI_STATUS convert_memory_map(boot_params* block, const u8* map, u32 descriptor_size,
                              u32 descriptor_count, chain_record* overflow, u32 overflow_size);
