// The temporary files and folders of the host tools (the file an output is written to before it
// takes the output's name, the link's folder), removed however the tool ends: when it returns,
// when it fails, and when a SIGINT or SIGTERM stops it, then also ending the child it runs (the
// linker) first, so nothing writes into a folder that is being removed.
#pragma once

#include <csignal>
#include <string>
#include <sys/types.h>

#include "tools/byte_io.h"

// Makes a SIGINT or SIGTERM end the running child with the same signal, remove every temporary
// still held, and then end the tool as that signal does by default. A signal the tool was started
// with ignored (as a background job of a script is) stays ignored. Called once, early in main.
void remove_temporaries_when_stopped();

// Holds SIGINT and SIGTERM back while it lives, so that making a file and holding it for
// removal, or removing it and letting it go, is one step that no stop falls between.
class stops_held {
 public:
  stops_held();
  ~stops_held();
  stops_held(const stops_held&) = delete;
  stops_held& operator=(const stops_held&) = delete;
  // The signal mask from before, for a child that must start as the tool was started.
  const sigset_t& mask_before() const { return before_; }

 private:
  sigset_t before_;
};

// One path a stop removes while it is held: a file (unlinked) or a folder (removed once empty,
// after every file). Holding and letting go never allocate, so they are safe while an
// allocation failure unwinds. Create the path and hold it under one stops_held.
class temporary_path {
 public:
  enum kind { file, folder };
  temporary_path() = default;
  ~temporary_path() { remove(); }
  temporary_path(const temporary_path&) = delete;
  temporary_path& operator=(const temporary_path&) = delete;

  // Fails (and removes the path) when the path cannot be held.
  void hold(const std::string& path, kind what);
  // Removes the path now and stops holding it.
  void remove();
  // Stops holding the path and leaves it in place (a temporary file renamed to its final name).
  void let_go();

 private:
  int slot_ = -1;
};

// The child the tool waits for (0: none), which a stop ends with its own signal. Set it under
// stops_held, together with starting or reaping the child.
void set_running_child(pid_t child);

// The file that writing path replaces: path itself, or, for a symbolic link, the end of its
// chain of links, which need not exist yet. Refuses a path that exists and is no regular file
// (a directory, device, named pipe or socket is never replaced), and one whose folder is missing.
std::string output_target(const std::string& path);
// Writes to a temporary file beside output_target(path) and renames it over that target, so a
// failure or a stop never leaves a half-written file under the final name, and a link stays a
// link. A replaced file keeps its permission bits; a new one gets 0666 less the umask.
void write_file_atomically(const std::string& path, const bytes& data);
