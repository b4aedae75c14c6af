#include "uefi_stub/stub_entry.h"

#include "common/boot_params.h"
#include "decompressor/active_boot_params.h"
#include "decompressor/kernel_unpack.h"
#include "decompressor/string_helpers.h"
#include "uefi_stub/command_line.h"
#include "uefi_stub/graphics_output.h"
#include "uefi_stub/initrd.h"
#include "uefi_stub/memory_map.h"
#include "uefi_stub/option_roms.h"
#include "uefi_stub/page_alloc.h"
#include "uefi_stub/random_seed.h"
#include "uefi_stub/secure_boot.h"
#include "uefi_stub/stub_globals.h"
#include "uefi_stub/stub_log.h"
#include "uefi_stub/stub_machine.h"
#include "uefi_stub/stub_options.h"
#include "uefi_stub/tpm_event_log.h"

namespace {
constexpr u32 boot_params_size = 4096;
constexpr u32 below_4gib = 0xFFFFFFFF;
constexpr u32 unpack_failed = 0xFFFFFFFF;

[[noreturn]] void common_failure(EFI_HANDLE image, EFI_STATUS status) {
  stub_log(STUB_ERROR "ERROR: efi_stub_entry() failed!\n");
  return_to_firmware(image, status);
}

[[noreturn]] void kernel_placement_failed(EFI_HANDLE image, EFI_STATUS status) {
  stub_log(STUB_ERROR "ERROR: Failed to decompress kernel\n");
  common_failure(image, status);
}
}  // namespace

u32 kernel_region_size() {
  u32 size = build_sizes.unpack_area_size > build_sizes.unpacked_length
                 ? build_sizes.unpack_area_size
                 : build_sizes.unpacked_length;
  return (size + output_alignment - 1) & ~(output_alignment - 1);
}

void report_unpack_failure(const char* message) {
  stub_log(STUB_WARNING "WARNING: Decompression failed: %s\n", message);
}

// Its own section opens the 32-bit part's code (entry32/part32.ld), so that the PE entry point
// lies where the headers say it must.
extern "C" __attribute__((section(".text.uefi_application_entry"))) EFI_STATUS EFIAPI
uefi_application_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system) {
  return efi_stub_entry(image, system);
}

EFI_STATUS efi_stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE* system) {
  // A table without the signature is no system table: calling Exit through it could
  // jump anywhere, so the entry point returns to its caller instead.
  stub_system_table = system;
  if (!system || system->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE) return EFI_INVALID_PARAMETER;

  // Our own image: its load options and the device it was started from.
  EFI_STATUS status = boot_services()->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID,
                                                      reinterpret_cast<void**>(&stub_loaded_image));
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERROR "ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
    return_to_firmware(image, status);
  }

  // The block: one zeroed page below 4 GiB, with the fields a boot loader would fill in.
  u32 block_address = 0;
  status = alloc_pages_below(boot_params_size, &block_address, below_4gib);
  if (status != EFI_SUCCESS) return_to_firmware(image, status);
  auto* block = reinterpret_cast<boot_params*>(static_cast<uintptr_t>(block_address));
  fill_bytes(block, 0, boot_params_size);
  block->boot_header.flag_word_1f2 = 1;
  block->boot_header.requested_screen_mode = 0xFFFF;
  block->boot_header.loader_id = stub_loader_id;
  block->boot_header.initrd_ceiling = 0x7FFFFFFF;

  // Without pool for the command line nothing can be booted: the block goes back.
  char* command_line = build_command_line(stub_loaded_image);
  if (!command_line) {
    free_loader_pages(boot_params_size, block_address);
    return_to_firmware(image, EFI_OUT_OF_RESOURCES);
  }
  block->boot_header.command_line_address = reinterpret_cast<uintptr_t>(command_line);
  block->command_line_address_high = 0;

  // Without the memory attribute protocol the kernel code simply stays as the firmware mapped it.
  void* memory_attribute = nullptr;
  boot_services()->LocateProtocol(&EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr, &memory_attribute);
  stub_memory_attribute = static_cast<EFI_MEMORY_ATTRIBUTE_PROTOCOL*>(memory_attribute);

  // The stub's own options, and the encryption they may ask of the kernel; the unpacker
  // finds the block through active_boot_params.
  status = apply_stub_options(command_line);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERROR "ERROR: Failed to parse options\n");
    common_failure(image, status);
  }
  if (option_mem_encrypt > 0) block->boot_header.feature_flags |= encryption_request;
  active_boot_params = block;

  // Place, unpack and protect the kernel.
  u32 region_size = kernel_region_size();
  u32 region = 0;
  status = alloc_pages_at_slot(region_size, kernel_region_alignment, &region, 0, EfiLoaderCode,
                               link_base, kernel_region_ceiling);
  if (status != EFI_SUCCESS) kernel_placement_failed(image, status);
  u32 entry_offset = unpack_kernel_image(region, link_base, report_unpack_failure);
  if (entry_offset == unpack_failed) {
    free_loader_pages(region_size, region);
    kernel_placement_failed(image, EFI_LOAD_ERROR);
  }
  status = make_range_executable(region, build_sizes.main_code_span);
  if (status == EFI_SUCCESS)
    status = make_range_executable(region + build_sizes.extra_code_offset,
                                   build_sizes.extra_code_span);
  if (status != EFI_SUCCESS) kernel_placement_failed(image, status);

  // The initrd; an empty one is not handed over.
  initrd_region* initrd = nullptr;
  status = fetch_initrd(stub_loaded_image, block->boot_header.initrd_ceiling, below_4gib, &initrd);
  if (status != EFI_SUCCESS) common_failure(image, status);
  if (initrd && initrd->region_length != 0) {
    block->boot_header.initrd_address = initrd->region_address;
    block->boot_header.initrd_length = initrd->region_length;
    block->initrd_address_high = 0;
    block->initrd_length_high = 0;
  }

  // Best effort: what cannot be had is simply not handed over.
  if (block->boot_signing_status == signing_not_probed)
    block->boot_signing_status = query_secure_boot_state();
  publish_random_seed();
  publish_tpm_event_log();

  // The framebuffer description starts from zero whether or not graphics are set up.
  fill_bytes(&block->display_info, 0, sizeof block->display_info);
  configure_graphics_output(block);

  collect_option_roms(block);

  status = exit_boot(block, image);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERROR "ERROR: exit_boot() failed!\n");
    common_failure(image, status);
  }

  // Boot services are gone; the kernel takes over.
  stub_enter_kernel(region + entry_offset, block_address, block->e820_count);
}
