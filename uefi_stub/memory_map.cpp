#include "uefi_stub/memory_map.h"

#include "common/boot_params.h"
#include "uefi_stub/option_roms.h"
#include "uefi_stub/stub_globals.h"
#include "uefi_stub/stub_machine.h"
#include "uefi_stub/stub_options.h"

namespace {
// The final map may hold this many descriptors more than the map the room was sized from.
constexpr u32 map_growth_descriptors = 32;
// Room in e820_ranges before the overflow record of the chain takes the rest.
constexpr u32 overflow_threshold_descriptors = 96;

// E820 type of an EFI memory type; 0 drops the descriptor.
u32 e820_type_of(u32 efi_type) {
  switch (efi_type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
      return AddressRangeMemory;
    case EfiUnusableMemory:
      return AddressRangeUnusable;
    case EfiACPIReclaimMemory:
      return AddressRangeACPI;
    case EfiACPIMemoryNVS:
      return AddressRangeNVS;
    case EfiPersistentMemory:
      return AddressRangePersistentMemory;
    case EfiReservedMemoryType:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiMemoryMappedIO:
    case EfiMemoryMappedIOPortSpace:
    case EfiPalCode:
      return AddressRangeReserved;
    default:
      return 0;
  }
}

EFI_STATUS read_map_into(memory_map_snapshot* snapshot) {
  snapshot->MemoryMapSize = snapshot->capacity_bytes;
  return boot_services()->GetMemoryMap(
      &snapshot->MemoryMapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(snapshot->MemoryMap),
      &snapshot->MapKey, &snapshot->DescriptorSize, &snapshot->DescriptorVersion);
}

// Only the quotient is needed and neither value exceeds 32 bits.
u32 descriptor_count(u32 map_size, u32 descriptor_size) {
  return descriptor_size ? map_size / descriptor_size : 0;
}
}  // namespace

EFI_STATUS snapshot_memory_map(memory_map_snapshot** snapshot_out, bool publish) {
  UINTN probe_size = 0, key = 0, descriptor_size = 0;
  UINT32 version = 0;
  if (boot_services()->GetMemoryMap(&probe_size, nullptr, &key, &descriptor_size, &version) !=
      EFI_BUFFER_TOO_SMALL)
    return EFI_LOAD_ERROR;
  u32 capacity = probe_size + map_growth_descriptors * descriptor_size;

  memory_map_snapshot* snapshot = nullptr;
  EFI_STATUS status =
      boot_services()->AllocatePool(publish ? EfiACPIReclaimMemory : EfiLoaderData,
                                    sizeof(memory_map_snapshot) + capacity,
                                    reinterpret_cast<void**>(&snapshot));
  if (status != EFI_SUCCESS) return status;
  if (publish) {
    // Published before it is filled, so the map it records already shows the block and the
    // table change.
    status = boot_services()->InstallConfigurationTable(&map_snapshot_guid, snapshot);
    if (status != EFI_SUCCESS) {
      release_pool(&snapshot);
      return status;
    }
  }
  snapshot->capacity_bytes = capacity;
  status = read_map_into(snapshot);
  if (status != EFI_SUCCESS) {
    if (publish) boot_services()->InstallConfigurationTable(&map_snapshot_guid, nullptr);
    release_pool(&snapshot);
    return status;
  }
  *snapshot_out = snapshot;
  return EFI_SUCCESS;
}

EFI_STATUS shut_down_boot_services(EFI_HANDLE image, void* context, exit_boot_callback callback) {
  // Before the final map, so memory that the stopped drivers give back shows in it.
  if (option_disable_early_pci_dma) quiesce_pci_bus_masters();
  memory_map_snapshot* snapshot = nullptr;
  EFI_STATUS status = snapshot_memory_map(&snapshot, true);
  if (status != EFI_SUCCESS) return status;
  status = callback(snapshot, context);
  if (status != EFI_SUCCESS) return status;
  status = boot_services()->ExitBootServices(image, snapshot->MapKey);
  if (status != EFI_INVALID_PARAMETER) return status;

  // The map changed since it was read. Between the two ExitBootServices calls nothing but
  // GetMemoryMap may be asked of the firmware.
  status = read_map_into(snapshot);
  if (status != EFI_SUCCESS) return status;
  status = callback(snapshot, context);
  if (status != EFI_SUCCESS) return status;
  return boot_services()->ExitBootServices(image, snapshot->MapKey);
}

EFI_STATUS fill_firmware_info(memory_map_snapshot* snapshot, void* context) {
  auto* exit_context = static_cast<exit_boot_context*>(context);
  auto* info = reinterpret_cast<firmware_info*>(static_cast<uintptr_t>(exit_context->firmware_info_address));
  info->fw_kind_tag = fw_kind_tag_el32;
  info->fw_system_table = reinterpret_cast<uintptr_t>(stub_system_table);
  info->fw_descriptor_size = snapshot->DescriptorSize;
  info->fw_descriptor_version = snapshot->DescriptorVersion;
  info->fw_memory_map = reinterpret_cast<uintptr_t>(snapshot->MemoryMap);
  info->fw_memory_map_size = snapshot->MemoryMapSize;
  info->fw_system_table_high = 0;
  info->fw_memory_map_high = 0;
  return EFI_SUCCESS;
}

