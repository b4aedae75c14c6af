// LZMA-alone decoder writing straight into its output, which doubles as the dictionary.
//
// The symbol loop keeps the range coder's Code and Range, the input pointer and the output pointer
// in locals so the compiler can hold them in registers; the range_decoder record is brought up to
// date only when the decoder calls out (refill, error callback).

#include "decompressor/lzma_decoder.h"

#include "common/little_endian.h"

#if !ORVEX_LZMA_TOOL
#include "decompressor/unpack_heap.h"
#endif

namespace {

constexpr u32 top_value = 1u << 24;
constexpr u32 probability_bits = 11;
constexpr u32 probability_one = 1u << probability_bits;
constexpr u32 adaptation_shift = 5;
// p + (2048 - p) / 32 == p - (p - 2017) / 32, dividing with an arithmetic shift (rounding down).
constexpr u32 probability_adapt_zero = probability_one - ((1u << adaptation_shift) - 1);
constexpr u16 probability_half = probability_one / 2;
constexpr s32 refill_request = 0x10000;

// Probability model layout: first index of each group.
constexpr u32 is_match = 0;
constexpr u32 is_rep = 192;
constexpr u32 is_rep_g0 = 204;
constexpr u32 is_rep_g1 = 216;
constexpr u32 is_rep_g2 = 228;
constexpr u32 is_rep0_long = 240;
constexpr u32 pos_slot = 432;
// The distance bits below the two top ones, for slots 4 to 13: each slot has its own reverse
// tree. Slots from 14 up code all but the last four of them directly, and those four with
// align_bits.
constexpr u32 slot_tree_distance_bits = 688;
constexpr u32 align_bits = 802;
constexpr u32 len_coder = 818;
constexpr u32 rep_len_coder = 1332;
constexpr u32 literal_probs = 1846;
constexpr u32 literal_coder_size = 0x300;

// Within a length coder.
constexpr u32 len_choice = 0;
constexpr u32 len_choice2 = 1;
constexpr u32 len_low = 2;
constexpr u32 len_mid = 130;
constexpr u32 len_high = 258;

constexpr u32 header_size = 13;
constexpr u32 largest_properties_byte = 224;
constexpr u32 literal_states = 7;  // a state at or above this means a match came last

const char message_bad_header[] = "bad header";
const char message_eof[] = "unexpected EOF";

// What the decoder needs besides the public record: whether the caller's buffer ever held a byte
// (after a failed refill the byte taken is the buffer's first, which must exist to be read).
struct decode_context {
  range_decoder rd;
  bool buffer_has_byte;
};

// Input exhausted: refill, and when that yields nothing take the first byte of the buffer again,
// as every further byte needed repeats the refill and its report.
__attribute__((noinline)) u32 take_byte_slow(decode_context* ctx) {
  range_decoder* rd = &ctx->rd;
  range_decoder_refill(rd);
  if (rd->input_next < rd->input_end) return *rd->input_next++;
  return ctx->buffer_has_byte ? rd->buffer[0] : 0;
}

struct stream_properties {
  u32 lc, lp, pb;
  u32 dictionary_size;
  u64 declared_unpacked_size;
};

u32 probability_count(const stream_properties& p) {
  return literal_probs + (literal_coder_size << (p.lc + p.lp));
}

// Tells the symbol loop whether to track the largest excess of output over input.
struct no_measure {
  void after_symbol(size_t, size_t) {}
};
struct excess_measure {
  int64_t max_excess = INT64_MIN;
  void after_symbol(size_t produced, size_t consumed) {
    int64_t excess = static_cast<int64_t>(produced) - static_cast<int64_t>(consumed);
    if (excess > max_excess) max_excess = excess;
  }
};

enum class loop_result { done, corrupt, short_input };

// The symbol loop (header and the five code bytes already taken). Returns how it ended; the
// caller reports and releases.
template <typename Measure>
loop_result decode_symbols(decode_context* ctx, const stream_properties& props, u16* probs,
                           u8* output, size_t output_size, u8** end_out, Measure& measure) {
  range_decoder* rd = &ctx->rd;
  const u8* in = rd->input_next;
  const u8* in_end = rd->input_end;
  u32 range = rd->Range;
  u32 code = rd->Code;

  // Reaching the declared size ends the stream; reaching the end of the buffer first leaves only
  // room for the end marker.
  bool stop_at_end = props.declared_unpacked_size <= static_cast<u64>(output_size);
  u8* const write_end = output + (stop_at_end ? static_cast<size_t>(props.declared_unpacked_size)
                                              : output_size);
  u8* op = output;

  const u32 pos_state_mask = (1u << props.pb) - 1;
  const u32 literal_pos_mask = (1u << props.lp) - 1;
  const u32 lc = props.lc;
  const u32 dictionary_size = props.dictionary_size;

  u32 state = 0;
  u32 rep0 = 1, rep1 = 1, rep2 = 1, rep3 = 1;
  u32 previous_byte = 0;
  loop_result result = loop_result::done;

#define LZMA_TAKE_BYTE()                               \
  (in < in_end ? static_cast<u32>(*in++) : ({          \
    rd->input_next = in;                               \
    u32 slow_byte_ = take_byte_slow(ctx);              \
    in = rd->input_next;                               \
    in_end = rd->input_end;                            \
    slow_byte_;                                        \
  }))
#define LZMA_NORMALIZE()                     \
  do {                                       \
    if (range < top_value) {                 \
      range <<= 8;                           \
      code = (code << 8) | LZMA_TAKE_BYTE(); \
    }                                        \
  } while (0)
  // Decodes one bit with probability *(p); runs on_zero or on_one.
#define LZMA_BIT(p, on_zero, on_one)                               \
  do {                                                             \
    u16* bit_p_ = (p);                                             \
    u32 bit_prob_ = *bit_p_;                                       \
    LZMA_NORMALIZE();                                              \
    u32 bit_bound_ = (range >> probability_bits) * bit_prob_;      \
    if (code < bit_bound_) {                                       \
      range = bit_bound_;                                          \
      *bit_p_ = static_cast<u16>(bit_prob_ +                       \
                                 ((probability_one - bit_prob_) >> \
                                  adaptation_shift));              \
      on_zero;                                                     \
    } else {                                                       \
      range -= bit_bound_;                                         \
      code -= bit_bound_;                                          \
      *bit_p_ = static_cast<u16>(bit_prob_ -                       \
                                 (bit_prob_ >> adaptation_shift)); \
      on_one;                                                      \
    }                                                              \
  } while (0)
  // The same bit without a branch on it, for the bits of literals, lengths and distances, which
  // a branch predictor cannot guess: bit becomes 0 or 1.
#define LZMA_BIT_VALUE(p, bit)                                                  \
  do {                                                                         \
    u16* bit_p_ = (p);                                                         \
    u32 bit_prob_ = *bit_p_;                                                   \
    LZMA_NORMALIZE();                                                          \
    u32 bit_bound_ = (range >> probability_bits) * bit_prob_;                  \
    (bit) = code >= bit_bound_;                                                \
    u32 bit_mask_ = 0u - (bit);                                                \
    range = bit_bound_ + ((range - 2 * bit_bound_) & bit_mask_);               \
    code -= bit_bound_ & bit_mask_;                                            \
    /* 0: p + (2048 - p) / 32; 1: p - p / 32 (an arithmetic shift floors) */   \
    *bit_p_ = static_cast<u16>(                                                \
        bit_prob_ -                                                            \
        static_cast<u32>(static_cast<s32>(bit_prob_ - (probability_adapt_zero & \
                                                       ~bit_mask_)) >>         \
                         adaptation_shift));                                   \
  } while (0)
  // One step of a bit tree: m = m * 2 + bit.
#define LZMA_TREE_STEP(base, m)        \
  do {                                 \
    u32 tree_bit_;                     \
    LZMA_BIT_VALUE((base) + (m), tree_bit_); \
    (m) = (m) * 2 + tree_bit_;         \
  } while (0)

  while (op != write_end || !stop_at_end) {
    const u32 pos_state = static_cast<u32>(op - output) & pos_state_mask;
    u16* const match_prob = probs + is_match + state * 16 + pos_state;
    bool is_literal = false;
    LZMA_BIT(match_prob, is_literal = true, (void)0);

    if (is_literal) {
      const u32 out_pos = static_cast<u32>(op - output);
      u16* const lit = probs + literal_probs +
                       literal_coder_size * (((out_pos & literal_pos_mask) << lc) +
                                             (previous_byte >> (8 - lc)));
      u32 symbol = 1;
      if (state >= literal_states) {
        // The byte at distance rep0 steers the first bits, as long as they agree with it.
        u32 match_byte = op[-static_cast<ptrdiff_t>(rep0)];
        u32 offset = 0x100;
        // Once a bit differs from the match byte, offset drops to 0 for the rest.
#define LZMA_MATCHED_STEP()                                  \
  do {                                                       \
    match_byte <<= 1;                                        \
    const u32 match_bit = match_byte & offset;               \
    u32 bit;                                                 \
    LZMA_BIT_VALUE(lit + offset + match_bit + symbol, bit);  \
    symbol = symbol * 2 + bit;                               \
    offset &= match_bit ^ (bit - 1);                         \
  } while (0)
        LZMA_MATCHED_STEP();
        LZMA_MATCHED_STEP();
        LZMA_MATCHED_STEP();
        LZMA_MATCHED_STEP();
        LZMA_MATCHED_STEP();
        LZMA_MATCHED_STEP();
        LZMA_MATCHED_STEP();
        LZMA_MATCHED_STEP();
#undef LZMA_MATCHED_STEP
      } else {
        LZMA_TREE_STEP(lit, symbol);
        LZMA_TREE_STEP(lit, symbol);
        LZMA_TREE_STEP(lit, symbol);
        LZMA_TREE_STEP(lit, symbol);
        LZMA_TREE_STEP(lit, symbol);
        LZMA_TREE_STEP(lit, symbol);
        LZMA_TREE_STEP(lit, symbol);
        LZMA_TREE_STEP(lit, symbol);
      }
      if (op == write_end) {
        result = loop_result::corrupt;
        break;
      }
      previous_byte = symbol & 0xFF;
      *op++ = static_cast<u8>(previous_byte);
      state = state < 4 ? 0 : (state < 10 ? state - 3 : state - 6);
    } else {
      u32 len_base;
      u32 length = 1;  // a short repeat copies one byte and decodes no length
      bool new_match = false;
      bool decode_length = true;
      LZMA_BIT(probs + is_rep + state, new_match = true, (void)0);
      if (new_match) {
        rep3 = rep2;
        rep2 = rep1;
        rep1 = rep0;
        state = state < literal_states ? 0 : 3;
        len_base = len_coder;
      } else {
        bool g0 = false;
        LZMA_BIT(probs + is_rep_g0 + state, g0 = true, (void)0);
        if (g0) {
          bool short_rep = false;
          LZMA_BIT(probs + is_rep0_long + state * 16 + pos_state, short_rep = true, (void)0);
          if (short_rep) {
            state = state < literal_states ? 9 : 11;
            decode_length = false;
          }
        } else {
          u32 distance;
          bool g1 = false;
          LZMA_BIT(probs + is_rep_g1 + state, g1 = true, (void)0);
          if (g1) {
            distance = rep1;
          } else {
            bool g2 = false;
            LZMA_BIT(probs + is_rep_g2 + state, g2 = true, (void)0);
            if (g2) {
              distance = rep2;
            } else {
              distance = rep3;
              rep3 = rep2;
            }
            rep2 = rep1;
          }
          rep1 = rep0;
          rep0 = distance;
        }
        if (decode_length) state = state < literal_states ? 8 : 11;
        len_base = rep_len_coder;
      }

      if (decode_length) {
        u16* const lp = probs + len_base;
        u32 m = 1;
        bool low = false;
        LZMA_BIT(lp + len_choice, low = true, (void)0);
        if (low) {
          u16* t = lp + len_low + pos_state * 8;
          LZMA_TREE_STEP(t, m);
          LZMA_TREE_STEP(t, m);
          LZMA_TREE_STEP(t, m);
          length = m - 8;
        } else {
          bool mid = false;
          LZMA_BIT(lp + len_choice2, mid = true, (void)0);
          if (mid) {
            u16* t = lp + len_mid + pos_state * 8;
            LZMA_TREE_STEP(t, m);
            LZMA_TREE_STEP(t, m);
            LZMA_TREE_STEP(t, m);
            length = m - 8 + 8;
          } else {
            u16* t = lp + len_high;
            LZMA_TREE_STEP(t, m);
            LZMA_TREE_STEP(t, m);
            LZMA_TREE_STEP(t, m);
            LZMA_TREE_STEP(t, m);
            LZMA_TREE_STEP(t, m);
            LZMA_TREE_STEP(t, m);
            LZMA_TREE_STEP(t, m);
            LZMA_TREE_STEP(t, m);
            length = m - 256 + 16;
          }
        }

        if (new_match) {
          state += 7;
          u16* const slot_probs = probs + pos_slot + (length < 3 ? length : 3) * 64;
          u32 slot = 1;
          LZMA_TREE_STEP(slot_probs, slot);
          LZMA_TREE_STEP(slot_probs, slot);
          LZMA_TREE_STEP(slot_probs, slot);
          LZMA_TREE_STEP(slot_probs, slot);
          LZMA_TREE_STEP(slot_probs, slot);
          LZMA_TREE_STEP(slot_probs, slot);
          slot -= 64;
          u32 distance;
          if (slot < 4) {
            distance = slot;
          } else {
            const u32 n = (slot >> 1) - 1;
            distance = 2 | (slot & 1);
            if (slot < 14) {
              distance <<= n;
              // Reverse tree of n bits, least significant first.
              u16* const t = probs + slot_tree_distance_bits + distance - slot - 1;
              u32 node = 1;
              for (u32 i = 0; i < n; ++i) {
                u32 bit;
                LZMA_BIT_VALUE(t + node, bit);
                node = node * 2 + bit;
                distance += bit << i;
              }
            } else {
              for (u32 i = n - 4; i > 0; --i) {
                LZMA_NORMALIZE();
                range >>= 1;
                const u32 bit = code >= range;
                code -= range & (0u - bit);
                distance = distance * 2 + bit;
              }
              distance <<= 4;
              u16* const t = probs + align_bits;
              u32 node = 1;
              for (u32 i = 0; i < 4; ++i) {
                u32 bit;
                LZMA_BIT_VALUE(t + node, bit);
                node = node * 2 + bit;
                distance += bit << i;
              }
            }
          }
          rep0 = distance + 1;
          if (rep0 == 0) break;  // the end marker
          if (rep0 > dictionary_size || rep0 > static_cast<size_t>(op - output)) {
            result = loop_result::corrupt;
            break;
          }
        }
        length += 2;
      }

      // The copy: a distance shorter than the length repeats the bytes just written.
      if (rep0 > static_cast<size_t>(op - output)) {
        result = loop_result::corrupt;
        break;
      }
      const size_t room = static_cast<size_t>(write_end - op);
      u32 count = length;
      if (count > room) count = static_cast<u32>(room);
      const u8* src = op - rep0;
      if (count != 0) {
        u8* const copy_end = op + count;
        if (rep0 >= 8) {
          // Four bytes at a time never read a byte this copy has yet to write, nor one of the
          // word stored just before (which would stall on the store).
          while (copy_end - op >= 4) {
            u32 word;
            __builtin_memcpy(&word, src, 4);
            __builtin_memcpy(op, &word, 4);
            op += 4;
            src += 4;
          }
        }
        while (op != copy_end) *op++ = *src++;
        previous_byte = op[-1];
      }
      if (count != length) {
        result = loop_result::corrupt;
        break;
      }
    }

    if (rd->buffer_size <= 0) {
      result = loop_result::short_input;
      break;
    }
    measure.after_symbol(static_cast<size_t>(op - output), static_cast<size_t>(in - rd->buffer));
  }

#undef LZMA_TREE_STEP
#undef LZMA_BIT_VALUE
#undef LZMA_BIT
#undef LZMA_NORMALIZE
#undef LZMA_TAKE_BYTE

  rd->input_next = in;
  rd->input_end = in_end;
  rd->Range = range;
  rd->Code = code;
  *end_out = op;
  // Bytes read past the end of the input (a stream cut inside the end marker or in the header)
  // never make a success.
  if (result == loop_result::done && rd->buffer_size <= 0) result = loop_result::short_input;
  return result;
}

u32 take_byte(decode_context* ctx) {
  range_decoder* rd = &ctx->rd;
  if (rd->input_next < rd->input_end) return *rd->input_next++;
  return take_byte_slow(ctx);
}

void start_decoder(decode_context* ctx, const u8* input, s32 input_length,
                   lzma_refill_routine refill, lzma_error_routine error) {
  range_decoder* rd = &ctx->rd;
  rd->refill = refill;
  rd->error = error;
  // The buffer is written only by the caller's refill routine.
  rd->buffer = const_cast<u8*>(input);
  rd->input_next = input;
  rd->buffer_size = input_length;
  rd->input_end = input + (input_length > 0 ? input_length : 0);
  rd->Code = 0;
  rd->Range = 0xFFFFFFFF;
  rd->bound = 0;
  ctx->buffer_has_byte = input_length > 0;
}

// Takes the 13 header bytes; false when the properties byte is out of range.
bool read_header(decode_context* ctx, stream_properties* props) {
  u8 header[header_size];
  for (u32 i = 0; i < header_size; ++i) header[i] = static_cast<u8>(take_byte(ctx));
  u32 properties = header[0];
  if (properties > largest_properties_byte) return false;
  props->lc = properties % 9;
  props->lp = (properties / 9) % 5;
  props->pb = properties / 45;
  props->dictionary_size = load_le32(header + 1);
  if (props->dictionary_size == 0) props->dictionary_size = 1;
  u64 declared = 0;
  for (u32 i = 0; i < 8; ++i) declared |= static_cast<u64>(header[5 + i]) << (8 * i);
  props->declared_unpacked_size = declared;
  return true;
}

void start_range_coder(decode_context* ctx, u16* probs, u32 count) {
  for (u32 i = 0; i < count; ++i) probs[i] = probability_half;
  range_decoder* rd = &ctx->rd;
  u32 code = 0;
  for (u32 i = 0; i < 5; ++i) code = (code << 8) | take_byte(ctx);
  rd->Code = code;
  rd->Range = 0xFFFFFFFF;
}

// Reports the loop's failure; true on success.
bool finish(decode_context* ctx, loop_result result) {
  if (result == loop_result::corrupt) ctx->rd.error(lzma_corrupt_message);
  return result == loop_result::done;
}

}  // namespace

