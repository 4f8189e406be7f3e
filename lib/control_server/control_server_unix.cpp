// The Unix-domain listener's socket file: clearing the way for it (a stale file is replaced,
// anything else left alone), its mode (control_server_set_unix_socket_mode), its removal at
// shutdown while the path still names it; and who a client is (credentials on a Unix socket,
// the address on TCP).
#define U_MODULE "control_server"

#include <haldo/control_server.h>
#include <haldo/debug_config.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/u_module.h"
#include "control_server/control_server_parts.h"

U_ASSERT_MODULE_PART();

// The casts below read a sockaddr_storage as a sockaddr_un, and unix_path scans the whole of
// sun_path, so a larger sockaddr_un would be read past the end of the storage.
static_assert(sizeof(sockaddr_un) <= sizeof(sockaddr_storage), "a Unix address fits the copy");

namespace {

// Mode of the socket files made from now on (control_server_set_unix_socket_mode).
constexpr unsigned kOwnerOnlyMode = 0600;
constexpr unsigned kOwnerAndGroupMode = 0660;
// One value for the whole process, read when own_socket_file runs: a later change leaves existing
// socket files as they are.
unsigned unix_socket_mode = kOwnerOnlyMode;

// make_room_for_socket unlinks for kStale alone; kGone needs no removal, and kLive and kUnknown
// both refuse the path.
enum class SocketFile { kLive, kStale, kGone, kUnknown };

// Whether a server listens on the socket file at path: a non-blocking connect succeeds or
// finds the backlog full (live), is refused (stale: nobody accepts on it) or finds the file
// gone. *err tells why it is unknown.
SocketFile probe_socket_file(const sockaddr_storage& addr, socklen_t len, int* err) {
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) {
    *err = errno;
    return SocketFile::kUnknown;
  }
  // EAGAIN, a full backlog on a non-blocking connect, matches no branch below and so keeps this
  // initial kLive.
  SocketFile state = SocketFile::kLive;
  if (connect(probe, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    *err = errno;
    if (*err == ECONNREFUSED) {
      state = SocketFile::kStale;
    } else if (*err == ENOENT) {
      state = SocketFile::kGone;
    } else if (*err != EAGAIN) {
      state = SocketFile::kUnknown;
    }
  }
  close(probe);
  return state;
}

}  // namespace

namespace haldo::control_server_parts {

// The result points into addr and lives no longer than it. With Linux's 108-byte sun_path, a path
// of 107 characters passes, while 108 leave no room for the NUL and give NULL.
const char* unix_path(const sockaddr_storage& addr) {
  const auto* un = reinterpret_cast<const sockaddr_un*>(&addr);
  if (un->sun_path[0] == '\0') return nullptr;
  if (std::memchr(un->sun_path, '\0', sizeof un->sun_path) == nullptr) return nullptr;
  return un->sun_path;
}

// Expects an address unix_path accepts, since its result is used here unchecked.
bool make_room_for_socket(const sockaddr_storage& addr, socklen_t len) {
  const char* path = unix_path(addr);
  struct stat st {};
  // With stat, a dangling symbolic link would give ENOENT and pass for a free path; lstat sees the
  // link itself, which the socket test then refuses.
  if (lstat(path, &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return true;
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Cannot examine control socket path %s: %s", path,
                strerror(err));
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL,
                "Control socket path %s exists and is not a socket; left alone", path);
    return false;
  }
  int err = 0;
  switch (probe_socket_file(addr, len, &err)) {
    // The file vanished between the lstat and the probe, so the path is already free.
    case SocketFile::kGone:
      return true;
    case SocketFile::kLive:
      DEBUG_ERROR(DEBUG_CATEGORY_CONTROL,
                  "Control socket %s is in use: another server listens on it; left alone", path);
      return false;
    case SocketFile::kUnknown:
      DEBUG_ERROR(DEBUG_CATEGORY_CONTROL,
                  "Cannot tell whether a server listens on control socket %s: %s; left alone", path,
                  strerror(err));
      return false;
    case SocketFile::kStale:
      break;
  }
  // ENOENT means that something else removed the file after the probe, which leaves the path just
  // as free.
  if (unlink(path) != 0 && errno != ENOENT) {
    const int unlink_err = errno;
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Failed to remove stale control socket %s: %s", path,
                strerror(unlink_err));
    return false;
  }
  DEBUG_WARN(DEBUG_CATEGORY_CONTROL, "Replaced stale control socket %s: nobody listened on it",
             path);
  return true;
}

