#include "tools/temporary_files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A signal handler may not allocate or lock, so the paths it removes lie in fixed slots. The
// packing command holds at most four at once: the link's folder, its two files and the temporary
// beside the payload object; later only the one beside the image.
constexpr int slot_count = 8;

enum slot_state : int { free_slot = 0, held_file, held_folder };

struct slot {
  volatile sig_atomic_t state = free_slot;
  char path[PATH_MAX];
};

slot slots[slot_count];
volatile pid_t running_child = 0;

void remove_slot_path(const slot& s) {
  if (s.state == held_file) unlink(s.path);
  if (s.state == held_folder) rmdir(s.path);
}

// Ends the child first, so that nothing writes into the folder once it is removed, then removes
// files before folders, and ends the tool with the signal at its default action: raised while
// the handler holds it back, it takes effect as it is let through.
extern "C" void on_stop(int signal_number) {
  pid_t child = running_child;
  if (child > 0) {
    kill(child, signal_number);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
  }
  for (const slot& s : slots)
    if (s.state == held_file) remove_slot_path(s);
  for (const slot& s : slots)
    if (s.state == held_folder) remove_slot_path(s);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
  sigset_t this_one;
  sigemptyset(&this_one);
  sigaddset(&this_one, signal_number);
  sigprocmask(SIG_UNBLOCK, &this_one, nullptr);
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// Closes a descriptor however the writing ends.
struct descriptor {
  int fd;
  ~descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int was = fd;
    fd = -1;
    return was;
  }
};

const char* kind_of_file(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

// The host system's kernel follows at most 40 links in one path name and gives ELOOP past them;
// a longer chain is as good as a loop.
constexpr int links_followed_at_most = 40;

// The folder that holds path, as a prefix it can be joined to ("." for a bare name).
std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

}  // namespace

void remove_temporaries_when_stopped() {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    if (sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
    action = {};
    action.sa_handler = on_stop;
    // The other stop signals wait while the first one removes the temporaries.
    action.sa_mask = stop_signals();
    sigaction(signal_number, &action, nullptr);
  }
}

stops_held::stops_held() {
  sigset_t stops = stop_signals();
  sigprocmask(SIG_BLOCK, &stops, &before_);
}

stops_held::~stops_held() {
  if (!kept_) sigprocmask(SIG_SETMASK, &before_, nullptr);
}

void temporary_path::hold(const std::string& path, kind what) {
  remove();
  stops_held held;
  for (int i = 0; i < slot_count; ++i) {
    if (slots[i].state != free_slot) continue;
    if (path.size() >= sizeof slots[i].path) break;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    slots[i].state = what == folder ? held_folder : held_file;
    slot_ = i;
    return;
  }
  what == folder ? rmdir(path.c_str()) : unlink(path.c_str());
  throw tool_error("internal error: no room to hold the temporary " + printable(path));
}

void temporary_path::remove() {
  if (slot_ < 0) return;
  stops_held held;
  remove_slot_path(slots[slot_]);
  slots[slot_].state = free_slot;
  slot_ = -1;
}

void temporary_path::let_go() {
  if (slot_ < 0) return;
  stops_held held;
  slots[slot_].state = free_slot;
  slot_ = -1;
}

void set_running_child(pid_t child) { running_child = child; }

