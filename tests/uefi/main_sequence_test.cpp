// The stub's main sequence against the fake firmware, with a stand-in for the unpacker.
#include <string>
#include <vector>

#include "common/boot_params.h"
#include "decompressor/active_boot_params.h"
#include "decompressor/kernel_unpack.h"
#include "tests/uefi/stub_fixture.h"
#include "uefi_stub/memory_map.h"
#include "uefi_stub/stub_entry.h"
#include "uefi_stub/stub_globals.h"

// The probe kernel's sizes.
build_sizes_record build_sizes = {0x988000, 0x3B000, 0x7BA000, 0x51A000, 0x300000, 0x890DD4};
u32 relocation_limit = 0x800000;

namespace {
// One record for each call of the fake unpacker below. The third field copies the global
// active_boot_params at the moment of the call, which lets a test prove that the block was
// registered before unpacking began, not merely by the end of the run.
struct unpack_call {
  u32 output;
  u32 link_base;
  boot_params* active;
};
std::vector<unpack_call> unpack_calls;
// Returned unchanged by the fake. 0x1234 comes back as an offset that the stub adds to the
// region's address, while 0xFFFFFFFF means failure and leads to EFI_LOAD_ERROR.
u32 unpack_result;
const char* unpack_report;  // handed to the error callback first when set
}  // namespace

// Takes the place of the real unpacker at link time. It never touches the output region, so tests
// can use region addresses that no real memory backs.
u32 unpack_kernel_image(u32 output, u32 link_base_argument, void (*error_callback)(const char*)) {
  unpack_calls.push_back({output, link_base_argument, active_boot_params});
  if (unpack_report) error_callback(unpack_report);
  return unpack_result;
}

namespace {
// Set and clear calls share one list so that their relative order is kept. The attribute mask is
// not recorded, so these tests cannot check which attribute was asked for.
struct attribute_call {
  bool set;
  u64 base, length;
};
std::vector<attribute_call> attribute_calls;
// Steers set_attributes alone; clear_attributes succeeds whatever this holds.
EFI_STATUS set_answer;
EFI_STATUS EFIAPI set_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL*, EFI_PHYSICAL_ADDRESS base,
                                 UINT64 length, UINT64) {
  attribute_calls.push_back({true, base, length});
  return set_answer;
}
EFI_STATUS EFIAPI clear_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL*, EFI_PHYSICAL_ADDRESS base,
                                   UINT64 length, UINT64) {
  attribute_calls.push_back({false, base, length});
  return EFI_SUCCESS;
}

const char* common_error = "EFI stub: ERROR: efi_stub_entry() failed!\r\n";
const char* decompress_error = "EFI stub: ERROR: Failed to decompress kernel\r\n";
}  // namespace

// Lays out a small machine on which the stub can boot, then lets each test spoil one part of it.
// GoogleTest builds a new fixture for every test, so changes to fw end with the test, but the
// namespace-level variables above do not and must be reset in the constructor.
class main_sequence_test : public stub_test {
 public:
  main_sequence_test() {
    // Without this, the records of earlier tests would still be in the lists and the exact counts
    // checked below would be wrong.
    unpack_calls.clear();
    attribute_calls.clear();
    unpack_result = 0x1234;
    unpack_report = nullptr;
    set_answer = EFI_SUCCESS;
    fw.back_fixed_pages = false;  // the stand-in writes nothing into the region
    fw.add_memory(EfiConventionalMemory, 0, 0xA0);
    fw.add_memory(EfiBootServicesData, 0x100000, 0x100);
    fw.add_memory(EfiConventionalMemory, 0x200000, 0x3E00);  // 2 MiB to 64 MiB
    fw.add_memory(EfiRuntimeServicesData, 0x4000000, 0x10);
    fw.set_load_options(u"root=/dev/sda1 console=ttyS0");
    // Filling in the two functions does not yet offer the protocol. The firmware knows of it only
    // once with_memory_attribute() has installed it, which has to happen before the run.
    attribute.SetMemoryAttributes = set_attributes;
    attribute.ClearMemoryAttributes = clear_attributes;
  }
  void with_memory_attribute() {
    fw.install(fw.new_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &attribute);
  }
  // Runs the stub to its end: the kernel entry or Exit.
  fake_kernel_entered run() {
    // The fakes leave the stub by throwing. An Exit is caught here and its status kept, while
    // fake_kernel_entered passes through to the caller, so a normal return from run() means that
    // no kernel was entered.
    try {
      efi_stub_entry(fw.image_handle, &fw.system_table);
    } catch (const fake_exit_called& exit) {
      exit_status = exit.status;
      return {};
    }
    ADD_FAILURE() << "efi_stub_entry returned";
    return {};
  }
  // Turns the kernel-entry exception back into a value. The failure is reported with ADD_FAILURE
  // because GoogleTest's ASSERT macros need a function that returns void; the caller then goes on
  // with an empty record.
  fake_kernel_entered run_to_kernel() {
    try {
      run();
    } catch (const fake_kernel_entered& entered) {
      return entered;
    }
    ADD_FAILURE() << "the kernel was not entered; console: " << console();
    return {};
  }
  boot_params* block() const { return active_boot_params; }

