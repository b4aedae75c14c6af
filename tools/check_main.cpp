// orvex-check: verifies a built image's layout as a loader reads it.
//   orvex-check IMAGE...
#include <cstdio>

#include "tools/image_layout.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: orvex-check IMAGE...\n");
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    try {
      image_facts facts;
      auto problems = check_image(read_file(argv[i], largest_image_size, "image"), facts);
      for (const auto& p : problems) std::fprintf(stderr, "orvex-check: %s: %s\n", argv[i], p.c_str());
      if (!problems.empty()) {
        status = 1;
        continue;
      }
      const auto& b = facts.header;
      std::printf("%s: %s bytes; 32-bit part %s stored, %s in memory; entry point %s\n", argv[i],
                  hex(facts.file_size).c_str(), hex(facts.part32_stored_size).c_str(),
                  hex(facts.part32_memory_size).c_str(), hex(facts.entry_point).c_str());
      std::printf("  part32_paragraphs %s, packed_kernel_offset %s, packed_kernel_length %s,\n"
                  "  unpack_area_size %s, extended_header_offset %s\n  version \"%s\"\n",
                  hex(b.part32_paragraphs).c_str(), hex(b.packed_kernel_offset).c_str(),
                  hex(b.packed_kernel_length).c_str(), hex(b.unpack_area_size).c_str(),
                  hex(b.extended_header_offset).c_str(), facts.version_text.c_str());
      if (facts.certificate_table_size)
        std::printf("  signed: a certificate table of %s bytes behind the stored image\n",
                    hex(facts.certificate_table_size).c_str());
      std::printf("  roads: %s%s\n", image_roads(facts).c_str(),
                  facts.bios_road          ? ""
                  : facts.placeholder_setup ? " (placeholder setup area: a BIOS loader's entry halts)"
                                            : " (no setup program: setup_signature is missing at 0x3B98)");
    } catch (const tool_error& e) {
      std::fprintf(stderr, "orvex-check: %s: %s\n", argv[i], e.what());
      status = 1;
    }
  }
  return status;
}