std::string output_target(const std::string& path) {
  std::string target = path;
  for (int links = 0;; ++links) {
    struct stat status;
    if (lstat(target.c_str(), &status) != 0) {
      int error = errno;
      if (error != ENOENT) throw tool_error("cannot write " + printable(path) + ": " + std::strerror(error));
      if (links) {
        // A link of /proc (/dev/stdout) names no path, but leads to what the descriptor holds.
        if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
          throw tool_error("cannot write " + printable(path) + ": it leads to " + kind_of_file(status.st_mode) +
                           ", not a regular file");
        // As cp does, nothing is made where a dangling link points.
        throw tool_error("cannot write " + printable(path) + ": it leads to " + printable(target) +
                         ", which does not exist (a link is followed only to an existing file)");
      }
      // Nothing there yet: the file is made, in its folder.
      std::string folder = folder_of(target);
      if (stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        throw tool_error("cannot write " + printable(path) + ": its folder does not exist");
      return target;
    }
    if (S_ISREG(status.st_mode)) return target;
    if (!S_ISLNK(status.st_mode))
      throw tool_error("cannot write " + printable(path) + ": " +
                       (links ? "it leads to " + printable(target) + ", " : std::string("it is ")) +
                       kind_of_file(status.st_mode) + ", not a regular file");
    if (links == links_followed_at_most)
      throw tool_error("cannot write " + printable(path) + ": " + std::strerror(ELOOP));
    // The links are followed here rather than by the system, so its rule for links in shared
    // folders is applied here too, whether or not the system has it switched on: in a sticky
    // folder that everyone may write to (/tmp), a link is followed only when it belongs to the
    // caller or to the folder's owner, since anyone else may have planted it there.
    struct stat holder;
    std::string folder = folder_of(target);
    if (stat(folder.c_str(), &holder) != 0) {
      int error = errno;
      throw tool_error("cannot write " + printable(path) + ": the folder of the link " + printable(target) + ": " +
                       std::strerror(error));
    }
    if ((holder.st_mode & S_ISVTX) && (holder.st_mode & S_IWOTH) && status.st_uid != geteuid() &&
        status.st_uid != holder.st_uid)
      throw tool_error("cannot write " + printable(path) + ": the link " + printable(target) +
                       " lies in a shared folder (sticky, writable by all) and belongs to neither you nor the " +
                       "folder's owner, so it is not followed");
    std::string leads_to(PATH_MAX, '\0');
    ssize_t got = readlink(target.c_str(), leads_to.data(), leads_to.size());
    if (got <= 0 || size_t(got) == leads_to.size()) {
      int error = got < 0 ? errno : ENAMETOOLONG;
      throw tool_error("cannot write " + printable(path) + ": the link " + printable(target) + " cannot be read: " +
                       std::strerror(error));
    }
    leads_to.resize(size_t(got));
    // A relative link is read from the folder that holds it.
    target = leads_to[0] == '/' || target.find('/') == std::string::npos ? leads_to : folder + leads_to;
  }
}

void write_file_atomically(const std::string& path, const bytes& data, after_rename then) {
  std::string target = output_target(path);
  struct stat status;
  mode_t mode;
  if (stat(target.c_str(), &status) == 0) {
    mode = status.st_mode & 0777;
  } else {
    mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  std::string temporary = target + ".tmpXXXXXX";
  // Made now: once the file is renamed into place nothing may fail, an allocation included.
  std::string folder_path = folder_of(target);
  temporary_path held;
  descriptor file{-1};
  {
    stops_held stops;
    file.fd = mkstemp(temporary.data());
    if (file.fd < 0) {
      int error = errno;
      throw tool_error("cannot create a file beside " + printable(target) + ": " + std::strerror(error));
    }
    held.hold(temporary, temporary_path::file);
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t wrote = ::write(file.fd, data.data() + done, data.size() - done);
    if (wrote <= 0) {
      int error = wrote < 0 ? errno : EIO;
      throw tool_error("cannot write " + printable(path) + ": " + std::strerror(error));
    }
    done += size_t(wrote);
  }
  // The bytes reach the disk before the name does: a power loss then leaves the old file or the
  // new one under the name, never an empty one.
  if (fchmod(file.fd, mode) != 0 || fsync(file.fd) != 0 || ::close(file.release()) != 0) {
    int error = errno;
    throw tool_error("cannot write " + printable(path) + ": " + std::strerror(error));
  }
  stops_held stops;
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    int error = errno;
    throw tool_error("cannot write " + printable(path) + ": " + std::strerror(error));
  }
  held.let_go();
  if (then == after_rename::run_is_done) stops.keep();
  // The rename itself reaches the disk with its folder. The new file is in place whatever this
  // gives (some file systems cannot sync a folder), so a failure here fails nothing.
  descriptor folder{open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd >= 0) fsync(folder.fd);
}