chain_record* chain_tail(boot_params* block) {
  u32 next = static_cast<u32>(block->boot_header.chain_head_address);
  chain_record* tail = nullptr;
  while (next) {
    tail = reinterpret_cast<chain_record*>(static_cast<uintptr_t>(next));
    next = static_cast<u32>(tail->next_record_address);
  }
  return tail;
}

void chain_link(boot_params* block, chain_record* tail, chain_record* record) {
  record->next_record_address = 0;
  u64 address = reinterpret_cast<uintptr_t>(record);
  if (tail)
    tail->next_record_address = address;
  else
    block->boot_header.chain_head_address = address;
}

void chain_append(boot_params* block, chain_record* record) {
  chain_link(block, chain_tail(block), record);
}

EFI_STATUS convert_memory_map(boot_params* block, const u8* map, u32 descriptor_size,
                              u32 descriptor_count, chain_record* overflow, u32 overflow_size) {
  e820_record* out = block->e820_ranges;
  e820_record* last = nullptr;
  u32 count = 0;
  for (u32 i = 0; i < descriptor_count; ++i) {
    auto* d = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(map + i * descriptor_size);
    u32 type = e820_type_of(d->Type);
    if (type == 0) continue;
    u64 length = d->NumberOfPages << 12;
    // Only the entry written last is ever extended: the map is not sorted.
    if (last && last->range_type == type &&
        last->range_base + last->range_length == d->PhysicalStart) {
      last->range_length += length;
      continue;
    }
    if (count == e820_capacity) {
      // The rest goes behind the overflow record's head, which must hold one entry per
      // remaining descriptor.
      u32 remaining = descriptor_count - i;
      if (!overflow || overflow_size < sizeof(chain_record) + static_cast<u64>(sizeof(e820_record)) * remaining)
        return EFI_BUFFER_TOO_SMALL;
      out = reinterpret_cast<e820_record*>(overflow + 1);
    }
    out->range_base = d->PhysicalStart;
    out->range_length = length;
    out->range_type = type;
    last = out;
    ++out;
    ++count;
  }
  if (count > e820_capacity) {
    overflow->record_kind = chain_kind_e820_overflow;
    overflow->body_length = (count - e820_capacity) * sizeof(e820_record);
    chain_append(block, overflow);
    count = e820_capacity;
  }
  block->e820_count = static_cast<u8>(count);
  return EFI_SUCCESS;
}

EFI_STATUS exit_boot(boot_params* block, EFI_HANDLE image) {
  memory_map_snapshot* sizing = nullptr;
  EFI_STATUS status = snapshot_memory_map(&sizing, false);
  if (status != EFI_SUCCESS) return status;

  u32 descriptors = descriptor_count(sizing->MemoryMapSize, sizing->DescriptorSize);
  chain_record* overflow = nullptr;
  u32 overflow_size = 0;
  EFI_STATUS overflow_status = EFI_SUCCESS;
  if (descriptors > overflow_threshold_descriptors) {
    // Room for the head and every entry beyond the 128 slots that a map grown by 32
    // descriptors could need.
    overflow_size = sizeof(chain_record) +
                    sizeof(e820_record) * (descriptors - overflow_threshold_descriptors);
    overflow_status = boot_services()->AllocatePool(EfiLoaderData, overflow_size,
                                                    reinterpret_cast<void**>(&overflow));
  }
  release_pool(&sizing);
  if (overflow_status != EFI_SUCCESS) return overflow_status;

  exit_boot_context context{static_cast<u32>(reinterpret_cast<uintptr_t>(block)),
                            static_cast<u32>(reinterpret_cast<uintptr_t>(&block->firmware_info))};
  status = shut_down_boot_services(image, &context, fill_firmware_info);
  if (status != EFI_SUCCESS) return status;

  // Boot services are gone: from here on no firmware service, console included.
  block->memory_kib_e801h = 0x8000;
  const firmware_info& info = block->firmware_info;
  status = convert_memory_map(
      block, reinterpret_cast<const u8*>(static_cast<uintptr_t>(info.fw_memory_map)),
      info.fw_descriptor_size, descriptor_count(info.fw_memory_map_size, info.fw_descriptor_size),
      overflow, overflow_size);
  // The final map outgrew the room reserved for it. Boot services are gone, so the image can
  // neither print nor end through Exit, and a kernel given a truncated map could hand out
  // memory that is not there: stop here.
  if (status != EFI_SUCCESS) stub_halt_forever();
  return EFI_SUCCESS;
}
