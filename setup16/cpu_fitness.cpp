/*
 * Probes the processor into the shared cpu_profile and compares what it finds with the required
 * feature bits. cpu_fitness_report calls cpu_level_and_gaps, which sets a provisional level, runs
 * the probe, fills missing_feature_words and, for two vendors, unhides features and compares
 * again. The comparison must follow the probe, since compare_required_features reads only the
 * stored words. The results stay in globals, so the printing code walks the same list that the
 * comparison filled.
 */
#include "setup16/cpu_fitness.h"

#include "setup16/bios_call.h"
#include "setup16/setup_console.h"
#include "setup16/setup_machine.h"
#include "setup16/setup_sections.h"
#include "setup16/setup_strings.h"

extern "C" {
SETUP_BSS_CPU_NAME char cpu_name_buffer[32];
SETUP_BSS_CPU_PROFILE cpu_profile_record cpu_profile;
SETUP_BSS_MISSING_FEATURES u32 missing_feature_words[feature_word_count];
}

namespace {

constexpr u32 feature_fpu = 1u << 0;
constexpr u32 feature_cx8 = 1u << 8;
constexpr u32 feature_cmov = 1u << 15;
constexpr u32 feature_long_mode = 1u << 29;  // in word 1
constexpr u32 cr0_emulation = 1u << 2;
constexpr u32 cr0_task_switched = 1u << 3;

constexpr u32 centaur_feature_msr = 0x1107;
constexpr u32 transmeta_cpuid_mask_msr = 0x80860004;

const u32 required_feature_words[feature_word_count] = {feature_fpu | feature_cx8 | feature_cmov};

// Entries of word index, bit index and a NUL-terminated name, ascending by (word, bit), closed
// by (21, 31) with an empty name. A byte array, so the table holds no addresses.
const char feature_name_table[] =
    "\x00\x00" "fpu\0"
    "\x00\x08" "cx8\0"
    "\x00\x0F" "cmov\0"
    "\x15\x1F";

bool vendor_is(const char* vendor12) { return !bytes_differ(cpu_profile.vendor_text, vendor12, 12); }

// For levels other than 64 the result points into cpu_name_buffer, which the next such call
// overwrites, so each name must be printed before the next is asked for. Level 15 reads as i686.
const char* level_name(int level) {
  if (level == 64) return "x86-64";
  format_unbounded(cpu_name_buffer, "i%d86", level == 15 ? 6 : level);
  return cpu_name_buffer;
}

void print_missing_features() {
  // At bit 1 the fpu entry lies behind, so entry moves 2 + 3 + 1 = 6 bytes on to cx8. The closing
  // entry stands at 21 * 32 + 31 = 703, the last position the loops reach, so entry never steps
  // past it. Bits without a name print as word:bit, such as 4:0.
  const char* entry = feature_name_table;
  for (int word = 0; word < feature_word_count; ++word) {
    for (int bit = 0; bit < 32; ++bit) {
      // The table and this loop move in step: at most one entry lies behind each bit.
      if (entry[0] * 32 + entry[1] < word * 32 + bit) entry += 2 + text_size(entry + 2) + 1;
      if (!(missing_feature_words[word] & (1u << bit))) continue;
      if (entry[0] == word && entry[1] == bit && entry[2] != 0)
        print_formatted("%s ", entry + 2);
      else
        print_formatted("%d:%d ", word, bit);
    }
  }
  print_formatted("\n");
}

}  // namespace

bool intel_vendor_check() { return vendor_is("GenuineIntel"); }

