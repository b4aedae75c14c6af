// The image checker against the image the build made, and against copies of it with one
// header fault or one fault of the compressed kernel each; the kernel check on unpacked bytes;
// the version text's form and how text from the file is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "tools/image_check.h"
#include "tools/elf_file.h"
#include "tools/image_layout.h"

namespace {

bytes built_image() { return read_file(ORVEX_BUILT_IMAGE, largest_image_size, "image"); }

std::vector<std::string> problems_of(const bytes& image) {
  image_facts facts;
  return check_image(image, facts);
}

// One fault each: what it damages in a copy of a sound image, and what the checker must say.
struct fault {
  const char* name;
  std::function<void(bytes&)> damage;
  std::string problem;
};

void expect_each_fault_reported(const bytes& sound, std::initializer_list<fault> faults) {
  for (const auto& f : faults) {
    bytes image = sound;
    f.damage(image);
    auto problems = problems_of(image);
    bool named = false;
    for (const auto& p : problems) named |= p.find(f.problem) != std::string::npos;
    EXPECT_TRUE(named) << f.name << ": " << (problems.empty() ? "no problem reported" : problems.front());
  }
}

constexpr uint32_t certificate_directory = 0xB8 + 4 * 8;

// The image as sbsign leaves it: one Authenticode entry (header, then the signature's bytes)
// padded to 8 bytes behind the stored image, and the certificate-table directory naming it.
bytes signed_image(uint32_t entry_length = 0x606) {
  bytes image = built_image();
  uint32_t stored = uint32_t(image.size());
  uint32_t table = (entry_length + 7) & ~7u;
  image.resize(stored + table, 0x30);
  put_u32(&image[stored], entry_length);
  put_u16(&image[stored + 4], 0x0200);  // revision 2
  put_u16(&image[stored + 6], 0x0002);  // PKCS#7 signed data
  put_u32(&image[certificate_directory], stored);
  put_u32(&image[certificate_directory + 4], table);
  return image;
}

// Where the compressed kernel and the values unpacking reads stand in an image.
struct kernel_place {
  uint32_t packed;        // file offset of the compressed kernel
  uint32_t length;        // packed_kernel_length, the trailer included
  uint32_t sizes;         // file offset of build_sizes; relocation_limit follows it
  uint32_t trailer() const { return packed + length - 4; }
};

kernel_place kernel_in(const bytes& image) {
  kernel_place k;
  k.packed = 0x4000 + get_u32(&image[0x248]);
  k.length = get_u32(&image[0x24C]);
  k.sizes = (k.trailer() + 4 + 3) & ~3u;
  while (get_u32(&image[k.sizes]) != get_u32(&image[0x260]) || get_u32(&image[k.sizes + 16]) != k.length) k.sizes += 4;
  return k;
}

constexpr uint32_t sizes_area = 0, sizes_packed_length = 16, sizes_unpacked_length = 20, sizes_relocation_limit = 24;

// Adds to the 32-bit field at offset.
void add_u32(bytes& i, uint32_t offset, uint32_t amount) { put_u32(&i[offset], get_u32(&i[offset]) + amount); }

bytes unpacked_kernel_of(const bytes& image) {
  kernel_place k = kernel_in(image);
  bytes unpacked(get_u32(&image[k.trailer()]));
  lzma_stream_measure measure;
  EXPECT_EQ(lzma_decode_measured(&image[k.packed], k.length - 4, unpacked.data(), unpacked.size(), &measure), 0);
  return unpacked;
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

// The values a loader or firmware reads that do not depend on the kernel, where they stand in
// the file, written here as numbers of their own: the checker compares the file with the same
// header description that wrote it, so only this test catches a wrong constant there.
TEST(ImageCheck, BuiltImageCarriesEveryFixedHeaderValue) {
  bytes image = built_image();
  struct row {
    const char* field;
    uint32_t offset;
    unsigned width;
    uint64_t value;
  };
  const row rows[] = {
      {"dos_header_marker", 0x38, 4, 0x818223CD},
      {"PE header offset", 0x3C, 4, 0x40},
      {"TimeDateStamp", 0x48, 4, 0},
      {"PointerToSymbolTable", 0x4C, 4, 0},
      {"NumberOfSymbols", 0x50, 4, 1},
      {"SizeOfOptionalHeader", 0x54, 2, 0x90},
      {"Characteristics", 0x56, 2, 0x0306},
      {"linker version", 0x5A, 2, 0x1402},
      {"SizeOfUninitializedData", 0x64, 4, 0},
      {"BaseOfCode", 0x6C, 4, 0x4000},
      {"BaseOfData", 0x70, 4, 0},
      {"SectionAlignment", 0x78, 4, 0x1000},
      {"FileAlignment", 0x7C, 4, 0x200},
      {"operating system version", 0x80, 4, 0},
      {"image version", 0x84, 4, 3},
      {"subsystem version and Win32VersionValue", 0x88, 8, 0},
      {"SizeOfHeaders", 0x94, 4, 0x1000},
      {"CheckSum", 0x98, 4, 0},
      {"Subsystem", 0x9C, 2, 10},
      {"DllCharacteristics", 0x9E, 2, 0x0100},
      {"stack and heap reserve and commit", 0xA0, 8, 0},
      {"stack and heap reserve and commit", 0xA8, 8, 0},
      {"LoaderFlags", 0xB0, 4, 0},
      {".setup characteristics", 0xE8 + 36, 4, 0x42000040},
      {".text characteristics", 0xE8 + 40 + 36, 4, 0x60000020},
      {".data characteristics", 0xE8 + 80 + 36, 4, 0xC0000040},
      {".data stored bytes", 0xE8 + 80 + 16, 4, 0x200},
      {"flag_word_1f2", 0x1F2, 2, 1},
      {"reserved_1f8", 0x1F8, 2, 0},
      {"requested_screen_mode", 0x1FA, 2, 0xFFFF},
      {"reserved_1fc", 0x1FC, 2, 0},
      {"irq_disable_hook", 0x208, 4, 0},
      {"fixed_word_20c", 0x20C, 2, 0x1000},
      {"version_text_offset", 0x20E, 2, 0x3820},
      {"loader_id", 0x210, 1, 0},
      {"handoff_flags", 0x211, 1, 0x01},
      {"legacy_cmdline_limit", 0x212, 2, 0x8000},
      {"initrd_address and initrd_length", 0x218, 8, 0},
      {"reserved_220", 0x220, 4, 0},
      {"setup_heap_ceiling", 0x224, 2, 0x5120},
      {"reserved_226 and reserved_227", 0x226, 2, 0},
      {"command_line_address", 0x228, 4, 0},
      {"initrd_ceiling", 0x22C, 4, 0x7FFFFFFF},
      {"fixed_byte_234", 0x234, 1, 1},
      {"feature_flags", 0x236, 2, 0},
      {"command_line_limit", 0x238, 4, 0x7FF},
      {"reserved_23c", 0x23C, 4, 0},
      {"reserved_240", 0x240, 8, 0},
      {"chain_head_address", 0x250, 8, 0},
      {"suggested_load_address", 0x258, 8, 0x1000000},
      {"reserved_264", 0x264, 4, 0},
      {"protocol_magic", 0x202, 4, 0x53726448},  // "HdrS"
      {"protocol_revision", 0x206, 2, 0x020F},
      {"pm_entry_address", 0x214, 4, 0x100000},
      {"load_alignment", 0x230, 4, 0x200000},
      {"least_alignment_shift", 0x235, 1, 13},
      {"Machine", 0x44, 2, 0x14C},
      {"NumberOfSections", 0x46, 2, 3},
      {"Magic", 0x58, 2, 0x10B},
      {"NumberOfRvaAndSizes", 0xB4, 4, 6},
      {"real_mode_sectors", 0x1F1, 1, 31},
      {"boot_signature", 0x1FE, 2, 0xAA55},
      {"real_mode_entry", 0x200, 2, 0x6AEB},
  };
  for (const auto& r : rows) {
    uint64_t value = 0;
    for (unsigned i = 0; i < r.width; ++i) value |= uint64_t(image[r.offset + i]) << (8 * i);
    EXPECT_EQ(value, r.value) << r.field << " at " << hex(r.offset);
  }
  EXPECT_EQ(std::count(&image[0x02], &image[0x38], 0), 0x36) << "MS-DOS header bytes 0x02-0x37";
}

// The zeroed data's size from part32.o's own zeroed sections, laid out in the link script's
// order (stack, the decompressor's globals, its heap, the rest) behind the 512-byte aligned
// stored end, then rounded to 4 bytes: a computation of its own, not the checker's.
uint32_t zeroed_size_of_part32_object() {
  const bytes object = read_file(ORVEX_PART32_OBJECT, largest_elf32_file, "part32.o");
  elf_file elf(object, "part32.o");
  const char* const order[] = {".part32.stack", ".bss.decompressor", ".bss.unpack_heap", ".bss"};
  uint64_t at = 0;
  for (const char* name : order)
    for (uint32_t index = 0; index < elf.sections().size(); ++index) {
      const auto& section = elf.sections()[index];
      if (section.sh_type != sht_nobits || !(section.sh_flags & shf_alloc) || elf.describe(index).find(std::string("(") + name + ")") == std::string::npos)
        continue;
      const uint64_t alignment = std::max<uint32_t>(section.sh_addralign, 1);
      at = (at + alignment - 1) / alignment * alignment + section.sh_size;
    }
  return uint32_t((at + 3) & ~uint64_t(3));
}

// The size fields from the file's length and part32.o alone: .data is the last 0x200 bytes,
// .text everything from 0x4000 to it, and the image's memory ends at the page boundary behind
// the zeroed data.
TEST(ImageCheck, BuiltImageSizeFieldsFollowFromItsLengthAndTheZeroedData) {
  const bytes image = built_image();
  const uint32_t length = uint32_t(image.size()), data = length - 0x200, code = data - 0x4000;
  const uint32_t zeroed = zeroed_size_of_part32_object();
  ASSERT_GT(zeroed, 0x10000u) << "the 64 KiB heap at least";
  const uint32_t memory_end = (length + zeroed + 0xFFF) & ~0xFFFu;
  struct row {
    const char* field;
    uint32_t offset;
    uint32_t value;
  };
  const row rows[] = {
      {"SizeOfCode", 0x5C, code},
      {"SizeOfInitializedData", 0x60, memory_end - data},
      {"SizeOfImage", 0x90, memory_end},
      {".text VirtualSize", 0xE8 + 40 + 8, code},
      {".text SizeOfRawData", 0xE8 + 40 + 16, code},
      {".data VirtualSize", 0xE8 + 80 + 8, memory_end - data},
      {".data VirtualAddress", 0xE8 + 80 + 12, data},
      {".data SizeOfRawData", 0xE8 + 80 + 16, 0x200},
      {"part32_paragraphs", 0x1F4, (length - 0x4000) / 16},
  };
  for (const auto& r : rows) EXPECT_EQ(get_u32(&image[r.offset]), r.value) << r.field << " at " << hex(r.offset);
}

// The initialised data opens with the descriptor table as stored (its base patched only at
// run time), then the console size, the word of 1 and the stub's log threshold, then zeros.
TEST(ImageCheck, BuiltImageDataSectionHoldsTheTableAndTheInitialWords) {
  bytes image = built_image();
  auto pe = read_record<image_pe_headers>(image, 0, "PE headers");
  const uint8_t expected[] = {
      0x1F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // the table's own descriptor, base 0
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // null
      0xFF, 0xFF, 0x00, 0x00, 0x00, 0x9A, 0xCF, 0x00,  // 0x10 flat code
      0xFF, 0xFF, 0x00, 0x00, 0x00, 0x92, 0xCF, 0x00,  // 0x18 flat data
      0, 0, 0, 0, 0, 0, 0, 0,                          // console columns and rows
      1, 0, 0, 0,                                      // nothing reads it
      5, 0, 0, 0,                                      // stub_log_threshold
  };
  uint32_t data = pe.sections[2].PointerToRawData;
  ASSERT_EQ(data + 0x200, image.size());
  EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), image.begin() + data));
  EXPECT_EQ(std::count(image.begin() + data + sizeof expected, image.end(), 0), 0x200 - long(sizeof expected));
}

