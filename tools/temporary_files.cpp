#include "tools/temporary_files.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/byte_io.h"

namespace {

// A signal handler may not allocate or lock, so the paths it removes lie in fixed slots. The
// packing command holds at most five at once: the link's folder, its two files, the temporary
// beside the payload object and the one beside the image.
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
  return set;
}

}  // namespace

void remove_temporaries_when_stopped() {
  for (int signal_number : {SIGINT, SIGTERM}) {
    struct sigaction action {};
    if (sigaction(signal_number, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
    action = {};
    action.sa_handler = on_stop;
    // The other stop signal waits while the first one removes the temporaries.
    action.sa_mask = stop_signals();
    sigaction(signal_number, &action, nullptr);
  }
}

stops_held::stops_held() {
  sigset_t stops = stop_signals();
  sigprocmask(SIG_BLOCK, &stops, &before_);
}

stops_held::~stops_held() { sigprocmask(SIG_SETMASK, &before_, nullptr); }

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
