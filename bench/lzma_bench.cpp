// Decodes one LZMA-alone stream with lzma_decode and (when built with liblzma) with liblzma's
// decoder, several rounds each, and prints the throughputs. The last line is the ratio.
//   lzma_bench <stream> <original>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "decompressor/lzma_decoder.h"
#if ORVEX_BENCH_LIBLZMA
#include <lzma.h>
#endif

namespace {

using bytes = std::vector<u8>;
// A decoder's speed comes from its fastest round, so a round slowed by other work on the machine
// does not lower the result.
constexpr int rounds = 7;

// Returns the whole file. It takes the size by seeking to the end, and a failed open or a short
// read ends the program, so main gets no partial data.
bytes read_file(const char* path) {
  bytes data;
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::fprintf(stderr, "lzma_bench: cannot read %s\n", path);
    std::exit(1);
  }
  std::fseek(f, 0, SEEK_END);
  data.resize(size_t(std::ftell(f)));
  std::fseek(f, 0, SEEK_SET);
  if (std::fread(data.data(), 1, data.size(), f) != data.size()) std::exit(1);
  std::fclose(f);
  return data;
}

void report_error(const char* message) { std::fprintf(stderr, "lzma_decode: %s\n", message); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both buffers must hold at least original.size() bytes. The first failure ends the run, so no
// throughput is printed for a wrong decode.
void check(const char* who, bool ok, const bytes& out, const bytes& original) {
  if (!ok || std::memcmp(out.data(), original.data(), original.size()) != 0) {
    std::fprintf(stderr, "lzma_bench: %s decoded the stream wrongly\n", who);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lzma_bench <stream> <original>\n");
    return 2;
  }
  const bytes stream = read_file(argv[1]);
  const bytes original = read_file(argv[2]);
  bytes out(original.size(), 0);
  const double megabytes = double(original.size()) / 1e6;
  std::printf("input: %s, %zu bytes -> %zu bytes; %d rounds, best of each\n", argv[1],
              stream.size(), original.size(), rounds);
#if ORVEX_BENCH_LIBLZMA
  std::printf("lzma_decode built for x86-64 at -O2, in one 64-bit process with liblzma\n");
#else
  std::printf("lzma_decode built with the boot image's flags (-m32 -march=i686 -O2)\n");
#endif

  // A start value of 1e9 seconds is longer than a real round, so the first round replaces it.
  double ours = 1e9;
#if ORVEX_BENCH_LIBLZMA
  double theirs = 1e9;
  lzma_stream s = LZMA_STREAM_INIT;
#endif
  for (int round = 0; round < rounds; ++round) {
    // Clearing before the clock starts keeps the previous round's correct bytes from passing the
    // check and leaves the memset out of the timing.
    std::memset(out.data(), 0, out.size());
    auto start = std::chrono::steady_clock::now();
    int r = lzma_decode(stream.data(), s32(stream.size()), no_more_input, out.data(),
                        u32(out.size()), report_error);
    double t = seconds_since(start);
    check("lzma_decode", r == 0, out, original);
    if (t < ours) ours = t;

#if ORVEX_BENCH_LIBLZMA
    std::memset(out.data(), 0, out.size());
    start = std::chrono::steady_clock::now();
    // Re-initialising the same stream keeps liblzma's dictionary allocation across rounds.
    bool ok = lzma_alone_decoder(&s, UINT64_MAX) == LZMA_OK;
    s.next_in = stream.data();
    s.avail_in = stream.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    // Input and output space are given whole, so one call must reach LZMA_STREAM_END; a plain
    // LZMA_OK would mean an unfinished stream.
    ok = ok && lzma_code(&s, LZMA_FINISH) == LZMA_STREAM_END;
    t = seconds_since(start);
    // The length test catches output that stops early where the missing tail is zeros, which the
    // cleared buffer would match.
    check("liblzma", ok && s.total_out == original.size(), out, original);
    if (t < theirs) theirs = t;
#endif
  }
  std::printf("lzma_decode: %.1f MB/s\n", megabytes / ours);
#if ORVEX_BENCH_LIBLZMA
  lzma_end(&s);
  std::printf("liblzma %s: %.1f MB/s\n", lzma_version_string(), megabytes / theirs);
  // Times are inverse to speed, so the quotient is theirs over ours: 2 s against 1 s prints 2.00,
  // meaning lzma_decode is twice as fast.
  std::printf("ratio ours/liblzma: %.2f\n", theirs / ours);
#endif
  return 0;
}
