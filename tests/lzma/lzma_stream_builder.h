// A small LZMA encoder without a match finder: the test names every symbol (literal, match,
// repeat, end marker) and gets the stream that codes exactly that, including symbols a real
// encoder never emits (a repeat first, a distance beyond the data, a match past the end).
#pragma once

#include <cstdint>
#include <vector>

// The fuzz harnesses use the builder to code their inputs; the builder's own branches are not what
// they explore, so it is kept out of the coverage instrumentation there.
#if defined(__clang__)
#define LZMA_BUILDER_HOT __attribute__((no_sanitize("coverage")))
#else
#define LZMA_BUILDER_HOT
#endif

// Codes symbols one at a time into an LZMA stream through an adaptive range coder. Each symbol
// method sends its decisions through encode_bit and the tree helpers. All but end_marker then
// append the bytes the symbol stands for to data_ and advance state_. Probability indices depend
// on state_ and on the size of data_, so a symbol must be fully coded before either changes.
// finish() flushes the coder, so it comes once, after the last symbol.
class lzma_stream_builder {
 public:
  // 1846 fixed probabilities come first, then 0x300 for each literal context: lc 3, lp 0 gives
  // 1846 + 768 * 8 = 7990. 1024 of 2048 makes both bit values equally likely at the start.
  lzma_stream_builder(uint32_t lc, uint32_t lp, uint32_t pb, uint32_t dictionary_size,
                      uint64_t declared_size)
      : lc_(lc), lp_(lp), pb_(pb), probs_(1846 + (0x300u << (lc + lp)), 1024) {
    // For lc 3, lp 0, pb 2 this is (2 * 5 + 0) * 9 + 3 = 93, or 0x5D.
    header_.push_back(static_cast<uint8_t>((pb * 5 + lp) * 9 + lc));
    for (int i = 0; i < 4; ++i) header_.push_back(static_cast<uint8_t>(dictionary_size >> (8 * i)));
    for (int i = 0; i < 8; ++i) header_.push_back(static_cast<uint8_t>(declared_size >> (8 * i)));
  }

  LZMA_BUILDER_HOT lzma_stream_builder& literal(uint8_t byte) {
    encode_bit(is_match_index(), 0);
    uint32_t prev = data_.empty() ? 0 : data_.back();
    // The low lp position bits sit above the top lc bits of the previous byte: with lc 3, lp 0 and
    // a previous byte 0x61, the context is 3.
    uint32_t context = ((pos() & ((1u << lp_) - 1)) << lc_) + (prev >> (8 - lc_));
    uint32_t base = 1846 + 0x300 * context;
    uint32_t symbol = 1;
    // States 7 and up mean the last symbol was a copy. The byte at rep_[0] then helps predict this
    // literal, until the first bit that differs from it; the remaining bits use the plain tree.
    if (state_ >= 7) {
      uint32_t match_byte = source_byte(rep_[0]);
      bool same = true;
      for (int i = 7; i >= 0; --i) {
        uint32_t bit = (byte >> i) & 1;
        if (same) {
          uint32_t match_bit = (match_byte >> i) & 1;
          encode_bit(base + 0x100 + (match_bit << 8) + symbol, bit);
          same = match_bit == bit;
        } else {
          encode_bit(base + symbol, bit);
        }
        symbol = symbol * 2 + bit;
      }
    } else {
      for (int i = 7; i >= 0; --i) {
        uint32_t bit = (byte >> i) & 1;
        encode_bit(base + symbol, bit);
        symbol = symbol * 2 + bit;
      }
    }
    data_.push_back(byte);
    // The result is below 7 whatever the old state was: 7 becomes 4, 9 becomes 6, 11 becomes 5.
    state_ = state_ < 4 ? 0 : (state_ < 10 ? state_ - 3 : state_ - 6);
    return *this;
  }

  // distance is rep0 as the decoder sees it (1 = the previous byte); length 2 to 273.
  lzma_stream_builder& match(uint32_t distance, uint32_t length) {
    uint32_t ps = pos_state();
    encode_bit(is_match_index(), 1);
    encode_bit(192 + state_, 0);
    rep_[3] = rep_[2];
    rep_[2] = rep_[1];
    rep_[1] = rep_[0];
    encode_length(818, length - 2, ps);
    encode_distance(distance - 1, length - 2);
    rep_[0] = distance;
    state_ = state_ < 7 ? 7 : 10;
    copy(distance, length);
    return *this;
  }

