// The decoder against liblzma's streams, against streams built symbol by symbol, and against
// damaged streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "decompressor/lzma_decoder.h"
#include "decompressor/unpack_heap.h"
#include "tests/lzma/lzma_stream_builder.h"

namespace {

using bytes = std::vector<uint8_t>;

// A missing file is recorded as a failure without ending the test, and the caller gets an empty
// vector. A test that can't go on without the bytes has to assert on them itself.
bytes read_fixture(const std::string& name) {
  std::string path = std::string(ORVEX_LZMA_FIXTURES) + "/" + name;
  bytes data;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    ADD_FAILURE() << "missing fixture " << path;
    return data;
  }
  // An int, not a char type, so that a data byte 0xFF stays distinct from EOF.
  int c;
  while ((c = std::fgetc(f)) != EOF) data.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return data;
}

// Kept at namespace scope because the decoder reports through a plain function pointer, which
// can't carry a target of its own. SetUp empties the list, and a test that decodes in a loop has
// to clear it between rounds.
std::vector<std::string> reports;
void record_report(const char* message) { reports.emplace_back(message); }

// The unpack heap for these tests, 64 KiB. The heap variables are u32, so the address of this
// array has to fit in 32 bits.
alignas(8) uint8_t heap_area[0x10000];

constexpr size_t guard_size = 64;
constexpr uint8_t guard_byte = 0xA5;

// Output buffer of exactly the size the decoder is told, with guard bytes on both sides.
struct guarded_output {
  // The whole storage starts as guard bytes, the output area included, so a byte the decoder has
  // not written still reads 0xA5. The length here comes from the parameter, since the member size
  // is declared after storage and has no value yet.
  explicit guarded_output(size_t size) : storage(size + 2 * guard_size, guard_byte), size(size) {}
  uint8_t* data() { return storage.data() + guard_size; }
  bool guards_intact() const {
    for (size_t i = 0; i < guard_size; ++i)
      if (storage[i] != guard_byte || storage[guard_size + size + i] != guard_byte) return false;
    return true;
  }
  // Returns the first n output bytes. n must not exceed size, or guard bytes end up in the result.
  bytes contents(size_t n) const {
    return bytes(storage.begin() + guard_size, storage.begin() + guard_size + n);
  }
  bytes storage;
  size_t size;
};

// Holds the decoder to two rules around each test: the guards survive every decode() call, and no
// heap allocation is still live at the end. The heap variables and the report list are globals, so
// they are reset here rather than built per test.
class LzmaDecoder : public ::testing::Test {
 protected:
  void SetUp() override {
    reports.clear();
    unpack_heap_start = reinterpret_cast<u32>(heap_area);
    unpack_heap_limit = unpack_heap_start + 0x10000;
    // Zero stands for a heap not used since the reset. After an allocation is made and given back,
    // the value is unpack_heap_start instead, so the tests can tell a table that was freed from
    // one that was not requested.
    unpack_heap_next = 0;
    unpack_heap_live = 0;
  }
  void TearDown() override {
    // The probability table is given back on every way out.
    EXPECT_EQ(unpack_heap_live, 0);
  }
  // Bytes the last decode() said it wrote.
  u32 produced = 0xFFFFFFFF;
  // Hands over the whole stream as the input buffer, with no_more_input as the refill, so a
  // decoder that wants more bytes than the stream has gets an "unexpected EOF" report. The guard
  // check does not stop the test, and the result is still returned.
  int decode(const bytes& stream, guarded_output& out) {
    int r = lzma_decode(stream.data(), static_cast<s32>(stream.size()), no_more_input, out.data(),
                        static_cast<u32>(out.size), record_report, &produced);
    EXPECT_TRUE(out.guards_intact());
    return r;
  }
};

// --- liblzma as the peer ---------------------------------------------------------------------

class PeerStream : public LzmaDecoder, public ::testing::WithParamInterface<const char*> {};

