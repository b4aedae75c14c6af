/*
 * Checks how query_secure_boot_state() derives the signing state from three firmware variables,
 * and what it prints. A table drives most of it: each row gets a fresh fake firmware, filled with
 * the row's variables and read failures, and the result and console text are compared. A separate
 * test records the names being read, to pin down the order of the decisions.
 */
#include <gtest/gtest.h>

#include <optional>

#include "tests/uefi_fake/fake_firmware.h"
#include "uefi_stub/secure_boot.h"
#include "uefi_stub/stub_globals.h"
#include "uefi_stub/stub_options.h"

namespace {

// An empty value means the variable does not exist, which is different from one that exists but
// fails to read. Rows fill the members by position, so their order matters.
struct variable_state {
  std::optional<std::vector<u8>> value;
  u32 attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  EFI_STATUS read_failure = EFI_SUCCESS;
};

struct row {
  const char* name;
  variable_state secure_boot, setup_mode, mok;
  u8 result;
  const char* console;
};

const std::vector<u8> zero{0}, one{1}, two{2};
constexpr u32 volatile_attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr u32 non_volatile = volatile_attributes | EFI_VARIABLE_NON_VOLATILE;
const char* const enabled = "EFI stub: UEFI Secure Boot is enabled.\r\n";

TEST(secure_boot, every_decision_row) {
  // SecureBoot counts as on for any nonzero byte, while the loader variable switches validation
  // off only when it is exactly 1 and volatile: 2, or 1 with the non-volatile attribute, leaves
  // signing on. A missing SecureBoot is quietly off, but a failed read or a wrong size is an
  // error.
  const row rows[] = {
      {"no SecureBoot variable", {}, {}, {}, signing_off, ""},
      {"SecureBoot 0", {zero}, {zero}, {}, signing_off, ""},
      {"on, user mode, no loader variable", {one}, {zero}, {}, signing_on, enabled},
      {"on, SetupMode missing", {one}, {}, {}, signing_on, enabled},
      {"on, SetupMode unreadable", {one}, {one, volatile_attributes, EFI_DEVICE_ERROR}, {},
       signing_on, enabled},
      {"on, setup mode", {one}, {one}, {one}, signing_off, ""},
      {"loader switched validation off", {one}, {zero}, {one}, signing_off, ""},
      {"loader variable non-volatile", {one}, {zero}, {one, non_volatile}, signing_on, enabled},
      {"loader variable 0", {one}, {zero}, {zero}, signing_on, enabled},
      {"loader variable 2", {one}, {zero}, {two}, signing_on, enabled},
      {"any nonzero SecureBoot byte", {two}, {zero}, {}, signing_on, enabled},
      {"SecureBoot of two bytes", {std::vector<u8>{1, 1}}, {zero}, {}, signing_unreadable,
       "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n"},
      {"SecureBoot unreadable", {one, volatile_attributes, EFI_DEVICE_ERROR}, {}, {},
       signing_unreadable, "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n"},
  };
  for (const row& r : rows) {
    fake_firmware fw;
    stub_system_table = &fw.system_table;
    stub_log_threshold = 10;
    auto put = [&](const char* name, const EFI_GUID& guid, const variable_state& v) {
      if (v.value) fw.set_variable(to_utf16(name), guid, v.attributes, *v.value);
    };
    put("SecureBoot", EFI_GLOBAL_VARIABLE, r.secure_boot);
    put("SetupMode", EFI_GLOBAL_VARIABLE, r.setup_mode);
    put("MokSBStateRT", mok_vendor_guid, r.mok);
    // EFI_SUCCESS from this hook lets the read go on to the stored variable; any other status is
    // what the reader gets.
    fw.get_variable_failure = [&](const std::u16string& name) {
      if (name == u"SecureBoot") return r.secure_boot.read_failure;
      if (name == u"SetupMode") return r.setup_mode.read_failure;
      return r.mok.read_failure;
    };
    EXPECT_EQ(query_secure_boot_state(), r.result) << r.name;
    EXPECT_EQ(fw.console_text(), r.console) << r.name;
  }
  // The threshold is global and outlives the test. The loop uses only EXPECT checks, which do not
  // return early, so a mismatch does not skip this line.
  stub_log_threshold = 5;
}

TEST(secure_boot, setup_mode_decides_before_the_loader_variable_is_read) {
  fake_firmware fw;
  stub_system_table = &fw.system_table;
  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, volatile_attributes, one);
  fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, volatile_attributes, one);
  std::vector<std::u16string> read;
  fw.get_variable_failure = [&](const std::u16string& name) {
    read.push_back(name);
    return EFI_SUCCESS;
  };
  EXPECT_EQ(query_secure_boot_state(), signing_off);
  // MokSBStateRT is absent from the list: setup mode already settles the answer as off.
  EXPECT_EQ(read, (std::vector<std::u16string>{u"SecureBoot", u"SetupMode"}));
}

}  // namespace
