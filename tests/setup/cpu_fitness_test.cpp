/*
 * Describes processors to a fake CPU and checks the verdict, the text on screen and the collected
 * profile. One table covers the ordinary outcomes: level too low, features missing, or fit to
 * boot. The remaining tests look at the profile fields and at two vendor-specific paths that write
 * model-specific registers before the features are judged.
 */
#include <gtest/gtest.h>

#include "setup16/cpu_fitness.h"
#include "tests/setup/setup_machine_fixture.h"

namespace {

// Bit positions in EDX of CPUID leaf 1; required features are compared as one mask.
constexpr u32 fpu = 1u << 0, cx8 = 1u << 8, cmov = 1u << 15, all_needed = fpu | cx8 | cmov;
constexpr u32 no_cpuid = 0xFFFFFFFF;
const char* const features_heading = "This kernel requires the following features not present on the CPU:\r\n";

// One processor and the report it should cause; an empty text goes with a result of 0.
struct cpu_case {
  const char* what;
  u32 writable_eflags;
  const char* vendor;
  u32 max_leaf;  // no_cpuid: the ID flag is fixed
  u32 family, model, edx;
  u32 extended_edx;  // leaf 0x80000001 EDX, when nonzero
  int result;
  std::string text;
};

class cpu_fitness_test : public setup_machine_test {
 protected:
  // EFLAGS comes first because the level without CPUID rests on which flags can be changed: a
  // fixed AC flag means 386, a changeable one at least 486. A case without CPUID stops there and
  // leaves its other numbers unused.
  void describe(const cpu_case& c) {
    setup_fake::cpu().writable_eflags = c.writable_eflags;
    if (c.max_leaf == no_cpuid) return;
    setup_fake::set_cpu_vendor(c.vendor, c.max_leaf);
    setup_fake::set_cpu_signature(c.family, c.model, c.edx);
    if (c.extended_edx) {
      // Leaf 0x80000000 reports the highest extended leaf, so it has to name 0x80000001 for that
      // leaf to count as present.
      setup_fake::cpu().set_leaf(0x80000000, {0x80000001, 0, 0, 0});
      setup_fake::cpu().set_leaf(0x80000001, {0, 0, 0, c.extended_edx});
    }
  }
};

}  // namespace

TEST_F(cpu_fitness_test, outcomes_and_their_reports) {
  // The level is judged before the features: the 586 also lacks cmov, but only the level message
  // is expected. Without leaf 1 the family cannot be read, so family 6 still prints as i486. Bit
  // 29 of the extended EDX is long mode, which lifts a family 5 processor over the level test.
  const u32 ac = alignment_check_flag, id = cpuid_id_flag;
  const std::string level = "This kernel requires an i686 CPU, but only detected an ";
  const cpu_case cases[] = {
      {"386: no CPUID, AC fixed", 0, "", no_cpuid, 0, 0, 0, 0, -1, level + "i386 CPU.\r\n"},
      {"486 without CPUID", ac, "", no_cpuid, 0, 0, 0, 0, -1, level + "i486 CPU.\r\n"},
      {"486 with CPUID", ac | id, "GenuineIntel", 1, 4, 8, fpu, 0, -1, level + "i486 CPU.\r\n"},
      {"586", ac | id, "GenuineIntel", 1, 5, 2, all_needed & ~cmov, 0, -1, level + "i586 CPU.\r\n"},
      {"CPUID without leaf 1", ac | id, "GenuineIntel", 0, 6, 2, all_needed, 0, -1, level + "i486 CPU.\r\n"},
      {"686", ac | id, "GenuineIntel", 2, 6, 2, all_needed, 0, 0, ""},
      {"family 15 prints as i686 and passes", ac | id, "GenuineIntel", 2, 15, 2, all_needed, 0, 0, ""},
      {"686 without cmov", ac | id, "AuthenticAMD", 1, 6, 1, fpu | cx8, 0, -1,
       std::string(features_heading) + "cmov \r\n"},
      {"686 without cx8 and cmov", ac | id, "AuthenticAMD", 1, 6, 1, fpu, 0, -1,
       std::string(features_heading) + "cx8 cmov \r\n"},
      {"long mode passes the level test", ac | id, "AuthenticAMD", 1, 5, 1, all_needed, 1u << 29, 0, ""},
      {"Centaur model 5 lacking cx8 is not helped", ac | id, "CentaurHauls", 1, 6, 5, fpu | cmov, 0, -1,
       std::string(features_heading) + "cx8 \r\n"},
      {"erratum processor", ac | id, "GenuineIntel", 1, 6, 0x57, all_needed, 0, -1,
       "This 32-bit kernel can not run on this Xeon Phi x200\r\nprocessor due to a processor erratum.  Use a 64-bit\r\n"
       "kernel, or enable PAE in this 32-bit kernel.\r\n\r\n" +
           std::string(features_heading) + "\r\n"},
      {"same model from another vendor", ac | id, "AuthenticAMD", 1, 6, 0x57, all_needed, 0, 0, ""},
  };
  for (auto& c : cases) {
    SetUp();
    describe(c);
    EXPECT_EQ(cpu_fitness_report(), c.result) << c.what;
    EXPECT_EQ(screen(), c.text) << c.what;
  }
}

