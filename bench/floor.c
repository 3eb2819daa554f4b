/* SPDX-License-Identifier: Apache-2.0 */
/* floor: the least a client with ezo's output contract can do, as the
 * benchmark's yardstick. It connects to /var/run/divo.sock, sends a fixed
 * begin document in one POST, reads the answer's head, and then prints the
 * body the way `ezo begin` does: each line, without one trailing CR, between
 * the blue start and the reset, with its LF, in one write(2) the moment the
 * line is complete. Bodies framed by Content-Length, by chunked coding, or by
 * the closing of the connection are understood; gzip is not, and there is
 * no line limit, no redirect and no error report beyond the exit status.
 *
 * `floor batch` prints the same lines, but gathers the complete lines of each
 * read into writes of up to 4096 bytes (PIPE_BUF), a longer line alone: the
 * least a client that writes several whole lines at a time within PIPE_BUF
 * can do.
 *
 * `floor raw` is the lower floor of any client: it writes the body unchanged,
 * each piece as it was read (up to 64 KiB), with no lines and no colour. */

#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#define BUF (64 * 1024)

static char in[BUF];
static char line[BUF + 16];
static size_t held; /* bytes of the current line held in line[] after the colour */

static const char request[] =
    "POST / HTTP/1.1\r\nHost: unix\r\nUser-Agent: floor\r\nContent-Length: 36\r\n"
    "Content-Type: application/x-yaml\r\n\r\n"
    "kind: begin\nid: default\npwd: /tmp\n\n\n";

static int raw, batch;
static char out[BUF + 16];
static size_t outLen; /* lines gathered for the next write, in batch mode */

static void write_all(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(1, p, n);
    if (w < 0) break;
    p += w;
    n -= (size_t)w;
  }
}

static void emit(void) {
  size_t n = 5 + held;
  if (held > 0 && line[n - 1] == '\r') --n;
  memcpy(line + n, "\033[0m\n", 5);
  n += 5;
  held = 0;
  if (!batch) {
    write_all(line, n);
    return;
  }
  if (outLen > 0 && outLen + n > 4096) {
    write_all(out, outLen);
    outLen = 0;
  }
  memcpy(out + outLen, line, n);
  outLen += n;
}

static void flush(void) {
  write_all(out, outLen);
  outLen = 0;
}

/* Takes body bytes: prints every line they complete and keeps the rest. */
static void body(const char* p, size_t n) {
  if (raw) {
    write_all(p, n);
    return;
  }
  while (n > 0) {
    const char* lf = memchr(p, '\n', n);
    size_t take = lf ? (size_t)(lf - p) : n;
    if (batch && lf && held == 0) {
      /* A whole line in this read: straight into the next write. */
      size_t text = take > 0 && p[take - 1] == '\r' ? take - 1 : take;
      if (outLen > 0 && outLen + text + 10 > 4096) {
        write_all(out, outLen);
        outLen = 0;
      }
      memcpy(out + outLen, "\033[34m", 5);
      memcpy(out + outLen + 5, p, text);
      memcpy(out + outLen + 5 + text, "\033[0m\n", 5);
      outLen += text + 10;
      p += take + 1;
      n -= take + 1;
      continue;
    }
    if (held + take > BUF) exit(3);
    memcpy(line + 5 + held, p, take);
    held += take;
    if (!lf) break;
    emit();
    p += take + 1;
    n -= take + 1;
  }
  flush();
}

int main(int argc, char** argv) {
  raw = argc > 1 && strcmp(argv[1], "raw") == 0;
  batch = argc > 1 && strcmp(argv[1], "batch") == 0;
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  strcpy(addr.sun_path, "/var/run/divo.sock");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return 2;
  if (write(fd, request, sizeof request - 1) != (ssize_t)(sizeof request - 1)) return 2;
  memcpy(line, "\033[34m", 5);

  /* The head: up to the empty line. */
  size_t have = 0;
  char* end = NULL;
  while (!end) {
    ssize_t r = read(fd, in + have, BUF - have);
    if (r <= 0) return 2;
    have += (size_t)r;
    end = memmem(in, have, "\r\n\r\n", 4);
    if (!end && have == BUF) return 2;
  }
  long long length = -1;
  int chunked = 0;
  for (char* f = strstr(in, "\r\n") + 2; f < end; f = strstr(f, "\r\n") + 2) {
    if (strncasecmp(f, "content-length:", 15) == 0) length = atoll(f + 15);
    if (strncasecmp(f, "transfer-encoding:", 18) == 0) chunked = 1;
  }
  char* p = end + 4;
  size_t n = have - (size_t)(p - in);

  if (!chunked) {
    long long left = length;
    while (1) {
      if (left >= 0 && (long long)n > left) n = (size_t)left;
      body(p, n);
      if (left >= 0 && (left -= (long long)n) == 0) break;
      ssize_t r = read(fd, in, BUF);
      if (r <= 0) break;
      p = in;
      n = (size_t)r;
    }
  } else {
    /* Chunked: a size line, that many bytes, CRLF; size 0 ends it. */
    size_t chunkLeft = 0;
    int inSize = 1, done = 0;
    char sizeText[32];
    size_t sizeLen = 0;
    while (!done) {
      while (n > 0 && !done) {
        if (chunkLeft > 0) {
          size_t take = n < chunkLeft ? n : chunkLeft;
          body(p, take);
          p += take;
          n -= take;
          chunkLeft -= take;
          if (chunkLeft == 0) inSize = 1, sizeLen = 0;
          continue;
        }
        char c = *p++;
        --n;
        if (!inSize) continue;
        if (c != '\n') {
          if (sizeLen < sizeof sizeText - 1) sizeText[sizeLen++] = c;
          continue;
        }
        sizeText[sizeLen] = '\0';
        sizeLen = 0;
        if (sizeText[0] == '\r' || sizeText[0] == '\0') continue; /* the CRLF after data */
        chunkLeft = strtoul(sizeText, NULL, 16);
        if (chunkLeft == 0) done = 1;
        else inSize = 0;
      }
      if (done) break;
      ssize_t r = read(fd, in, BUF);
      if (r <= 0) break;
      p = in;
      n = (size_t)r;
    }
  }
  if (held > 0) emit();
  flush();
  return 0;
}
