// The temporary files and folders of the host tools (the file an output is written to before it
// takes the output's name, the link's folder), removed however the tool ends: when it returns,
// when it fails, and when a SIGINT, SIGTERM or SIGHUP stops it, then also ending the child it runs
// (the linker) first, so nothing writes into a folder that is being removed.
#pragma once

#include <csignal>
#include <string>
#include <sys/types.h>

#include "tools/byte_io.h"

// Makes a SIGINT, SIGTERM or SIGHUP end the running child with the same signal, remove every temporary
// still held, and then end the tool as that signal does by default. A signal the tool was started
// with ignored (as a background job of a script is) stays ignored. Called once, early in main.
void remove_temporaries_when_stopped();

// Holds SIGINT, SIGTERM and SIGHUP back while it lives, so that making a file and holding it for
// removal, or removing it and letting it go, is one step that no stop falls between.
class stops_held {
 public:
  stops_held();
  ~stops_held();
  stops_held(const stops_held&) = delete;
  stops_held& operator=(const stops_held&) = delete;
  // Leaves the stops held for the rest of the run: once its output is in place the run has
  // succeeded, and a stop that arrives then dies with the process instead of ending it by a
  // signal while the new file stands.
  void keep() { kept_ = true; }

 private:
  sigset_t before_;
  bool kept_ = false;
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

// The file that writing path replaces: path itself (made when missing, in a folder that exists),
// or, for a symbolic link, the existing regular file at the end of its chain of links. Refuses a
// path that exists and is no regular file (a directory, device, named pipe or socket is never
// replaced), one whose folder is missing, a dangling link, a loop, and a link in a sticky folder
// that everyone may write to (/tmp) that belongs to neither the caller nor the folder's owner.
std::string output_target(const std::string& path);
// What a stop does once write_file_atomically has renamed its file into place: it stops the
// run as before (an intermediate file), or waits for the end of the run and so is lost (the
// run's output: the run has succeeded).
enum class after_rename { stops_resume, run_is_done };
// Writes to a temporary file beside output_target(path), syncs it to the disk and renames it
// over that target, so a failure, a stop or a power loss never leaves a half-written file under
// the final name, and a link stays a link. The target becomes a new file: another hard link to
// the old one keeps the old bytes. A replaced file keeps its permission bits; a new one gets 0666
// less the umask.
void write_file_atomically(const std::string& path, const bytes& data,
                           after_rename then = after_rename::stops_resume);
