// The command line from the load options, and the EFI_LOAD_OPTION unwrapping.
#include <vector>

#include "tests/uefi/stub_fixture.h"
#include "uefi_stub/command_line.h"
#include "uefi_stub/tagged_event.h"

namespace {
// An EFI_LOAD_OPTION record: attributes, the description, one file-path node of node_bytes
// and the end node, then optional data.
std::vector<u8> load_option(u32 attributes, const std::u16string& description, u32 node_bytes,
                            const std::vector<u8>& optional, int file_path_length_error = 0) {
  std::vector<u8> out;
  auto put16 = [&](u32 v) {
    // Low byte first, as UEFI stores its integers.
    out.push_back(v & 0xFF);
    out.push_back((v >> 8) & 0xFF);
  };
  put16(attributes & 0xFFFF);
  put16(attributes >> 16);
  // The path list length covers the node and the 4-byte end node. A nonzero file_path_length_error
  // falsifies only this field, not the bytes that follow.
  put16(node_bytes + 4 + file_path_length_error);
  for (char16_t unit : description) put16(unit);
  put16(0);
  out.push_back(4);  // media, file path
  out.push_back(4);
  put16(node_bytes);
  // Starts at 4 because node_bytes includes the node's own type, subtype and length. With
  // description "D" and 8 node bytes the node starts at offset 10, the end node at 18 and the
  // optional data at 22.
  for (u32 i = 4; i < node_bytes; ++i) out.push_back('p');
  out.push_back(0x7F);
  out.push_back(0xFF);
  put16(4);
  out.insert(out.end(), optional.begin(), optional.end());
  return out;
}

// The raw code units without a terminating NUL, so the size is exactly twice the number of units.
std::vector<u8> utf16_bytes(const std::u16string& text) {
  std::vector<u8> bytes(text.size() * 2);
  memcpy(bytes.data(), text.data(), bytes.size());
  return bytes;
}

// Tests append the number of bytes kept, not the number asked for.
const char* too_long = "EFI stub: ERROR: Command line is too long: truncated to ";
}  // namespace

class command_line_test : public stub_test {
 protected:
  // Goes from load options to finished line; build_bytes is the second half, for tests that have
  // already set a raw record.
  std::string build(const std::u16string& options) {
    fw.set_load_options(options);
    return build_bytes();
  }
  std::string build_bytes() {
    char* line = build_command_line(&fw.loaded_image);
    EXPECT_NE(line, nullptr);
    // EXPECT_NE does not stop the function, so a null line must leave here before it is looked up
    // or copied.
    if (!line) return "";
    // The line has to be a live pool block of loader data.
    EXPECT_EQ(fw.live_pool.at(line).type, EfiLoaderData);
    return line;
  }
};

