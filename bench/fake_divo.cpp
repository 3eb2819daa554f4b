// SPDX-License-Identifier: Apache-2.0
// fake_divo: a fast stand-in for the divo daemon, for benchmarks only.
//
// It listens on a Unix stream socket and serves one connection after another
// until SIGTERM. Each connection gets one HTTP/1.1 answer after the whole
// request (head and Content-Length body) has been read and dropped. Answers
// are built before the first connection is accepted and sent with large
// writes, so the daemon costs little next to the client it feeds.
//
//   fake_divo SOCKET instant
//       a short answer of three lines, Content-Length framed.
//   fake_divo SOCKET stream BYTES LINE [gzip]
//       BYTES of LINE-byte lines (LF included), Content-Length framed,
//       plain or as one gzip member.
//   fake_divo SOCKET paced COUNT GAP_US [LINE]
//       COUNT lines of LINE bytes (default 64), one chunk each, GAP_US
//       microseconds apart; each line starts with "t=" and the send time in
//       CLOCK_MONOTONIC nanoseconds, taken just before its write.
//   fake_divo SOCKET fields HEAD TRAILER
//       a one-line chunked answer whose head is HEAD bytes and whose trailer
//       TRAILER bytes (0: none), both all but filled with tiny "a:" fields,
//       the most fields a head of that size can hold.
//   fake_divo - body BYTES LINE [gzip]
//       writes the body that "stream" would send to standard output.
//
// Once listening it prints "ready" on standard output.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t MaxPiece = 4u << 20;  // the repeated part of a body

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "fake_divo: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: fake_divo SOCKET instant\n"
               "       fake_divo SOCKET stream BYTES LINE [gzip]\n"
               "       fake_divo SOCKET paced COUNT GAP_US [LINE]\n"
               "       fake_divo SOCKET fields HEAD TRAILER\n"
               "       fake_divo - body BYTES LINE [gzip]\n");
  std::exit(2);
}

std::uint64_t ParseSize(const char* text) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text) Usage();
  switch (*end) {
    case 'K': v <<= 10; break;
    case 'M': v <<= 20; break;
    case 'G': v <<= 30; break;
    case '\0': break;
    default: Usage();
  }
  return v;
}

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool SendAll(int fd, std::string_view text) { return SendAll(fd, text.data(), text.size()); }

// Progress-like text: a step counter, then words drawn from a small
// vocabulary, so that gzip finds about as much to squeeze as in real logs.
void FillLine(char* line, std::size_t size, std::uint64_t number, std::uint64_t& seed) {
  static const char* const words[] = {
      "applying", "resource", "network", "volume", "checked", "created", "updated", "waiting",
      "for",      "the",      "service", "node",   "config",  "image",   "pulled",  "ready",
      "disk",     "mounted",  "route",   "added",  "state",   "saved",   "user",    "group",
  };
  int head = std::snprintf(line, size, "[divo] step %08llu ", static_cast<unsigned long long>(number));
  std::size_t at = head < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(head), size - 1);
  while (at + 1 < size) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    const char* w = words[seed % (sizeof words / sizeof *words)];
    if (seed % 7 == 0) {  // now and then a hex id
      char id[24];
      std::snprintf(id, sizeof id, "%08llx", static_cast<unsigned long long>(seed >> 20));
      w = id;
      for (const char* p = w; *p != '\0' && at + 1 < size; ++p) line[at++] = *p;
    } else {
      for (const char* p = w; *p != '\0' && at + 1 < size; ++p) line[at++] = *p;
    }
    if (at + 1 < size) line[at++] = ' ';
  }
  line[size - 1] = '\n';
}

// The body of a "stream" answer: the head's framing and the bytes to send,
// as a prefix, a piece repeated some times, and a suffix.
struct Body {
  std::string prefix;
  std::vector<char> piece;
  std::uint64_t repeats = 0;
  std::string suffix;
  std::uint64_t Size() const { return prefix.size() + piece.size() * repeats + suffix.size(); }
};

