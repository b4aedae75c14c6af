// Preloaded into the packing command: notes its file steps (mkstemp, open, write, fsync, close,
// rename) one a line in the file FILE_STEPS_LOG names, as "<step> <path>" ("rename FROM TO"),
// with the path a descriptor stands for; with FILE_STEPS_STOP="N:SIGNAL" sends SIGNAL to the
// tool right after its step number N (from 1), so a stop can be placed at every moment of the
// writing; with FILE_STEPS_FAIL_FSYNC set, an fsync of a path that holds that text fails with EIO;
// with FILE_STEPS_FAIL_WAIT set, waitpid reaps the child and still fails with ECHILD, as it does
// when the system reaped the child itself.
// In the packing command it takes itself out of LD_PRELOAD at once, so the programs the tool
// starts (ld) run unchanged; in any other program (the one that starts the tool) it does nothing.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static int log_fd = -1;
static long steps, stop_at = -1;
static int stop_signal;
static const char* fail_fsync;
static int fail_wait;

__attribute__((constructor)) static void start(void) {
  if (strcmp(program_invocation_short_name, "orvex-pack") != 0) return;
  const char* log = getenv("FILE_STEPS_LOG");
  if (log) log_fd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const char* stop = getenv("FILE_STEPS_STOP");
  if (stop && sscanf(stop, "%ld:%d", &stop_at, &stop_signal) != 2) stop_at = -1;
  fail_fsync = getenv("FILE_STEPS_FAIL_FSYNC");
  fail_wait = getenv("FILE_STEPS_FAIL_WAIT") != NULL;
  unsetenv("LD_PRELOAD");
}

static void path_of(int fd, char* path, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t got = readlink(link, path, size - 1);
  path[got > 0 ? got : 0] = '\0';
}

// Notes one step, then, when it is the one asked for, sends the stop.
static void step(const char* what, const char* path, const char* to) {
  char line[2 * 4096 + 64];
  int length = snprintf(line, sizeof line, "%s %s%s%s\n", what, path, to ? " " : "", to ? to : "");
  if (log_fd >= 0 && length > 0) syscall(SYS_write, log_fd, line, (size_t)length);
  if (++steps == stop_at) kill(getpid(), stop_signal);
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int mkstemp(char* pattern) {
  int fd = NEXT(mkstemp)(pattern);
  int error = errno;
  step("mkstemp", pattern, NULL);
  errno = error;
  return fd;
}

int open(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(rest, mode_t) : 0;
  va_end(rest);
  int fd = NEXT(open)(path, flags, mode);
  int error = errno;
  step("open", path, NULL);
  errno = error;
  return fd;
}

ssize_t write(int fd, const void* data, size_t size) {
  ssize_t wrote = NEXT(write)(fd, data, size);
  int error = errno;
  char path[4096];
  path_of(fd, path, sizeof path);
  step("write", path, NULL);
  errno = error;
  return wrote;
}

int fsync(int fd) {
  char path[4096];
  path_of(fd, path, sizeof path);
  int result;
  int error;
  if (fail_fsync && *fail_fsync && strstr(path, fail_fsync)) {
    result = -1;
    error = EIO;
  } else {
    result = NEXT(fsync)(fd);
    error = errno;
  }
  step("fsync", path, NULL);
  errno = error;
  return result;
}

int close(int fd) {
  char path[4096];
  path_of(fd, path, sizeof path);
  int result = NEXT(close)(fd);
  int error = errno;
  step("close", path, NULL);
  errno = error;
  return result;
}

int rename(const char* from, const char* to) {
  int result = NEXT(rename)(from, to);
  int error = errno;
  step("rename", from, to);
  errno = error;
  return result;
}

pid_t waitpid(pid_t child, int* status, int options) {
  pid_t result = NEXT(waitpid)(child, status, options);
  if (!fail_wait || result <= 0) return result;
  errno = ECHILD;
  return -1;
}
