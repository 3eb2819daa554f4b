// divo-sample: a small stand-in for the divo daemon, for demos and manual
// trials of ezo. It listens on a Unix stream socket, takes one HTTP/1.1 POST
// per connection, and streams back a few made-up progress lines, one chunk
// per line, with a short pause between them. It provisions nothing.
//
//   divo-sample [socket-path]        (default /var/run/divo.sock)
//
// An end document whose id is "broken" gets the failure verdict, so the
// failure path can be shown too.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t MaxHeadSize = 64 * 1024;
constexpr std::size_t MaxBodySize = 64 * 1024 * 1024;
constexpr long LinePauseMs = 150;

volatile sig_atomic_t stopRequested = 0;
void OnStopSignal(int) { stopRequested = 1; }

// Sends all of text; false when the client has gone away.
bool SendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR && !stopRequested) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// Reads one request: the head up to CRLFCRLF, then a Content-Length body.
// Returns false (with why set) when the request is not of that shape.
bool ReadRequest(int fd, std::string& body, std::string& why) {
  std::string received;
  std::size_t headEnd;
  char chunk[4096];
  while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
    if (received.size() > MaxHeadSize) return why = "request head too large", false;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR && !stopRequested) continue;
    if (n <= 0) return why = "no complete request head", false;
    received.append(chunk, static_cast<std::size_t>(n));
  }
  std::string_view head(received.data(), headEnd + 2);  // keep the last CRLF
  if (!head.starts_with("POST ")) return why = "only POST is served", false;

  long long contentLength = -1;
  for (std::size_t pos = head.find("\r\n") + 2; pos < head.size();) {
    std::size_t eol = head.find("\r\n", pos);
    std::string_view field = head.substr(pos, eol - pos);
    pos = eol + 2;
    if (StartsWithNoCase(field, "transfer-encoding:")) return why = "only Content-Length bodies are served", false;
    if (!StartsWithNoCase(field, "content-length:")) continue;
    std::string_view value = field.substr(std::strlen("content-length:"));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789") != value.npos)
      return why = "bad Content-Length", false;
    contentLength = std::stoll(std::string(value));
  }
  if (contentLength < 0) return why = "missing Content-Length", false;
  if (static_cast<std::size_t>(contentLength) > MaxBodySize) return why = "body too large", false;

  body = received.substr(headEnd + 4);
  while (body.size() < static_cast<std::size_t>(contentLength)) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR && !stopRequested) continue;
    if (n <= 0) return why = "body shorter than its Content-Length", false;
    body.append(chunk, static_cast<std::size_t>(n));
  }
  body.resize(static_cast<std::size_t>(contentLength));
  return true;
}

struct ControlFields {
  std::string kind, id, pwd;
};

// A tiny line-based reader for the control documents ezo sends. This is a
// sample, not a YAML parser: it looks for "kind:", "id:" and an indented
// "pwd:" line and strips plain quotes, nothing more.
ControlFields ReadControlFields(std::string_view doc) {
  auto valueOf = [](std::string_view line, std::string_view key) {
    std::string_view value = line.substr(key.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.remove_suffix(1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  };
  ControlFields fields;
  while (!doc.empty()) {
    std::size_t eol = doc.find('\n');
    std::string_view line = doc.substr(0, eol);
    doc.remove_prefix(eol == doc.npos ? doc.size() : eol + 1);
    if (line.starts_with("kind:")) fields.kind = valueOf(line, "kind:");
    if (line.starts_with("id:")) fields.id = valueOf(line, "id:");
    std::size_t indent = line.find_first_not_of(' ');
    if (indent > 0 && indent != line.npos && line.substr(indent).starts_with("pwd:"))
      fields.pwd = valueOf(line.substr(indent), "pwd:");
  }
  return fields;
}

std::vector<std::string> AnswerLines(const std::string& body) {
  ControlFields doc = ReadControlFields(body);
  const std::string& id = doc.id;
  if (doc.kind.ends_with("/begin")) {
    return {"[divo] unit " + id + " begins in " + doc.pwd, "[divo] taking a snapshot of " + doc.pwd,
            "[divo] unit " + id + " is open"};
  }
  if (doc.kind.ends_with("/end")) {
    std::vector<std::string> lines = {"[divo] unit " + id + " ends in " + doc.pwd,
                                      "[divo] comparing " + doc.pwd + " with its snapshot",
                                      "[divo] applying 3 changes"};
    if (id == "broken") {
      lines.push_back("[divo] Provisioning failed: change 2 of 3 was refused for " + id);
      lines.push_back("[divo] rolled back unit " + id);  // ezo stops reading before this one
    } else {
      lines.push_back("[divo] Provisioning succeeded for " + id);
      lines.push_back("[divo] unit " + id + " is closed");
    }
    return lines;
  }
  std::size_t lineCount = 0;
  for (char c : body) lineCount += c == '\n';
  if (!body.empty() && body.back() != '\n') ++lineCount;
  return {"[divo] received " + std::to_string(body.size()) + " bytes, " + std::to_string(lineCount) + " lines",
          "[divo] accepted"};
}

void Pause() {
  timespec pause{0, LinePauseMs * 1000 * 1000};
  nanosleep(&pause, nullptr);  // a stop signal cuts it short, which is fine
}

void Serve(int fd) {
  std::string body, why;
  if (!ReadRequest(fd, body, why)) {
    std::string text = "[divo] bad request: " + why + "\n";
    SendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                    std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text);
    return;
  }
  if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                   "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"))
    return;
  std::vector<std::string> lines = AnswerLines(body);
  for (std::size_t i = 0; i < lines.size() && !stopRequested; ++i) {
    if (i > 0) Pause();
    std::string line = lines[i] + "\n";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", line.size());
    if (!SendAll(fd, size + line + "\r\n")) return;  // the client has gone, e.g. after a failure verdict
  }
  SendAll(fd, "0\r\n\r\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "/var/run/divo.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "divo-sample: socket path too long: %s\n", path.c_str());
    return 2;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  struct sigaction stop{};
  stop.sa_handler = OnStopSignal;  // no SA_RESTART: accept() returns EINTR
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);

  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());  // stale socket

  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(path.c_str(), 0666) != 0 || listen(listener, 16) != 0) {
    std::fprintf(stderr, "divo-sample: %s: %s\n", path.c_str(), std::strerror(errno));
    return 2;
  }
  std::fprintf(stderr, "divo-sample: listening on %s\n", path.c_str());

  while (!stopRequested) {
    int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;  // EINTR from a stop signal, or a client gone early
    timeval timeout{10, 0};  // a client that never finishes its request cannot hold us forever
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    Serve(conn);
    close(conn);
  }
  close(listener);
  unlink(path.c_str());
  std::fprintf(stderr, "divo-sample: stopped\n");
  return 0;
}