TEST(ImageCheck, EachHeaderFaultIsReported) {
  expect_each_fault_reported(built_image(), {
      {"no MZ", [](bytes& i) { i[0] = 'X'; }, "MS-DOS signature"},
      {"no HdrS", [](bytes& i) { i[0x202] = 'h'; }, "not a boot image: a PE file without the boot header's \"HdrS\""},
      {"no boot signature", [](bytes& i) { i[0x1FE] = 0; }, "0xAA55"},
      {"setup sectors", [](bytes& i) { i[0x1F1] = 30; }, "real_mode_sectors"},
      {"file one paragraph short", [](bytes& i) { i.resize(i.size() - 16); }, "file length"},
      {"paragraph count", [](bytes& i) { put_u32(&i[0x1F4], get_u32(&i[0x1F4]) + 1); }, "file length"},
      {"base relocation directory", [](bytes& i) { put_u32(&i[0xB8 + 5 * 8], 0x5000); },
       "base relocation directory VirtualAddress (0xE0) holds 0x5000; orvex-pack writes 0x0"},
      {"a byte behind the stored image", [](bytes& i) { i.push_back(0); }, "file length"},
      {"fill byte", [](bytes& i) { i[0x170] = 0; }, "fill bytes: byte 0x170 holds 0x0; orvex-pack writes 0xFF"},
      {"version text without NUL", [](bytes& i) { std::memset(&i[0x3A20], 'x', 81); }, "NUL-terminated"},
      {"version text form", [](bytes& i) { std::memcpy(&i[0x3A20], "plain", 6); }, "form"},
      {"extended header magic", [](bytes& i) { i[0x4000 + get_u32(&i[0x268])] = 'k'; }, "KbNw"},
      {"compressed kernel header", [](bytes& i) { i[0x4000 + get_u32(&i[0x248])] = 0x5E; }, "LZMA header"},
      {"entry point outside .text", [](bytes& i) { put_u32(&i[0x68], 0x100); }, "AddressOfEntryPoint"},
      {"area too small", [](bytes& i) { put_u32(&i[0x260], 0x1000); }, "unpack_area_size"},
      // The memory sizes moved down together, the working area with them: the image would
      // reserve less than its 32-bit part uses.
      {"memory sizes a page short, all together",
       [](bytes& i) {
         for (uint32_t at : {0x90u, 0x60u, 0xE8u + 80 + 8}) add_u32(i, at, uint32_t(-0x1000));
         kernel_place k = kernel_in(i);
         add_u32(i, 0x260, uint32_t(-0x1000));
         add_u32(i, k.sizes + sizes_area, uint32_t(-0x1000));
       },
       "SizeOfImage (0x90) holds "},
      {"a second half that does not clear the zeroed data",
       [](bytes& i) { kernel_place k = kernel_in(i); i[(k.trailer() + 4 + 3) & ~3u] = 0x90; },
       "the entry stage's second half (behind the compressed kernel, at "},
      // Text fields quote the file's bytes escaped.
      {"a section name that drives the terminal", [](bytes& i) { i[0xE8 + 40] = 0x1B; },
       ".text Name (0x110) holds \"\\x1btext\\x00\\x00\\x00\"; orvex-pack writes \".text\\x00\\x00\\x00\""},
      {"header and build_sizes disagree",
       [](bytes& i) { put_u32(&i[0x260], get_u32(&i[0x260]) + 0x1000); }, "build_sizes"},
  });
}