TEST_F(command_line_test, converts_and_ends_the_line) {
  struct row {
    std::u16string options;
    std::string line;
  };
  // A lone high surrogate at the end ends the count before it, so it never counts towards the
  // limit: 2045 bytes stay whole although the surrogate would have made 2048.
  const std::string near_limit = std::string(100, 'a') + " " + std::string(1944, 'b');
  // A newline or NUL ends the line. A lone low surrogate in the middle becomes U+FFFD, while a
  // lone high one at the end is dropped. The expected literal is split before "b" because the hex
  // escape would otherwise swallow it as a digit.
  const row rows[] = {
      {u"root=/dev/sda1 quiet", "root=/dev/sda1 quiet"},
      {to_utf16(near_limit) + std::u16string(1, 0xD800), near_limit},
      {u"a\nb", "a"},
      {std::u16string(u"a\0b", 3), "a"},
      {std::u16string{'x', 0xD83D}, "x"},                       // lone high surrogate at the end
      {std::u16string{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {std::u16string{'a', 0xDC00, 'b'}, "a\xEF\xBF\xBD" "b"},
      {std::u16string{0xE9}, "\xC3\xA9"},
      {u"", ""},
  };
  for (const row& r : rows) EXPECT_EQ(build(r.options), r.line);
  // Checked once after all rows, so not one of them may print, the 2045-byte line included.
  EXPECT_EQ(console(), "");
}

TEST_F(command_line_test, cuts_long_lines_at_the_last_unquoted_blank) {
  // 2047 bytes are taken whole.
  std::u16string exact = to_utf16(std::string(2000, 'a') + " " + std::string(46, 'b'));
  // 2000 + 1 + 46 = 2047 bytes, the longest line that is kept whole.
  EXPECT_EQ(build(exact).size(), 2047u);
  EXPECT_EQ(console(), "");

  // 2048: cut before the last blank.
  std::u16string over = to_utf16(std::string(2000, 'a') + " " + std::string(47, 'b'));
  EXPECT_EQ(build(over), std::string(2000, 'a'));
  // The blank itself goes too, which leaves 2000 bytes.
  EXPECT_EQ(console(), std::string(too_long) + "2000 bytes\r\n");

  // A blank inside quotes is no cut point.
  fw.console.clear();
  std::u16string quoted = to_utf16("x " + std::string("\"") + std::string(1000, 'q') + " " +
                                   std::string(1100, 'q') + "\"");
  // The quoted blank at offset 1003 lies well within the limit, yet the cut falls back to the
  // blank at offset 1, before the opening quote.
  EXPECT_EQ(build(quoted), "x");
  EXPECT_EQ(console(), std::string(too_long) + "1 bytes\r\n");

  // One word of 3000 bytes leaves nothing.
  fw.console.clear();
  EXPECT_EQ(build(to_utf16(std::string(3000, 'w'))), "");
  EXPECT_EQ(console(), std::string(too_long) + "0 bytes\r\n");

  // Multi-byte characters count in UTF-8 bytes.
  fw.console.clear();
  // 1022 * 2 + 1 + 2 = 2047 bytes from only 1024 characters.
  EXPECT_EQ(build(std::u16string(1022, 0xE9) + u" " + std::u16string(1, 0xE9)).size(), 2047u);
  EXPECT_EQ(console(), "");
  // 1023 * 2 + 2 = 2048 is one too many, so the cut at the blank leaves 2046.
  EXPECT_EQ(build(std::u16string(1023, 0xE9) + u" a").size(), 2046u);
  EXPECT_EQ(console(), std::string(too_long) + "2046 bytes\r\n");
}

TEST_F(command_line_test, unwraps_a_valid_load_option_once_warned) {
  // The command line is 13 units, which is where the 26 bytes of optional data below come from.
  std::vector<u8> record = load_option(0x1, u"Orvex", 8, utf16_bytes(u"console=ttyS0"));
  fw.set_load_options_bytes(record);
  EXPECT_EQ(build_bytes(), "console=ttyS0");
  EXPECT_EQ(console(),
            "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
            "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n");
  // A second unwrap (the initrd route does one) prints nothing.
  fw.console.clear();
  const void* options = record.data();
  u32 size = record.size();
  // Works on the caller's own pointer and size, so the record has to outlive the result.
  unwrap_load_option(&options, &size);
  EXPECT_EQ(size, 26u);
  EXPECT_EQ(console(), "");
}

TEST_F(command_line_test, leaves_anything_but_a_valid_record_alone) {
  struct row {
    const char* what;
    std::vector<u8> bytes;
    bool unwrapped;
    u32 optional_size;
  };
  std::vector<u8> optional = utf16_bytes(u"x=1");
  std::vector<u8> no_nul = load_option(1, u"D", 8, {});
  // Four bytes of attributes, two of path length and two for "D" make 8; the NUL would start at
  // offset 8.
  no_nul.resize(8);  // the Description's NUL lies beyond the size
  std::vector<u8> short_node = load_option(1, u"D", 8, optional);
  // Offset 12 is the low byte of the node's Length: 4 + 2 + 4 bytes precede the node, then come
  // type and subtype. A Length below 4 would not even cover the node header.
  short_node[12] = 3;  // node Length below 4
  std::vector<u8> long_node = load_option(1, u"D", 8, optional);
  long_node[12] = 200;  // node Length beyond what is left
  std::vector<u8> no_end = load_option(1, u"D", 8, {});
  // With no optional data the last four bytes are the end node.
  no_end.resize(no_end.size() - 4);
  std::vector<u8> top_bit_end = load_option(0x1F09, u"D", 8, optional);
  top_bit_end[18] = 0xFF;  // end node Type 0xFF counts as 0x7F
  // Optional data of three UTF-16 units gives size 6. The two falsified path lengths are 11 and 13
  // where 12 is right, so the nodes must fill the list exactly.
  const row rows[] = {
      {"valid", load_option(0x9, u"D", 8, optional), true, 6},
      {"categories allowed", load_option(0x1F09, u"D", 8, optional), true, 6},
      {"end node type 0xFF", top_bit_end, true, 6},
      {"no optional data", load_option(1, u"D", 8, {}), true, 0},
      {"force reconnect attribute", load_option(0x2, u"D", 8, optional), false, 0},
      {"path length one short", load_option(1, u"D", 8, optional, -1), false, 0},
      {"path length one long", load_option(1, u"D", 8, optional, 1), false, 0},
      {"no NUL in description", no_nul, false, 0},
      {"node below 4 bytes", short_node, false, 0},
      {"node beyond the end", long_node, false, 0},
      {"no end node", no_end, false, 0},
      {"five bytes", std::vector<u8>(5, 0), false, 0},
  };
  for (const row& r : rows) {
    const void* options = r.bytes.data();
    u32 size = r.bytes.size();
    unwrap_load_option(&options, &size);
    if (r.unwrapped) {
      EXPECT_EQ(size, r.optional_size) << r.what;
      // Accepted options must point at the tail of the same buffer, or be null when that tail is
      // empty, rather than one past the end.
      EXPECT_EQ(options, r.optional_size ? r.bytes.data() + r.bytes.size() - r.optional_size
                                         : nullptr)
          << r.what;
    } else {
      // A rejected record must leave both the pointer and the size as they were, since the bytes
      // are then taken as a plain command line.
      EXPECT_EQ(options, r.bytes.data()) << r.what;
      EXPECT_EQ(size, r.bytes.size()) << r.what;
    }
  }
  // A null pointer with a nonzero size must be left alone, not read.
  const void* none = nullptr;
  u32 size = 100;
  unwrap_load_option(&none, &size);
  EXPECT_EQ(size, 100u);
}

namespace {
struct measured_call {
  u64 address, length;
  // A copy of the whole event, event->Size bytes, so it can be examined after the call has
  // returned.
  std::vector<u8> record;
};
// Global because the protocol calls a plain function that carries no test object; a test has to
// clear it before counting.
std::vector<measured_call> measured;
EFI_STATUS EFIAPI record_measurement(EFI_TCG2_PROTOCOL*, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                     UINT64 length, EFI_TCG2_EVENT* event) {
  EXPECT_EQ(flags, 0u);
  const u8* bytes = reinterpret_cast<const u8*>(event);
  measured.push_back({data, length, std::vector<u8>(bytes, bytes + event->Size)});
  return EFI_SUCCESS;
}
}  // namespace

TEST_F(command_line_test, measures_the_raw_options_before_unwrapping) {
  EFI_TCG2_PROTOCOL tcg2{};
  tcg2.HashLogExtendEvent = record_measurement;
  fw.install(fw.new_handle(), EFI_TCG2_PROTOCOL_GUID, &tcg2);
  measured.clear();

  std::vector<u8> record = load_option(1, u"D", 8, utf16_bytes(u"a"));
  fw.set_load_options_bytes(record);
  EXPECT_EQ(build_bytes(), "a");
  ASSERT_EQ(measured.size(), 1u);
  // The address and length are those of the whole record, 22 bytes plus 2 of optional data,
  // although the line is built from the last 2 alone.
  EXPECT_EQ(measured[0].address, reinterpret_cast<uintptr_t>(fw.load_options_bytes.data()));
  EXPECT_EQ(measured[0].length, record.size());

  // No options, no measurement.
  measured.clear();
  EXPECT_EQ(build(u""), "");
  EXPECT_TRUE(measured.empty());
}

TEST_F(command_line_test, pool_exhausted_gives_no_line) {
  fw.set_load_options(u"quiet");
  // Makes the pool allocations fail. The fixture's build helpers are bypassed because they expect
  // a line.
  fw.pool_failure = [](EFI_MEMORY_TYPE, u32) { return EFI_OUT_OF_RESOURCES; };
  EXPECT_EQ(build_command_line(&fw.loaded_image), nullptr);
  EXPECT_EQ(console(), "");
}
