// The processor check of the setup program: at least an i686 with FPU, CX8 and CMOV, and not
// the one model with a known erratum.
#pragma once

#include "setup16/setup_types.h"

constexpr int feature_word_count = 22;
constexpr int required_cpu_level = 6;

struct __attribute__((packed)) cpu_profile_record {
  char vendor_text[12];  // CPUID leaf 0 EBX, EDX, ECX; zero without CPUID
  s32 cpu_level;         // 3, 4, the CPUID family, or 64 with long mode
  s32 cpu_family;        // leaf 1 EAX bits 11:8
  s32 cpu_model;         // leaf 1 EAX bits 7:4, plus bits 19:16 as bits 7:4 when the family is above 5
  // 0 = leaf 1 EDX, 1 = leaf 0x80000001 EDX, 4 = leaf 1 ECX, 6 = leaf 0x80000001 ECX,
  // 16 = leaf 7 subleaf 0 ECX; the others stay 0.
  u32 feature_words[feature_word_count];
  u8 probed;
};
static_assert(sizeof(cpu_profile_record) == 12 + 3 * 4 + 22 * 4 + 1);
static_assert(offsetof(cpu_profile_record, cpu_level) == 12);
static_assert(offsetof(cpu_profile_record, feature_words) == 24);
static_assert(offsetof(cpu_profile_record, probed) == 112);

extern "C" cpu_profile_record cpu_profile;
extern "C" u32 missing_feature_words[feature_word_count];

// 0 = fit; -1 = unfit, after printing what is lacking.
int cpu_fitness_report();
// Classifies the processor and finds what it lacks. Each output may be null; *missing is the
// missing_feature_words list when something is lacking, else null. 0 or -1.
int cpu_level_and_gaps(int* level, int* required_level, u32** missing);
void probe_cpu_features();
// Bit i set when missing_feature_words[i] is nonzero; fills missing_feature_words.
u32 compare_required_features();
bool intel_vendor_check();
int reject_phi_erratum_cpu();