// A file whose length is not the one its headers call for gets one line that names that length,
// and no line that blames a header field which is right.
TEST(ImageCheck, AFileOfAnotherLengthGetsOneLine) {
  const bytes sound = built_image();
  const std::string called_for = "the " + hex(sound.size()) + " bytes (0x4000 + part32_paragraphs x 16) its headers call for";
  struct row {
    const char* name;
    size_t length;
  };
  for (const row& r : {row{"one byte short", sound.size() - 1}, row{"one byte long", sound.size() + 1},
                       row{"4 KiB appended", sound.size() + 4096}}) {
    bytes image = sound;
    image.resize(r.length, 0);
    EXPECT_EQ(problems_of(image), std::vector<std::string>{"file length " + hex(r.length) + " is not " + called_for})
        << r.name;
  }
}

// A file that is no image gets one line that says so, not every rule it breaks.
TEST(ImageCheck, AFileThatIsNoImageGetsOneLine) {
  bytes text(0x5000, 'x');
  bytes zeros(0x20000, 0);
  bytes pe_only = zeros;
  pe_only[0] = 'M';
  pe_only[1] = 'Z';
  const std::string neither =
      "not a boot image: it has neither the PE signature \"MZ\" at 0 nor the boot header's \"HdrS\" at 0x202";
  EXPECT_EQ(problems_of(text), std::vector<std::string>{neither});
  EXPECT_EQ(problems_of(zeros), std::vector<std::string>{neither});
  EXPECT_EQ(problems_of(bytes{}), std::vector<std::string>{neither});
  EXPECT_EQ(problems_of(pe_only),
            std::vector<std::string>{"not a boot image: a PE file without the boot header's \"HdrS\" at 0x202"});
}