TEST_P(PeerStream, DecodesToTheOriginalBytes) {
  const bytes data = read_fixture(std::string(GetParam()) + ".raw");
  const bytes stream = read_fixture(std::string(GetParam()) + ".lzma");
  // No valid stream is empty, since the header alone takes 13 bytes, so an empty vector means the
  // fixture is missing. The original bytes are not tested this way, because an original of length
  // zero is valid.
  ASSERT_FALSE(stream.empty());
  // The output has exactly the original's length, so writing one byte more would damage the rear
  // guard.
  guarded_output out(data.size());
  ASSERT_EQ(decode(stream, out), 0) << (reports.empty() ? "" : reports[0]);
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(out.contents(data.size()) == data);
}

INSTANTIATE_TEST_SUITE_P(Liblzma, PeerStream,
                         ::testing::Values("image_binary", "image_text", "image_small",
                                           "image_one_byte", "image_empty", "lc0_lp0_pb0",
                                           "lc1_lp3_pb1", "lc0_lp4_pb4", "lc4_lp0_pb3",
                                           "small_dictionary", "sized_with_marker",
                                           "sized_without_marker", "dictionary_zero_run"));

TEST_F(LzmaDecoder, ImageSettingsTakeTheDocumentedTableAndHeader) {
  const bytes stream = read_fixture("image_binary.lzma");
  ASSERT_GE(stream.size(), 13u);
  // The properties byte packs (pb * 5 + lp) * 9 + lc, and 0x5D is 93 = (2 * 5 + 0) * 9 + 3, so lc
  // = 3, lp = 0 and pb = 2. The table then has 1846 + (768 << 3) = 7990 two-byte entries, which is
  // the 15,980 bytes named below.
  EXPECT_EQ(stream[0], 0x5D);
  EXPECT_EQ(stream[4], 0x04);  // 64 MiB
  // Eight 0xFF bytes in the size field mean the length is unknown, so the stream has to finish
  // with an end marker.
  for (int i = 5; i < 13; ++i) EXPECT_EQ(stream[i], 0xFF);
  guarded_output out(read_fixture("image_binary.raw").size());
  ASSERT_EQ(decode(stream, out), 0);
  // One allocation of 15,980 bytes from the start, then the heap is empty again.
  EXPECT_EQ(unpack_heap_next, unpack_heap_start);
}

TEST_F(LzmaDecoder, DictionaryZeroRefusesAnyDistanceButOne) {
  guarded_output out(2000);
  // A dictionary size of 0 is taken as 1, so the first match that reaches further back than one
  // byte is corrupt. The fixture dictionary_zero_run, among the peer streams above, has the same
  // setting and decodes.
  EXPECT_EQ(decode(read_fixture("dictionary_zero_text.lzma"), out), -1);
  EXPECT_EQ(reports, std::vector<std::string>{"LZMA data is corrupt"});
}

TEST_F(LzmaDecoder, TableLargerThanTheHeapFailsWithoutReport) {
  guarded_output out(100000);
  EXPECT_EQ(decode(read_fixture("table_too_large.lzma"), out), -1);
  // The empty report list is what tells a failed table allocation from damaged data, as both
  // return -1.
  EXPECT_TRUE(reports.empty());
}

// --- the header ------------------------------------------------------------------------------

TEST_F(LzmaDecoder, PropertiesByte224IsAcceptedButItsTableNeverFits) {
  bytes stream = lzma_stream_builder(0, 0, 0, 4096, 1).literal('x').finish();
  // 224 = (4 * 5 + 4) * 9 + 8 is the highest valid properties byte: lc = 8, lp = 4, pb = 4. Its
  // table needs 1846 + (768 << 12) = 3,147,574 two-byte entries, about 6 MB against a heap of 64
  // KiB.
  stream[0] = 224;
  guarded_output out(16);
  EXPECT_EQ(decode(stream, out), -1);
  EXPECT_TRUE(reports.empty());
}

