/*
 * Checks how initrd names are cut out of the load options and how fetch_initrd loads the initrd,
 * with fake firmware standing in for the real one. The fixture points the stub's globals at its
 * own fake firmware and volume, fetch() sets the options and runs the loader, and the tests then
 * compare the region, the console text and the calls the fakes recorded. Two derived fixtures add
 * a text-to-path protocol with a second volume, and a LoadFile2 provider. Page, pool and file
 * handle counts are compared after failures, because a load that gives up has to return what it
 * took.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tests/uefi_periphery/periphery_fakes.h"
#include "uefi_stub/initrd.h"
#include "uefi_stub/initrd_items.h"
#include "uefi_stub/stub_globals.h"
#include "uefi_stub/stub_options.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// ---- The item search on its own. ----
std::vector<std::u16string> items_of(const std::u16string& text) {
  // Seven units, so the 14 passed below is the length in bytes without the terminating 0.
  static const char16_t name[] = u"initrd=";
  std::vector<std::u16string> names;
  // Carried from call to call: the search resumes where the previous item ended.
  u32 position = 0;
  u16 field[initrd_name_units];
  // Filled with nonzero bytes so that a name stored without its terminating 0 would drag 0xEEEE
  // units into the result instead of looking right by luck.
  memset(field, 0xEE, sizeof field);
  while (next_initrd_item(reinterpret_cast<const u8*>(text.data()), text.size(), &position,
                          reinterpret_cast<const u8*>(name), 14, field)) {
    names.emplace_back(reinterpret_cast<const char16_t*>(field));
    // A search that stopped advancing would loop forever; eleven names end it and the comparison
    // then fails.
    if (names.size() > 10) break;
  }
  return names;
}

std::u16string units(char16_t unit, size_t count) { return std::u16string(count, unit); }

// A name runs to a space, a newline, a 0 unit or the end of the text. The scan continues behind
// the name just taken, which is why "initrd=initrd=x" gives one item and not two.
TEST(initrd_items, names_are_cut_out_of_the_options) {
  struct row {
    std::u16string text;
    std::vector<std::u16string> names;
  };
  const std::u16string n255 = units(u'n', 255);
  // The row with an embedded 0 passes its length, 8 + 1 + 8 = 17 units, because a string built
  // from the bare literal would stop at the 0. In the last row the cut after 255 units leaves
  // "initrd=c" directly behind the name, and it is still found.
  const std::vector<row> rows = {
      {u"initrd=a initrd=b", {u"a", u"b"}},
      {u"quiet initrd=", {}},  // the name at the very end is not an item
      {u"initrd=x", {u"x"}},
      {u"initrd=\\/\\dir/a.img", {u"dir/a.img"}},  // leading separators only
      {u"xinitrd=a", {u"a"}},                       // found at the end of a longer word
      {u"initrd=a\tb\rc d", {u"a\tb\rc"}},           // tab and carriage return belong to it
      {std::u16string(u"initrd=a\0initrd=b", 17), {u"a", u"b"}},
      {u"initrd=a\ninitrd=b", {u"a", u"b"}},
      {u"initrd= initrd=b", {u"", u"b"}},  // an empty name is still an item
      {u"initrd=initrd=x", {u"initrd=x"}},
      {u"initrd=" + n255, {n255}},
      // 256 units: cut after 255; the search goes on behind the 255th.
      {u"initrd=" + n255 + u"m initrd=b", {n255, u"b"}},
      {u"initrd=" + n255 + u"initrd=c", {n255, u"c"}},
  };
  for (const row& r : rows) EXPECT_EQ(items_of(r.text), r.names) << to_utf8(r.text);
}

// ---- fetch_initrd against the fake firmware. ----
std::vector<u8> pattern(u32 size, u8 seed) {
  // The factor 7 is odd, so 256 neighbouring bytes all differ, and the seed keeps files apart:
  // seed 1 gives 1, 8, 15, seed 2 gives 2, 9, 16.
  std::vector<u8> bytes(size);
  for (u32 i = 0; i < size; ++i) bytes[i] = static_cast<u8>(seed + i * 7);
  return bytes;
}

// Base fixture. The stub works through global variables, so SetUp gives each one used here a known
// value before every test.
class initrd_test : public ::testing::Test {
 protected:
  fake_firmware fw;
  // The volume the stub itself was loaded from; names that lead to no other volume are opened
  // here.
  fake_volume own;

  void SetUp() override {
    stub_system_table = &fw.system_table;
    option_noinitrd = 0;
    option_nochunk = 0;
    stub_log_threshold = 10;  // information messages show
    // An earlier test may have left a pointer to its own fake, which no longer exists.
    text_to_path_protocol = nullptr;
    // Must sit on the loaded image's DeviceHandle, since that is where the loader looks for the
    // stub's own file system.
    own.install(fw, fw.loaded_image.DeviceHandle);
  }
  void TearDown() override { stub_log_threshold = 5; }

  // Runs one load with 0x7FFFFFFF as the soft and 0xFFFFFFFF as the hard address limit. The region
  // pointer is not reset here, so a test that expects null after an earlier success has to clear
  // it first.
  EFI_STATUS fetch(const std::string& options) {
    fw.set_load_options(to_utf16(options));
    return fetch_initrd(&fw.loaded_image, 0x7FFFFFFF, 0xFFFFFFFF, &region);
  }
  // Copies the loaded bytes out of the fake's pages, which are ordinary memory of the test
  // process. The region must not be null.
  std::vector<u8> loaded() const {
    const u8* at = reinterpret_cast<const u8*>(static_cast<uintptr_t>(region->region_address));
    return std::vector<u8>(at, at + region->region_length);
  }
  // The console's text with its line ends as the stub wrote them.
  std::string console() const {
    std::string text = fw.console_text();
    // Erases just the carriage return of each pair; every pass removes one pair, so the loop ends.
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    return text;
  }

  initrd_region* region = nullptr;
};

// The files hold 4000 and 200 bytes. The first needs one page of 4096, the sum of 4200 needs two,
// so the loader has to allocate anew and copy.
TEST_F(initrd_test, two_files_are_laid_end_to_end_and_published) {
  std::vector<u8> a = pattern(4000, 1), b = pattern(200, 2);
  own.add("a", a);
  own.add("b", b);
  ASSERT_EQ(fetch("quiet initrd=a initrd=b"), EFI_SUCCESS);
  ASSERT_NE(region, nullptr);
  // The second file starts at byte 4000 exactly, with no padding up to a page or any other
  // boundary.
  std::vector<u8> both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(loaded(), both);
  // The table entry is the very region record handed back to the caller, not a copy.
  EXPECT_EQ(fw.find_config_table(ORVEX_EFI_INITRD_MEDIA_GUID), region);
  EXPECT_LE(region->region_address + region->region_length - 1, 0x7FFFFFFFu);
  // The second file pushed the total onto a second page: one growth, the first buffer freed.
  ASSERT_EQ(fw.page_calls.size(), 2u);
  EXPECT_EQ(fw.page_calls[0].pages, 1u);
  EXPECT_EQ(fw.page_calls[1].pages, 2u);
  ASSERT_EQ(fw.page_frees.size(), 1u);
  EXPECT_EQ(fw.page_frees[0].first, fw.page_calls[0].address);
  EXPECT_EQ(own.open_handles, 0);
  EXPECT_THAT(console(), HasSubstr("Loaded initrd from command line option\n"));

  // A second file that still fits the first one's last page grows nothing and moves nothing.
  fw.page_calls.clear();
  fw.page_frees.clear();
  own.add("c", pattern(100, 3));
  own.add("d", pattern(200, 4));
  ASSERT_EQ(fetch("initrd=c initrd=d"), EFI_SUCCESS);
  EXPECT_EQ(region->region_length, 300u);
  EXPECT_EQ(fw.page_calls.size(), 1u);
  EXPECT_TRUE(fw.page_frees.empty());
}

// The leading separator is dropped and the inner one becomes a backslash before the file is
// opened. Naming a file twice also loads it twice, hence 10 + 10 = 20 bytes.
TEST_F(initrd_test, forward_and_back_slashes_open_the_same_file) {
  own.add("dir\\a", pattern(10, 3));
  ASSERT_EQ(fetch("initrd=/dir/a initrd=\\dir\\a"), EFI_SUCCESS);
  EXPECT_EQ(own.opened, (std::vector<std::u16string>{u"dir\\a", u"dir\\a"}));
  EXPECT_EQ(region->region_length, 20u);
}

// Covers options without an item, items that name only empty files, and empty options. The three
// lines share one fixture, so no earlier load may have set the region.
TEST_F(initrd_test, nothing_loaded_is_success_without_an_initrd) {
  own.add("e", {});
  const std::vector<std::string> option_lines = {"quiet", "initrd=e initrd=e", ""};
  for (const std::string& line : option_lines) {
    EXPECT_EQ(fetch(line), EFI_SUCCESS) << line;
    EXPECT_EQ(region, nullptr) << line;
  }
  EXPECT_TRUE(fw.page_calls.empty());  // empty files allocate nothing
  EXPECT_EQ(fw.find_config_table(ORVEX_EFI_INITRD_MEDIA_GUID), nullptr);
}

TEST_F(initrd_test, an_odd_options_size_ignores_its_last_byte) {
  own.add("a", pattern(5, 4));
  std::u16string text = u"initrd=a";
  // Eight units make 16 bytes, and the extra byte makes 17. Only whole units count, so the name
  // stays "a" and the 'b' does not reach it.
  std::vector<u8> bytes(reinterpret_cast<const u8*>(text.data()),
                        reinterpret_cast<const u8*>(text.data()) + 16);
  bytes.push_back('b');
  fw.set_load_options_bytes(bytes);
  ASSERT_EQ(fetch_initrd(&fw.loaded_image, 0x7FFFFFFF, 0xFFFFFFFF, &region), EFI_SUCCESS);
  EXPECT_EQ(own.opened, std::vector<std::u16string>{u"a"});
  // A single byte holds no whole unit, so the options count as empty.
  fw.set_load_options_bytes({'i'});
  // Cleared by hand because the load above set it.
  region = nullptr;
  EXPECT_EQ(fetch_initrd(&fw.loaded_image, 0x7FFFFFFF, 0xFFFFFFFF, &region), EFI_SUCCESS);
  EXPECT_EQ(region, nullptr);
}

// 0x280000 bytes are two and a half mebibytes: two full pieces and a rest of 0x80000. With nochunk
// the same file is asked for in one request.
TEST_F(initrd_test, files_are_read_in_pieces_of_one_mebibyte_unless_nochunk) {
  own.add("big", pattern(0x280000, 5));
  ASSERT_EQ(fetch("initrd=big"), EFI_SUCCESS);
  EXPECT_EQ(own.read_requests, (std::vector<u32>{0x100000, 0x100000, 0x80000}));
  EXPECT_EQ(loaded(), own.files[u"big"]);

  own.read_requests.clear();
  option_nochunk = 1;
  ASSERT_EQ(fetch("initrd=big"), EFI_SUCCESS);
  EXPECT_EQ(own.read_requests, std::vector<u32>{0x280000});
}

// The file claims 300 bytes but holds 100. The first request for 300 brings 100, the second for
// the remaining 200 brings 0 with a success status. The loader must treat that as the end of the
// file, or it would ask for the same 200 bytes again and again.
TEST_F(initrd_test, a_read_that_brings_nothing_ends_the_load_with_an_error) {
  own.add("short", pattern(100, 6));
  own.reported_sizes[u"short"] = 300;
  EXPECT_EQ(fetch("initrd=short"), EFI_END_OF_FILE);
  EXPECT_EQ(own.read_requests, (std::vector<u32>{300, 200}));
  EXPECT_THAT(console(), HasSubstr("ERROR: Failed to read file\n"));
  EXPECT_THAT(console(), HasSubstr("ERROR: Failed to load initrd: 0x8000001f\n"));
  EXPECT_EQ(fw.live_page_blocks(), 0u);
  EXPECT_EQ(own.open_handles, 0);
}

// The size check comes before the read of the file that breaks the limit; files ahead of it may
// already be loaded and must be released.
TEST_F(initrd_test, sizes_past_32_bits_are_refused_before_anything_is_read) {
  own.add("a", pattern(4096, 7));
  own.add("huge", pattern(1, 8));
  struct row {
    u64 reported;
    const char* options;
    u32 reads;
  };
  // In the second row 0x1000 + 0xFFFFF001 = 0x100000001, which would wrap to 1 in 32 bits; its
  // single read is that of "a". In the third row the size itself fits, but rounding it up to whole
  // pages gives 0x100000000.
  const row rows[] = {{0x100000000ull, "initrd=huge", 0},
                      {0xFFFFF001ull, "initrd=a initrd=huge", 1},  // the total passes the limit
                      {0xFFFFFFFFull, "initrd=huge", 0}};          // would round past 4 GiB
  for (const row& r : rows) {
    own.reported_sizes[u"huge"] = r.reported;
    own.read_requests.clear();
    EXPECT_EQ(fetch(r.options), EFI_BAD_BUFFER_SIZE) << r.options;
    EXPECT_EQ(own.read_requests.size(), r.reads) << r.options;
    EXPECT_EQ(fw.live_page_blocks(), 0u) << r.options;
  }
  EXPECT_THAT(console(), HasSubstr("ERROR: Initrd files do not fit in 4 GiB\n"));
}

// The first file's 5000 bytes take two pages, which have to go back when the second name cannot be
// opened. Nothing may be published and the caller's pointer stays null.
TEST_F(initrd_test, a_failure_after_earlier_files_releases_them) {
  own.add("a", pattern(5000, 9));
  EXPECT_EQ(fetch("initrd=a initrd=missing"), EFI_NOT_FOUND);
  EXPECT_THAT(console(), HasSubstr("ERROR: Failed to open file: missing\n"));
  EXPECT_THAT(console(), HasSubstr("ERROR: Failed to load initrd: 0x8000000e\n"));
  EXPECT_EQ(fw.live_page_blocks(), 0u);
  EXPECT_EQ(fw.find_config_table(ORVEX_EFI_INITRD_MEDIA_GUID), nullptr);
  EXPECT_EQ(region, nullptr);
}

TEST_F(initrd_test, file_failures_report_the_failing_step) {
  own.add("a", pattern(10, 1));
  // Each row names the fake's answer to spoil through a member pointer, so one loop can break a
  // different step each time.
  struct row {
    EFI_STATUS fake_volume::*answer;
    EFI_STATUS status;
    const char* message;
  };
  const row rows[] = {
      {&fake_volume::open_volume_answer, EFI_DEVICE_ERROR, "ERROR: Failed to open volume\n"},
      {&fake_volume::get_info_answer, EFI_DEVICE_ERROR, "ERROR: Failed to get file info\n"},
      {&fake_volume::read_answer, EFI_VOLUME_CORRUPTED, "ERROR: Failed to read file\n"},
  };
  for (const row& r : rows) {
    own.*r.answer = r.status;
    // Without this, a message printed by an earlier row could satisfy the check below.
    fw.console.clear();
    EXPECT_EQ(fetch("initrd=a"), r.status) << r.message;
    EXPECT_THAT(console(), HasSubstr(r.message));
    EXPECT_EQ(own.open_handles, 0) << r.message;
    EXPECT_EQ(fw.live_page_blocks(), 0u) << r.message;
    // Put back to success so that the next row fails at its own step only.
    own.*r.answer = EFI_SUCCESS;
  }
}

// The first name loads from the second volume, then the plain name "b" needs the stub's own
// volume, which has no file system. That ends in success without an initrd instead of an error.
TEST_F(initrd_test, a_stub_volume_without_a_file_system_boots_without_an_initrd) {
  fake_text_to_path text;
  text.install(fw);
  fake_volume second;
  // Installing gives the volume its handle, which add_volume needs to attach the device path.
  second.install(fw);
  text.add_volume(fw, second, "VOL2:", 2);
  // What follows the volume prefix keeps its leading separator, unlike a plain name, so the key
  // starts with a backslash.
  second.add("\\a", pattern(5000, 1));
  fw.loaded_image.DeviceHandle = fw.new_handle();  // no file system there
  EXPECT_EQ(fetch("initrd=VOL2:/a initrd=b"), EFI_SUCCESS);
  EXPECT_EQ(region, nullptr);
  EXPECT_THAT(console(), HasSubstr("ERROR: Failed to handle fs_proto\n"));
  EXPECT_THAT(console(), Not(HasSubstr("Failed to load initrd")));
  EXPECT_EQ(fw.live_page_blocks(), 0u);  // the first file's pages went back
}

// Running out of memory below the soft limit leads to a second attempt at the hard limit. The fake
// records refused calls too, which is why two are counted.
TEST_F(initrd_test, memory_below_the_soft_limit_is_preferred) {
  own.add("a", pattern(10, 1));
  fw.page_failure = [](const fake_firmware::page_call& call) {
    return call.requested == 0x7FFFFFFF ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  };
  ASSERT_EQ(fetch("initrd=a"), EFI_SUCCESS);
  ASSERT_EQ(fw.page_calls.size(), 2u);
  EXPECT_EQ(fw.page_calls[1].requested, 0xFFFFFFFFu);
  EXPECT_EQ(fw.page_calls[1].address, region->region_address);

  // Any other refusal below the soft limit is final.
  fw.page_calls.clear();
  fw.page_failure = [](const fake_firmware::page_call&) { return EFI_DEVICE_ERROR; };
  EXPECT_EQ(fetch("initrd=a"), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.page_calls.size(), 1u);
  EXPECT_THAT(console(), HasSubstr("ERROR: Failed to allocate memory for files\n"));
  EXPECT_EQ(own.open_handles, 0);
}

// Adds the conversion from text to device path and a second volume reachable as "VOL2:".
class initrd_text_path_test : public initrd_test {
 protected:
  fake_text_to_path text;
  fake_volume second;
  void SetUp() override {
    // Has to come first: it makes this firmware the current one and clears the protocol pointer.
    initrd_test::SetUp();
    text.install(fw);
    second.install(fw);
    text.add_volume(fw, second, "VOL2:", 2);
  }
};

// Both names go through the conversion. For the first, the path starts with the second volume's
// node; for "b" it is just a file node and matches no volume.
TEST_F(initrd_text_path_test, a_volume_named_in_device_path_text_is_opened) {
  second.add("\\dir\\x", pattern(30, 1));
  own.add("b", pattern(20, 2));
  ASSERT_EQ(fetch("initrd=VOL2:/dir/x initrd=b"), EFI_SUCCESS);
  EXPECT_EQ(second.opened, std::vector<std::u16string>{u"\\dir\\x"});
  // A plain relative name leads to no volume and falls back to the stub's own.
  EXPECT_EQ(own.opened, std::vector<std::u16string>{u"b"});
  EXPECT_EQ(region->region_length, 50u);
  EXPECT_EQ(text.asked, (std::vector<std::u16string>{u"VOL2:/dir/x", u"b"}));
}

TEST_F(initrd_text_path_test, a_node_behind_the_volume_must_be_a_file_path) {
  // The tail replaces the file node that the fake would otherwise make from the text. The numbers
  // in the warning are the type and subtype of this vendor node.
  text.prefixes[0].tail = vendor_node(9);
  EXPECT_EQ(fetch("initrd=VOL2:x"), EFI_LOAD_ERROR);
  EXPECT_THAT(console(), HasSubstr("WARNING: Unexpected device path node type: (1, 4)\n"));
  EXPECT_THAT(console(), HasSubstr("ERROR: Failed to load initrd: 0x80000001\n"));
}

TEST_F(initrd_text_path_test, a_path_name_without_its_end_is_cut_inside_the_name_field) {
  // 300 units without a terminating 0 are more than the name field takes; 255 fit in front of the
  // terminator.
  text.prefixes[0].tail = file_path_node(units(u'p', 300), false);
  second.add(to_utf8(units(u'p', 255)), pattern(3, 1));
  ASSERT_EQ(fetch("initrd=VOL2:x"), EFI_SUCCESS);
  EXPECT_EQ(second.opened, std::vector<std::u16string>{units(u'p', 255)});

  // Shorter than the field and still without a 0 unit: the name ends with the node.
  text.prefixes[0].tail = file_path_node(u"qq", false);
  second.add("qq", pattern(3, 1));
  // The option's name is deliberately longer than "qq", so units of it left behind the shorter
  // name would show.
  ASSERT_EQ(fetch("initrd=VOL2:xxxxxxxx"), EFI_SUCCESS);
  EXPECT_EQ(second.opened.back(), u"qq");
}

// With EFI_NOT_FOUND the message still appears, but the loader goes on with the stub's own volume.
// Another status, such as EFI_DEVICE_ERROR below, ends the load.
TEST_F(initrd_text_path_test, a_named_volume_that_will_not_open_falls_back_only_when_absent) {
  second.open_volume_answer = EFI_NOT_FOUND;
  own.add("\\dir\\x", pattern(7, 1));
  ASSERT_EQ(fetch("initrd=VOL2:/dir/x"), EFI_SUCCESS);
  EXPECT_EQ(own.opened, std::vector<std::u16string>{u"\\dir\\x"});  // the node's PathName
  EXPECT_THAT(console(), HasSubstr("ERROR: Failed to open volume\n"));

  second.open_volume_answer = EFI_DEVICE_ERROR;
  EXPECT_EQ(fetch("initrd=VOL2:/dir/x"), EFI_DEVICE_ERROR);
}

TEST_F(initrd_text_path_test, without_text_conversion_names_go_to_the_stub_volume) {
  // A failed conversion is no error: the whole text, prefix included, is taken as a file name,
  // with its slash turned round.
  text.answer_null = true;
  own.add("VOL2:\\y", pattern(7, 1));
  ASSERT_EQ(fetch("initrd=VOL2:/y"), EFI_SUCCESS);
  EXPECT_EQ(own.opened, std::vector<std::u16string>{u"VOL2:\\y"});
}

// ---- The LoadFile2 source. ----
class initrd_load_file_test : public initrd_test {
 protected:
  // Offers 5000 bytes, two pages, over LoadFile2.
  fake_load_file2 provider;
  void SetUp() override {
    initrd_test::SetUp();
    provider.data = pattern(5000, 3);
    provider.install(fw);
    // A file that could be loaded as well, so that tests can tell which source was used.
    own.add("a", pattern(10, 1));
  }
};

TEST_F(initrd_load_file_test, the_provider_wins_over_initrd_items) {
  ASSERT_EQ(fetch("initrd=a"), EFI_SUCCESS);
  EXPECT_EQ(loaded(), provider.data);
  EXPECT_TRUE(own.opened.empty());
  EXPECT_EQ(fw.find_config_table(ORVEX_EFI_INITRD_MEDIA_GUID), region);
  EXPECT_THAT(console(),
              HasSubstr("Loaded initrd from ORVEX_EFI_INITRD_MEDIA_GUID device path\n"));
  EXPECT_THAT(console(), Not(HasSubstr("Measured")));  // no measurement protocol
}

// Zero provider calls mean that not even the size was asked for, and the silent console shows the
// load was skipped rather than tried.
TEST_F(initrd_load_file_test, noinitrd_consults_no_source) {
  option_noinitrd = 1;
  EXPECT_EQ(fetch("initrd=a noinitrd"), EFI_SUCCESS);
  EXPECT_EQ(provider.calls, 0);
  EXPECT_TRUE(own.opened.empty());
  EXPECT_EQ(region, nullptr);
  EXPECT_EQ(console(), "");
}

TEST_F(initrd_load_file_test, provider_failures_end_in_a_load_error) {
  // An empty initrd answers the size probe with success.
  provider.probe_answer = EFI_SUCCESS;
  EXPECT_EQ(fetch(""), EFI_LOAD_ERROR);
  EXPECT_THAT(console(), HasSubstr("ERROR: Failed to load initrd: 0x80000001\n"));
  EXPECT_TRUE(fw.page_calls.empty());

  // The usual answer to the size probe again, so that this time pages are allocated and the
  // failure comes from the load itself. Its EFI_DEVICE_ERROR reaches the caller as EFI_LOAD_ERROR.
  provider.probe_answer = EFI_BUFFER_TOO_SMALL;
  provider.load_answer = EFI_DEVICE_ERROR;
  EXPECT_EQ(fetch(""), EFI_LOAD_ERROR);
  EXPECT_EQ(fw.live_page_blocks(), 0u);
  EXPECT_EQ(region, nullptr);
}

// Only EFI_NOT_FOUND from the lookup or from the page allocation turns to the files; any other
// refusal there ends the load with that status and no file is looked at.
TEST_F(initrd_load_file_test, lookup_and_allocation_failures_of_the_provider) {
  // Static because the replacement goes into a plain function pointer, so the lambda cannot
  // capture anything.
  static EFI_STATUS lookup_answer;
  static EFI_STATUS(EFIAPI * real_lookup)(const EFI_GUID*, EFI_DEVICE_PATH_PROTOCOL**, EFI_HANDLE*);
  real_lookup = fw.system_table.BootServices->LocateDevicePath;
  fw.system_table.BootServices->LocateDevicePath =
      [](const EFI_GUID* guid, EFI_DEVICE_PATH_PROTOCOL** path, EFI_HANDLE* handle) {
        return lookup_answer != EFI_SUCCESS ? lookup_answer : real_lookup(guid, path, handle);
      };
  struct row {
    const char* name;
    EFI_STATUS lookup;
    EFI_STATUS provider_pages;  // AllocatePages below the hard limit, for the provider's data
    EFI_STATUS result;
    bool files_read;
  };
  const row rows[] = {
      {"lookup refused", EFI_DEVICE_ERROR, EFI_SUCCESS, EFI_DEVICE_ERROR, false},
      {"no pages: other status", EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, false},
      {"no pages: not found", EFI_SUCCESS, EFI_NOT_FOUND, EFI_SUCCESS, true},
  };
  for (const row& r : rows) {
    lookup_answer = r.lookup;
    static EFI_STATUS pages_answer;
    pages_answer = r.provider_pages;
    fw.page_failure = [](const fake_firmware::page_call& call) {
      // Only requests at the hard limit get the row's answer. The provider's data is requested
      // there, while files are first tried at 0x7FFFFFFF and succeed, which lets the last row load
      // "a".
      return call.requested == 0xFFFFFFFF ? pages_answer : EFI_SUCCESS;
    };
    own.opened.clear();
    fw.console.clear();
    region = nullptr;
    EXPECT_EQ(fetch("initrd=a"), r.result) << r.name;
    EXPECT_EQ(!own.opened.empty(), r.files_read) << r.name;
    if (r.files_read) {
      ASSERT_NE(region, nullptr) << r.name;
      EXPECT_EQ(loaded(), own.files[u"a"]) << r.name;
    } else {
      EXPECT_EQ(region, nullptr) << r.name;
      EXPECT_THAT(console(), HasSubstr("ERROR: Failed to load initrd: 0x")) << r.name;
      EXPECT_EQ(fw.live_page_blocks(), 0u) << r.name;
    }
  }
  fw.system_table.BootServices->LocateDevicePath = real_lookup;
}

TEST_F(initrd_load_file_test, an_unpublishable_region_releases_everything) {
  // No room for a table entry, so publishing fails after the data is loaded. Both the pages with
  // the data and the pool record describing them must then be freed.
  fw.config_table_capacity = 0;
  EXPECT_EQ(fetch(""), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.live_page_blocks(), 0u);
  EXPECT_TRUE(fw.live_pool.empty());
  EXPECT_EQ(region, nullptr);
}

// Needs a measurement protocol on some handle; the provider's data is then measured once, after it
// has been loaded.
TEST_F(initrd_load_file_test, the_initrd_is_measured_when_a_tpm_is_there) {
  fake_tcg2 tpm;
  tpm.install(fw);
  ASSERT_EQ(fetch(""), EFI_SUCCESS);
  EXPECT_EQ(tpm.measured, 1);
  EXPECT_THAT(console(), HasSubstr("Measured initrd data into PCR 9\n"));
  // The initrd's own bytes at their final place, under the initrd's tag.
  ASSERT_EQ(tpm.measurements.size(), 1u);
  EXPECT_EQ(tpm.measurements[0].address, region->region_address);
  EXPECT_EQ(tpm.measurements[0].length, provider.data.size());
  EXPECT_EQ(tpm.measurements[0].pcr, 9u);
  EXPECT_EQ(tpm.measurements[0].tag_id, 0x8F3B22ECu);

  // A failed measurement does not stop the load.
  tpm.measure_answer = EFI_DEVICE_ERROR;
  EXPECT_EQ(fetch(""), EFI_SUCCESS);
}

}  // namespace