// Every byte the packing command writes into a header, flipped alone, is refused: the first
// 0x26C bytes, the extended header, build_sizes and the relocation_limit behind it, but CheckSum,
// which may hold anything in every image: no firmware or loader reads it, and a signature
// removed leaves sbsign's behind. In a signed image the certificate-table directory is the
// signing tool's too (its own faults are below).
TEST(ImageCheck, EveryHeaderByteFlippedAloneIsRefused) {
  struct copy_of {
    const char* name;
    bytes image;
    std::vector<uint32_t> free_bytes;
  };
  const std::vector<uint32_t> checksum = {0x98, 0x99, 0x9A, 0x9B};
  const copy_of sources[] = {{"unsigned", built_image(), checksum}, {"signed", signed_image(), checksum}};
  for (const auto& source : sources) {
    const bytes& sound = source.image;
    ASSERT_EQ(problems_of(sound), std::vector<std::string>{}) << source.name;
    const kernel_place k = kernel_in(sound);
    std::vector<uint32_t> offsets;
    for (uint32_t at = 0; at < 0x26C; ++at) offsets.push_back(at);
    for (uint32_t at = 0; at < 16; ++at) offsets.push_back(0x4000 + get_u32(&sound[0x268]) + at);
    for (uint32_t at = 0; at < 28; ++at) offsets.push_back(k.sizes + at);
    unsigned wrong_outcomes = 0;
    for (uint32_t at : offsets) {
      bytes image = sound;
      image[at] ^= 0xFF;
      bool free = std::count(source.free_bytes.begin(), source.free_bytes.end(), at) != 0;
      if (problems_of(image).empty() != free) {
        ++wrong_outcomes;
        ADD_FAILURE() << source.name << " image, byte " << hex(at) << (free ? " is refused" : " passes the check");
      }
    }
    EXPECT_EQ(wrong_outcomes, 0u) << source.name << ": of " << offsets.size() << " flipped bytes";
  }
}