s32 no_more_input(u8*, s32) { return -1; }

void range_decoder_refill(range_decoder* decoder) {
  s32 count = decoder->refill(decoder->buffer, refill_request);
  decoder->buffer_size = count;
  if (count <= 0) decoder->error(message_eof);
  decoder->input_next = decoder->buffer;
  decoder->input_end = decoder->buffer + (count > 0 ? count : 0);
}

u32 range_decode_bit(range_decoder* decoder, u16* probability, u32* symbol) {
  if (decoder->Range < top_value) {
    if (decoder->input_next >= decoder->input_end) range_decoder_refill(decoder);
    // A refill that gave nothing leaves input_next at the buffer's first byte.
    u32 byte = *decoder->input_next;
    if (decoder->input_next < decoder->input_end) ++decoder->input_next;
    decoder->Range <<= 8;
    decoder->Code = (decoder->Code << 8) | byte;
  }
  u32 prob = *probability;
  decoder->bound = (decoder->Range >> probability_bits) * prob;
  u32 bit;
  if (decoder->Code < decoder->bound) {
    decoder->Range = decoder->bound;
    *probability = static_cast<u16>(prob + ((probability_one - prob) >> adaptation_shift));
    bit = 0;
  } else {
    decoder->Range -= decoder->bound;
    decoder->Code -= decoder->bound;
    *probability = static_cast<u16>(prob - (prob >> adaptation_shift));
    bit = 1;
  }
  *symbol = *symbol * 2 + bit;
  return bit;
}

