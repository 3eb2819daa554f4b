// SPDX-License-Identifier: Apache-2.0
#include "client/control_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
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

// Reads fd to its end into body. A regular file's body is sized once from
// its reported size and filled in place. When the body is full, a read into
// a small side buffer tells whether the file has ended; the body grows only
// when more bytes come (a pipe, a device, a file that grew meanwhile).
// Returns 0, the errno of a failed read, or ENOMEM when memory runs out.
int ReadToEnd(int fd, ByteBuffer& body) {
  if (!body.TryReserve(ReportedSize(fd))) return ENOMEM;
  char spill[64 * 1024];
  for (;;) {
    std::span<char> room = body.Room();
    bool full = room.empty();
    if (full) room = spill;
    ssize_t n = ReadSome(fd, room.data(), room.size());
    if (n < 0) return errno;
    if (n == 0) return 0;
    auto got = static_cast<std::size_t>(n);
    if (!full) {
      body.Commit(got);
    } else if (!body.TryAppend({spill, got})) {
      return ENOMEM;
    }
  }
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

Result<ByteBuffer> ReadFileBody(const std::string& path) {
  FileDescriptor file(OpenForReading(path));
  if (file.get() < 0) return Result<ByteBuffer>::Fail("open " + path + ": " + SystemReason(errno));
  ByteBuffer body;
  if (int error = ReadToEnd(file.get(), body); error != 0) {
    return Result<ByteBuffer>::Fail("read " + path + ": " + SystemReason(error));
  }
  return Result<ByteBuffer>::Ok(std::move(body));
}