TEST_F(LzmaDecoder, PropertiesByte225IsABadHeaderAndAllocatesNothing) {
  bytes stream = lzma_stream_builder(0, 0, 0, 4096, 1).literal('x').finish();
  // One above the highest valid value: 225 would need pb = 5, and pb ends at 4.
  stream[0] = 225;
  guarded_output out(16);
  EXPECT_EQ(decode(stream, out), -1);
  EXPECT_EQ(reports, std::vector<std::string>{"bad header"});
  // Still the value from SetUp, so the header was refused before the heap was touched.
  EXPECT_EQ(unpack_heap_next, 0u);
}

TEST_F(LzmaDecoder, FirstCodeByteIsNotTested) {
  bytes stream = lzma_stream_builder(3, 0, 2, 4096, 3).literals("abc").finish();
  ASSERT_EQ(stream[13], 0);
  // Byte 13 is the first of the five code bytes after the header. The code register holds 32 bits,
  // so four more bytes shift this one out and its value can't affect the decoding.
  stream[13] = 0x77;
  guarded_output out(3);
  EXPECT_EQ(decode(stream, out), 0);
  EXPECT_EQ(out.contents(3), (bytes{'a', 'b', 'c'}));
}

// --- symbols built one by one ----------------------------------------------------------------

struct symbol_case {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything.
  void (*build)(lzma_stream_builder&);
  uint64_t declared;   // declared_unpacked_size
  uint32_t dictionary;
  size_t output_size;  // what the decoder is told it may write
  int result;
  // Applies to failing cases too: the bytes decoded before the fault stay in the output and are
  // compared.
  size_t written;      // bytes of the builder's data expected in the output
};

// A declared size of ~0ull means unknown, so those streams need an end marker to succeed. Cases
// with a real size may stop without one. The limits meet in different ways: the declared size, the
// dictionary and output_size each have cases just at the bound and just past it.
const symbol_case symbol_cases[] = {
    {"rep0 equal to out_pos copies from the first byte",
     [](lzma_stream_builder& b) { b.literals("abcd").match(4, 6).end_marker(); }, ~0ull, 4096,
     64, 0, 10},
    {"rep0 one beyond out_pos is corrupt",
     [](lzma_stream_builder& b) { b.literals("abcd").match(5, 2).end_marker(); }, ~0ull, 4096,
     64, -1, 4},
    {"rep0 beyond the dictionary is corrupt",
     [](lzma_stream_builder& b) { b.literals("abcdefgh").match(5, 2).end_marker(); }, ~0ull, 4,
     64, -1, 8},
    {"rep0 equal to the dictionary size is accepted",
     [](lzma_stream_builder& b) { b.literals("abcdefgh").match(4, 2).end_marker(); }, ~0ull, 4,
     64, 0, 10},
    {"a long repeat as the first symbol is corrupt",
     [](lzma_stream_builder& b) { b.repeat(0, 2).end_marker(); }, ~0ull, 4096, 64, -1, 0},
    {"a short repeat as the first symbol is corrupt",
     [](lzma_stream_builder& b) { b.short_repeat().end_marker(); }, ~0ull, 4096, 64, -1, 0},
    {"dictionary 0 reads as 1: a match at distance 1 is accepted",
     [](lzma_stream_builder& b) { b.literal('z').match(1, 9).end_marker(); }, ~0ull, 0, 64, 0,
     10},
    {"dictionary 0 reads as 1: distance 2 is corrupt",
     [](lzma_stream_builder& b) { b.literals("yz").match(2, 2).end_marker(); }, ~0ull, 0, 64, -1,
     2},
    {"a match of 5 at declared size - 3 writes 3 bytes, then is corrupt",
     [](lzma_stream_builder& b) { b.literals("abcdefg").match(7, 5); }, 10, 4096, 64, -1, 10},
    {"a match ending exactly at the declared size succeeds without end marker",
     [](lzma_stream_builder& b) { b.literals("abcdefg").match(7, 3); }, 10, 4096, 64, 0, 10},
    {"declared size reached: the rest of the stream is not looked at",
     [](lzma_stream_builder& b) { b.literals("abcd").match(9, 2); }, 4, 4096, 64, 0, 4},
    {"declared size 0 decodes nothing",
     [](lzma_stream_builder& b) { b.literals("abcd"); }, 0, 4096, 64, 0, 0},
    {"the end marker before the declared size ends the stream",
     [](lzma_stream_builder& b) { b.literals("abcd").end_marker(); }, 100, 4096, 64, 0, 4},
    // The output bound: nothing is written at or beyond output_size.
    {"a literal beyond the output buffer is corrupt",
     [](lzma_stream_builder& b) { b.literals("abcde").end_marker(); }, ~0ull, 4096, 4, -1, 4},
    {"a match running past the output buffer writes up to it, then is corrupt",
     [](lzma_stream_builder& b) { b.literals("abcd").match(4, 40).end_marker(); }, ~0ull, 4096,
     10, -1, 10},
    {"a short repeat at the end of the output buffer is corrupt",
     [](lzma_stream_builder& b) { b.literals("abcd").short_repeat().end_marker(); }, ~0ull, 4096,
     4, -1, 4},
    {"the end marker right at the end of the output buffer succeeds",
     [](lzma_stream_builder& b) { b.literals("abcd").match(2, 4).end_marker(); }, ~0ull, 4096, 8,
     0, 8},
    {"a declared size beyond the output buffer is bounded by the buffer",
     [](lzma_stream_builder& b) { b.literals("abcd").match(4, 12); }, 16, 4096, 12, -1, 12},
    {"every repeat slot and the short repeat",
     [](lzma_stream_builder& b) {
       // Leaves the repeat slots 0 to 3 holding distances 3, 5, 7 and 10, the newest first, with
       // 10 + 3 + 2 + 4 + 2 = 21 bytes written.
       b.literals("0123456789").match(10, 3).match(7, 2).match(5, 4).match(3, 2);
       // Using a slot moves its distance to the front, so the order of these calls matters.
       // repeat(3) takes 10, repeat(2) then takes 5, repeat(1) takes 10 again, and repeat(0) and
       // the short repeat stay on 10. They add 5 + 3 + 2 + 7 + 1 bytes and the literal one more,
       // for 40 in all.
       b.repeat(3, 5).repeat(2, 3).repeat(1, 2).repeat(0, 7).short_repeat().literal('!');
       // 273 is the longest match the format can express. With 40 bytes written, distance 30 is in
       // reach, and 40 + 273 + 17 gives the 330 expected below.
       b.match(30, 273).match(1, 17).end_marker();
     },
     ~0ull, 4096, 1024, 0, 330},
};

