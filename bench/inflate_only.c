/* SPDX-License-Identifier: Apache-2.0 */
/* inflate_only: inflates gzip data from standard input with zlib, 64 KiB in
 * and 64 KiB out at a time, and drops the result: the time zlib alone needs
 * for a gzip-coded answer. Prints the number of bytes inflated. */

#include <stdio.h>
#include <unistd.h>
#include <zlib.h>

int main(void) {
  static unsigned char in[1 << 16], out[1 << 16];
  z_stream z = {0};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return 2;
  unsigned long long total = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    ssize_t n = read(0, in, sizeof in);
    if (n <= 0) return 1;
    z.next_in = in;
    z.avail_in = (uInt)n;
    while (z.avail_in > 0 && rc != Z_STREAM_END) {
      z.next_out = out;
      z.avail_out = sizeof out;
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) return 1;
      total += sizeof out - z.avail_out;
    }
  }
  inflateEnd(&z);
  printf("%llu\n", total);
  return 0;
}
