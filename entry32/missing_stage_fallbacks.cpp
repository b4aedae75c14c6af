// Weak fallback for the kernel unpacking routine while its stage is not built: the image links
// and the decompressor reports what is missing instead of jumping into nothing.
#include "decompressor/kernel_unpack.h"

__attribute__((weak)) u32 unpack_kernel_image(u32, u32, void (*error_callback)(const char*)) {
  error_callback("kernel unpacking is not built into this image");
  return 0xFFFFFFFF;
}
