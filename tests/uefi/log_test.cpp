// The leveled log and the UTF-8 to UTF-16 console writer.
#include "tests/uefi/stub_fixture.h"
#include "uefi_stub/stub_log.h"
#include "uefi_stub/stub_options.h"

TEST_F(stub_test, log_levels_against_thresholds) {
  struct row {
    s32 threshold;
    const char* message;
    const char* shown;  // nullptr: nothing
    s32 result;
  };
  // A message shows only if its level is below the threshold: 5 lets a warning through and 4 does
  // not. The result counts the message without level marker, prefix or added carriage return, so
  // "ERROR: e\n" gives 9, and a hidden message gives 0.
  const row rows[] = {
      {5, STUB_ERROR "ERROR: e\n", "EFI stub: ERROR: e\r\n", 9},
      {5, STUB_WARNING "WARNING: w\n", "EFI stub: WARNING: w\r\n", 11},
      {5, STUB_INFO "i\n", nullptr, 0},
      {4, STUB_WARNING "WARNING: w\n", nullptr, 0},
      {4, STUB_ERROR "ERROR: e\n", "EFI stub: ERROR: e\r\n", 9},
      {10, STUB_INFO "i\n", "EFI stub: i\r\n", 2},
      {-1, "plain\n", "plain\r\n", 6},
      {-1, STUB_CONTINUATION "more\n", "more\r\n", 5},
      {-1, "\x01" "8x", "\x01" "8x", 3},  // no level digit: shown whole, no prefix
      {5, STUB_ERROR, "EFI stub: ", 0},
  };
  for (const row& r : rows) {
    fw.console.clear();
    stub_log_threshold = r.threshold;
    s32 result = stub_log(r.message);
    // Skips the two bytes of the level marker, so that a failure prints readable text.
    EXPECT_EQ(console(), r.shown ? r.shown : "") << r.message + 2;
    EXPECT_EQ(result, r.result) << r.message + 2;
  }
}

TEST_F(stub_test, log_truncates_at_255_bytes) {
  std::string exact(255, 'a'), over(256, 'b');
  EXPECT_EQ(stub_log("%s", exact.c_str()), 255);
  EXPECT_EQ(console(), exact);
  fw.console.clear();
  // One byte over the limit gives -1 instead of a length, yet the first 255 bytes are still shown,
  // followed by the notice.
  EXPECT_EQ(stub_log(STUB_ERROR "%s", over.c_str()), -1);
  EXPECT_EQ(console(), "EFI stub: " + over.substr(0, 255) + "[Message truncated]\r\n");
}

TEST_F(stub_test, conout_converts_utf8_forgivingly) {
  struct row {
    const char* text;
    std::u16string units;
  };
  // Bytes that do not form a valid sequence each become the unit of the same value, so a lone E9h
  // gives the same U+00E9 as the proper pair C3h A9h.
  const row rows[] = {
      {"a\nb", u"a\r\nb"},
      {"\xE9", std::u16string(1, 0xE9)},
      {"\xC0\x80", std::u16string{0xC0, 0x80}},                  // overlong
      {"\xED\xA0\x80", std::u16string{0xED, 0xA0, 0x80}},        // encoded surrogate
      {"\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}},
      {"\xE2", std::u16string(1, 0xE2)},                         // lead byte, then the end
      {"\xC3\xA9z", std::u16string{0xE9, 'z'}},
      {"\xF4\x90\x80\x80", std::u16string{0xF4, 0x90, 0x80, 0x80}},  // above U+10FFFF
      {"\x80\xFF", std::u16string{0x80, 0xFF}},
  };
  for (const row& r : rows) {
    fw.console.clear();
    conout_write_text(r.text);
    EXPECT_EQ(fw.console, r.units) << r.text;
  }
}

TEST_F(stub_test, conout_writes_batches_of_at_most_126_units) {
  conout_write_text(std::string(300, 'x').c_str());
  ASSERT_EQ(fw.console_writes.size(), 3u);
  EXPECT_EQ(fw.console_writes[0].size(), 126u);
  EXPECT_EQ(fw.console_writes[1].size(), 126u);
  // 126 + 126 + 48 = 300.
  EXPECT_EQ(fw.console_writes[2].size(), 48u);

  // A pair or a CR LF is never split between two writes.
  fw.console_writes.clear();
  conout_write_text((std::string(125, 'x') + "\n" + std::string(125, 'y') + "\xF0\x9F\x98\x80").c_str());
  ASSERT_EQ(fw.console_writes.size(), 2u);
  // 125 units do not fill a batch, so the two-unit CR LF still goes in and makes 127; the
  // surrogate pair does the same in the second write.
  EXPECT_EQ(fw.console_writes[0].size(), 127u);
  EXPECT_EQ(fw.console_writes[1].size(), 127u);

  fw.console_writes.clear();
  conout_write_text("");
  // Empty text must not cause a console call at all.
  EXPECT_TRUE(fw.console_writes.empty());
}
