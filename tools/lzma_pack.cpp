#include "tools/lzma_pack.h"

#include <lzma.h>

#include <new>

bytes lzma_alone_compress(const bytes& data) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 9)) throw tool_error("liblzma has no preset 9");
  options.dict_size = packed_dictionary_size;
  options.lc = 3;
  options.lp = 0;
  options.pb = 2;
  lzma_stream stream = LZMA_STREAM_INIT;
  // liblzma reports a failed allocation as a status; it ends the tool as any other one does.
  lzma_ret started = lzma_alone_encoder(&stream, &options);
  if (started == LZMA_MEM_ERROR) throw std::bad_alloc();
  if (started != LZMA_OK)
    throw tool_error("liblzma cannot start an LZMA-alone encoder (code " + std::to_string(started) + ")");
  bytes out(data.size() + data.size() / 8 + 4096);
  stream.next_in = data.data();
  stream.avail_in = data.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  lzma_ret status;
  while ((status = lzma_code(&stream, LZMA_FINISH)) == LZMA_OK) {
    size_t used = out.size() - stream.avail_out;
    out.resize(out.size() * 2);
    stream.next_out = out.data() + used;
    stream.avail_out = out.size() - used;
  }
  size_t produced = out.size() - stream.avail_out;
  lzma_end(&stream);
  if (status != LZMA_STREAM_END) throw tool_error("liblzma failed to compress the kernel (code " + std::to_string(status) + ")");
  out.resize(produced);
  if (out.size() < 13 || out[0] != packed_properties_byte || get_u32(&out[1]) != packed_dictionary_size ||
      get_u32(&out[5]) != 0xFFFFFFFF || get_u32(&out[9]) != 0xFFFFFFFF)
    throw tool_error("liblzma wrote a stream header other than the image's");
  return out;
}
