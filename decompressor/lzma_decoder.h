// LZMA-alone stream decoder. The output buffer is also the dictionary: matches copy from the
// bytes already written, so there is no window and no flush step.
#pragma once

#include "common/types.h"

// Asked for more input once the bytes in hand are used up. Returns the number of bytes it placed
// at the start of the buffer; 0 or less means the input is exhausted.
using lzma_refill_routine = s32 (*)(u8* buffer, s32 size);
// Receives one NUL-terminated message. It may return or never return.
using lzma_error_routine = void (*)(const char* message);

// Fields in this order; the decoder keeps Code and Range in registers while it runs and stores
// them back before it calls out (refill, error).
struct range_decoder {
  lzma_refill_routine refill;
  const u8* input_next;
  u8* buffer;
  const u8* input_end;
  s32 buffer_size;
  u32 Code;
  u32 Range;
  u32 bound;
  lzma_error_routine error;
};

// The report for damaged data; also given by callers that find the decoded bytes do not fit
// what the stream should have held.
inline constexpr char lzma_corrupt_message[] = "LZMA data is corrupt";

// Decodes one stream from input (13-byte header, then range-coded data) into output.
// output_size bounds the writes: a stream that needs more room than that is "LZMA data is corrupt"
// and nothing is written at or beyond output + output_size.
// The input buffer is written only by the refill routine (at its start), so a caller that passes
// a refill which fills the buffer must pass writable input.
// Returns 0 on success, -1 on failure ("bad header", "unexpected EOF", "LZMA data is corrupt" go
// to the error callback; a probability table the heap cannot hold fails without a report).
// When produced is given it receives the number of bytes written, on failure too: an end marker
// may end a stream before the data its caller expects, and only the caller knows how much that is.
int lzma_decode(const u8* input, s32 input_length, lzma_refill_routine refill, u8* output,
                u32 output_size, lzma_error_routine error, u32* produced = nullptr);

// The refill routine for input that lies wholly in memory: there is never more.
s32 no_more_input(u8* buffer, s32 size);

void range_decoder_refill(range_decoder* decoder);
// Decodes one bit with the adaptive probability *probability; *symbol becomes *symbol * 2 + bit.
// When the input is exhausted the buffer's first byte is taken again, so the buffer must hold one.
u32 range_decode_bit(range_decoder* decoder, u16* probability, u32* symbol);

#if ORVEX_LZMA_TOOL || ORVEX_HOST_TEST
// For the packing tool, which checks on the host that an in-place decode can never overtake its
// own input. Same decoder and the same 64 KiB limit on the probability table as the boot image,
// without the boot image's heap.
struct lzma_stream_measure {
  u64 produced;         // bytes written
  // The stream's length as its encoder wrote it, the header included: the boot's decoder stops
  // behind the end marker's last bit, while the encoder normalises once more and flushes its
  // range coder; this measure reads those bytes too.
  u64 consumed;
  // Largest (bytes written - bytes read) over the whole decode. Decoding in place is safe when
  // the stream starts at least this many bytes after the output start: every byte is then
  // written only after the input byte stored there has been read.
  s64 max_excess;
  const char* failure;  // first message the decoder reported, or nullptr
};
// What the measure refuses beyond the boot's decoder, as the reference decoder does: a range
// coder that does not end at 0 behind the stream's last byte (a damaged flush), and a first
// range-coder byte other than 0.
inline constexpr char lzma_flush_damaged_message[] = "the range coder does not end at 0 (its last bytes are damaged)";
inline constexpr char lzma_leading_byte_message[] = "the range coder's first byte is not 0";
// Returns 0 on success, -1 on failure (measure->failure says why when the decoder reported one).
int lzma_decode_measured(const u8* input, size_t input_length, u8* output, size_t output_size,
                         lzma_stream_measure* measure);
#endif