Body MakeBody(std::uint64_t bytes, std::size_t lineSize, bool gzip) {
  if (lineSize < 2 || bytes % lineSize != 0) {
    std::fprintf(stderr, "fake_divo: BYTES must be a multiple of LINE (>= 2)\n");
    std::exit(2);
  }
  std::size_t pieceSize = bytes % MaxPiece == 0 && MaxPiece % lineSize == 0 ? MaxPiece : bytes;
  if (pieceSize > (256u << 20)) {
    std::fprintf(stderr, "fake_divo: BYTES must be a multiple of 4 MiB or at most 256 MiB\n");
    std::exit(2);
  }
  std::vector<char> plain(pieceSize);
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  for (std::size_t at = 0, n = 0; at < pieceSize; at += lineSize, ++n) FillLine(&plain[at], lineSize, n, seed);

  Body body;
  body.repeats = pieceSize == 0 ? 0 : bytes / pieceSize;
  if (!gzip) {
    body.piece = std::move(plain);
    return body;
  }
  // One gzip member whose deflate data is the piece, compressed once and
  // flushed to a byte boundary with no reference to earlier bytes, written
  // as many times as the piece repeats; then the final block and the trailer.
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) Die("deflateInit2");
  body.piece.resize(deflateBound(&z, pieceSize) + 64);
  z.next_in = reinterpret_cast<Bytef*>(plain.data());
  z.avail_in = static_cast<uInt>(pieceSize);
  z.next_out = reinterpret_cast<Bytef*>(body.piece.data());
  z.avail_out = static_cast<uInt>(body.piece.size());
  if (deflate(&z, Z_FULL_FLUSH) != Z_OK || z.avail_in != 0) Die("deflate");
  body.piece.resize(body.piece.size() - z.avail_out);
  unsigned char tail[64];
  z.next_out = tail;
  z.avail_out = sizeof tail;
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) Die("deflate finish");
  body.suffix.assign(reinterpret_cast<char*>(tail), sizeof tail - z.avail_out);
  deflateEnd(&z);

  uLong pieceCrc = crc32(0, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(pieceSize));
  uLong crc = crc32(0, nullptr, 0);
  for (std::uint64_t i = 0; i < body.repeats; ++i) crc = crc32_combine(crc, pieceCrc, static_cast<z_off_t>(pieceSize));
  std::uint32_t isize = static_cast<std::uint32_t>(bytes);
  for (int i = 0; i < 4; ++i) body.suffix.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
  for (int i = 0; i < 4; ++i) body.suffix.push_back(static_cast<char>((isize >> (8 * i)) & 0xff));
  body.prefix.assign("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  return body;
}

bool SendBody(int fd, const Body& body) {
  if (!SendAll(fd, body.prefix)) return false;
  for (std::uint64_t i = 0; i < body.repeats; ++i) {
    if (!SendAll(fd, body.piece.data(), body.piece.size())) return false;
  }
  return SendAll(fd, body.suffix);
}

// Reads the request head and its Content-Length body, and drops them.
bool ReadRequest(int fd) {
  static char buf[1 << 16];
  std::string head;
  std::size_t end;
  std::size_t have = 0;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    head.append(buf, static_cast<std::size_t>(n));
  }
  std::uint64_t length = 0;
  for (std::size_t at = 0; at < end;) {
    std::size_t eol = head.find("\r\n", at);
    std::string_view field(head.data() + at, eol - at);
    if (field.size() > 15 && strncasecmp(field.data(), "content-length:", 15) == 0) {
      length = std::strtoull(field.data() + 15, nullptr, 10);
    }
    at = eol + 2;
  }
  have = head.size() - (end + 4);
  while (have < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return true;
}

// "a:" fields, 4 bytes each, then one longer field, so that the text is
// exactly `bytes` long (at least 4).
std::string TinyFields(std::size_t bytes) {
  std::string fields;
  fields.reserve(bytes);
  for (; bytes >= 8; bytes -= 4) fields += "a:\r\n";
  return fields + "a:" + std::string(bytes - 4, 'x') + "\r\n";
}