  // A long repeat of rep[index] (0 to 3).
  lzma_stream_builder& repeat(uint32_t index, uint32_t length) {
    uint32_t ps = pos_state();
    encode_bit(is_match_index(), 1);
    encode_bit(192 + state_, 1);
    if (index == 0) {
      encode_bit(204 + state_, 0);
      encode_bit(240 + state_ * 16 + ps, 1);
    } else {
      encode_bit(204 + state_, 1);
      // Read before the shifts below overwrite it. The chosen distance moves to the front: {a, b,
      // c, d} becomes {c, a, b, d} for index 2 and {d, a, b, c} for index 3.
      uint32_t distance = rep_[index];
      if (index == 1) {
        encode_bit(216 + state_, 0);
      } else {
        encode_bit(216 + state_, 1);
        encode_bit(228 + state_, index == 2 ? 0 : 1);
        if (index == 3) rep_[3] = rep_[2];
        rep_[2] = rep_[1];
      }
      rep_[1] = rep_[0];
      rep_[0] = distance;
    }
    encode_length(1332, length - 2, ps);
    state_ = state_ < 7 ? 8 : 11;
    copy(rep_[0], length);
    return *this;
  }

  lzma_stream_builder& short_repeat() {
    encode_bit(is_match_index(), 1);
    encode_bit(192 + state_, 1);
    encode_bit(204 + state_, 0);
    encode_bit(240 + state_ * 16 + pos_state(), 0);
    state_ = state_ < 7 ? 9 : 11;
    copy(rep_[0], 1);
    return *this;
  }

  // Coded as a match of length 2 whose distance value is 0xFFFFFFFF; data_, rep_ and state_ stay
  // as they were.
  lzma_stream_builder& end_marker() {
    uint32_t ps = pos_state();
    encode_bit(is_match_index(), 1);
    encode_bit(192 + state_, 0);
    encode_length(818, 0, ps);
    encode_distance(0xFFFFFFFF, 0);
    return *this;
  }

  lzma_stream_builder& literals(const char* text) {
    while (*text) literal(static_cast<uint8_t>(*text++));
    return *this;
  }

  // Header plus range-coded data, flushed.
  std::vector<uint8_t> finish() {
    // Five shifts push out the held cache byte, any pending 0xFF bytes and the four bytes still in
    // low_.
    for (int i = 0; i < 5; ++i) shift_low();
    std::vector<uint8_t> stream = header_;
    stream.insert(stream.end(), out_.begin(), out_.end());
    return stream;
  }