// The kernel the image carries is decoded and unpacked as the boot does; what it holds is
// reported. The relocation count is the table's length: the words above its 0 word.
TEST(ImageCheck, BuiltImageKernelDecodesToItsNamedLengthAndUnpacks) {
  bytes image = built_image();
  image_facts facts;
  ASSERT_EQ(check_image(image, facts), std::vector<std::string>{});
  bytes unpacked = unpacked_kernel_of(image);
  uint32_t table_end = uint32_t(unpacked.size()), words = 0;
  while (get_u32(&unpacked[table_end - 4 * (words + 1)]) != 0) ++words;
  EXPECT_EQ(facts.kernel.unpacked_length, unpacked.size());
  EXPECT_EQ(facts.kernel.loadable_segments, 2u);
  EXPECT_EQ(facts.kernel.relocations, words);
  EXPECT_GT(words, 0u);
  EXPECT_EQ(describe_kernel(facts.kernel),
            hex(unpacked.size()) + " bytes unpacked: 2 loadable segments, " + std::to_string(words) + " relocations");
}

// One of a thing is named in the singular: "1 loadable segment, 1 relocation".
TEST(KernelCheck, DescribesOneSegmentAndOneRelocationInTheSingular) {
  kernel_facts facts;
  facts.unpacked_length = 0x1000;
  facts.loadable_segments = 1;
  facts.relocations = 1;
  EXPECT_EQ(describe_kernel(facts), "0x1000 bytes unpacked: 1 loadable segment, 1 relocation");
  facts.relocations = 0;
  EXPECT_EQ(describe_kernel(facts), "0x1000 bytes unpacked: 1 loadable segment, 0 relocations");
}

