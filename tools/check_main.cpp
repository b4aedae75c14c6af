// orvex-check: verifies a built image as a loader reads it, and decodes and unpacks the kernel it
// carries as the boot does.
//   orvex-check [--] IMAGE...
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/image_check.h"

namespace {

const char usage_text[] =
    "usage: orvex-check [--] IMAGE...\n"
    "Checks each IMAGE as orvex-pack writes it and as the boot reads it:\n"
    "  - every header byte (PE/COFF headers and boot header, 0x000-0x26B) must be the one orvex-pack\n"
    "    writes for that image, and so must build_sizes, relocation_limit and extended_header.\n"
    "    Left out: CheckSum (0x98) in every image, as no firmware or loader reads it and a removed\n"
    "    signature leaves the signing tool's behind; in a signed image, the certificate-table\n"
    "    directory (0xD8-0xDF), which the signing tool writes (its table must have the form it writes);\n"
    "  - the compressed kernel is decoded on this machine with the image's own decoder to exactly the\n"
    "    length the image names, held to orvex-pack's kernel rules, and placed and relocated with the\n"
    "    boot's own steps;\n"
    "  - the version text must have its form.\n"
    "It does not verify the code and data of the setup program and of the 32-bit part (entry stage,\n"
    "decompressor, UEFI stub): the format carries no checksum, so a changed byte there passes. To\n"
    "know an image is the one built, compare its sha256 sum with the one taken when it was built;\n"
    "for a signed image, run sbverify --cert CERT.pem IMAGE.\n"
    "Prints what a sound image holds; names each fault of one that is not.\n"
    "Exits 0 when every image is sound, 1 when one is not or cannot be read, 2 on a wrong command line.\n"
    "A file whose name starts with \"-\" is named as ./-NAME, or after --.\n";

// 0 when the image is sound, 1 when it is not or cannot be read.
// name: the path as messages quote it.
int check_one(const char* path, const std::string& name) {
  bytes image;
  try {
    image = read_file(path, largest_image_size, "image");
  } catch (const tool_error& e) {
    // The reader's messages name the file.
    std::fprintf(stderr, "orvex-check: %s\n", e.what());
    return 1;
  }
  image_facts facts;
  auto problems = check_image(image, facts);
  for (const auto& p : problems) std::fprintf(stderr, "orvex-check: %s: %s\n", name.c_str(), p.c_str());
  if (!problems.empty()) return 1;
  std::fputs(image_report(name, facts).c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> images;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (options_end || a[0] != '-') {
      images.push_back(a);
    } else if (std::strcmp(a, "--") == 0) {
      options_end = true;
    } else if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      std::fputs(usage_text, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "orvex-check: unknown option %s (a file of that name is ./%s); see orvex-check --help\n",
                   printable(a).c_str(), printable(a).c_str());
      return 2;
    }
  }
  if (images.empty()) {
    std::fprintf(stderr, "orvex-check: no image named; see orvex-check --help\n");
    return 2;
  }
  int status = 0;
  for (const char* path : images) {
    const char* memory_problem = nullptr;
    // Made first, so that a message after a failed allocation needs no more memory for it.
    std::string name;
    try {
      name = printable(path);
      status |= check_one(path, name);
    } catch (const tool_error& e) {
      std::fprintf(stderr, "orvex-check: %s: %s\n", name.c_str(), e.what());
      status = 1;
    } catch (const std::bad_alloc&) {
      memory_problem = "out of memory";
    } catch (const std::length_error&) {
      memory_problem = "out of memory (a size beyond what this machine can hold)";
    }
    if (memory_problem) {
      std::fprintf(stderr, "orvex-check: %s%s%s while checking it: free memory and run the check again\n",
                   name.c_str(), name.empty() ? "" : ": ", memory_problem);
      status = 1;
    }
  }
  return status;
}
