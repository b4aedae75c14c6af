// The stub's options, the tokenizer, and the "efifb:" request parser.
#include <string>

#include "tests/uefi/stub_fixture.h"
#include "uefi_stub/efifb_request.h"
#include "uefi_stub/stub_globals.h"
#include "uefi_stub/stub_options.h"

namespace {
// The defaults are the values expected after a reset. A row in the table below lists fields only
// up to the last one that changes, and the rest fall back to these.
struct option_state {
  s32 threshold = 5;
  u8 noinitrd = 0;
  u8 nochunk = 0;
  s32 mem_encrypt = 0;
  u8 pci_dma = 0;
  bool operator==(const option_state&) const = default;
};
option_state current_options() {
  return {stub_log_threshold, option_noinitrd, option_nochunk, option_mem_encrypt,
          option_disable_early_pci_dma};
}
std::ostream& operator<<(std::ostream& out, const option_state& s) {
  // The byte-sized fields are cast because a stream would otherwise print them as characters.
  return out << "threshold " << s.threshold << " noinitrd " << int(s.noinitrd) << " nochunk "
             << int(s.nochunk) << " mem_encrypt " << s.mem_encrypt << " pci_dma " << int(s.pci_dma);
}
}  // namespace

TEST_F(stub_test, options_apply_in_command_line_order) {
  struct row {
    const char* line;
    option_state expected;
  };
  // A bare "--" ends the options, but "--=1" does not. "quiet" counts even as "quiet=0", since its
  // value is ignored. Every "efi=" sets nochunk afresh, so a later one without that word clears
  // it. Within one list the order does not decide: no_disable_early_pci_dma wins although it comes
  // first, and "on" wins over "off".
  const row rows[] = {
      {"", {}},
      {" \t\n ", {}},
      {"quiet", {4}},
      {"quiet=0", {4}},
      {"-- quiet", {}},
      {"--=1 quiet", {4}},
      {"quiet efi=debug", {10}},
      {"efi=debug quiet", {4}},
      {"noinitrd", {5, 1}},
      {"efi=nochunk efi=debug", {10, 0, 0}},
      {"efi=debug,nochunk", {10, 0, 1}},
      {"efi=nochunk efi=nochunkx", {5, 0, 0}},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {5, 0, 0, 0, 0}},
      {"efi=disable_early_pci_dma", {5, 0, 0, 0, 1}},
      {"efi", {}},
      {"mem_encrypt=on,off", {5, 0, 0, 1}},
      {"mem_encrypt=off mem_encrypt=on", {5, 0, 0, 1}},
      {"mem_encrypt=on mem_encrypt=off", {5, 0, 0, -1}},
      {"mem_encrypt", {}},
      {"mem_encrypt=maybe", {}},
      {"QUIET xquiet quiet2", {}},
      {"\"quiet\"", {4}},
      {"root=/dev/sda quiet\xA0noinitrd", {4, 1}},  // no-break space is a blank
  };
  for (const row& r : rows) {
    reset_stub_state();
    // Set again after the reset, because the parser allocates its working copy through this table.
    stub_system_table = &fw.system_table;
    EXPECT_EQ(apply_stub_options(r.line), EFI_SUCCESS) << r.line;
    EXPECT_EQ(current_options(), r.expected) << r.line;
  }
  EXPECT_TRUE(fw.live_pool.empty());  // the private copy is released
  EXPECT_EQ(apply_stub_options(nullptr), EFI_SUCCESS);
}

TEST_F(stub_test, options_read_only_the_first_2047_bytes) {
  // The x's fill bytes 0 to 2039, a blank follows, and "quiet" takes 2041 to 2045. The blank at
  // 2046 is the last byte read, so "noinitrd" is lost entirely.
  std::string line = std::string(2040, 'x') + " quiet noinitrd";  // quiet ends at 2046
  EXPECT_EQ(apply_stub_options(line.c_str()), EFI_SUCCESS);
  EXPECT_EQ(stub_log_threshold, 4);
  EXPECT_EQ(option_noinitrd, 0);
  ASSERT_FALSE(fw.pool_requests.empty());
  // 2047 bytes of text and the terminating zero.
  EXPECT_EQ(fw.pool_requests.back().second, 2048u);
}