bool own_socket_file(control_server* server) {
  const char* path = unix_path(server->bind_addr);
  struct stat st {};
  // The lstat comes second and runs only if chmod succeeded, so errno belongs to whichever call
  // failed.
  if (chmod(path, static_cast<mode_t>(unix_socket_mode)) != 0 || lstat(path, &st) != 0) {
    const int err = errno;
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Failed to set the mode of control socket %s: %s", path,
                strerror(err));
    (void)unlink(path);  // just made by the bind
    return false;
  }
  server->unix_file_created = 1;
  // Inode numbers are unique only within one filesystem, so the device is kept with the inode for
  // remove_socket_file to compare.
  server->unix_file_dev = static_cast<uint64_t>(st.st_dev);
  server->unix_file_ino = static_cast<uint64_t>(st.st_ino);
  return true;
}

void remove_socket_file(control_server* server) {
  // The flag is cleared before the checks, so a second call does nothing, even if the first left
  // the file in place.
  if (server->unix_file_created == 0) return;
  server->unix_file_created = 0;
  const char* path = unix_path(server->bind_addr);
  struct stat st {};
  // If another server has since put its own socket at this path, say inode 77 where 51 was noted,
  // the comparison fails and that file stays.
  if (path != nullptr && lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) &&
      static_cast<uint64_t>(st.st_dev) == server->unix_file_dev &&
      static_cast<uint64_t>(st.st_ino) == server->unix_file_ino) {
    (void)unlink(path);
  }
}

peer_text peer_of(const control_server* server, int conn, const sockaddr_storage& peer) {
  peer_text text{};
  // The listener's family decides, since a Unix client's own address is usually unnamed and tells
  // nothing.
  if (server->bind_addr.ss_family == AF_UNIX) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // cred starts zeroed, so a short answer taken as valid could show uid=0, which is root; the
    // length must therefore match too.
    if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
      // With 32-bit ids the longest text, "pid=2147483647 uid=4294967295 gid=4294967295", is 44
      // characters and fits the 64 bytes with its NUL.
      std::snprintf(text.str, sizeof text.str, "pid=%ld uid=%lu gid=%lu",
                    static_cast<long>(cred.pid), static_cast<unsigned long>(cred.uid),
                    static_cast<unsigned long>(cred.gid));
    } else {
      std::snprintf(text.str, sizeof text.str, "an unknown local process");
    }
    return text;
  }
  // Any family but AF_INET is read as IPv6.
  const ip_str_t address =
      peer.ss_family == AF_INET
          ? ip_to_str(&reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, AF_INET)
          : ip_to_str(&reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr, AF_INET6);
  // The memcpy takes the whole source array, terminator included, so the destination must be at
  // least as large.
  static_assert(sizeof address.str <= sizeof text.str);
  std::memcpy(text.str, address.str, sizeof address.str);
  return text;
}

}  // namespace haldo::control_server_parts

extern "C" int control_server_set_unix_socket_mode(unsigned int mode) noexcept {
  // Exact comparison: 0640 or 0666 returns -1 and the earlier mode stays in force.
  if (mode != kOwnerOnlyMode && mode != kOwnerAndGroupMode) {
    DEBUG_ERROR(DEBUG_CATEGORY_CONTROL, "Unix socket mode %04o refused: 0600 or 0660 only", mode);
    return -1;
  }
  unix_socket_mode = mode;
  return 0;
}
