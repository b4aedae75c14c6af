#include "tools/part32_link.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <new>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "entry32/entry_stage_layout.h"
#include "tools/elf_file.h"
#include "tools/temporary_files.h"

extern char** environ;

namespace {

// The link's two files, removed with their folder however the link ends, a stop included. The
// names are made up front: the destructor may run while an allocation failure unwinds, and must
// not allocate.
struct temporary_directory {
  std::string path, payload, output;
  temporary_path held_folder, held_payload, held_output;
  temporary_directory() {
    const char* base = getenv("TMPDIR");
    if (!base || !*base) base = "/tmp";
    path = std::string(base) + "/orvex-pack.XXXXXX";
    payload = path + "/payload.o";
    output = path + "/part32.elf";
    stops_held stops;
    if (!mkdtemp(path.data())) {
      int error = errno;
      throw tool_error("cannot create a temporary directory in " + printable(base) + ": " + strerror(error));
    }
    // mkdtemp filled in the directory's name; the files' names take it over without allocating.
    std::copy(path.begin(), path.end(), payload.begin());
    std::copy(path.begin(), path.end(), output.begin());
    held_folder.hold(path, temporary_path::folder);
    held_payload.hold(payload, temporary_path::file);
    held_output.hold(output, temporary_path::file);
  }
  ~temporary_directory() {
    held_payload.remove();
    held_output.remove();
    held_folder.remove();
  }
};

// Runs the linker as a child that a stop ends too: it starts with no signal blocked,
// and is known as the running child from its start until it is reaped. A wait that fails (no
// status to read) counts as a failed link.
int run_linker(const std::string& ld_program, std::vector<char*>& argv) {
  // A parent that ignores SIGCHLD (and execs the tool) leaves it ignored: the system would then
  // reap the linker itself, and no wait could read its status.
  struct sigaction child_default {};
  child_default.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &child_default, nullptr);
  pid_t child;
  int spawned;
  {
    stops_held stops;
    posix_spawnattr_t attributes;
    spawned = posix_spawnattr_init(&attributes);
    if (spawned == 0) {
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
      // Nothing blocked, whatever the tool was started with: the linker must end on a stop.
      sigset_t none;
      sigemptyset(&none);
      posix_spawnattr_setsigmask(&attributes, &none);
      spawned = posix_spawnp(&child, ld_program.c_str(), nullptr, &attributes, argv.data(), environ);
      posix_spawnattr_destroy(&attributes);
    }
    if (spawned == 0) set_running_child(child);
  }
  if (spawned == ENOMEM) throw std::bad_alloc();
  if (spawned != 0)
    throw tool_error("cannot run the linker " + printable(ld_program) + ": " + strerror(spawned) +
                     " (install binutils or pass --ld)");
  // Waits without reaping, so that a stop meanwhile still finds the child it must end.
  siginfo_t ended;
  while (waitid(P_PID, child, &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {}
  stops_held stops;
  int status = 0;
  pid_t reaped;
  while ((reaped = waitpid(child, &status, 0)) < 0 && errno == EINTR) {}
  int error = errno;
  set_running_child(0);
  if (reaped != child)
    throw tool_error("linking the 32-bit part failed: cannot read how the linker " + printable(ld_program) +
                     " ended: " + strerror(error));
  return status;
}

}  // namespace

bytes link_part32(const std::string& ld_program, const std::string& script, const std::string& part32_object,
                  const bytes& payload_object) {
  temporary_directory directory;
  const std::string& payload_path = directory.payload;
  const std::string& output_path = directory.output;
  write_file_atomically(payload_path, payload_object);
  std::vector<std::string> arguments = {
      ld_program, "-m", "elf_i386", "-pie", "--no-dynamic-linker", "--no-undefined",
      "-z", "noexecstack", "-z", "norelro", "--no-warn-rwx-segments", "--hash-style=sysv",
      "--build-id=none", "-T", script, "-o", output_path, part32_object, payload_path};
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = run_linker(ld_program, argv);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw tool_error("linking the 32-bit part failed (" + printable(ld_program) + " reported the error above)");
  return read_file(output_path, largest_elf32_file, "linked 32-bit part");
}

linked_part32 read_linked_part32(const bytes& linked_elf) {
  elf_file linked(linked_elf, "linked 32-bit part");
  const auto& sections = linked.sections();
  for (uint32_t index = 0; index < sections.size(); ++index) {
    const auto& section = sections[index];
    if ((section.sh_type == sht_rel || section.sh_type == sht_rela) && (section.sh_flags & shf_alloc) &&
        section.sh_size)
      throw tool_error("the 32-bit part needs load-time relocations (" + linked.describe(index) + ", " +
                       std::to_string(section.sh_size / (section.sh_type == sht_rel ? 8 : 12)) +
                       " entries): some code or data holds an absolute address; the image must run wherever it lies");
  }
  std::map<std::string, uint32_t> named;
  for (const auto& entry : linked.static_symbols()) {
    if (entry.name.empty()) continue;
    if (entry.symbol.st_shndx == shn_undef)
      throw tool_error("the 32-bit part leaves the symbol " + printable(entry.name) + " undefined");
    named[entry.name] = entry.symbol.st_value;
  }
  auto symbol = [&](const char* name) {
    auto found = named.find(name);
    if (found == named.end()) throw tool_error(std::string("the 32-bit part defines no symbol ") + name);
    return found->second;
  };
  linked_part32 part;
  part.start = symbol("part32_start");
  part.packed_kernel = symbol("packed_kernel");
  part.text_end = symbol("part32_text_end");
  part.data_start = symbol("part32_data_start");
  part.stored_end = symbol("part32_stored_end");
  part.stack_top = symbol("part32_stack_top");
  part.used_end = symbol("part32_used_end");
  part.image_end = symbol("part32_image_end");
  part.build_sizes = symbol("build_sizes");
  part.extended_header = symbol("extended_header");
  part.efi_entry = symbol("uefi_application_entry");
  part.unpack_and_go = symbol("part32_unpack_and_go");
  if (symbol("part32_gdt") != part.data_start) throw tool_error("part32_gdt does not open the initialised data");

  if (part.start != part32_file_offset) throw tool_error("the 32-bit part is not linked at " + hex(part32_file_offset));
  if (part.data_start % pe_section_alignment || part.image_end % pe_section_alignment || part.text_end != part.data_start)
    throw tool_error("the 32-bit part's sections are not on page boundaries");
  if ((part.stored_end - part.start) % pe_file_alignment || part.stored_end < part.data_start || part.used_end < part.stored_end ||
      part.image_end < part.used_end || (part.used_end - part.stored_end) % 4)
    throw tool_error("the 32-bit part's data is not laid out as the entry stage expects");
  if (part.stack_top - part.stored_end != part32_stack_size)
    throw tool_error("the 32-bit part's zeroed data does not open with the " + hex(part32_stack_size) + "-byte stack");
  if (part.build_sizes % 4 || part.extended_header % 4)
    throw tool_error("build_sizes or extended_header is not 4-byte aligned");

  part.stored.assign(part.stored_end - part.start, 0);
  for (uint32_t index = 0; index < sections.size(); ++index) {
    const auto& section = sections[index];
    if (!(section.sh_flags & shf_alloc) || !section.sh_size) continue;
    // The entry stage clears only [stored_end, used_end): zeroed data that ld placed elsewhere
    // (an orphan section lands behind used_end) would start out as whatever memory held.
    if (section.sh_type == sht_nobits) {
      if (section.sh_addr < part.stored_end || uint64_t(section.sh_addr) + section.sh_size > part.used_end)
        throw tool_error("zeroed " + linked.describe(index) + " of the 32-bit part lies outside " +
                         "the data the entry stage clears: name it .bss or .bss.*");
      continue;
    }
    if (section.sh_addr < part.start || uint64_t(section.sh_addr) + section.sh_size > part.stored_end)
      throw tool_error(linked.describe(index) + " of the 32-bit part lies outside its stored bytes");
    std::memcpy(part.stored.data() + (section.sh_addr - part.start), linked.contents(index), section.sh_size);
  }
  return part;
}