TEST_F(stub_test, options_fail_only_without_pool) {
  fw.pool_failure = [](EFI_MEMORY_TYPE, u32) { return EFI_OUT_OF_RESOURCES; };
  EXPECT_EQ(apply_stub_options("quiet"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(stub_log_threshold, 5);
}

TEST(split_next_param, quotes_and_splits) {
  struct row {
    const char* text;
    const char* name;
    const char* value;  // nullptr: none
    const char* rest;
  };
  // Only a quote that opens the name or the value is dropped, together with its partner at the
  // end. In "\"a b\"=v" the closing quote is not at the end of the parameter and so stays in the
  // name. An equals sign in first place does not separate, so "=a=b" has the name "=a".
  const row rows[] = {
      {"name=\"a b\" next", "name", "a b", "next"},
      {"\"a b\"=v", "a b\"", "v", ""},
      {"\"x=y\"", "x", "y", ""},
      {"=a=b", "=a", "b", ""},
      {"plain  \t more", "plain", nullptr, "more"},
      {"k=", "k", "", ""},
      {"a=b\"", "a", "b\"", ""},
      {"\"", "", nullptr, ""},
      {"x=\"y z", "x", "y z", ""},
  };
  for (const row& r : rows) {
    // The splitter writes terminators into the text, so it needs a writable copy, and the pointers
    // it returns stay valid only as long as that buffer.
    std::string buffer(r.text);
    char* name;
    char* value;
    char* rest = split_next_param(buffer.data(), &name, &value);
    EXPECT_STREQ(name, r.name) << r.text;
    // "k=" has an empty value and "plain" has none; callers can tell the two apart by the null
    // pointer.
    if (r.value)
      EXPECT_STREQ(value, r.value) << r.text;
    else
      EXPECT_EQ(value, nullptr) << r.text;
    EXPECT_STREQ(rest, r.rest) << r.text;
  }
}

TEST(word_in_list, matches_whole_items_only) {
  EXPECT_TRUE(word_in_list("a,debug,b", "debug"));
  EXPECT_TRUE(word_in_list("debug", "debug"));
  // Neither a longer item that begins with the word nor one that ends with it may match.
  EXPECT_FALSE(word_in_list("debugx,xdebug", "debug"));
  EXPECT_FALSE(word_in_list("deb", "debug"));
  EXPECT_FALSE(word_in_list("", "debug"));
  EXPECT_TRUE(word_in_list(",,on", "on"));
}

TEST(char_class_table, classes_as_listed) {
  EXPECT_EQ(char_class_table[0x00], class_control);
  EXPECT_EQ(char_class_table['\t'], class_control | class_space);
  EXPECT_EQ(char_class_table[' '], class_space | class_hard_space);
  EXPECT_EQ(char_class_table['5'], class_digit);
  EXPECT_EQ(char_class_table['F'], class_upper | class_hex);
  EXPECT_EQ(char_class_table['G'], class_upper);
  EXPECT_EQ(char_class_table['a'], class_lower | class_hex);
  EXPECT_EQ(char_class_table['~'], class_punct);
  EXPECT_EQ(char_class_table[0x7F], class_control);
  EXPECT_EQ(char_class_table[0x85], 0);
  EXPECT_EQ(char_class_table[0xA0], class_space | class_hard_space);
  EXPECT_EQ(char_class_table[0xD7], class_punct);
  EXPECT_EQ(char_class_table[0xDF], class_lower);
  EXPECT_EQ(char_class_table[0xF7], class_punct);
  int blanks = 0;
  for (int b = 0; b < 256; ++b) blanks += is_blank(b);
  EXPECT_EQ(blanks, 7);  // 0x09-0x0D, 0x20, 0xA0
}

namespace {
efifb_request_record request_after(const char* items) {
  efifb_request = {};
  efifb_request.request_value = 0xAAAA;  // fields of other kinds keep older values
  parse_efifb_items(items);
  return efifb_request;
}
}  // namespace

TEST(parse_efifb_items, forms) {
  struct row {
    const char* items;
    u32 kind;
    u32 value;
    u32 height;
    s32 format;
    u8 depth;
  };
  const row rows[] = {
      {"auto,list", efifb_list, 0xAAAA, 0, 0, 0},
      {"list,auto", efifb_auto, 0xAAAA, 0, 0, 0},
      {"1024x768,foo", efifb_resolution, 1024, 768, -1, 0},
      {",auto", efifb_auto, 0xAAAA, 0, 0, 0},
      {"mode=0x10", efifb_mode, 16, 0, 0, 0},
      {"mode=010", efifb_mode, 8, 0, 0, 0},
      {"mode=12", efifb_mode, 12, 0, 0, 0},
      {"mode=", efifb_mode, 0, 0, 0, 0},
      {"mode=12abc", efifb_none, 0xAAAA, 0, 0, 0},
      {"1024X768", efifb_none, 0xAAAA, 0, 0, 0},
      {"1024x768-rgbx", efifb_none, 0xAAAA, 0, 0, 0},
      {"1024x", efifb_none, 0xAAAA, 0, 0, 0},
      {"1024x768-", efifb_none, 0xAAAA, 0, 0, 0},
      {"auto ", efifb_none, 0xAAAA, 0, 0, 0},
      {"1024x768-32", efifb_resolution, 1024, 768, -1, 32},
      {"1024x768-0", efifb_resolution, 1024, 768, -1, 0},
      {"1024x768-288", efifb_resolution, 1024, 768, -1, 32},
      {"800x600-rgb", efifb_resolution, 800, 600, 0, 0},
      {"800x600-bgr", efifb_resolution, 800, 600, 1, 0},
      {"mode=3,bogus,", efifb_mode, 3, 0, 0, 0},
  };
  for (const row& r : rows) {
    efifb_request_record got = request_after(r.items);
    EXPECT_EQ(got.request_kind, r.kind) << r.items;
    EXPECT_EQ(got.request_value, r.value) << r.items;
    if (r.kind == efifb_resolution) {
      EXPECT_EQ(got.request_height, r.height) << r.items;
      EXPECT_EQ(got.request_format, r.format) << r.items;
      EXPECT_EQ(got.request_depth, r.depth) << r.items;
    }
  }
}

TEST_F(stub_test, video_option_hands_efifb_items_to_the_request) {
  struct row {
    const char* line;
    u32 kind;
  };
  const row rows[] = {
      {"video=efifb:list", efifb_list},
      {"video=vga", efifb_none},
      {"video=efifb", efifb_none},
      {"video=efifb,list", efifb_none},  // "efifb" alone is no prefix
      {"video=efifb:auto video=efifb:bogus", efifb_auto},
  };
  for (const row& r : rows) {
    // Cleared for every row, since the request is a global and an unrecognised option would leave
    // the previous row's kind in place.
    efifb_request = {};
    EXPECT_EQ(apply_stub_options(r.line), EFI_SUCCESS);
    EXPECT_EQ(efifb_request.request_kind, r.kind) << r.line;
  }
}
