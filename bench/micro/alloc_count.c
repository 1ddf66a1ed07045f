// Counts a process's heap allocations, for bench/request_cpu.sh: loaded with
// LD_PRELOAD, it counts every malloc, calloc, realloc and aligned allocation,
// and on SIGUSR2 writes "allocations frees" to the file ALLOC_COUNT_OUT.
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void* pointer);

static atomic_ulong allocations, frees;
static const char* out_path;

static void counted(void) { atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed); }

void* malloc(size_t size) {
  counted();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  counted();
  return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
  counted();
  return __libc_realloc(pointer, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  counted();
  return __libc_memalign(alignment, size);
}

void* memalign(size_t alignment, size_t size) {
  counted();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** pointer, size_t alignment, size_t size) {
  counted();
  *pointer = __libc_memalign(alignment, size);
  return *pointer != NULL ? 0 : 12;  // ENOMEM
}

void free(void* pointer) {
  if (pointer != NULL) {
    atomic_fetch_add_explicit(&frees, 1, memory_order_relaxed);
  }
  __libc_free(pointer);
}

// Only async-signal-safe calls: the counts are formatted by hand.
static void report(int signal) {
  (void)signal;
  char text[64];
  int n = 0;
  unsigned long values[2] = {atomic_load(&allocations), atomic_load(&frees)};
  for (int v = 0; v < 2; ++v) {
    char digits[24];
    int d = 0;
    unsigned long x = values[v];
    do {
      digits[d++] = (char)('0' + x % 10);
      x /= 10;
    } while (x != 0);
    while (d > 0) {
      text[n++] = digits[--d];
    }
    text[n++] = v == 0 ? ' ' : '\n';
  }
  int fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    ssize_t ignored = write(fd, text, (size_t)n);
    (void)ignored;
    close(fd);
  }
}

__attribute__((constructor)) static void start(void) {
  out_path = getenv("ALLOC_COUNT_OUT");
  if (out_path != NULL) {
    signal(SIGUSR2, report);
  }
}