// GoogleTest finds this overload by the argument's type and prints the case name in place of the
// raw bytes of the struct.
void PrintTo(const symbol_case& c, std::ostream* os) { *os << c.name; }

class SymbolCase : public LzmaDecoder, public ::testing::WithParamInterface<symbol_case> {};

TEST_P(SymbolCase, DecodesAsTheFormatSays) {
  const symbol_case& c = GetParam();
  lzma_stream_builder b(3, 0, 2, c.dictionary, c.declared);
  c.build(b);
  const bytes stream = b.finish();
  guarded_output out(c.output_size);
  EXPECT_EQ(decode(stream, out), c.result);
  if (c.result == 0) {
    EXPECT_TRUE(reports.empty());
  } else {
    // Comparing the whole list also requires that the fault is reported exactly once.
    EXPECT_EQ(reports, std::vector<std::string>{"LZMA data is corrupt"});
  }
  // The count must be right on failure as well: a match cut off at the output bound counts the
  // part that was copied.
  EXPECT_EQ(produced, c.written);
  // Has to come before the comparison, which would otherwise form an iterator past the end of the
  // builder's data.
  ASSERT_LE(c.written, b.data().size());
  EXPECT_TRUE(out.contents(c.written) == bytes(b.data().begin(), b.data().begin() + c.written));
  // Not one byte beyond what the case allows.
  if (c.written < c.output_size) {
    // Works because guarded_output fills the output area with guard bytes too. When the output is
    // full, the next byte belongs to the rear guard, which decode() has already checked.
    EXPECT_EQ(out.data()[c.written], guard_byte);
  }
}