#if !ORVEX_LZMA_TOOL
int lzma_decode(const u8* input, s32 input_length, lzma_refill_routine refill, u8* output,
                u32 output_size, lzma_error_routine error, u32* produced) {
  if (produced != nullptr) *produced = 0;
  decode_context ctx;
  start_decoder(&ctx, input, input_length, refill, error);
  stream_properties props;
  if (!read_header(&ctx, &props)) {
    error(message_bad_header);
    return -1;
  }
  const u32 count = probability_count(props);
  // lc + lp is at most 12, so the byte count stays far below 2^31.
  u16* probs = static_cast<u16*>(heap_alloc(static_cast<s32>(count * 2)));
  if (probs == nullptr) return -1;
  start_range_coder(&ctx, probs, count);
  u8* end;
  no_measure measure;
  loop_result result = decode_symbols(&ctx, props, probs, output, output_size, &end, measure);
  if (produced != nullptr) *produced = static_cast<u32>(end - output);
  bool ok = finish(&ctx, result);
  heap_free(probs);
  return ok ? 0 : -1;
}
#endif

#if ORVEX_LZMA_TOOL || ORVEX_HOST_TEST
namespace {
const char* tool_failure;
void note_tool_failure(const char* message) {
  if (tool_failure == nullptr) tool_failure = message;
}
// The boot image's heap is 64 KiB and a block must end strictly below its limit.
constexpr u32 tool_probability_limit = 0x10000 - 1;
alignas(8) u16 tool_probabilities[tool_probability_limit / 2];
}  // namespace

