// linker_probe ARGS...: a linker for --ld that notes the signals it started with blocked and
// ignored (the SigBlk and SigIgn lines of /proc/self/status) in the file that LINKER_PROBE_NOTES
// names, sends the signal LINKER_PROBE_SENDS (a number, when set) to its parent, the packing
// command, and then runs ld with its arguments. It is a program rather than a script because a
// shell clears its signal mask when it starts.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argc;
  const char* notes = getenv("LINKER_PROBE_NOTES");
  FILE* status = fopen("/proc/self/status", "r");
  FILE* out = notes ? fopen(notes, "w") : NULL;
  if (!status || !out) {
    perror("linker_probe");
    return 1;
  }
  char line[256];
  while (fgets(line, sizeof line, status))
    if (strncmp(line, "SigBlk:", 7) == 0 || strncmp(line, "SigIgn:", 7) == 0) fputs(line, out);
  fclose(out);
  fclose(status);
  const char* sends = getenv("LINKER_PROBE_SENDS");
  if (sends && *sends) {
    kill(getppid(), atoi(sends));
    struct timespec pause = {0, 200 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  argv[0] = "ld";
  execvp("ld", argv);
  perror("linker_probe: ld");
  return 127;
}
