// stop_status [-i SIGNAL]... [-b SIGNAL]... [-k MICROSECONDS:SIGNAL] COMMAND...: runs COMMAND with
// every signal at its default action and none blocked, but for each -i SIGNAL, which it starts with
// ignored (as a parent that ignores SIGCHLD, or a background job of a script with SIGINT, leaves
// it), and each -b SIGNAL, which it starts with blocked;
// -k sends SIGNAL to it that many microseconds after its start. Prints how it ended, "ended by
// signal N" or "exit status N", as its last line.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int ignored[64];
  int ignored_count = 0;
  sigset_t blocked;
  sigemptyset(&blocked);
  long delay = -1;
  int stop_signal = 0;
  int first = 1;
  for (; first + 1 < argc; first += 2) {
    if (strcmp(argv[first], "-i") == 0 && ignored_count < 64) {
      ignored[ignored_count++] = atoi(argv[first + 1]);
    } else if (strcmp(argv[first], "-b") == 0) {
      sigaddset(&blocked, atoi(argv[first + 1]));
    } else if (strcmp(argv[first], "-k") == 0 && sscanf(argv[first + 1], "%ld:%d", &delay, &stop_signal) == 2) {
    } else {
      break;
    }
  }
  if (first >= argc) {
    fprintf(stderr, "usage: stop_status [-i SIGNAL]... [-b SIGNAL]... [-k MICROSECONDS:SIGNAL] COMMAND...\n");
    return 2;
  }
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
    for (int i = 0; i < ignored_count; ++i) signal(ignored[i], SIG_IGN);
    sigprocmask(SIG_SETMASK, &blocked, NULL);
    execvp(argv[first], argv + first);
    perror(argv[first]);
    _exit(127);
  }
  if (child > 0 && delay >= 0) {
    struct timespec wait = {delay / 1000000, (delay % 1000000) * 1000};
    while (nanosleep(&wait, &wait) != 0) {}
    kill(child, stop_signal);
  }
  int status;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    perror("stop_status");
    return 2;
  }
  if (WIFSIGNALED(status))
    printf("ended by signal %d\n", WTERMSIG(status));
  else
    printf("exit status %d\n", WEXITSTATUS(status));
  return 0;
}
