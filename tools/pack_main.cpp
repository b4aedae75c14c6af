// orvex-pack: builds a boot image from a kernel ELF.
//
//   orvex-pack --kernel KERNEL.elf --output IMAGE [--setup setup16.bin | --no-bios-road]
//              [--part32 DIR] [--ld LD] [--release TEXT] [--builder USER@HOST]
//   orvex-pack --help | -h
//
// The image starts on all three roads: the setup program is the build's own unless --setup
// names another. Only --no-bios-road puts a placeholder in its place, which halts a BIOS loader's
// entry with nothing on screen, so no image without the BIOS road is made by default.
// The 32-bit part is linked anew for every kernel, since the compressed kernel's length moves
// everything behind it: DIR holds the prebuilt part32.o and its link script part32.ld.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "tools/image_check.h"
#include "tools/image_layout.h"
#include "tools/kernel_container.h"
#include "tools/lzma_pack.h"
#include "tools/payload_object.h"
#include "tools/temporary_files.h"
#include "decompressor/lzma_decoder.h"

#ifndef ORVEX_DEFAULT_PART32_DIR
#define ORVEX_DEFAULT_PART32_DIR "."
#endif
#ifndef ORVEX_DEFAULT_SETUP
#define ORVEX_DEFAULT_SETUP "setup16.bin"
#endif

namespace {

constexpr const char* default_release = "1.0.0-orvex-generic";

struct options {
  std::string kernel, output, setup = ORVEX_DEFAULT_SETUP, part32_dir = ORVEX_DEFAULT_PART32_DIR, ld = "ld";
  std::string release = default_release, builder;
  bool setup_named = false;
  bool no_bios_road = false;
};

constexpr const char* usage_text =
    "usage: orvex-pack --kernel KERNEL.elf --output IMAGE [--setup setup16.bin | --no-bios-road]\n"
    "                  [--part32 DIR] [--ld LD] [--release TEXT] [--builder USER@HOST]\n"
    "       orvex-pack --help\n";

void print_help() {
  std::fputs(usage_text, stdout);
  std::printf("Builds a boot image that starts KERNEL.elf from a BIOS loader, a 32-bit loader and UEFI.\n"
              "  --kernel KERNEL.elf  the kernel ELF to pack; it must follow the kernel input rules\n"
              "  --output IMAGE       the image to write; when packing fails or is stopped (SIGINT,\n"
              "                       SIGTERM, SIGHUP) nothing is written and an existing IMAGE stays\n"
              "                       as it was. An existing IMAGE must be a regular file; it is\n"
              "                       replaced by a new file (renamed over it, so another hard link\n"
              "                       to it keeps the old image) with its permission bits; a new one\n"
              "                       gets 0666 less the umask. A symbolic link is followed to the\n"
              "                       regular file it leads to, which is replaced; the link stays a\n"
              "                       link. A dangling link is refused and nothing is made where it\n"
              "                       points, and so is a link in a sticky folder writable by all\n"
              "                       (/tmp) that belongs to neither you nor the folder's owner.\n"
              "  --setup FILE         the 16-bit setup program (default %s)\n"
              "  --no-bios-road       pack without the setup program: a BIOS loader's entry then halts\n"
              "  --part32 DIR         where part32.o and part32.ld lie (default %s)\n"
              "  --ld LD              the linker to run (default ld): GNU ld 2.39 or later, or one that\n"
              "                       takes the same options (gold refuses --no-dynamic-linker, lld\n"
              "                       --no-warn-rwx-segments)\n"
              "  --release TEXT       the kernel release in the version text (default %s)\n"
              "  --builder USER@HOST  the builder in the version text (default $USER@host name, with\n"
              "                       \"builder\" for an unset or empty USER)\n"
              "Environment: SOURCE_DATE_EPOCH, when set, is the build date in the version text (decimal\n"
              "seconds since 1970; anything else is refused), else the current time; TMPDIR is where\n"
              "the link's temporary folder orvex-pack.XXXXXX is made (/tmp when unset or empty).\n"
              "Exit status: 0 image written, 1 packing failed (no image written), 2 wrong command line;\n"
              "stopped by SIGINT, SIGTERM or SIGHUP, it removes its temporary files and ends by that\n"
              "signal; a stop that arrives once the new image has its name is too late to undo it:\n"
              "the run then ends as a success (its report, exit status 0).\n",
              ORVEX_DEFAULT_SETUP, ORVEX_DEFAULT_PART32_DIR, default_release);
}

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "orvex-pack: %s\n%s", problem.c_str(), usage_text);
  std::exit(2);
}

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      print_help();
      std::exit(0);
    }
    if (a == "--no-bios-road") {
      o.no_bios_road = true;
      continue;
    }
    o.setup_named |= a == "--setup";
    std::string* value = a == "--kernel"    ? &o.kernel
                         : a == "--output"  ? &o.output
                         : a == "--setup"   ? &o.setup
                         : a == "--part32"  ? &o.part32_dir
                         : a == "--ld"      ? &o.ld
                         : a == "--release" ? &o.release
                         : a == "--builder" ? &o.builder
                                            : nullptr;
    if (!value) usage(a.rfind("--", 0) == 0 ? "unknown option " + printable(a) : "unexpected argument " + printable(a));
    if (i + 1 >= argc) usage("missing value after " + printable(a));
    *value = argv[++i];
  }
  if (o.kernel.empty() || o.output.empty()) usage("--kernel and --output are required");
  if (o.setup_named && o.no_bios_road) usage("--setup and --no-bios-road exclude each other");
  if (o.builder.empty()) {
    const char* user = std::getenv("USER");
    char host[256] = "localhost";
    gethostname(host, sizeof host - 1);
    o.builder = std::string(user && *user ? user : "builder") + "@" + host;
  }
  return o;
}

