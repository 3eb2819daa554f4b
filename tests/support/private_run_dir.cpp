// SPDX-License-Identifier: Apache-2.0
#include "tests/support/private_run_dir.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

bool WriteFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Without root, a user namespace first grants the right to mount.
std::string UnshareAsUser() {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return Failed("unshare(user, mount)");
  WriteFile("/proc/self/setgroups", "deny");
  if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n")) return Failed("uid_map");
  if (!WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) return Failed("gid_map");
  return {};
}

// Mounts made under /var/run must stay in this namespace. In a chroot whose
// root is not a mount point (autopkgtest's unshare testbed), / cannot be
// made private: /var/run's directory is bound onto itself instead, which
// makes it a mount point of this namespace that can be.
std::string MakePrivate(const char* runDir) {
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return {};
  if (errno != EINVAL) return Failed("make / private");
  if (::mount(runDir, runDir, nullptr, MS_BIND | MS_REC, nullptr) != 0) return Failed("bind /var/run onto itself");
  if (::mount(nullptr, runDir, nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Failed("make /var/run private");
  return {};
}

}  // namespace

std::string EnterPrivateRunDir() {
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return Failed("unshare(mount)");
  } else if (std::string error = UnshareAsUser(); !error.empty()) {
    return error;
  }
  char runDir[PATH_MAX];
  if (::realpath("/var/run", runDir) == nullptr) return Failed("realpath /var/run");
  if (std::string error = MakePrivate(runDir); !error.empty()) return error;
  if (::mount("tmpfs", runDir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return Failed("mount tmpfs");
  struct stat st;
  if (::stat("/var/run/divo.sock", &st) == 0) return "a socket file survived the fresh tmpfs";
  return {};
}