void probe_cpu_features() {
  if (cpu_profile.probed) return;
  cpu_profile.probed = 1;

  // Neither value passes the test below, so a store that never happens reads as no FPU.
  u16 fpu_status = 0xFFFF, fpu_control = 0xFFFF;
  u32 cr0 = read_cr0();
  // With either bit set, FPU instructions would trap instead of running.
  if (cr0 & (cr0_emulation | cr0_task_switched)) write_cr0(cr0 & ~(cr0_emulation | cr0_task_switched));
  fpu_init_and_store(&fpu_status, &fpu_control);
  // An x87 reset leaves status 0 and control 0x037F, and 0x037F & 0x103F is 0x003F.
  if (fpu_status == 0 && (fpu_control & 0x103F) == 0x003F) cpu_profile.feature_words[0] |= feature_fpu;

  if (!eflags_bit_writable(cpuid_id_flag)) return;
  cpuid_result leaf0 = cpuid_query(0, 0);
  u32 max_leaf = leaf0.eax;
  move_bytes(cpu_profile.vendor_text + 0, &leaf0.ebx, 4);
  move_bytes(cpu_profile.vendor_text + 4, &leaf0.edx, 4);
  move_bytes(cpu_profile.vendor_text + 8, &leaf0.ecx, 4);

  if (max_leaf >= 1 && max_leaf <= 0xFFFF) {
    cpuid_result leaf1 = cpuid_query(1, 0);
    cpu_profile.feature_words[4] = leaf1.ecx;
    // Replaces the whole word, so the FPU bit found by the probe above gives way to the CPUID one.
    cpu_profile.feature_words[0] = leaf1.edx;
    cpu_profile.cpu_family = static_cast<s32>((leaf1.eax >> 8) & 0xF);
    cpu_profile.cpu_level = cpu_profile.cpu_family;
    cpu_profile.cpu_model = static_cast<s32>((leaf1.eax >> 4) & 0xF);
    // EAX 0x00050670 has family 6, low model 7 and extended model 5, giving 0x50 + 7 = 0x57.
    if (cpu_profile.cpu_family > 5) cpu_profile.cpu_model += static_cast<s32>(((leaf1.eax >> 16) & 0xF) << 4);
  }
  if (max_leaf > 6) cpu_profile.feature_words[16] = cpuid_query(7, 0).ecx;

  u32 max_extended = cpuid_query(0x80000000, 0).eax;
  // A processor without extended leaves may answer with unrelated data, which the range test turns
  // away.
  if (max_extended >= 0x80000001 && max_extended <= 0x8000FFFF) {
    cpuid_result ext1 = cpuid_query(0x80000001, 0);
    cpu_profile.feature_words[6] = ext1.ecx;
    cpu_profile.feature_words[1] = ext1.edx;
  }
}

u32 compare_required_features() {
  u32 gaps = 0;
  for (int i = 0; i < feature_word_count; ++i) {
    missing_feature_words[i] = required_feature_words[i] & ~cpu_profile.feature_words[i];
    if (missing_feature_words[i]) gaps |= 1u << i;
  }
  return gaps;
}

int reject_phi_erratum_cpu() {
  if (intel_vendor_check() && cpu_profile.cpu_family == 6 && cpu_profile.cpu_model == 0x57) {
    print_formatted(
        "This 32-bit kernel can not run on this Xeon Phi x200\n"
        "processor due to a processor erratum.  Use a 64-bit\n"
        "kernel, or enable PAE in this 32-bit kernel.\n\n");
    return -1;
  }
  return 0;
}

int cpu_level_and_gaps(int* level, int* required_level, u32** missing) {
  fill_bytes(cpu_profile.feature_words, 0, sizeof cpu_profile.feature_words);
  // Levels 3 and 4 stand only when the probe gets no leaf 1; otherwise it stores the CPUID family
  // over them.
  cpu_profile.cpu_level = 3;
  if (eflags_bit_writable(alignment_check_flag)) cpu_profile.cpu_level = 4;
  probe_cpu_features();
  u32 gaps = compare_required_features();
  if (cpu_profile.feature_words[1] & feature_long_mode) cpu_profile.cpu_level = 64;

  // Only word 0 has gaps, the one word the vendor cases below can repair.
  if (gaps == 1) {
    if (missing_feature_words[0] == feature_cx8 && vendor_is("CentaurHauls") && cpu_profile.cpu_model >= 6) {
      // These processors implement CX8 but hide it unless told otherwise.
      write_msr(centaur_feature_msr, read_msr(centaur_feature_msr) | 0x82);
      cpu_profile.feature_words[0] |= feature_cx8;
      gaps = compare_required_features();
    } else if (vendor_is("GenuineTMx86")) {
      // The CPUID feature mask may hide features the processor has; read them with it opened.
      u64 saved = read_msr(transmeta_cpuid_mask_msr);
      write_msr(transmeta_cpuid_mask_msr, (saved & 0xFFFFFFFF00000000ull) | 0xFFFFFFFFu);
      cpu_profile.feature_words[0] = cpuid_query(1, 0).edx;
      write_msr(transmeta_cpuid_mask_msr, saved);
      gaps = compare_required_features();
    }
  }
  // Bit 22 lies past the last word, so the processor is refused although no word of the list is
  // set.
  if (gaps == 0 && reject_phi_erratum_cpu() != 0) gaps = 1u << feature_word_count;

  if (missing) *missing = gaps ? missing_feature_words : nullptr;
  if (level) *level = cpu_profile.cpu_level;
  if (required_level) *required_level = required_cpu_level;
  return (cpu_profile.cpu_level <= 5 || gaps) ? -1 : 0;
}

int cpu_fitness_report() {
  int level, required;
  u32* missing;
  cpu_level_and_gaps(&level, &required, &missing);
  // The level is tested first, so a processor that is too old gets this message rather than a
  // feature list.
  if (level < required) {
    print_formatted("This kernel requires an %s CPU, ", level_name(required));
    print_formatted("but only detected an %s CPU.\n", level_name(level));
    return -1;
  }
  if (missing) {
    print_formatted("This kernel requires the following features not present on the CPU:\n");
    print_missing_features();
    return -1;
  }
  return 0;
}