int lzma_decode_measured(const u8* input, size_t input_length, u8* output, size_t output_size,
                         lzma_stream_measure* measure) {
  *measure = {};
  tool_failure = nullptr;
  if (input_length > 0x7FFFFFFF) {
    measure->failure = "input too large";
    return -1;
  }
  if (output_size > 0xFFFFFFFE) output_size = 0xFFFFFFFE;
  decode_context ctx;
  start_decoder(&ctx, input, static_cast<s32>(input_length), no_more_input, note_tool_failure);
  stream_properties props;
  if (!read_header(&ctx, &props)) {
    measure->failure = message_bad_header;
    return -1;
  }
  const u32 count = probability_count(props);
  if (count * 2 > tool_probability_limit) {
    measure->failure = "probability table does not fit the 64 KiB heap";
    return -1;
  }
  const bool leading_zero = ctx.rd.input_next < ctx.rd.input_end && *ctx.rd.input_next == 0;
  start_range_coder(&ctx, tool_probabilities, count);
  u8* end;
  excess_measure excess;
  excess.after_symbol(0, static_cast<size_t>(ctx.rd.input_next - input));
  loop_result result =
      decode_symbols(&ctx, props, tool_probabilities, output, output_size, &end, excess);
  bool ok = finish(&ctx, result);
  if (ok) {
    // The encoder's last normalisation, behind the last bit: its byte belongs to the stream.
    range_decoder* rd = &ctx.rd;
    if (rd->Range < top_value) {
      rd->Range <<= 8;
      rd->Code = (rd->Code << 8) | take_byte(&ctx);
      ok = rd->buffer_size > 0;
    }
    if (ok && rd->Code != 0) {
      note_tool_failure(lzma_flush_damaged_message);
      ok = false;
    }
    if (ok && !leading_zero) {
      note_tool_failure(lzma_leading_byte_message);
      ok = false;
    }
  }
  measure->produced = static_cast<u64>(end - output);
  measure->consumed = static_cast<u64>(ctx.rd.input_next - input);
  excess.after_symbol(static_cast<size_t>(end - output), static_cast<size_t>(ctx.rd.input_next - input));
  measure->max_excess = excess.max_excess;
  measure->failure = tool_failure;
  return ok ? 0 : -1;
}
#endif