// Damage behind sound headers: the stream itself, the lengths that frame it, and the values the
// unpacking reads beside it. The stream's faults halt the boot. relocation_limit must be the one
// the packing command writes: one raised past the kernel's bytes lets a relocation reach into
// the working area behind them. The last is a bound beyond any kernel region (the UEFI road finds
// no such region).
TEST(ImageCheck, EachFaultOfTheCompressedKernelIsReported) {
  bytes sound = built_image();
  const kernel_place k = kernel_in(sound);
  ASSERT_NE((k.trailer() + 4) % 4, 0u) << "the probe kernel's stream no longer leaves padding before the second "
                                           "half: change the probe kernel's padding so that it does";
  // Both copies of a length, the boot header's and build_sizes', and the trailer where it moves.
  auto packed_length_less = [k](bytes& i, uint32_t cut) {
    put_u32(&i[0x24C], k.length - cut);
    put_u32(&i[k.sizes + sizes_packed_length], k.length - cut);
    put_u32(&i[k.trailer() - cut], get_u32(&i[k.trailer()]));
  };
  auto unpacked_length_plus = [k](bytes& i, uint32_t amount) {
    add_u32(i, k.sizes + sizes_unpacked_length, amount);
    add_u32(i, k.trailer(), amount);
  };
  expect_each_fault_reported(sound, {
      {"a flipped byte in the stream", [k](bytes& i) { i[k.packed + k.length / 2] ^= 0x10; }, "does not decode"},
      {"1000 random bytes in the stream",
       [k](bytes& i) {
         std::mt19937 random(17);
         for (uint32_t at = k.packed + 0x400; at < k.packed + 0x400 + 1000; ++at) i[at] = uint8_t(random());
       },
       "does not decode"},
      {"a stream cut short", [&](bytes& i) { packed_length_less(i, 0x100); }, "\"unexpected EOF\""},
      {"a stream that ends before the named length", [&](bytes& i) { unpacked_length_plus(i, 4); }, "ends after"},
      {"a stream that runs past the named length", [&](bytes& i) { unpacked_length_plus(i, uint32_t(-4)); },
       "decodes to more than"},
      // The entry stage's second half starts at the next 4-byte boundary, so up to 3 bytes may
      // stand between the end marker and a trailer moved behind them without moving the code.
      {"a byte between the end marker and the trailer",
       [k](bytes& i) {
         put_u32(&i[0x24C], k.length + 1);
         put_u32(&i[k.sizes + sizes_packed_length], k.length + 1);
         put_u32(&i[k.trailer() + 1], get_u32(&i[k.trailer()]));
       },
       "packed_kernel_length (0x24C) holds " + hex(k.length + 1) + "; orvex-pack writes " + hex(k.length)},
      {"a wrong trailer", [k](bytes& i) { add_u32(i, k.trailer(), 1); }, "trailer names"},
      // The boot's decoder never reads the stream's last byte for some kernels; the stream is
      // still the encoder's, flush and leading 0 included.
      {"a damaged last byte of the stream", [k](bytes& i) { i[k.trailer() - 1] ^= 0x01; },
       "the compressed kernel's stream is not one its encoder writes: the range coder does not end at 0"},
      {"a leading range-coder byte other than 0", [k](bytes& i) { i[k.packed + 13] = 0x01; },
       "the compressed kernel's stream is not one its encoder writes: the range coder's first byte is not 0"},
      {"a nonzero byte between the trailer and the entry stage's second half",
       [k](bytes& i) { i[k.trailer() + 4] = 0x90; },
       "byte " + hex(k.trailer() + 4) + " between the compressed kernel's trailer and the entry stage's second half "
       "holds 0x90; orvex-pack writes 0"},
      {"a relocation_limit below the relocated words", [k](bytes& i) { put_u32(&i[k.sizes + sizes_relocation_limit], 0); },
       "relocation_limit 0x0 is not "},
      {"a relocation_limit raised past the unpacked kernel",
       [k](bytes& i) { put_u32(&i[k.sizes + sizes_relocation_limit], get_u32(&i[k.trailer()])); },
       ", the end of the file-backed part of the kernel's last loadable segment"},
      {"a working area larger than the kernel region may be",
       [k](bytes& i) {
         put_u32(&i[0x260], 0x1F001000);
         put_u32(&i[k.sizes + sizes_area], 0x1F001000);
       },
       "from 16 MiB to 0x1FFFFFFF"},
  });
}

// The checker derives from the decoded kernel what the packing command derived from the kernel
// file: build_sizes' code ranges, relocation_limit and, with the decoder's lead measured as the
// packing command measures it, the unpack_area_size that command chose.
TEST(KernelCheck, DerivesTheValuesThePackingCommandWrote) {
  bytes image = built_image();
  image_facts facts;
  ASSERT_EQ(check_image(image, facts), std::vector<std::string>{});
  const kernel_place k = kernel_in(image);
  EXPECT_EQ(facts.kernel.extra_code_span, get_u32(&image[k.sizes + 4]));
  EXPECT_EQ(facts.kernel.extra_code_offset, get_u32(&image[k.sizes + 8]));
  EXPECT_EQ(facts.kernel.main_code_span, get_u32(&image[k.sizes + 12]));
  EXPECT_EQ(facts.kernel.relocation_limit, get_u32(&image[k.sizes + sizes_relocation_limit]));

  bytes unpacked(facts.kernel.unpacked_length);
  lzma_stream_measure measure{};
  ASSERT_EQ(lzma_decode_measured(&image[k.packed], k.length - 4, unpacked.data(), unpacked.size(), &measure), 0);
  EXPECT_EQ(facts.kernel.max_excess, measure.max_excess);
  in_place_layout layout;
  layout.part32_memory_size = facts.part32_memory_size;
  layout.packed_kernel_offset = facts.header.packed_kernel_offset;
  layout.packed_kernel_length = facts.header.packed_kernel_length;
  layout.unpacked_length = facts.kernel.unpacked_length;
  layout.memory_end = facts.kernel.memory_end;
  layout.max_excess = facts.kernel.max_excess;
  EXPECT_EQ(choose_unpack_area_size(layout), facts.header.unpack_area_size);
}