TEST_F(cpu_fitness_test, profile_fields_and_the_fpu_probe) {
  // 0x1C is EM (4), TS (8) and bit 4; clearing the first two leaves 0x10, the one CR0 write
  // expected at the end.
  setup_fake::cpu().cr0 = 0x1C;  // EM and TS set: the probe clears them first
  setup_fake::set_cpu_vendor("GenuineIntel", 7);
  setup_fake::set_cpu_signature(6, 0x9E, all_needed, 0x1234);
  setup_fake::cpu().set_leaf(7, {0, 0, 0xABCD, 0});
  int level, required;
  // Starts as a non-null pointer, so the nullptr seen later proves that it was stored because
  // nothing is missing.
  u32* missing = reinterpret_cast<u32*>(1);
  EXPECT_EQ(cpu_level_and_gaps(&level, &required, &missing), 0);
  EXPECT_EQ(level, 6);
  EXPECT_EQ(required, 6);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(std::string(cpu_profile.vendor_text, 12), "GenuineIntel");
  EXPECT_EQ(cpu_profile.cpu_model, 0x9E);
  // Word 4 takes ECX of leaf 1, and word 16 takes ECX of leaf 7, the third value given above.
  EXPECT_EQ(cpu_profile.feature_words[4], 0x1234u);
  EXPECT_EQ(cpu_profile.feature_words[16], 0xABCDu);
  EXPECT_EQ(setup_fake::cpu().cr0_writes, std::vector<u32>{0x10});

  // Without CPUID only the FPU probe speaks; the extended model bits count above family 5 only.
  SetUp();
  setup_fake::cpu().writable_eflags = alignment_check_flag;
  // Level and required level may be null when the caller has no use for them.
  cpu_level_and_gaps(nullptr, nullptr, &missing);
  EXPECT_EQ(cpu_profile.feature_words[0], fpu);
  EXPECT_EQ(missing_feature_words[0], cx8 | cmov);
  SetUp();
  setup_fake::cpu().fpu = false;
  setup_fake::set_cpu_vendor("GenuineIntel", 1);
  // Model 0x12 in family 5 loses its upper digit and becomes 2, whereas 0x9E in family 6 was kept
  // whole.
  setup_fake::set_cpu_signature(5, 0x12, 0);
  cpu_level_and_gaps(nullptr, nullptr, nullptr);
  EXPECT_EQ(cpu_profile.cpu_model, 2);
}

TEST_F(cpu_fitness_test, centaur_work_around_turns_cx8_on) {
  setup_fake::set_cpu_vendor("CentaurHauls", 1);
  setup_fake::set_cpu_signature(6, 6, fpu | cmov);
  // The work-around sets bits 1 and 7 (0x82) and keeps the rest, upper half included: 0x100000001
  // becomes 0x100000083. No hook changes the CPUID answer here, unlike in the Transmeta test.
  setup_fake::cpu().msrs[0x1107] = 0x100000001ull;
  EXPECT_EQ(cpu_fitness_report(), 0);
  EXPECT_EQ(setup_fake::cpu().msrs[0x1107], 0x100000083ull);
  EXPECT_EQ(screen(), "");
}

TEST_F(cpu_fitness_test, transmeta_features_are_read_again_with_the_mask_open) {
  setup_fake::set_cpu_vendor("GenuineTMx86", 1);
  setup_fake::set_cpu_signature(6, 4, fpu | cx8);  // cmov masked
  setup_fake::cpu().msrs[0x80860004] = 0x12345678'00008101ull;
  // Stands in for the processor: cmov appears in CPUID only once the low half of the mask is all
  // ones, so features read before that write would still lack it.
  setup_fake::cpu().on_msr_write = [](u32 index, u64 value) {
    if (index == 0x80860004 && static_cast<u32>(value) == 0xFFFFFFFF) setup_fake::set_cpu_signature(6, 4, all_needed);
  };
  EXPECT_EQ(cpu_fitness_report(), 0);
  auto& writes = setup_fake::cpu().msr_writes;
  // Exactly two writes: the mask opened with its upper half untouched, then the former value put
  // back.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].second, 0x12345678'FFFFFFFFull);
  EXPECT_EQ(writes[1].second, 0x12345678'00008101ull);
}
