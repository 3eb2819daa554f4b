#include "client/control_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "client/yaml_scalar.h"

namespace {

constexpr int AnnotationsIndent = 4;

Document MakeDocument(std::string_view kindName, std::string_view stateID, std::string_view pwd) {
  Document doc;
  doc.Kind = std::string(KindGroup) + "/" + std::string(kindName);
  doc.ID = std::string(stateID);
  doc.Annotations.Pwd = std::string(pwd);
  return doc;
}

void AppendEntry(std::string& text, int indent, std::string_view key, std::string_view value) {
  text.append(indent, ' ');
  text += key;
  text += ':';
  text += YamlValueText(value, indent);
}

bool IsFixedKey(std::string_view key) { return key == "kind" || key == "id" || key == "annotations"; }

// Extra keys stand at the top level after the fixed ones. One that repeats a
// fixed key would make the mapping invalid, so the fixed field wins.
void AppendRawEntries(std::string& text, const std::map<std::string, std::string>& raw) {
  for (const auto& [key, value] : raw) {
    if (IsFixedKey(key)) continue;
    text += YamlKeyText(key);
    text += ':';
    text += YamlValueText(value, 0);
  }
}

std::string SystemReason(int error) { return std::generic_category().message(error); }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int OpenForReading(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t ReadSome(int fd, char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// The size a regular file reports; 0 for pipes, devices and the like, whose
// length only reading tells.
std::size_t ReportedSize(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return 0;
  return static_cast<std::size_t>(info.st_size);
}

// Reads fd to its end into body. The body is sized once from the reported
// size and filled in place, so a file is held in memory once. When it is
// full, a read into a small side buffer tells whether the file has ended; the
// body grows only when more bytes come (a pipe, a device, a growing file).
// Returns false, with errno set, when a read fails.
bool ReadToEnd(int fd, std::string& body) {
  body.resize(ReportedSize(fd));
  std::size_t used = 0;
  char spill[64 * 1024];
  for (;;) {
    if (used < body.size()) {
      ssize_t n = ReadSome(fd, body.data() + used, body.size() - used);
      if (n < 0) return false;
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
      continue;
    }
    ssize_t n = ReadSome(fd, spill, sizeof spill);
    if (n < 0) return false;
    if (n == 0) break;
    body.resize(std::max({body.size() * 2, used + static_cast<std::size_t>(n), sizeof spill}));
    std::memcpy(body.data() + used, spill, static_cast<std::size_t>(n));
    used += static_cast<std::size_t>(n);
  }
  body.resize(used);
  return true;
}

}  // namespace

Document MakeBeginDocument(std::string_view stateID, std::string_view pwd) {
  return MakeDocument("begin", stateID, pwd);
}

Document MakeEndDocument(std::string_view stateID, std::string_view pwd) {
  return MakeDocument("end", stateID, pwd);
}

std::string RenderDocument(const Document& doc) {
  std::string text;
  AppendEntry(text, 0, "kind", doc.Kind);
  AppendEntry(text, 0, "id", doc.ID);
  text += "annotations:\n";
  AppendEntry(text, AnnotationsIndent, "pwd", doc.Annotations.Pwd);
  AppendEntry(text, AnnotationsIndent, "reason", doc.Annotations.Reason);
  AppendRawEntries(text, doc.Raw);
  return text;
}

Result<std::string> ReadFileBody(const std::string& path) {
  FileDescriptor file(OpenForReading(path));
  if (file.get() < 0) return Result<std::string>::Fail("open " + path + ": " + SystemReason(errno));
  std::string body;
  if (!ReadToEnd(file.get(), body)) return Result<std::string>::Fail("read " + path + ": " + SystemReason(errno));
  return Result<std::string>::Ok(std::move(body));
}