INSTANTIATE_TEST_SUITE_P(Built, SymbolCase, ::testing::ValuesIn(symbol_cases),
                         [](const ::testing::TestParamInfo<symbol_case>& info) {
                           // GoogleTest accepts only letters, digits and underscores in a
                           // parameter name, and the names must be unique. Two case names that
                           // differ only in punctuation or spaces would therefore collide.
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// --- end of input ----------------------------------------------------------------------------

TEST_F(LzmaDecoder, TruncatedStreamsReportEofAndFailAfterTheSymbol) {
  const bytes full = read_fixture("image_small.lzma");
  const bytes data = read_fixture("image_small.raw");
  // Makes the cut at half the length land beyond byte 18, where the header and the five code bytes
  // end, so that it falls among the coded symbols.
  ASSERT_GT(full.size(), 40u);
  // In the header, in the five code bytes, in the middle, inside the end marker (the last byte).
  for (size_t cut : {size_t{0}, size_t{1}, size_t{7}, size_t{14}, size_t{17}, full.size() / 2,
                     full.size() - 1}) {
    SCOPED_TRACE(cut);
    reports.clear();
    bytes stream(full.begin(), full.begin() + cut);
    // A copy on the heap of exactly cut bytes, so reading past it is caught by the sanitizers.
    guarded_output out(data.size());
    EXPECT_EQ(decode(stream, out), -1);
    ASSERT_FALSE(reports.empty());
    // Only the first report is fixed. After the shortage the decoder works on stale bytes, and
    // further reports may follow.
    EXPECT_EQ(reports[0], "unexpected EOF");
  }
}

TEST_F(LzmaDecoder, EveryMissingByteIsReportedAgain) {
  // The second literal needs bytes beyond the input: reported byte by byte, then -1 after it.
  bytes stream = lzma_stream_builder(3, 0, 2, 4096, ~0ull).literals("ab").end_marker().finish();
  guarded_output out(16);
  // The 13 header bytes and the five code bytes: decoding can start, but the first time the range
  // needs another byte the input has run out.
  const size_t short_length = 13 + 5;
  stream.resize(short_length);
  EXPECT_EQ(decode(stream, out), -1);
  ASSERT_GE(reports.size(), 1u);
  for (const std::string& r : reports) EXPECT_EQ(r, "unexpected EOF");
}

TEST_F(LzmaDecoder, HeaderCutShortNeverSucceeds) {
  // One byte: the rest of the header is read as that byte again (0), which makes a declared size
  // of 0. The shortage has been reported, so this must not pass for a decoded stream.
  const bytes stream = {0x00};
  guarded_output out(16);
  EXPECT_EQ(decode(stream, out), -1);
  EXPECT_FALSE(reports.empty());
}

TEST_F(LzmaDecoder, RangeDecoderRefillAsksAtTheBufferStartAndReportsEmptyRefills) {
  static uint8_t buffer[4] = {1, 2, 3, 4};
  // Static, like buffer, so that the lambda below can use it without a capture and still convert
  // to the function pointer that refill needs.
  static s32 given;
  range_decoder rd{};
  rd.buffer = buffer;
  rd.error = record_report;
  // Stands in for a reader. It checks where and how much the decoder asks for, writes nothing, and
  // returns the count chosen in given.
  rd.refill = [](u8* b, s32 size) -> s32 {
    EXPECT_EQ(b, buffer);
    EXPECT_EQ(size, 0x10000);
    return given;
  };
  given = 3;
  range_decoder_refill(&rd);
  EXPECT_EQ(rd.buffer_size, 3);
  EXPECT_EQ(rd.input_next, buffer);
  EXPECT_EQ(rd.input_end, buffer + 3);
  EXPECT_TRUE(reports.empty());
  given = -1;
  range_decoder_refill(&rd);
  EXPECT_EQ(rd.buffer_size, -1);
  // The read position goes back to the buffer start even though the refill failed, so a decoder
  // that carries on reads old bytes there.
  EXPECT_EQ(rd.input_next, buffer);
  EXPECT_EQ(reports, std::vector<std::string>{"unexpected EOF"});
  uint8_t untouched = 7;
  EXPECT_EQ(no_more_input(&untouched, 1), -1);
  EXPECT_EQ(untouched, 7);
}

TEST_F(LzmaDecoder, RangeDecodeBitAdaptsAndNormalises) {
  static uint8_t input[] = {0xAB};
  range_decoder rd{};
  rd.buffer = input;
  rd.input_next = input;
  rd.input_end = input + 1;
  rd.buffer_size = 1;
  rd.error = record_report;
  rd.refill = no_more_input;
  rd.Range = 0x00FFFFFF;  // below 2^24: one byte is taken first
  rd.Code = 0;
  u16 p = 1024;
  u32 symbol = 1;
  EXPECT_EQ(range_decode_bit(&rd, &p, &symbol), 0u);
  EXPECT_EQ(rd.input_next, input + 1);
  // Normalising shifts Range to 0xFFFFFF00 and brings the input byte into the low end of Code.
  EXPECT_EQ(rd.Code, 0xABu);
  // The bound is (0xFFFFFF00 >> 11) * 1024 = 0x1FFFFF * 1024 = 0x7FFFFC00. Code is 0xAB, below it,
  // so the bit is 0 and Range shrinks to the bound.
  EXPECT_EQ(rd.bound, (0xFFFFFF00u >> 11) * 1024);
  EXPECT_EQ(rd.Range, rd.bound);
  // After a 0 the probability moves up by a 32nd of its distance to 2048: 1024 + 32 = 1056.
  EXPECT_EQ(p, 1024 + (2048 - 1024) / 32);
  EXPECT_EQ(symbol, 2u);
  rd.Code = rd.Range - 1;  // at or above the next bound: a 1
  // Range is 0x7FFFFC00 by now, above 2^24, so no input is taken. The new bound is 0xFFFFF * 2000
  // = 2,097,150,000, and Code at 2,147,482,623 lies above it.
  u16 q = 2000;
  EXPECT_EQ(range_decode_bit(&rd, &q, &symbol), 1u);
  // After a 1 the probability falls by a 32nd of itself, rounded down: 2000 - 62 = 1938.
  EXPECT_EQ(q, 2000 - 2000 / 32);
  // Each bit is appended at the low end of symbol: 1 became 2 with the 0, and 2 * 2 + 1 = 5 with
  // the 1.
  EXPECT_EQ(symbol, 5u);
}

// --- damaged streams -------------------------------------------------------------------------

struct damage_case {
  const char* fixture;
  bool every_value;  // all 255 changes of each byte, or four bit patterns
};
void PrintTo(const damage_case& c, std::ostream* os) { *os << c.fixture; }

class DamagedStream : public LzmaDecoder, public ::testing::WithParamInterface<damage_case> {};

TEST_P(DamagedStream, EverySingleByteChangeAndTruncationStaysInsideTheOutput) {
  const bytes original = read_fixture(std::string(GetParam().fixture) + ".lzma");
  const bytes data = read_fixture(std::string(GetParam().fixture) + ".raw");
  ASSERT_FALSE(original.empty());
  size_t outcomes[2] = {};  // decoded, failed with a report
  // An ASSERT inside the lambda leaves only the lambda, so the loops below go on with the next
  // stream. changed is the index of the altered byte and is used in the messages and in the check
  // on silent failures.
  auto check = [&](const bytes& stream, size_t changed) {
    reports.clear();
    // A table the heap cannot hold leaves it exhausted for good, as unpacker heaps are.
    SetUp();
    guarded_output out(data.size());
    int r = lzma_decode(stream.data(), static_cast<s32>(stream.size()), no_more_input,
                        out.data(), static_cast<u32>(out.size), record_report);
    ASSERT_TRUE(out.guards_intact()) << "byte " << changed;
    ASSERT_EQ(unpack_heap_live, 0);
    // The decoded bytes are not compared, because a changed stream may still be a valid one for
    // different data. Success only has to come without a report.
    if (r == 0) {
      ASSERT_TRUE(reports.empty()) << "byte " << changed;
      ++outcomes[0];
    } else {
      ASSERT_EQ(r, -1);
      // Only a properties byte whose table outgrows the heap fails without a word.
      if (reports.empty()) {
        ASSERT_EQ(changed, 0u);
      } else {
        ++outcomes[1];
      }
    }
  };
  for (size_t i = 0; i < original.size(); ++i) {
    if (GetParam().every_value) {
      for (unsigned mask = 1; mask < 256; ++mask) {
        bytes stream = original;
        // XOR with a non-zero mask can't leave the byte as it was, and the masks 1 to 255 reach
        // all the other values it can take.
        stream[i] ^= static_cast<uint8_t>(mask);
        check(stream, i);
      }
    } else {
      for (uint8_t mask : {0x01, 0x10, 0x80, 0xFF}) {
        bytes stream = original;
        stream[i] ^= mask;
        check(stream, i);
      }
    }
    // Truncation to i bytes, starting with the empty stream. The index passed is no real position,
    // so a truncated stream that failed without a report would break the check that only byte 0
    // may do so.
    check(bytes(original.begin(), original.begin() + i), ~size_t{0});
  }
  EXPECT_GT(outcomes[1], 0u);
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedStream,
                         ::testing::Values(damage_case{"image_small", false},
                                           damage_case{"image_tiny", true}),
                         [](const auto& info) { return std::string(info.param.fixture); });

// --- the packing tool's entry ----------------------------------------------------------------

TEST_F(LzmaDecoder, MeasuredExcessIsExactlyTheRoomAnInPlaceDecodeNeeds) {
  const bytes stream = read_fixture("image_text.lzma");
  const bytes data = read_fixture("image_text.raw");
  bytes out(data.size());
  lzma_stream_measure m;
  ASSERT_EQ(lzma_decode_measured(stream.data(), stream.size(), out.data(), out.size(), &m), 0);
  EXPECT_EQ(m.failure, nullptr);
  EXPECT_EQ(m.produced, data.size());
  EXPECT_EQ(m.consumed, stream.size());
  EXPECT_TRUE(out == data);
  // At the end of the stream the output is ahead of the input by data size minus stream size, so
  // the maximum can't be lower. For example, 1000 bytes from a 400-byte stream give at least 600.
  ASSERT_GE(m.max_excess, static_cast<int64_t>(data.size()) - static_cast<int64_t>(stream.size()));

  // With the stream placed max_excess bytes after the output start, decoding in place succeeds;
  // one byte less and the decoder overwrites input it has not read yet.
  for (int64_t gap : {m.max_excess, m.max_excess - 1}) {
    SCOPED_TRACE(gap);
    reports.clear();
    // Holds the stream at its offset and the full output from the start. The gap must not be
    // negative, so the second round needs max_excess to be at least 1, which holds whenever the
    // stream is smaller than the data.
    bytes area(static_cast<size_t>(gap) + stream.size() + data.size());
    std::memcpy(area.data() + gap, stream.data(), stream.size());
    int r = lzma_decode(area.data() + gap, static_cast<s32>(stream.size()), no_more_input,
                        area.data(), static_cast<u32>(data.size()), record_report);
    // Overwritten input may make the decoder fail or may yield wrong bytes with a result of 0.
    // Either one counts as not the same.
    bool same = r == 0 && std::memcmp(area.data(), data.data(), data.size()) == 0;
    EXPECT_EQ(same, gap == m.max_excess);
  }
}

TEST_F(LzmaDecoder, MeasuredDecodeRefusesWhatTheImageCouldNotDecode) {
  const bytes stream = read_fixture("table_too_large.lzma");
  bytes out(100000);
  lzma_stream_measure m;
  EXPECT_EQ(lzma_decode_measured(stream.data(), stream.size(), out.data(), out.size(), &m), -1);
  ASSERT_NE(m.failure, nullptr);
  const bytes good = read_fixture("image_small.lzma");
  bytes small(100);
  // The same m is used again, so this call has to replace the failure text left by the one before.
  // The buffer of 100 bytes is too short for the data, which is reported as corruption once it is
  // full.
  EXPECT_EQ(lzma_decode_measured(good.data(), good.size(), small.data(), small.size(), &m), -1);
  EXPECT_STREQ(m.failure, "LZMA data is corrupt");
  EXPECT_EQ(m.produced, 100u);
}

}  // namespace

namespace {

struct flush_case {
  bytes data, stream;
};

// The many streams liblzma wrote for the flush's sake (make_lzma_fixtures.cpp).
std::vector<flush_case> flush_set() {
  const bytes set = read_fixture("flush_set.bin");
  std::vector<flush_case> cases;
  size_t at = 0;
  auto record = [&] {
    uint32_t length = uint32_t(set[at]) | uint32_t(set[at + 1]) << 8 | uint32_t(set[at + 2]) << 16 |
                      uint32_t(set[at + 3]) << 24;
    bytes part(set.begin() + at + 4, set.begin() + at + 4 + length);
    at += 4 + length;
    return part;
  };
  while (at + 8 <= set.size()) {
    flush_case c;
    c.data = record();
    c.stream = record();
    cases.push_back(c);
  }
  return cases;
}

}  // namespace

// The measure reads a stream to the last byte its encoder wrote, the range coder's last
// normalisation behind the end marker included, so the length it gives is the stream's own; the
// boot's decoder stops before that byte for some streams. Every stream of the set, decoded with
// its last byte changed, with a first range-coder byte other than 0, or without its last byte,
// is refused, as the reference decoder refuses them.
TEST_F(LzmaDecoder, MeasuredLengthIsTheLengthTheEncoderWroteAndItsEndIsChecked) {
  const auto cases = flush_set();
  ASSERT_EQ(cases.size(), 400u);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE("stream " + std::to_string(i) + " of " + std::to_string(c.stream.size()) + " bytes");
    bytes out(c.data.size());
    lzma_stream_measure m;
    ASSERT_EQ(lzma_decode_measured(c.stream.data(), c.stream.size(), out.data(), out.size(), &m), 0) << m.failure;
    EXPECT_EQ(m.consumed, c.stream.size());
    EXPECT_TRUE(out == c.data);
    // Bytes behind the stream are not its own.
    bytes longer = c.stream;
    longer.push_back(0);
    ASSERT_EQ(lzma_decode_measured(longer.data(), longer.size(), out.data(), out.size(), &m), 0);
    EXPECT_EQ(m.consumed, c.stream.size());

    bytes damaged = c.stream;
    damaged.back() ^= 0x01;
    EXPECT_EQ(lzma_decode_measured(damaged.data(), damaged.size(), out.data(), out.size(), &m), -1);
    damaged = c.stream;
    damaged[13] = 0x01;
    EXPECT_EQ(lzma_decode_measured(damaged.data(), damaged.size(), out.data(), out.size(), &m), -1);
    damaged.assign(c.stream.begin(), c.stream.end() - 1);
    EXPECT_EQ(lzma_decode_measured(damaged.data(), damaged.size(), out.data(), out.size(), &m), -1);
  }
}

// The damaged flush and the leading byte each have their own report.
TEST_F(LzmaDecoder, MeasuredDecodeNamesADamagedEndAndALeadingByte) {
  const bytes stream = read_fixture("image_small.lzma");
  bytes out(2000);
  lzma_stream_measure m;
  bytes damaged = stream;
  damaged.back() ^= 0x80;
  EXPECT_EQ(lzma_decode_measured(damaged.data(), damaged.size(), out.data(), out.size(), &m), -1);
  EXPECT_STREQ(m.failure, lzma_flush_damaged_message);
  damaged = stream;
  damaged[13] = 0x01;
  EXPECT_EQ(lzma_decode_measured(damaged.data(), damaged.size(), out.data(), out.size(), &m), -1);
  EXPECT_STREQ(m.failure, lzma_leading_byte_message);
}
