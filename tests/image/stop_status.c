// stop_status COMMAND...: runs COMMAND with SIGINT and SIGTERM at their default actions (a
// background job of a script starts with SIGINT ignored, which the packing command keeps) and
// prints how it ended, "ended by signal N" or "exit status N", as its last line.
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: stop_status COMMAND...\n");
    return 2;
  }
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  pid_t child = fork();
  if (child == 0) {
    execvp(argv[1], argv + 1);
    perror(argv[1]);
    _exit(127);
  }
  int status;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    perror("stop_status");
    return 2;
  }
  fflush(stdout);
  if (WIFSIGNALED(status))
    printf("ended by signal %d\n", WTERMSIG(status));
  else
    printf("exit status %d\n", WEXITSTATUS(status));
  return 0;
}
