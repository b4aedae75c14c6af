// Writes the decoder's peer fixtures with liblzma, the reference encoder: for each case
// <name>.raw (the data) and <name>.lzma (the stream). Runs at build time on the 64-bit host.
//   make_lzma_fixtures <output dir> <binary file> <text file>
#include <lzma.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bytes read_file(const char* path, size_t limit) {
  bytes data;
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::fprintf(stderr, "make_lzma_fixtures: cannot read %s\n", path);
    std::exit(1);
  }
  data.resize(limit);
  data.resize(std::fread(data.data(), 1, limit, f));
  std::fclose(f);
  return data;
}

void write_file(const std::string& path, const bytes& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "make_lzma_fixtures: cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

lzma_options_lzma options(uint32_t preset, uint32_t lc, uint32_t lp, uint32_t pb, uint32_t dict) {
  lzma_options_lzma o;
  if (lzma_lzma_preset(&o, preset)) std::exit(1);
  o.lc = lc;
  o.lp = lp;
  o.pb = pb;
  o.dict_size = dict;
  return o;
}

bytes run(lzma_stream* s, const bytes& data) {
  bytes out(data.size() + data.size() / 2 + 4096);
  s->next_in = data.data();
  s->avail_in = data.size();
  s->next_out = out.data();
  s->avail_out = out.size();
  lzma_ret r = lzma_code(s, LZMA_FINISH);
  if (r != LZMA_STREAM_END) {
    std::fprintf(stderr, "make_lzma_fixtures: liblzma failed (%d)\n", r);
    std::exit(1);
  }
  out.resize(out.size() - s->avail_out);
  lzma_end(s);
  return out;
}

// The LZMA-alone layout: declared size all ones, end marker.
bytes alone(const bytes& data, const lzma_options_lzma& o) {
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&s, &o) != LZMA_OK) std::exit(1);
  return run(&s, data);
}

// The declared size in the header and no end marker.
bytes sized_without_marker(const bytes& data, lzma_options_lzma o) {
  o.ext_flags = 0;
  lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&s, filters) != LZMA_OK) std::exit(1);
  bytes body = run(&s, data);
  bytes stream(13);
  stream[0] = static_cast<uint8_t>((o.pb * 5 + o.lp) * 9 + o.lc);
  for (int i = 0; i < 4; ++i) stream[1 + i] = static_cast<uint8_t>(o.dict_size >> (8 * i));
  for (int i = 0; i < 8; ++i) stream[5 + i] = static_cast<uint8_t>(uint64_t{data.size()} >> (8 * i));
  stream.insert(stream.end(), body.begin(), body.end());
  return stream;
}

void set_declared_size(bytes& stream, uint64_t size) {
  for (int i = 0; i < 8; ++i) stream[5 + i] = static_cast<uint8_t>(size >> (8 * i));
}
void set_dictionary_size(bytes& stream, uint32_t size) {
  for (int i = 0; i < 4; ++i) stream[1 + i] = static_cast<uint8_t>(size >> (8 * i));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_lzma_fixtures <output dir> <binary file> <text file>\n");
    return 2;
  }
  const std::string dir = argv[1];
  const bytes binary = read_file(argv[2], 400000);
  const bytes text = read_file(argv[3], 200000);
  auto emit = [&](const char* name, const bytes& data, const bytes& stream) {
    write_file(dir + "/" + name + ".raw", data);
    write_file(dir + "/" + name + ".lzma", stream);
  };
  auto head = [](const bytes& data, size_t n) { return bytes(data.begin(), data.begin() + n); };

  // The image's settings: preset 9e, lc 3, lp 0, pb 2, 64 MiB dictionary.
  const lzma_options_lzma image = options(9 | LZMA_PRESET_EXTREME, 3, 0, 2, 64u << 20);
  emit("image_binary", binary, alone(binary, image));
  emit("image_text", text, alone(text, image));
  emit("image_small", head(text, 2000), alone(head(text, 2000), image));
  emit("image_tiny", head(text, 300), alone(head(text, 300), image));
  emit("image_one_byte", head(binary, 1), alone(head(binary, 1), image));
  emit("image_empty", bytes(), alone(bytes(), image));

  // Other literal and position settings whose probability table fits the 64 KiB heap.
  const bytes mixed = head(binary, 100000);
  emit("lc0_lp0_pb0", mixed, alone(mixed, options(6, 0, 0, 0, 1u << 20)));
  emit("lc1_lp3_pb1", mixed, alone(mixed, options(6, 1, 3, 1, 1u << 20)));
  emit("lc0_lp4_pb4", mixed, alone(mixed, options(6, 0, 4, 4, 1u << 20)));
  emit("lc4_lp0_pb3", mixed, alone(mixed, options(6, 4, 0, 3, 1u << 16)));
  // A 4 KiB dictionary on 100 kB of data: matches limited by the dictionary, not the output.
  emit("small_dictionary", mixed, alone(mixed, options(6, 3, 0, 2, 4096)));
  // lc 4 + lp 2 needs a 101,996-byte table: more than the heap (and more than liblzma's encoder
  // takes, so the properties byte is set afterwards).
  bytes too_large = alone(mixed, image);
  too_large[0] = (2 * 5 + 2) * 9 + 4;
  emit("table_too_large", mixed, too_large);

  // The declared size in the header: with the end marker still behind it, and without one.
  bytes sized = alone(mixed, image);
  set_declared_size(sized, mixed.size());
  emit("sized_with_marker", mixed, sized);
  emit("sized_without_marker", mixed, sized_without_marker(mixed, image));

  // Dictionary size 0 reads as 1: a run of one byte needs nothing further back.
  bytes run_data(5000, 'a');
  bytes run_stream = alone(run_data, options(6, 3, 0, 2, 4096));
  set_dictionary_size(run_stream, 0);
  emit("dictionary_zero_run", run_data, run_stream);
  bytes far_stream = alone(head(text, 2000), image);
  set_dictionary_size(far_stream, 0);
  emit("dictionary_zero_text", head(text, 2000), far_stream);

  // Many streams of the image's settings (a smaller dictionary: it does not change how a stream
  // ends), from pieces of both files with a byte changed in each, so that every way the range
  // coder's flush can end is among them. Records: 4-byte length, the data, 4-byte length, the
  // stream.
  const lzma_options_lzma flushes = options(9 | LZMA_PRESET_EXTREME, 3, 0, 2, 1u << 16);
  bytes set;
  auto put_record = [&set](const bytes& part) {
    for (int i = 0; i < 4; ++i) set.push_back(static_cast<uint8_t>(part.size() >> (8 * i)));
    set.insert(set.end(), part.begin(), part.end());
  };
  uint32_t seed = 17;
  for (uint32_t i = 0; i < 400; ++i) {
    seed = seed * 1103515245u + 12345u;
    const bytes& source = i % 2 ? binary : text;
    size_t length = 64 + (seed >> 8) % 6000;
    size_t start = (seed >> 4) % (source.size() - length);
    bytes piece(source.begin() + start, source.begin() + start + length);
    piece[(seed >> 12) % length] ^= static_cast<uint8_t>(1 + i);
    put_record(piece);
    put_record(alone(piece, flushes));
  }
  write_file(dir + "/flush_set.bin", set);
  return 0;
}