  // What a decoder produces from the symbols so far (bytes a bad match would copy from outside
  // the data read as 0).
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  uint32_t pos() const { return static_cast<uint32_t>(data_.size()); }
  uint32_t pos_state() const { return pos() & ((1u << pb_) - 1); }
  uint32_t is_match_index() const { return state_ * 16 + pos_state(); }
  uint8_t source_byte(uint32_t distance) const {
    return distance <= data_.size() ? data_[data_.size() - distance] : 0;
  }
  // data_ grows during the loop, so a copy may overlap its own output: after "ab", distance 2 and
  // length 5 append "ababa".
  void copy(uint32_t distance, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) data_.push_back(source_byte(distance));
  }

  // p is the chance of a 0 bit out of 2048. From 1024, a 0 moves it to 1056 and a 1 to 992. The
  // shift by 5 stops it between 31 and 2017, so neither part of the range is ever empty.
  LZMA_BUILDER_HOT void encode_bit(uint32_t index, uint32_t bit) {
    uint16_t& p = probs_[index];
    uint32_t bound = (range_ >> 11) * p;
    if (bit == 0) {
      range_ = bound;
      p = static_cast<uint16_t>(p + ((2048 - p) >> 5));
    } else {
      low_ += bound;
      range_ -= bound;
      p = static_cast<uint16_t>(p - (p >> 5));
    }
    normalize();
  }
  void encode_direct(uint32_t value, uint32_t count) {
    for (int i = static_cast<int>(count) - 1; i >= 0; --i) {
      range_ >>= 1;
      if ((value >> i) & 1) low_ += range_;
      normalize();
    }
  }
  // Highest bit first. The leading 1 in m gives each prefix its own probability: 5 in three bits
  // uses base + 1, + 3 and + 6.
  void encode_tree(uint32_t base, uint32_t bits, uint32_t value) {
    uint32_t m = 1;
    for (int i = static_cast<int>(bits) - 1; i >= 0; --i) {
      uint32_t bit = (value >> i) & 1;
      encode_bit(base + m, bit);
      m = m * 2 + bit;
    }
  }
  // Lowest bit first: 6 in three bits uses base + 1, + 2 and + 5.
  void encode_reverse_tree(uint32_t base, uint32_t bits, uint32_t value) {
    uint32_t m = 1;
    for (uint32_t i = 0; i < bits; ++i) {
      uint32_t bit = value & 1;
      value >>= 1;
      encode_bit(base + m, bit);
      m = m * 2 + bit;
    }
  }
  // len is the match length minus 2, so the branches cover lengths 2 to 9, 10 to 17 and 18 to 273.
  // A table takes 514 entries, which is why the one at 818 ends where the one at 1332 begins.
  void encode_length(uint32_t base, uint32_t len, uint32_t ps) {
    if (len < 8) {
      encode_bit(base, 0);
      encode_tree(base + 2 + ps * 8, 3, len);
    } else if (len < 16) {
      encode_bit(base, 1);
      encode_bit(base + 1, 0);
      encode_tree(base + 130 + ps * 8, 3, len - 8);
    } else {
      encode_bit(base, 1);
      encode_bit(base + 1, 1);
      encode_tree(base + 258, 8, len - 16);
    }
  }
  // value = rep0 - 1; len = match length - 2.
  void encode_distance(uint32_t value, uint32_t len) {
    uint32_t slot;
    // Small values are their own slot; the other branch needs a bit below the top one, and
    // __builtin_clz(0) is undefined.
    if (value < 4) {
      slot = value;
    } else {
      uint32_t top = 31 - static_cast<uint32_t>(__builtin_clz(value));
      slot = 2 * top + ((value >> (top - 1)) & 1);
    }
    encode_tree(432 + (len < 3 ? len : 3) * 64, 6, slot);
    if (slot < 4) return;
    // Value 100 has slot 13, footer 5, base 96 and reduced 4. Value 1000 has slot 19, footer 8,
    // base 768 and reduced 232, sent as 14 in four direct bits and then 8 through the reverse
    // tree.
    uint32_t footer = (slot >> 1) - 1;
    uint32_t base = (2 | (slot & 1)) << footer;
    uint32_t reduced = value - base;
    if (slot < 14) {
      encode_reverse_tree(688 + base - slot - 1, footer, reduced);
    } else {
      encode_direct(reduced >> 4, footer - 4);
      encode_reverse_tree(802, 4, reduced & 15);
    }
  }

  LZMA_BUILDER_HOT void normalize() {
    while (range_ < (1u << 24)) {
      range_ <<= 8;
      shift_low();
    }
  }
  LZMA_BUILDER_HOT void shift_low() {
    // A carry can still ripple into bytes already shifted out of low_, so a top byte of 0xFF
    // without a carry is only counted. With cache_ 0x12, two 0xFF pending and a carry, the output
    // is 0x13, 0x00, 0x00.
    if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
      uint8_t carry = static_cast<uint8_t>(low_ >> 32);
      uint8_t temp = cache_;
      do {
        out_.push_back(static_cast<uint8_t>(temp + carry));
        temp = 0xFF;
      } while (--cache_size_ != 0);
      cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    ++cache_size_;
    low_ = (low_ & 0x00FFFFFFu) << 8;
  }

  uint32_t lc_, lp_, pb_;
  std::vector<uint16_t> probs_;
  std::vector<uint8_t> header_, out_, data_;
  uint32_t state_ = 0;
  uint32_t rep_[4] = {1, 1, 1, 1};
  uint64_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFF;
  uint8_t cache_ = 0;
  // Counts cache_ plus the pending 0xFF bytes. Starting at 1 makes the initial zero cache_ the
  // first byte of the coded data.
  uint64_t cache_size_ = 1;
};
