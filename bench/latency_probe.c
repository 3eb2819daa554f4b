/* SPDX-License-Identifier: Apache-2.0 */
/* latency_probe: runs a command with its standard output on a pipe, reads
 * the pipe, and for every line that carries "t=" and a CLOCK_MONOTONIC time
 * in nanoseconds (put there by fake_divo's paced mode just before its send)
 * takes the time the line's LF came out of the pipe. Prints
 * "lines p50_us p99_us max_us" for the differences.
 *
 *   latency_probe COMMAND [ARG...] */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static int by_value(const void* a, const void* b) {
  uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: latency_probe COMMAND [ARG...]\n");
    return 2;
  }
  int fds[2];
  if (pipe(fds) != 0) return 2;
  pid_t child = fork();
  if (child == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  close(fds[1]);

  size_t cap = 1 << 16, count = 0;
  uint64_t* delays = malloc(cap * sizeof *delays);
  static char buf[1 << 20];
  size_t have = 0;
  for (;;) {
    ssize_t r = read(fds[0], buf + have, sizeof buf - have);
    if (r <= 0) break;
    uint64_t arrived = now_ns();
    have += (size_t)r;
    char* start = buf;
    char* lf;
    while ((lf = memchr(start, '\n', have - (size_t)(start - buf))) != NULL) {
      *lf = '\0';
      char* t = strstr(start, "t=");
      if (t) {
        uint64_t sent = strtoull(t + 2, NULL, 10);
        if (count == cap) delays = realloc(delays, (cap *= 2) * sizeof *delays);
        delays[count++] = arrived > sent ? arrived - sent : 0;
      }
      start = lf + 1;
    }
    have -= (size_t)(start - buf);
    memmove(buf, start, have);
    if (have == sizeof buf) have = 0;
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (count == 0) {
    fprintf(stderr, "latency_probe: no stamped lines\n");
    return 1;
  }
  qsort(delays, count, sizeof *delays, by_value);
  printf("%zu %.1f %.1f %.1f\n", count, delays[count / 2] / 1000.0, delays[(count * 99) / 100] / 1000.0,
         delays[count - 1] / 1000.0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
