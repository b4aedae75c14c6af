// A fresh scripted machine and a setup program in the state setup_entry leaves it: zeroed data
// cleared, heap words at their image values.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "setup16/cpu_fitness.h"
#include "setup16/early_serial.h"
#include "setup16/protected_mode.h"
#include "setup16/setup_globals.h"
#include "setup16/setup_heap.h"
#include "tests/setup_fake/fake_machine.h"

class setup_machine_test : public ::testing::Test {
 protected:
  void SetUp() override {
    setup_fake::reset_machine();
    std::memset(&setup_boot_params, 0, sizeof setup_boot_params);
    std::memset(&cpu_profile, 0, sizeof cpu_profile);
    std::memset(missing_feature_words, 0, sizeof missing_feature_words);
    std::memset(&setup_gdt_descriptor, 0, sizeof setup_gdt_descriptor);
    early_serial_port = 0;
    setup_heap_limit = setup_heap_cursor = setup_heap_start;
  }

  // A processor that passes the check: GenuineIntel family 6 model 2 with FPU, CX8 and CMOV.
  static void fit_cpu() {
    setup_fake::set_cpu_vendor("GenuineIntel", 1);
    setup_fake::set_cpu_signature(6, 2, 0x8101);
  }

  static std::string screen() { return setup_fake::bios().teletype; }
};
