// Common ground of the stub's host tests: a fresh fake firmware and the stub's run-once state
// put back to what a freshly loaded image has.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/uefi_fake/fake_firmware.h"

void reset_stub_state();

class stub_test : public ::testing::Test {
 public:
  stub_test();
  fake_firmware fw;
  // The console as narrow text (UTF-8), CR LF kept.
  std::string console() const { return fw.console_text(); }
};