// Largest lead of the writer over the reader while the stream decodes in place, measured with
// the image's own decoder, which also proves that the stream decodes to what was packed.
int64_t measure_writer_lead(const bytes& stream, const kernel_payload& kernel) {
  bytes decoded(kernel.unpacked.size());
  lzma_stream_measure measure{};
  if (lzma_decode_measured(stream.data(), stream.size(), decoded.data(), decoded.size(), &measure) != 0)
    throw tool_error(std::string("the compressed kernel does not decode with the image's decoder: ") +
                     (measure.failure ? measure.failure : "no message"));
  if (measure.produced != kernel.unpacked.size() || decoded != kernel.unpacked)
    throw tool_error("the compressed kernel decodes to other bytes than were packed");
  return measure.max_excess;
}

// A reproducible build names its date in SOURCE_DATE_EPOCH; one that cannot be read is refused
// rather than turned into 1970.
std::time_t build_time() {
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  if (!epoch) return std::time(nullptr);
  std::string text = epoch;
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
    throw tool_error("SOURCE_DATE_EPOCH \"" + printable(text) + "\" is not a number of seconds since 1970");
  return std::time_t(std::stoll(text));
}

int run(const options& o) {
  // A stop removes the temporaries: the link's folder and files, and the file beside the image.
  remove_temporaries_when_stopped();
  // An output that can never be written is refused before the work, and again when written.
  output_target(o.output);
  for (const char* file : {"/part32.o", "/part32.ld"})
    if (access((o.part32_dir + file).c_str(), R_OK) != 0)
      throw tool_error("cannot read " + printable(o.part32_dir + file) +
                       ": build the project first or name its build/entry32 with --part32");
  bytes setup;
  if (!o.no_bios_road) {
    if (access(o.setup.c_str(), R_OK) != 0)
      throw tool_error("cannot read the setup program " + printable(o.setup) + ": build the project first, name the setup " +
                       "program with --setup, or pack an image without the BIOS road with --no-bios-road");
    setup = read_file(o.setup, setup_area_size, "setup program");
  }
  kernel_payload kernel = prepare_kernel(read_file(o.kernel, largest_elf32_file, "kernel", elf_file_magic));
  bytes stream = lzma_alone_compress(kernel.unpacked);
  int64_t writer_lead = measure_writer_lead(stream, kernel);
  bytes packed = stream;
  packed.resize(packed.size() + 4);
  put_u32(packed.data() + stream.size(), uint32_t(kernel.unpacked.size()));

  build_sizes_record sizes{};
  sizes.extra_code_span = kernel.extra_code_span;
  sizes.extra_code_offset = kernel.extra_code_offset;
  sizes.main_code_span = kernel.main_code_span;
  sizes.packed_kernel_length = uint32_t(packed.size());
  sizes.unpacked_length = uint32_t(kernel.unpacked.size());

  // unpack_area_size does not move anything in the link, so it is chosen afterwards, from the
  // 32-bit part's real size, and written into the linked bytes.
  bytes linked = link_part32(o.ld, o.part32_dir + "/part32.ld", o.part32_dir + "/part32.o",
                             make_payload_object(packed, sizes, kernel.relocation_limit));
  linked_part32 part = read_linked_part32(linked);
  in_place_layout layout;
  layout.part32_memory_size = part.memory_size();
  layout.packed_kernel_offset = part.packed_kernel - part.start;
  layout.packed_kernel_length = sizes.packed_kernel_length;
  layout.unpacked_length = sizes.unpacked_length;
  layout.memory_end = kernel.memory_end;
  layout.max_excess = writer_lead;
  layout.unpack_area_size = sizes.unpack_area_size = choose_unpack_area_size(layout);
  uint32_t sizes_at = part.build_sizes - part.start;
  if (get_u32(part.stored.data() + sizes_at + sizeof sizes) != kernel.relocation_limit ||
      std::memcmp(part.stored.data() + layout.packed_kernel_offset, packed.data(), packed.size()) != 0)
    throw tool_error("the linked 32-bit part does not hold the payload where its symbols say");
  write_record(part.stored, sizes_at, sizes);

  image_parts parts;
  parts.setup = setup;
  parts.part = part;
  parts.sizes = sizes;
  parts.version_text = make_version_text(o.release, o.builder, build_time());
  bytes image = assemble_image(parts);

  image_facts facts;
  auto problems = check_image(image, facts);
  if (!problems.empty()) throw tool_error("internal error: the assembled image breaks its layout: " + problems.front());
  // The report is made before the image is written: once it is in place, nothing may fail.
  uint32_t relocations = kernel.relocation_count;
  std::string report =
      "orvex-pack: wrote " + printable(o.output) + ": " + hex(image.size()) + " bytes; roads: " + image_roads(facts) +
      (o.no_bios_road ? " (--no-bios-road: a BIOS loader's entry halts)" : "") + "\n" +
      "  kernel " + hex(sizes.unpacked_length) + " bytes unpacked (" + std::to_string(relocations) +
      (relocations == 1 ? " relocation" : " relocations") + "), packed " + hex(sizes.packed_kernel_length) +
      " bytes at " + hex(layout.packed_kernel_offset) + "\n" +
      "  unpack_area_size " + hex(layout.unpack_area_size) + ", 32-bit part " + hex(layout.part32_memory_size) +
      " bytes in memory, writer stays " + hex(reader_start(layout) - uint64_t(writer_lead)) +
      " bytes behind the reader\n" +
      "  version \"" + parts.version_text + "\"\n";
  // Once the image has its name the run has succeeded: a stop from then on is held till the end.
  write_file_atomically(o.output, image, after_rename::run_is_done);
  std::fputs(report.c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse(argc, argv));
  } catch (const tool_error& e) {
    std::fprintf(stderr, "orvex-pack: %s\norvex-pack: no image written\n", e.what());
    return 1;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "orvex-pack: out of memory\norvex-pack: no image written\n");
    return 1;
  }
}