// An answer of one chunked line whose head is headBytes long and whose
// trailer (the last chunk's line, its fields and the blank line) is
// trailerBytes long, or has no fields when trailerBytes is 0.
std::string ManyFieldsAnswer(std::size_t headBytes, std::size_t trailerBytes) {
  const std::string status = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
  const std::string lastChunk = "0\r\n";
  if (headBytes < status.size() + 6 || (trailerBytes != 0 && trailerBytes < lastChunk.size() + 6)) {
    std::fprintf(stderr, "fake_divo: HEAD or TRAILER too small\n");
    std::exit(2);
  }
  std::string answer = status + TinyFields(headBytes - status.size() - 2) + "\r\n";
  answer += "d\r\n[divo] ready\n\r\n";
  if (trailerBytes == 0) return answer + lastChunk + "\r\n";
  return answer + lastChunk + TinyFields(trailerBytes - lastChunk.size() - 2) + "\r\n";
}

std::uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

void SleepUs(long us) {
  timespec ts{us / 1000000, (us % 1000000) * 1000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void ServePaced(int fd, std::uint64_t count, long gapUs, std::size_t lineSize) {
  if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
  if (lineSize < 48) lineSize = 48;
  std::string frame;
  std::uint64_t seed = 12345;
  std::vector<char> filler(lineSize);
  for (std::uint64_t i = 0; i < count; ++i) {
    SleepUs(gapUs);
    char stamp[48];
    int n = std::snprintf(stamp, sizeof stamp, "t=%020llu ", static_cast<unsigned long long>(NowNs()));
    FillLine(filler.data(), lineSize, i, seed);
    std::memcpy(filler.data(), stamp, static_cast<std::size_t>(n));
    char size[24];
    std::snprintf(size, sizeof size, "%zx\r\n", lineSize);
    frame.assign(size).append(filler.data(), lineSize).append("\r\n");
    // The stamp again, as close to the write as possible.
    n = std::snprintf(stamp, sizeof stamp, "t=%020llu", static_cast<unsigned long long>(NowNs()));
    std::memcpy(frame.data() + std::strlen(size), stamp, static_cast<std::size_t>(n));
    if (!SendAll(fd, frame)) return;
  }
  SendAll(fd, "0\r\n\r\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) Usage();
  std::string_view mode = argv[2];
  ::signal(SIGPIPE, SIG_IGN);

  std::string head;
  Body body;
  std::uint64_t pacedCount = 0;
  long pacedGap = 0;
  std::size_t pacedLine = 64;
  if (mode == "instant") {
    const char text[] = "[divo] began default\n[divo] working directory recorded\n[divo] ready\n";
    body.prefix = text;
    head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.Size()) + "\r\n\r\n";
  } else if (mode == "stream" || mode == "body") {
    if (argc < 5) Usage();
    bool gzip = argc >= 6 && std::string_view(argv[5]) == "gzip";
    body = MakeBody(ParseSize(argv[3]), static_cast<std::size_t>(ParseSize(argv[4])), gzip);
    head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
    if (gzip) head += "Content-Encoding: gzip\r\n";
    head += "Content-Length: " + std::to_string(body.Size()) + "\r\n\r\n";
    if (mode == "body") return SendBody(1, body) ? 0 : 1;
  } else if (mode == "fields") {
    if (argc < 5) Usage();
    head = ManyFieldsAnswer(ParseSize(argv[3]), ParseSize(argv[4]));
  } else if (mode == "paced") {
    if (argc < 5) Usage();
    pacedCount = ParseSize(argv[3]);
    pacedGap = std::atol(argv[4]);
    if (argc >= 6) pacedLine = static_cast<std::size_t>(ParseSize(argv[5]));
  } else {
    Usage();
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof addr.sun_path) Usage();
  std::strcpy(addr.sun_path, argv[1]);
  ::unlink(argv[1]);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) Die("socket");
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  if (::listen(listener, 64) != 0) Die("listen");
  std::printf("ready\n");
  std::fflush(stdout);

  while (true) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      Die("accept");
    }
    if (ReadRequest(fd)) {
      if (mode == "paced") {
        ServePaced(fd, pacedCount, pacedGap, pacedLine);
      } else if (SendAll(fd, head)) {
        SendBody(fd, body);
      }
    }
    ::close(fd);
  }
}