  EFI_MEMORY_ATTRIBUTE_PROTOCOL attribute{};
  EFI_STATUS exit_status = EFI_SUCCESS;
};

TEST_F(main_sequence_test, boots_the_kernel) {
  with_memory_attribute();
  fake_kernel_entered entered = run_to_kernel();
  // Has to stop the test here if the block is missing, since the checks below read through the
  // pointer.
  ASSERT_NE(block(), nullptr);
  u32 block_address = reinterpret_cast<uintptr_t>(block());

  ASSERT_EQ(unpack_calls.size(), 1u);
  u32 region = unpack_calls[0].output;
  EXPECT_EQ(region, 0x1000000u);  // first 2 MiB boundary at or above 16 MiB
  EXPECT_EQ(unpack_calls[0].link_base, link_base);
  EXPECT_EQ(unpack_calls[0].active, block());  // set before unpacking
  // With the region at 0x1000000 and the unpacker's answer of 0x1234, the entry is 0x1001234.
  EXPECT_EQ(entered.entry, region + 0x1234);
  EXPECT_EQ(entered.block, block_address);
  EXPECT_EQ(entered.e820_count, block()->e820_count);
  EXPECT_GT(entered.e820_count, 0u);

  const boot_header& header = block()->boot_header;
  EXPECT_EQ(header.flag_word_1f2, 1);
  EXPECT_EQ(header.requested_screen_mode, 0xFFFF);
  EXPECT_EQ(header.loader_id, 0x21);
  EXPECT_EQ(header.initrd_ceiling, 0x7FFFFFFFu);
  EXPECT_EQ(header.feature_flags, 0);
  // The options were given as UTF-16 and must arrive as a zero-terminated byte string whose
  // address fits the low 32-bit field; the high half is checked on the next line.
  EXPECT_STREQ(reinterpret_cast<const char*>(static_cast<uintptr_t>(header.command_line_address)),
               "root=/dev/sda1 console=ttyS0");
  EXPECT_EQ(block()->command_line_address_high, 0u);
  EXPECT_EQ(block()->memory_kib_e801h, 32768u);
  EXPECT_EQ(memcmp(&block()->firmware_info.fw_kind_tag, "EL32", 4), 0);
  EXPECT_EQ(block()->display_info.display_type, 0);
  EXPECT_EQ(header.initrd_address, 0u);

  // The region: EfiLoaderCode pages, its code ranges protected in order.
  bool region_allocated = false;
  for (auto& call : fw.page_calls)
    if (call.address == region) {
      // The page count is the first size in build_sizes cut into 4 KiB pages: 0x988000 / 0x1000 =
      // 0x988. The exact address must be requested, not just happen to be returned.
      region_allocated = call.type == AllocateAddress && call.memory_type == EfiLoaderCode &&
                         call.pages == 0x988;
    }
  EXPECT_TRUE(region_allocated);
  // Two ranges with two calls each. The even entries carry the bounds: the first range starts at
  // the region itself, the second at 0x1000000 + 0x7BA000 = 0x17BA000. The odd entries are only
  // counted.
  ASSERT_EQ(attribute_calls.size(), 4u);
  EXPECT_EQ(attribute_calls[0].base, region);
  EXPECT_EQ(attribute_calls[0].length, 0x51A000u);
  EXPECT_EQ(attribute_calls[2].base, region + 0x7BA000u);
  EXPECT_EQ(attribute_calls[2].length, 0x3B000u);

  // The block page is loader data below 4 GiB and is never given back.
  EXPECT_TRUE(fw.page_frees.empty());
  EXPECT_TRUE(fw.exit_statuses.empty());
  // Boot services are gone once ExitBootServices succeeds, so a single later call would be an
  // error.
  EXPECT_EQ(fw.calls_after_exit, 0);
  EXPECT_EQ(console(), "");
  EXPECT_NE(fw.find_config_table(map_snapshot_guid), nullptr);
}