// After decoding: the kernel is held to the packing command's rules, its relocation table to the
// form that command writes and relocation_limit to the one it derives; then the halts come from
// unpacking's own steps with their own messages: the program-header copy must fit the boot's
// 64 KiB heap (a block ends below its limit).
TEST(KernelCheck, EachFaultOfTheUnpackedKernelIsReported) {
  const bytes sound = unpacked_kernel_of(built_image());
  kernel_facts facts;
  const uint32_t limit = get_u32(&built_image()[kernel_in(built_image()).sizes + sizes_relocation_limit]);
  ASSERT_EQ(check_unpacked_kernel(sound, limit, facts), "");
  const uint32_t table = facts.elf_bytes, end = uint32_t(sound.size()), phdrs = get_u32(&sound[28]);
  ASSERT_GT(end - table, 12u) << "the probe kernel has at least two relocations";
  const std::string rule = "the unpacked kernel breaks a packing rule: ";
  struct row {
    const char* name;
    std::function<void(bytes&)> damage;
    uint32_t limit;
    std::string problem;
  };
  const row rows[] = {
      {"not ELF", [](bytes& u) { u[1] = 'e'; }, limit, rule + "kernel is not an ELF file"},
      {"a segment placed below 16 MiB", [=](bytes& u) { put_u32(&u[phdrs + 12], 0x100000); }, limit,
       rule + "kernel segment 1 (physical 0x100000) lies below the link address 0x1000000"},
      {"no program header", [](bytes& u) { put_u16(&u[44], 0); }, limit,
       rule + "kernel has no loadable (PT_LOAD) segment"},
      {"section headers named", [](bytes& u) { put_u16(&u[48], 1); }, limit,
       "the unpacked kernel's ELF header names section headers, which the packing command cuts away"},
      {"a relocation_limit raised past the unpacked kernel", [](bytes&) {}, end,
       "relocation_limit " + hex(end) + " is not " + hex(limit)},
      {"a relocation_limit one below", [](bytes&) {}, limit - 1,
       "relocation_limit " + hex(limit - 1) + " is not " + hex(limit)},
      // The first entry made a second 0 word: the table would start behind the ELF part.
      {"a table that does not start where the ELF part ends", [=](bytes& u) { put_u32(&u[table + 4], 0); }, limit,
       "the unpacked kernel's relocation table starts at " + hex(table + 4) + ", not at " + hex(table)},
      {"a word relocated twice", [=](bytes& u) { put_u32(&u[table + 8], get_u32(&u[table + 4])); }, limit,
       "relocation table entry " + hex(get_u32(&sound[table + 4])) + " (at " + hex(table + 8) + ") does not follow"},
      // Unpacking accepts a word that starts at the limit; it would reach past the kernel's bytes.
      {"a word starting at the limit", [=](bytes& u) { put_u32(&u[end - 4], 0xC1000000 + limit); }, limit,
       "relocation table entry " + hex(0xC1000000 + limit) + " (at " + hex(end - 4) +
           ") names a word that does not lie wholly inside the kernel's file-backed image [0xC1000000, " +
           hex(0xC1000000 + limit) + ")"},
  };
  for (const auto& r : rows) {
    bytes damaged = sound;
    r.damage(damaged);
    EXPECT_EQ(check_unpacked_kernel(damaged, r.limit, facts).substr(0, r.problem.size()), r.problem) << r.name;
  }

  // The program headers moved behind the segment bytes and padded with empty ones to count:
  // the packing rules allow any number, the boot's heap does not.
  for (uint32_t count : {2047u, 2048u}) {
    bytes many(sound.begin(), sound.begin() + table);
    many.resize(table + 32 * count, 0);
    const uint16_t real = get_u16(&sound[44]);
    std::copy(sound.begin() + phdrs, sound.begin() + phdrs + 32 * real, many.begin() + table);
    put_u32(&many[28], table);
    put_u16(&many[44], uint16_t(count));
    many.insert(many.end(), sound.begin() + table, sound.end());
    EXPECT_EQ(check_unpacked_kernel(many, limit, facts),
              count * 32 < 0x10000 ? "" : "the unpacked kernel halts the boot with \"Failed to allocate space for phdrs\"")
        << count;
  }
}

// After sbattach --remove the image is the unsigned one but for the CheckSum sbsign set.
TEST(ImageCheck, AnUnsignedImageWithACheckSumIsSound) {
  bytes image = built_image();
  put_u32(&image[0x98], 0x15EB5);
  EXPECT_EQ(problems_of(image), std::vector<std::string>{});
}

TEST(ImageCheck, ASignedImageIsSoundAndItsCertificateTableIsReported) {
  for (uint32_t entry_length : {0x606u, 0x608u}) {
    image_facts facts;
    EXPECT_EQ(check_image(signed_image(entry_length), facts), std::vector<std::string>{}) << hex(entry_length);
    EXPECT_EQ(facts.certificate_table_size, 0x608u);
    EXPECT_EQ(facts.file_size, 0x4000 + facts.header.part32_paragraphs * 16 + 0x608);
  }
  image_facts facts;
  check_image(built_image(), facts);
  EXPECT_EQ(facts.certificate_table_size, 0u);
}

