// unpack_kernel_image in the -m32 process, with its region mapped at the physical addresses the
// boot would use: a toolchain-built kernel compressed by xz, and small hand-made kernels for the
// checks and halts.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "decompressor/active_boot_params.h"
#include "decompressor/kernel_unpack.h"
#include "decompressor/machine.h"
#include "decompressor/unpack_heap.h"
#include "decompressor/vga_console.h"
#include "tests/decompressor/machine_double.h"
#include "tests/lzma/lzma_stream_builder.h"

// The image's symbols, given by this test.
build_sizes_record build_sizes;
u32 relocation_limit;
u8 packed_kernel[1 << 20];

namespace {

using bytes = std::vector<uint8_t>;

constexpr u32 relocated_output = 0x3000000;  // delta 0x2000000 from link_base
constexpr u32 page = 0x1000;
constexpr u8 untouched = 0xEE;

bytes read_fixture(const std::string& name) {
  std::ifstream f(std::string(ORVEX_UNPACK_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << "missing fixture " << name;
  return bytes(std::istreambuf_iterator<char>(f), {});
}

u32 get32(const bytes& b, size_t at) {
  u32 v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void put32(bytes& b, size_t at, u32 v) { std::memcpy(b.data() + at, &v, 4); }
void put16(bytes& b, size_t at, u16 v) { std::memcpy(b.data() + at, &v, 2); }

std::vector<std::string> reports;
void record_report(const char* message) { reports.emplace_back(message); }

alignas(8) u8 test_heap[0x10000];

// The output region, mapped at a fixed address and filled with `untouched`, one page more than
// the region so that a stray write past it is seen.
class mapped_region {
 public:
  mapped_region(u32 address, u32 size)
      : address_(address), length_((size + 2 * page - 1) / page * page) {
    void* p = mmap(reinterpret_cast<void*>(uintptr_t(address)), length_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ok_ = p == reinterpret_cast<void*>(uintptr_t(address));
    if (ok_) std::memset(p, untouched, length_);
  }
  ~mapped_region() {
    if (ok_) munmap(reinterpret_cast<void*>(uintptr_t(address_)), length_);
  }
  bool ok() const { return ok_; }
  u8* at(u32 offset) const { return reinterpret_cast<u8*>(uintptr_t(address_ + offset)); }
  bytes contents(u32 offset, u32 n) const { return bytes(at(offset), at(offset) + n); }
  u32 length() const { return length_; }

 private:
  u32 address_;
  u32 length_;
  bool ok_;
};

// Installs a compressed kernel as the image would carry it.
void install_kernel(const bytes& packed, const build_sizes_record& sizes, u32 limit) {
  ASSERT_LE(packed.size(), sizeof packed_kernel);
  std::memcpy(packed_kernel, packed.data(), packed.size());
  build_sizes = sizes;
  relocation_limit = limit;
}

// The unpacked bytes coded as literals only, then the end marker and the 4-byte trailer.
bytes pack_literally(const bytes& unpacked) {
  lzma_stream_builder b(3, 0, 2, 64u << 20, ~0ull);
  for (u8 byte : unpacked) b.literal(byte);
  bytes packed = b.end_marker().finish();
  bytes trailer(4);
  put32(trailer, 0, u32(unpacked.size()));
  packed.insert(packed.end(), trailer.begin(), trailer.end());
  return packed;
}

struct program_header {
  u32 type, offset, paddr, filesz, memsz;
};

// A hand-made kernel: ELF header, program headers at 52, recognisable bytes, and the relocation
// table (0 word, entries) at the end.
struct small_kernel {
  u32 entry = link_base + 0x40;
  std::vector<program_header> headers;
  u32 file_size = 0x2000;
  int phnum = -1;  // e_phnum; -1: the number of headers
  u32 phoff = 52;  // e_phoff; the headers themselves always stand at 52
  std::vector<u32> relocations;  // virtual addresses

  bytes build() const {
    bytes b(file_size);
    for (u32 i = 0; i < file_size; ++i) b[i] = u8(i * 7 + 3);
    std::memcpy(b.data(), elf_magic, sizeof elf_magic);
    put32(b, 24, entry);
    put32(b, 28, phoff);
    put16(b, 44, u16(phnum < 0 ? headers.size() : size_t(phnum)));
    for (size_t i = 0; i < headers.size(); ++i) {
      const program_header& h = headers[i];
      size_t at = 52 + 32 * i;
      put32(b, at + 0, h.type);
      put32(b, at + 4, h.offset);
      put32(b, at + 8, h.paddr + kernel_virtual_offset);
      put32(b, at + 12, h.paddr);
      put32(b, at + 16, h.filesz);
      put32(b, at + 20, h.memsz);
      put32(b, at + 24, 0);
      put32(b, at + 28, page);
    }
    bytes table(4 * (relocations.size() + 1), 0);
    for (size_t i = 0; i < relocations.size(); ++i) put32(table, 4 * (i + 1), relocations[i]);
    b.insert(b.end(), table.begin(), table.end());
    return b;
  }
};

// One loadable segment: file bytes 0x1000..0x1800 move down to offset 0.
small_kernel typical_kernel() {
  small_kernel k;
  k.headers = {{1, 0x1000, link_base, 0x800, 0x900}};
  return k;
}

class KernelUnpack : public ::testing::Test {
 protected:
  boot_params block{};

  void SetUp() override {
    reset_machine_double();
    reports.clear();
    // A screen, so that a halt's message can be read back.
    active_boot_params = &block;
    port_access_table.read_byte = port_read_byte;
    port_access_table.write_byte = port_write_byte;
    port_access_table.write_word = port_write_word;
    console_columns = 80;
    console_rows = 25;
    console_video_memory = colour_video_memory;
    console_crt_port = colour_crt_port;
    clear_screen();
    // The heap as unpacker_main leaves it.
    unpack_heap_start = u32(uintptr_t(test_heap));
    unpack_heap_limit = unpack_heap_start + 0x10000;
    unpack_heap_next = 0;
    unpack_heap_live = 0;
  }
  void TearDown() override {
    console_columns = console_rows = console_video_memory = console_crt_port = 0;
    active_boot_params = nullptr;
  }

  void clear_screen() {
    for (u32 i = 0; i < 80 * 25; ++i) {
      fake_memory()[colour_video_memory + 2 * i] = ' ';
      fake_memory()[colour_video_memory + 2 * i + 1] = 7;
    }
  }
  std::string screen() const {
    std::string text;
    for (u32 i = 0; i < 80 * 25; ++i) text += char(fake_memory()[colour_video_memory + 2 * i]);
    return text;
  }

  // Installs the kernel (literal coding) with sizes that fit it.
  bytes install(const small_kernel& k, u32 limit = 0x1800, u32 area = 0x2000) {
    bytes unpacked = k.build();
    build_sizes_record sizes{};
    sizes.unpack_area_size = area;
    sizes.unpacked_length = u32(unpacked.size());
    bytes packed = pack_literally(unpacked);
    sizes.packed_kernel_length = u32(packed.size());
    install_kernel(packed, sizes, limit);
    return unpacked;
  }
  u32 region_size() const {
    return std::max(build_sizes.unpack_area_size, build_sizes.unpacked_length);
  }

  // Runs the unpacking with a returning callback (the UEFI road's kind) and expects a decoding
  // failure reported with `message` alone: all ones, no halt, the heap empty again.
  void expect_reported_failure(u32 output, const char* message) {
    EXPECT_EQ(unpack_kernel_image(output, link_base, record_report), 0xFFFFFFFFu);
    EXPECT_EQ(reports, std::vector<std::string>{message});
    EXPECT_EQ(halt_count(), 0);
    EXPECT_EQ(unpack_heap_live, 0);
  }

  // Runs the unpacking and expects a halt whose message contains `message`.
  void expect_halt(u32 output, const char* message) {
    mapped_region region(output, region_size());
    ASSERT_TRUE(region.ok());
    EXPECT_THROW(unpack_kernel_image(output, link_base, record_report), machine_halt_exception);
    EXPECT_EQ(halt_count(), 1);
    EXPECT_NE(screen().find(message), std::string::npos) << screen();
    EXPECT_TRUE(reports.empty());
  }
};

// --- a kernel made by the toolchain and compressed by xz ---------------------------------------

struct fixture_sizes {
  std::map<std::string, u32> values;
  u32 operator[](const char* key) const { return values.at(key); }
};

fixture_sizes read_sizes() {
  fixture_sizes s;
  std::ifstream f(std::string(ORVEX_UNPACK_FIXTURES) + "/small_kernel.sizes");
  std::string key;
  u32 value;
  while (f >> key >> value) s.values[key] = value;
  return s;
}

// What the region must hold: the file with each PT_LOAD moved, then the relocations applied.
bytes expected_region(const bytes& unpacked, u32 size, u32 delta) {
  bytes r(size, untouched);
  std::memcpy(r.data(), unpacked.data(), unpacked.size());
  const u32 phoff = get32(unpacked, 28);
  u16 phnum;
  std::memcpy(&phnum, unpacked.data() + 44, 2);
  for (u32 i = 0; i < phnum; ++i) {
    const size_t at = phoff + 32 * i;
    if (get32(unpacked, at) != 1) continue;
    std::memmove(r.data() + get32(unpacked, at + 12) - link_base,
                 r.data() + get32(unpacked, at + 4), get32(unpacked, at + 16));
  }
  if (delta != 0) {
    for (size_t at = unpacked.size() - 4; get32(unpacked, at) != 0; at -= 4) {
      const u32 target = get32(unpacked, at) - kernel_virtual_offset - link_base;
      put32(r, target, get32(r, target) + delta);
    }
  }
  return r;
}

class RealKernel : public KernelUnpack, public ::testing::WithParamInterface<u32> {};

TEST_P(RealKernel, PlacesSegmentsAndRelocatesForTheRegion) {
  const u32 output = GetParam();
  const fixture_sizes sizes = read_sizes();
  const bytes packed = read_fixture("small_kernel.packed");
  const bytes unpacked = read_fixture("small_kernel.unpacked");
  build_sizes_record bs{};
  bs.unpack_area_size = sizes["unpack_area_size"];
  bs.packed_kernel_length = sizes["packed_kernel_length"];
  bs.unpacked_length = sizes["unpacked_length"];
  ASSERT_EQ(bs.packed_kernel_length, packed.size());
  ASSERT_EQ(bs.unpacked_length, unpacked.size());
  ASSERT_GE(sizes["relocations"], 8u);
  install_kernel(packed, bs, sizes["relocation_limit"]);

  mapped_region region(output, region_size());
  ASSERT_TRUE(region.ok());
  const u32 entry = unpack_kernel_image(output, link_base, record_report);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(entry, get32(unpacked, 24) - link_base);
  const bytes expected = expected_region(unpacked, region.length(), output - link_base);
  EXPECT_TRUE(region.contents(0, region.length()) == expected);

  // The kernel's own pointer table holds run-time addresses: the first entry names the greeting.
  const u32 table = 0x1000;  // .data at physical link_base + 0x1000
  const u32 greeting = get32(expected, table) - kernel_virtual_offset - output;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(region.at(greeting))), "small kernel");
  // The heap holds nothing afterwards.
  EXPECT_EQ(unpack_heap_live, 0);
}

INSTANTIATE_TEST_SUITE_P(Addresses, RealKernel, ::testing::Values(link_base, relocated_output));

// --- hand-made kernels -------------------------------------------------------------------------

TEST_F(KernelUnpack, AtLinkBaseTheRelocationTableIsNotRead) {
  small_kernel k = typical_kernel();
  k.relocations = {0xDEADBEEF, 0x00000001};  // would halt if read
  const bytes unpacked = install(k);
  mapped_region region(link_base, region_size());
  ASSERT_TRUE(region.ok());
  EXPECT_EQ(unpack_kernel_image(link_base, link_base, record_report), 0x40u);
  EXPECT_EQ(halt_count(), 0);
  EXPECT_TRUE(region.contents(0, 0x800) == bytes(unpacked.begin() + 0x1000, unpacked.begin() + 0x1800));
  // Beyond p_filesz nothing is cleared: the decoded bytes stay.
  EXPECT_TRUE(region.contents(0x800, 0x100) == bytes(unpacked.begin() + 0x800, unpacked.begin() + 0x900));
}

struct relocation_case {
  const char* name;
  u32 entry;       // table value
  bool accepted;
};

void PrintTo(const relocation_case& c, std::ostream* os) { *os << c.name; }

class RelocationBound : public KernelUnpack,
                        public ::testing::WithParamInterface<relocation_case> {};

TEST_P(RelocationBound, AcceptsTargetsFromOutputToTheLimit) {
  const relocation_case& c = GetParam();
  small_kernel k = typical_kernel();
  k.relocations = {c.entry};
  const u32 limit = 0x1800;
  install(k, limit);
  if (!c.accepted) {
    expect_halt(relocated_output, "32-bit relocation outside of kernel!");
    return;
  }
  mapped_region region(relocated_output, region_size());
  ASSERT_TRUE(region.ok());
  EXPECT_EQ(unpack_kernel_image(relocated_output, link_base, record_report), 0x40u);
  // Everything as moved, except the four bytes at the target, which gained the delta once.
  const u32 target = c.entry - kernel_virtual_offset - link_base;
  bytes expected = expected_region(k.build(), region.length(), 0);
  put32(expected, target, get32(expected, target) + (relocated_output - link_base));
  EXPECT_TRUE(region.contents(0, region.length()) == expected);
}

const relocation_case relocation_cases[] = {
    {"first_byte_of_the_region", link_base + kernel_virtual_offset, true},
    {"exactly_at_the_limit", link_base + kernel_virtual_offset + 0x1800, true},
    {"unaligned", link_base + kernel_virtual_offset + 0x123, true},
    {"one_byte_above_the_limit", link_base + kernel_virtual_offset + 0x1801, false},
    {"one_byte_below_the_region", 0xC0FFFFFF, false},
    {"a_physical_address", link_base + 0x10, false},
};
INSTANTIATE_TEST_SUITE_P(Table, RelocationBound, ::testing::ValuesIn(relocation_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelUnpack, EmptyRelocationTableChangesNothing) {
  small_kernel k = typical_kernel();
  const bytes unpacked = install(k);
  mapped_region region(relocated_output, region_size());
  ASSERT_TRUE(region.ok());
  EXPECT_EQ(unpack_kernel_image(relocated_output, link_base, record_report), 0x40u);
  EXPECT_TRUE(region.contents(0, region.length()) == expected_region(unpacked, region.length(), 0));
}

TEST_F(KernelUnpack, NoProgramHeadersMovesNothingAndReturnsTheEntry) {
  // With no program headers there is no table to check, wherever e_phoff points.
  for (u32 phoff : {52u, 0x10000u, 0xFFFFFFF0u}) {
    SetUp();
    small_kernel k;
    k.entry = link_base + 0x1234;
    k.phoff = phoff;
    const bytes unpacked = install(k);
    mapped_region region(relocated_output, region_size());
    ASSERT_TRUE(region.ok());
    EXPECT_EQ(unpack_kernel_image(relocated_output, link_base, record_report), 0x1234u) << phoff;
    EXPECT_EQ(halt_count(), 0) << phoff;
    EXPECT_TRUE(region.contents(0, u32(unpacked.size())) == unpacked) << phoff;
  }
}

TEST_F(KernelUnpack, OnlyLoadableSegmentsWithBytesMove) {
  small_kernel k;
  k.headers = {{4, 0x1000, link_base, 0x800, 0x800},           // PT_NOTE
               {1, 0x1800, link_base + 0x100, 0, 0x100},       // PT_LOAD, nothing in the file
               {6, 0x1000, link_base + 0x400, 0x100, 0x100},   // PT_PHDR
               {1, 0x1C00, link_base + 0x1000, 0x100, 0x100},  // moves down by 0xC00
               // Zero-initialised data only: its offset and address may lie past the file and
               // the region, since nothing of it is moved.
               {1, 0x7000, link_base + 0x9000, 0, 0x1000}};
  const bytes unpacked = install(k);
  mapped_region region(link_base, region_size());
  ASSERT_TRUE(region.ok());
  EXPECT_EQ(unpack_kernel_image(link_base, link_base, record_report), 0x40u);
  bytes expected = unpacked;
  std::memcpy(expected.data() + 0x1000, unpacked.data() + 0x1C00, 0x100);
  EXPECT_TRUE(region.contents(0, u32(unpacked.size())) == expected);
}

struct halt_case {
  const char* name;
  void (*damage)(small_kernel&);
  const char* message;
  u32 area = 0x2000;  // unpack_area_size
};

const halt_case halt_cases[] = {
    {"program_headers_past_the_image",
     [](small_kernel& k) {
       k.phnum = 300;  // 52 + 300 * 32 bytes: more than the 0x2000-byte file
     },
     "Kernel program headers lie outside the unpacked kernel"},
    {"segment_source_past_the_image",
     [](small_kernel& k) { k.headers = {{1, 0x1F00, link_base, 0x200, 0x200}}; },
     "Kernel segment lies outside the unpacked kernel"},
    {"segment_source_offset_wrapping",
     [](small_kernel& k) { k.headers = {{1, 0xFFFFFF00, link_base, 0x200, 0x200}}; },
     "Kernel segment lies outside the unpacked kernel"},
    {"segment_destination_past_the_region",
     [](small_kernel& k) { k.headers = {{1, 0x1000, link_base + 0x1F00, 0x200, 0x200}}; },
     "Kernel segment would be placed outside the unpacked kernel"},
    {"segment_destination_below_link_base",
     [](small_kernel& k) { k.headers = {{1, 0x1000, link_base - 0x100, 0x200, 0x200}}; },
     "Kernel segment would be placed outside the unpacked kernel"},
    // Inside the working area but past the decoded bytes: on the in-place roads the copy of the
    // running decompressor (its code, stack and the heap holding these program headers) is there.
    {"segment_destination_past_the_unpacked_kernel_inside_the_area",
     [](small_kernel& k) { k.headers = {{1, 0x1000, link_base + 0x2100, 0x200, 0x200}}; },
     "Kernel segment would be placed outside the unpacked kernel", 0x4000},
};

void PrintTo(const halt_case& c, std::ostream* os) { *os << c.name; }

class DamagedKernel : public KernelUnpack, public ::testing::WithParamInterface<halt_case> {};

TEST_P(DamagedKernel, HaltsEvenWithAReturningCallback) {
  small_kernel k = typical_kernel();
  GetParam().damage(k);
  install(k, 0x1800, GetParam().area);
  expect_halt(relocated_output, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedKernel, ::testing::ValuesIn(halt_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelUnpack, DataWithoutElfMagicHaltsEvenWithAReturningCallback) {
  bytes unpacked = typical_kernel().build();
  unpacked[0] = 0x7E;  // decodes fine
  build_sizes_record sizes{};
  sizes.unpack_area_size = 0x2000;
  sizes.unpacked_length = u32(unpacked.size());
  const bytes packed = pack_literally(unpacked);
  sizes.packed_kernel_length = u32(packed.size());
  install_kernel(packed, sizes, 0x1800);
  expect_halt(relocated_output, "Kernel is not a valid ELF file");
}

TEST_F(KernelUnpack, ProgramHeadersTheHeapCannotHoldHalt) {
  small_kernel k;
  k.headers.resize(2048);  // 65,536 bytes: more than a block of the 64 KiB heap
  k.file_size = 52 + 2048 * 32 + 0x100;
  install(k, 0x1800, 0x2000);
  expect_halt(relocated_output, "Failed to allocate space for phdrs");
}

TEST_F(KernelUnpack, DecodingFailureReturnsAllOnesBeforeTheElfStep) {
  small_kernel k = typical_kernel();
  install(k);
  packed_kernel[0] = 225;  // bad header
  mapped_region region(relocated_output, region_size());
  ASSERT_TRUE(region.ok());
  expect_reported_failure(relocated_output, "bad header");
  // With the halting callback of the BIOS and 32-bit roads the report is the end.
  EXPECT_THROW(unpack_kernel_image(relocated_output, link_base, halt_with_message),
               machine_halt_exception);
  EXPECT_NE(screen().find("bad header"), std::string::npos);
}

TEST_F(KernelUnpack, DecodingStopsAtTheUnpackedLength) {
  // A stream that decodes to more than build_sizes says: on the in-place roads the excess would
  // overwrite the compressed kernel, so it is corrupt data and nothing lands past the length.
  small_kernel k = typical_kernel();
  const bytes unpacked = install(k);
  bytes longer = unpacked;
  longer.resize(unpacked.size() + 64, 0x55);
  bytes packed = pack_literally(longer);
  install_kernel(packed, build_sizes, relocation_limit);
  build_sizes.packed_kernel_length = u32(packed.size());
  mapped_region region(relocated_output, region_size());
  ASSERT_TRUE(region.ok());
  EXPECT_EQ(unpack_kernel_image(relocated_output, link_base, record_report), 0xFFFFFFFFu);
  EXPECT_EQ(reports, std::vector<std::string>{"LZMA data is corrupt"});
  EXPECT_EQ(*region.at(u32(unpacked.size())), untouched);
  EXPECT_EQ(halt_count(), 0);
}

// A stream whose end marker comes before the unpacked length, the sizes the image carries
// unchanged: the ELF and relocation steps would read bytes that were never decoded.
struct early_end_case {
  const char* name;
  u32 decoded;                // bytes before the end marker
  bool declares_full_length;  // header's declared size: the unpacked length, or all ones
};

void PrintTo(const early_end_case& c, std::ostream* os) { *os << c.name; }

class StreamEndingEarly : public KernelUnpack, public ::testing::WithParamInterface<early_end_case> {};

TEST_P(StreamEndingEarly, IsCorruptDataOnEveryRoad) {
  const early_end_case& c = GetParam();
  const bytes unpacked = install(typical_kernel());
  ASSERT_EQ(unpacked.size(), 0x2004u);  // the cases' lengths are counted on this kernel
  lzma_stream_builder b(3, 0, 2, 64u << 20, c.declares_full_length ? unpacked.size() : ~0ull);
  for (u32 i = 0; i < c.decoded; ++i) b.literal(unpacked[i]);
  bytes packed = b.end_marker().finish();
  // Padded to the image's length, so the compressed kernel's size is unchanged too.
  ASSERT_LE(packed.size(), build_sizes.packed_kernel_length);
  packed.resize(build_sizes.packed_kernel_length, 0);
  std::memcpy(packed_kernel, packed.data(), packed.size());
  {
    // The UEFI road's callback returns: all ones, and nothing was moved or relocated.
    mapped_region region(relocated_output, region_size());
    ASSERT_TRUE(region.ok());
    expect_reported_failure(relocated_output, "LZMA data is corrupt");
    EXPECT_TRUE(region.contents(0, c.decoded) == bytes(unpacked.begin(), unpacked.begin() + c.decoded));
    EXPECT_EQ(*region.at(c.decoded), untouched);
  }
  // The BIOS and 32-bit roads' callback halts with the message on the screen.
  mapped_region region(relocated_output, region_size());
  ASSERT_TRUE(region.ok());
  EXPECT_THROW(unpack_kernel_image(relocated_output, link_base, halt_with_message),
               machine_halt_exception);
  EXPECT_NE(screen().find("LZMA data is corrupt"), std::string::npos) << screen();
}

const early_end_case early_end_cases[] = {
    {"one_byte_short", 0x2003, false},
    {"half", 0x1002, false},
    {"half_with_the_full_length_declared", 0x1002, true},
};
INSTANTIATE_TEST_SUITE_P(Table, StreamEndingEarly, ::testing::ValuesIn(early_end_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelUnpack, TruncatedKernelReportsEofAndReturnsAllOnes) {
  small_kernel k = typical_kernel();
  install(k);
  build_sizes.packed_kernel_length = 100;
  mapped_region region(relocated_output, region_size());
  ASSERT_TRUE(region.ok());
  EXPECT_EQ(unpack_kernel_image(relocated_output, link_base, record_report), 0xFFFFFFFFu);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0], "unexpected EOF");
}

TEST_F(KernelUnpack, TableAllocationFailureReturnsAllOnesWithoutReport) {
  install(typical_kernel());
  unpack_heap_limit = unpack_heap_start + 0x1000;  // too small for the probability table
  mapped_region region(relocated_output, region_size());
  ASSERT_TRUE(region.ok());
  EXPECT_EQ(unpack_kernel_image(relocated_output, link_base, halt_with_message), 0xFFFFFFFFu);
  EXPECT_EQ(halt_count(), 0);
}

TEST_F(KernelUnpack, HeapIsSetUpOnlyWhenNobodyDidIt) {
  install(typical_kernel());
  {
    mapped_region region(relocated_output, region_size());
    ASSERT_TRUE(region.ok());
    unpack_heap_limit = unpack_heap_start + 0x8000;
    ASSERT_EQ(unpack_kernel_image(relocated_output, link_base, record_report), 0x40u);
    EXPECT_EQ(unpack_heap_start, u32(uintptr_t(test_heap)));
    EXPECT_EQ(unpack_heap_limit, unpack_heap_start + 0x8000);
  }
  {
    mapped_region region(relocated_output, region_size());
    ASSERT_TRUE(region.ok());
    unpack_heap_start = unpack_heap_limit = unpack_heap_next = 0;
    ASSERT_EQ(unpack_kernel_image(relocated_output, link_base, record_report), 0x40u);
    EXPECT_EQ(unpack_heap_start, u32(uintptr_t(unpack_heap_area)));
    EXPECT_EQ(unpack_heap_limit, unpack_heap_start + 0x10000);
    // The program-header copy came from the start of that heap, and it is empty again.
    EXPECT_EQ(unpack_heap_next, unpack_heap_start);
  }
}

}  // namespace