TEST_F(main_sequence_test, options_reach_the_block) {
  fw.set_load_options(u"mem_encrypt=on");
  run_to_kernel();
  EXPECT_EQ(block()->boot_header.feature_flags, 0x0080);
}

// The protocol is optional: when it is absent, the stub skips protection and still reaches the
// kernel.
TEST_F(main_sequence_test, without_memory_attribute_protocol_nothing_is_protected) {
  run_to_kernel();
  EXPECT_TRUE(attribute_calls.empty());
  EXPECT_EQ(stub_memory_attribute, nullptr);
}

TEST_F(main_sequence_test, entry_point_refuses_a_table_without_signature) {
  // Flipping one bit is enough to make the signature wrong. The refusal comes back as a return
  // value, with no console text and no Exit, because a table that fails this test cannot be used
  // for either.
  fw.system_table.Hdr.Signature ^= 1;
  EXPECT_EQ(uefi_application_entry(fw.image_handle, &fw.system_table), EFI_INVALID_PARAMETER);
  EXPECT_EQ(console(), "");
  EXPECT_TRUE(fw.exit_statuses.empty());
  EXPECT_EQ(uefi_application_entry(fw.image_handle, nullptr), EFI_INVALID_PARAMETER);
}

// One failure row of the sequence: how the firmware is arranged, the Exit status, the text.
struct failure_row {
  // Also becomes the end of the generated test name, so it may hold only letters, digits and
  // underscores and must be unique among the rows.
  const char* what;
  // Runs after the fixture's constructor and can therefore override its defaults, including the
  // globals such as unpack_result.
  std::function<void(main_sequence_test&)> arrange;
  EFI_STATUS status;
  std::string printed;
};
// Lets GoogleTest print a row by its name instead of dumping its bytes.
std::ostream& operator<<(std::ostream& out, const failure_row& row) { return out << row.what; }

class main_sequence_failure : public main_sequence_test,
                              public ::testing::WithParamInterface<failure_row> {};

TEST_P(main_sequence_failure, prints_and_exits) {
  GetParam().arrange(*this);
  try {
    run();
  } catch (const fake_kernel_entered&) {
    FAIL() << "entered the kernel";
  }
  // Comparing whole lists also proves that Exit was called exactly once.
  EXPECT_EQ(fw.exit_statuses, std::vector<EFI_STATUS>{GetParam().status});
  EXPECT_EQ(exit_status, GetParam().status);
  EXPECT_EQ(console(), GetParam().printed);
  EXPECT_FALSE(fw.boot_services_exited);
}

