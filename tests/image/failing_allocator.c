// Preloaded into a host tool: makes allocation number ORVEX_FAIL_ALLOCATION (counted from the
// start of main) fail as an exhausted heap does, or, with ORVEX_COUNT_ALLOCATIONS set, reports
// on exit how many allocations the run made. It takes itself out of LD_PRELOAD at once, so the
// programs the tool starts (ld) run unchanged.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static long made, fail_at = -1;
static int counting;

static int fails(void) {
  if (!counting || ++made != fail_at) return 0;
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t size) { return fails() ? NULL : __libc_malloc(size); }
void* calloc(size_t count, size_t size) { return fails() ? NULL : __libc_calloc(count, size); }
void* realloc(void* old, size_t size) { return fails() ? NULL : __libc_realloc(old, size); }
void* memalign(size_t alignment, size_t size) { return fails() ? NULL : __libc_memalign(alignment, size); }
void* aligned_alloc(size_t alignment, size_t size) { return fails() ? NULL : __libc_memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  if (fails()) return ENOMEM;
  *out = __libc_memalign(alignment, size);
  return *out ? 0 : ENOMEM;
}

static int (*tool_main)(int, char**, char**);

static int counted_main(int argc, char** argv, char** env) {
  unsetenv("LD_PRELOAD");
  const char* at = getenv("ORVEX_FAIL_ALLOCATION");
  if (at) fail_at = atol(at);
  counting = 1;
  return tool_main(argc, argv, env);
}

__attribute__((destructor)) static void report(void) {
  if (getenv("ORVEX_COUNT_ALLOCATIONS")) fprintf(stderr, "allocations: %ld\n", made);
}

// The C library's start routine calls main: this one hands it counted_main instead, so the
// count starts where the tool's own code does.
int __libc_start_main(int (*main)(int, char**, char**), int argc, char** argv, void (*init)(void),
                      void (*fini)(void), void (*rtld_fini)(void), void* stack_end) {
  typedef int start_routine(int (*)(int, char**, char**), int, char**, void (*)(void), void (*)(void),
                            void (*)(void), void*);
  start_routine* start = (start_routine*)dlsym(RTLD_NEXT, "__libc_start_main");
  tool_main = main;
  return start(counted_main, argc, argv, init, fini, rtld_fini, stack_end);
}