// Only the form a signing tool writes passes: any other directory, a table elsewhere than right
// behind the stored image, a length that is not the stored image and the table, or a table that
// is not a run of whole entries.
TEST(ImageCheck, EachFaultOfASignedImageIsReported) {
  auto directory = [](bytes& i, unsigned field) { return &i[certificate_directory + field]; };
  expect_each_fault_reported(signed_image(), {
      {"base relocation directory as well", [](bytes& i) { put_u32(&i[0xB8 + 5 * 8 + 4], 8); },
       "base relocation directory Size (0xE4) holds 0x8; orvex-pack writes 0x0"},
      {"import directory as well", [](bytes& i) { put_u32(&i[0xB8 + 1 * 8], 0x5000); },
       "import directory VirtualAddress (0xC0) holds 0x5000"},
      {"checksum and directory of a signed image are not compared, the rest is",
       [](bytes& i) { i[0x48] = 1; }, "TimeDateStamp (0x48) holds 0x1; orvex-pack writes 0x0"},
      {"table inside the stored image",
       [&](bytes& i) { put_u32(directory(i, 0), get_u32(directory(i, 0)) - 0x200); }, "does not start right behind"},
      {"table named at offset 0", [&](bytes& i) { put_u32(directory(i, 0), 0); }, "does not start right behind"},
      {"a table of 0 bytes named",
       [&](bytes& i) {
         i.resize(get_u32(directory(i, 0)));
         put_u32(directory(i, 4), 0);
       },
       "names a table of 0 bytes"},
      {"table past the end", [&](bytes& i) { put_u32(directory(i, 0), uint32_t(i.size())); },
       "does not start right behind"},
      {"a byte behind the table", [](bytes& i) { i.push_back(0); }, "plus the certificate table's"},
      {"table larger than the file holds", [&](bytes& i) { put_u32(directory(i, 4), 0x610); },
       "plus the certificate table's"},
      {"table cut short", [](bytes& i) { i.resize(i.size() - 8); }, "plus the certificate table's"},
      {"entry longer than the table",
       [](bytes& i) { put_u32(&i[i.size() - 0x608], 0x609); }, "8-byte aligned signature entries"},
      {"entry shorter than its header", [](bytes& i) { put_u32(&i[i.size() - 0x608], 4); },
       "8-byte aligned signature entries"},
      {"entry of length 0, which would never end the walk", [](bytes& i) { put_u32(&i[i.size() - 0x608], 0); },
       "8-byte aligned signature entries"},
      {"entry leaves a gap",
       [](bytes& i) { put_u32(&i[i.size() - 0x608], 0x5F0); }, "8-byte aligned signature entries"},
  });
}

// The BIOS road exists when the setup program does: its signature word, which the setup entry
// itself demands, is the mark; the placeholder of --no-bios-road carries none.
TEST(ImageCheck, ReportsTheRoadsAnImageHas) {
  image_facts facts;
  bytes image = built_image();
  check_image(image, facts);
  EXPECT_TRUE(facts.bios_road);
  EXPECT_EQ(image_roads(facts), "bios 32bit uefi");
  put_u32(&image[0x3B98], 0);
  image_facts without;
  EXPECT_EQ(check_image(image, without), std::vector<std::string>{});
  EXPECT_FALSE(without.bios_road);
  EXPECT_FALSE(without.placeholder_setup);
  EXPECT_EQ(image_roads(without), "32bit uefi");
}

// Text from the file reaches the terminal only escaped: a version text that clears the screen,
// printed for a sound image and quoted in a problem; a backslash is escaped too, so an escape
// shown can be told from the same characters in the file.
TEST(ImageCheck, TextFromTheFileIsPrintedEscaped) {
  auto with_version = [](const char* text) {
    bytes image = built_image();
    std::memset(&image[0x3A20], 0, 81);
    std::memcpy(&image[0x3A20], text, std::strlen(text));
    return image;
  };
  image_facts facts;
  ASSERT_EQ(check_image(with_version("1.0.0-x\x1b[2J\\ (a@b) #1 SMP PREEMPT Thu Jan 1 00:00:00 UTC 1970"), facts),
            std::vector<std::string>{});
  std::string report = image_report("orvex.img", facts);
  EXPECT_NE(report.find("  version \"1.0.0-x\\x1b[2J\\x5c (a@b) #1 SMP PREEMPT"), std::string::npos) << report;
  EXPECT_EQ(report.find('\x1b'), std::string::npos);

  auto problems = problems_of(with_version("\x1b[2J\x9b" "2J"));
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], "version text \"\\x1b[2J\\x9b2J\" is not in the release (user@host) #1 SMP PREEMPT date form");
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
