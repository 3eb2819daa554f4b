// SPDX-License-Identifier: Apache-2.0
// Preloaded (LD_PRELOAD) into a dynamically linked ezo by the program tests,
// never installed: it counts the process's allocations from its first and
// makes one of them fail, as the system does when memory runs out.
//   EZO_TEST_FAILING_ALLOCATION  the number of the allocation that fails (1
//                                for the first); unset or 0: none fails
//   EZO_TEST_MEMORY_STAYS_SHORT  1: every allocation after it fails too
//   EZO_TEST_REFUSED_MARK        a file made at the first refusal, so that a
//                                test knows its allocation was reached; it
//                                holds the size that was asked for
// malloc, calloc, realloc and the aligned allocations are counted and
// refused; free stays glibc's own. ezo runs one thread, so the counting needs
// no lock.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

// glibc's own allocator, which the functions below hand on to.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

static int settingsRead;
static unsigned long failing;
static int staysShort;
static const char* refusedMark;
static unsigned long made;

// Read at the first allocation, which may come before this library's
// constructors run; getenv and strtoul allocate nothing.
static void ReadSettings(void) {
  const char* number = getenv("EZO_TEST_FAILING_ALLOCATION");
  const char* stays = getenv("EZO_TEST_MEMORY_STAYS_SHORT");
  failing = number != NULL ? strtoul(number, NULL, 10) : 0;
  staysShort = stays != NULL && stays[0] == '1';
  refusedMark = getenv("EZO_TEST_REFUSED_MARK");
  settingsRead = 1;
}

static void MarkRefused(size_t size) {
  static int marked;
  if (marked || refusedMark == NULL) return;
  marked = 1;
  int fd = open(refusedMark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char digits[24];
  size_t at = sizeof digits;
  do {
    digits[--at] = (char)('0' + size % 10);
    size /= 10;
  } while (size > 0);
  ssize_t written = write(fd, digits + at, sizeof digits - at);
  (void)written;
  close(fd);
}

// Counts one allocation of size bytes; true when it is to fail.
static int Refuses(size_t size) {
  if (!settingsRead) ReadSettings();
  ++made;
  if (failing == 0 || made < failing || (made > failing && !staysShort)) return 0;
  int saved = errno;
  MarkRefused(size);
  errno = saved;
  return 1;
}

void* malloc(size_t size) {
  if (Refuses(size)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  if (Refuses(count * size)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_calloc(count, size);
}

// Shrinking to nothing frees: that is no allocation.
void* realloc(void* block, size_t size) {
  if ((block == NULL || size > 0) && Refuses(size)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_realloc(block, size);
}

void* memalign(size_t alignment, size_t size) {
  if (Refuses(size)) {
    errno = ENOMEM;
    return NULL;
  }
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** block, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* address = memalign(alignment, size);
  if (address == NULL) return ENOMEM;
  *block = address;
  return 0;
}