INSTANTIATE_TEST_SUITE_P(
    rows, main_sequence_failure,
    ::testing::Values(
        failure_row{"no_loaded_image",
                    [](main_sequence_test& t) { t.fw.image_handle = t.fw.new_handle(); },
                    EFI_UNSUPPORTED,
                    "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n"},
        failure_row{"no_page_for_the_block",
                    [](main_sequence_test& t) {
                      // Refuses every page request, so the very first one, for the block, ends the
                      // run. No message is expected for it.
                      t.fw.page_failure = [](const fake_firmware::page_call&) {
                        return EFI_OUT_OF_RESOURCES;
                      };
                    },
                    EFI_OUT_OF_RESOURCES, ""},
        failure_row{"no_pool_for_the_command_line",
                    [](main_sequence_test& t) {
                      // The pool answers EFI_DEVICE_ERROR but the row expects
                      // EFI_OUT_OF_RESOURCES: at this step the stub reports its own status and not
                      // the firmware's.
                      t.fw.pool_failure = [](EFI_MEMORY_TYPE, u32) { return EFI_DEVICE_ERROR; };
                    },
                    EFI_OUT_OF_RESOURCES, ""},
        failure_row{"no_pool_for_the_options",
                    [](main_sequence_test& t) {
                      // Fails only while the history holds one request, so the command line still
                      // gets its memory and the option parser is the one refused. Here the
                      // firmware's status does come through unchanged.
                      t.fw.pool_failure = [&t](EFI_MEMORY_TYPE, u32) {
                        return t.fw.pool_history.size() == 1 ? EFI_DEVICE_ERROR : EFI_SUCCESS;
                      };
                    },
                    EFI_DEVICE_ERROR,
                    std::string("EFI stub: ERROR: Failed to parse options\r\n") + common_error},
        failure_row{"no_room_for_the_kernel",
                    [](main_sequence_test& t) {
                      // Leaves 0x1000 pages, which is memory from 0 up to exactly 16 MiB. The
                      // block and the pool requests still succeed, but nothing remains at or above
                      // 16 MiB, where the region is sought.
                      t.fw.memory_map.clear();
                      t.fw.add_memory(EfiConventionalMemory, 0, 0x1000);
                    },
                    EFI_OUT_OF_RESOURCES, std::string(decompress_error) + common_error},
        failure_row{"unpacking_fails",
                    [](main_sequence_test&) {
                      unpack_result = 0xFFFFFFFF;
                      unpack_report = "bad stream";
                    },
                    EFI_LOAD_ERROR,
                    std::string("EFI stub: WARNING: Decompression failed: bad stream\r\n") +
                        decompress_error + common_error},
        failure_row{"unpacking_fails_quietly",
                    [](main_sequence_test& t) {
                      // The same failure as the row above, but quiet lowers the log threshold, so
                      // the warning with the unpacker's text disappears while both errors stay.
                      t.fw.set_load_options(u"quiet");
                      unpack_result = 0xFFFFFFFF;
                      unpack_report = "bad stream";
                    },
                    EFI_LOAD_ERROR, std::string(decompress_error) + common_error},
        failure_row{"protection_fails",
                    [](main_sequence_test& t) {
                      t.with_memory_attribute();
                      set_answer = EFI_ACCESS_DENIED;
                    },
                    EFI_ACCESS_DENIED,
                    std::string("EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n") +
                        decompress_error + common_error},
        failure_row{"exit_fails",
                    [](main_sequence_test& t) {
                      // This status is not the one that earns a second try, so a single answer is
                      // enough. Boot services are still up, which is why the messages can be
                      // printed.
                      t.fw.exit_boot_services_answers = {EFI_DEVICE_ERROR};
                    },
                    EFI_DEVICE_ERROR,
                    std::string("EFI stub: ERROR: exit_boot() failed!\r\n") + common_error}),
    [](const ::testing::TestParamInfo<failure_row>& info) { return std::string(info.param.what); });

TEST_F(main_sequence_test, failures_release_the_block_or_the_region_as_listed) {
  // No command line: the block page goes back.
  fw.pool_failure = [](EFI_MEMORY_TYPE, u32) { return EFI_OUT_OF_RESOURCES; };
  // The page for the block is obtained first, then the pool request for the command line fails, so
  // one page call must be matched by one free of the same address.
  run();
  ASSERT_EQ(fw.page_calls.size(), 1u);
  ASSERT_EQ(fw.page_frees.size(), 1u);
  EXPECT_EQ(fw.page_frees[0], std::make_pair(fw.page_calls[0].address, 1u));
}

TEST_F(main_sequence_test, unpacking_failure_releases_the_region_protection_failure_does_not) {
  unpack_result = 0xFFFFFFFF;
  run();
  ASSERT_EQ(fw.page_frees.size(), 1u);
  // Only the region is returned; the single entry in the list shows that the block page stays
  // allocated.
  EXPECT_EQ(fw.page_frees[0], std::make_pair(u64{0x1000000}, 0x988u));

  // A second firmware gives the second half an empty record of frees. Settings made on fw, such as
  // back_fixed_pages and the memory map, do not carry over and are repeated.
  fake_firmware again;
  reset_stub_state();
  again.back_fixed_pages = false;
  again.memory_map = fw.memory_map;
  again.install(again.new_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &attribute);
  // Zero is a valid offset, not a failure. Were it taken as one, the region would be freed and the
  // last check would fail.
  unpack_result = 0;
  set_answer = EFI_ACCESS_DENIED;
  // Calls the entry directly because run() is tied to fw.
  EXPECT_THROW(efi_stub_entry(again.image_handle, &again.system_table), fake_exit_called);
  EXPECT_TRUE(again.page_frees.empty());
}

TEST_F(main_sequence_test, an_exit_that_returns_stops_the_processor) {
  // Exit is not supposed to come back. When it does, the stub has nowhere to return to and must
  // halt, after that one attempt.
  fw.exit_returns = true;
  unpack_result = 0xFFFFFFFF;
  EXPECT_THROW(efi_stub_entry(fw.image_handle, &fw.system_table), fake_halted);
  EXPECT_EQ(fw.exit_statuses, std::vector<EFI_STATUS>{EFI_LOAD_ERROR});
}
