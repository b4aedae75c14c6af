// The image checker against the image the build made, and against copies of it with one
// header fault each; the version text's form.
#include <gtest/gtest.h>

#include <functional>

#include "tools/image_layout.h"

namespace {

bytes built_image() { return read_file(ORVEX_BUILT_IMAGE); }

std::vector<std::string> problems_of(const bytes& image) {
  image_facts facts;
  return check_image(image, facts);
}

}  // namespace

TEST(ImageCheck, BuiltImageIsSoundAndItsSizesAgreeWithTheFile) {
  bytes image = built_image();
  image_facts facts;
  EXPECT_EQ(check_image(image, facts), std::vector<std::string>{});
  EXPECT_EQ(facts.file_size, 0x4000 + facts.header.part32_paragraphs * 16);
  EXPECT_EQ(facts.header.real_mode_sectors, 31);
  EXPECT_EQ(facts.header.version_text_offset + 0x200, 0x3A20);
  // The compressed kernel ends with its unpacked size; the unpacked image fits the area.
  uint32_t trailer_at = 0x4000 + facts.header.packed_kernel_offset + facts.header.packed_kernel_length - 4;
  EXPECT_LE(get_u32(&image[trailer_at]), facts.header.unpack_area_size);
}

TEST(ImageCheck, EachHeaderFaultIsReported) {
  struct fault {
    const char* name;
    std::function<void(bytes&)> damage;
    const char* problem;
  };
  const fault faults[] = {
      {"no MZ", [](bytes& i) { i[0] = 'X'; }, "MS-DOS signature"},
      {"no HdrS", [](bytes& i) { i[0x202] = 'h'; }, "HdrS"},
      {"no boot signature", [](bytes& i) { i[0x1FE] = 0; }, "0xAA55"},
      {"setup sectors", [](bytes& i) { i[0x1F1] = 30; }, "real_mode_sectors"},
      {"file one paragraph short", [](bytes& i) { i.resize(i.size() - 16); }, "file length"},
      {"paragraph count", [](bytes& i) { put_u32(&i[0x1F4], get_u32(&i[0x1F4]) + 1); }, "file length"},
      {"base relocation directory", [](bytes& i) { put_u32(&i[0xB8 + 5 * 8], 0x5000); }, "data directory"},
      {"fill byte", [](bytes& i) { i[0x170] = 0; }, "0xFF"},
      {"version text without NUL", [](bytes& i) { std::memset(&i[0x3A20], 'x', 81); }, "NUL-terminated"},
      {"version text form", [](bytes& i) { std::memcpy(&i[0x3A20], "plain", 6); }, "form"},
      {"extended header magic", [](bytes& i) { i[0x4000 + get_u32(&i[0x268])] = 'k'; }, "KbNw"},
      {"compressed kernel header", [](bytes& i) { i[0x4000 + get_u32(&i[0x248])] = 0x5E; }, "LZMA header"},
      {"entry point outside .text", [](bytes& i) { put_u32(&i[0x68], 0x100); }, "AddressOfEntryPoint"},
      {"area too small", [](bytes& i) { put_u32(&i[0x260], 0x1000); }, "unpack_area_size"},
      {"header and build_sizes disagree",
       [](bytes& i) { put_u32(&i[0x260], get_u32(&i[0x260]) + 0x1000); }, "build_sizes"},
  };
  for (const auto& f : faults) {
    bytes image = built_image();
    f.damage(image);
    auto problems = problems_of(image);
    bool named = false;
    for (const auto& p : problems) named |= p.find(f.problem) != std::string::npos;
    EXPECT_TRUE(named) << f.name << ": " << (problems.empty() ? "no problem reported" : problems.front());
  }
}

TEST(ImageCheck, RefusesASetupProgramThatUsesTheVersionTextHole) {
  image_parts parts;
  parts.setup.assign(0x4000, 0);
  parts.setup[0x3A70] = 1;
  EXPECT_THROW(assemble_image(parts), tool_error);
  parts.setup.resize(0x3E00);
  EXPECT_THROW(assemble_image(parts), tool_error);
}

TEST(VersionText, HasTheReleaseBuilderCountOptionsAndDateFields) {
  EXPECT_EQ(make_version_text("1.2.3-orvex-generic", "ann@forge", 1798372801),
            "1.2.3-orvex-generic (ann@forge) #1 SMP PREEMPT Sun Dec 27 12:00:01 UTC 2026");
  EXPECT_EQ(make_version_text("1.2.3-x", "a@b", 0), "1.2.3-x (a@b) #1 SMP PREEMPT Thu Jan 1 00:00:00 UTC 1970");
  // 80 characters fit the hole before its NUL; 81 do not.
  std::string base = make_version_text("1.2.3-r", "a@b", 0);
  EXPECT_EQ(make_version_text("1.2.3-r" + std::string(80 - base.size(), 'r'), "a@b", 0).size(), 80u);
  EXPECT_THROW(make_version_text("1.2.3-r" + std::string(81 - base.size(), 'r'), "a@b", 0), tool_error);
}

TEST(VersionText, RefusesFieldsThatBreakItsForm) {
  const char* releases[] = {"1.2-x", "1.2.3", "1.2.3-", "1..3-x", "a.b.c-x", "1.2.3-has space", "1.2.3-(x)"};
  for (const char* release : releases) EXPECT_THROW(make_version_text(release, "a@b", 0), tool_error) << release;
  const char* builders[] = {"nobody", "@host", "user@", "us er@host", "a@b)c"};
  for (const char* builder : builders) EXPECT_THROW(make_version_text("1.2.3-x", builder, 0), tool_error) << builder;
}
