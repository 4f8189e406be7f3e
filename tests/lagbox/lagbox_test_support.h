// Helpers of the lagbox tests: temporary files, the real program run in the background
// with its output in files, and small loopback UDP helpers. Every wait is a bounded loop.
#ifndef LAGBOX_TEST_SUPPORT_H
#define LAGBOX_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "emulator_config.h"

namespace lagbox_test {

// What the configuration reader returned and wrote on its two streams.
struct Parsed {
  int result = 0;
  std::string out;
  std::string err;
};

// Runs the reader on text with both streams captured; emu receives the records.
inline Parsed Parse(const std::string& text, emulator_state* emu) {
  Parsed p;
  FILE* in = tmpfile();
  fwrite(text.data(), 1, text.size(), in);
  rewind(in);
  char* out_buf = nullptr;
  char* err_buf = nullptr;
  size_t out_len = 0;
  size_t err_len = 0;
  FILE* out = open_memstream(&out_buf, &out_len);
  FILE* err = open_memstream(&err_buf, &err_len);
  p.result = parse_emulator_config_stream(in, out, err, emu);
  fclose(in);
  fclose(out);
  fclose(err);
  p.out.assign(out_buf, out_len);
  p.err.assign(err_buf, err_len);
  free(out_buf);
  free(err_buf);
  return p;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file in /tmp that is removed with its owner.
class TempFile {
 public:
  explicit TempFile(const std::string& contents = "") {
    char name[] = "/tmp/lagbox_test_XXXXXX";
    const int fd = mkstemp(name);
    if (fd >= 0) {
      path_ = name;
      if (!contents.empty()) {
        [[maybe_unused]] const ssize_t n = write(fd, contents.data(), contents.size());
      }
      close(fd);
    }
  }
  ~TempFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

inline void SleepMs(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// The real lagbox binary, run in the background with stdin from /dev/null and its two
// streams in files (it writes them unbuffered, so the files grow line by line).
class LagboxRun {
 public:
  LagboxRun() = default;
  ~LagboxRun() { Stop(); }
  LagboxRun(const LagboxRun&) = delete;
  LagboxRun& operator=(const LagboxRun&) = delete;

  // argv[0] is the invocation name the program sees; the binary is LAGBOX_PATH. With
  // merged, standard error goes to the standard output file too, so that file shows the
  // order of the lines across both streams.
  bool Start(const std::vector<std::string>& argv, bool merged = false,
             const char* binary = LAGBOX_PATH) {
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(out_.path().c_str(), O_WRONLY | O_TRUNC);
      const int err = open(err_.path().c_str(), O_WRONLY | O_TRUNC);
      if (in < 0 || out < 0 || err < 0) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(merged ? out : err, 2);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(binary, args.data());
      _exit(127);
    }
    return true;
  }

  // The same for a shell command line (its last step should exec the program, so that pid()
  // is the program's).
  bool StartShell(const std::string& script) {
    return Start({"sh", "-c", script}, false, "/bin/sh");
  }

  // Runs "lagbox OPTIONS... CONFIG_PATH" and waits for its main loop to start. false when it
  // did not start or did not get there.
  bool StartWithFile(const std::vector<std::string>& options, const std::string& config_path,
                     const std::string& started = "[EMULATOR] Starting main loop") {
    std::vector<std::string> argv{"lagbox"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(config_path);
    return Start(argv) && WaitForOutput(started);
  }

  // Waits until standard output holds needle at least count times; false on timeout or
  // when the program ended first.
  bool WaitForOutput(const std::string& needle, int count = 1, int timeout_ms = 10000) {
    for (int waited = 0; waited <= timeout_ms; waited += 5) {
      if (CountOf(Stdout(), needle) >= count) return true;
      if (Exited()) return CountOf(Stdout(), needle) >= count;
      SleepMs(5);
    }
    return false;
  }

  // The exit status once the program has ended by itself, or -1 (it is then killed).
  int WaitExit(int timeout_ms = 10000) {
    for (int waited = 0; waited <= timeout_ms; waited += 5) {
      if (Exited()) return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
      SleepMs(5);
    }
    Stop();
    return -1;
  }

  void Stop() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);  // no handler to run; immune to an inherited ignored SIGTERM
      waitpid(pid_, &status_, 0);
      exited_ = true;
    }
  }

  std::string Stdout() const { return ReadFile(out_.path()); }
  std::string Stderr() const { return ReadFile(err_.path()); }
  pid_t pid() const { return pid_; }

 private:
  bool Exited() {
    if (exited_) return true;
    if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }

  TempFile out_;
  TempFile err_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

// A memory figure of process pid in KiB from /proc/<pid>/status ("VmRSS": resident, "VmData":
// data and heap address space); -1 if it cannot be read.
inline long StatusKib(pid_t pid, const std::string& key) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

inline sockaddr_in Loopback(unsigned port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A UDP socket bound to 127.0.0.1:port (0: the kernel picks), or -1.
inline int BindUdp(unsigned port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  const int big = 1 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in a = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline unsigned PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline bool PortFree(unsigned port) {
  const int fd = BindUdp(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A random port in [low, high] that is free now, with its partner port + offset free too
// (offset 0: the port alone).
inline unsigned FreePort(unsigned low, unsigned high, unsigned offset) {
  static std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<unsigned> pick(low, high);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const unsigned p = pick(gen);
    if (PortFree(p) && (offset == 0 || PortFree(p + offset))) return p;
  }
  return 0;
}

inline bool SendTo(int fd, unsigned port, const void* data, size_t len) {
  sockaddr_in a = Loopback(port);
  return sendto(fd, data, len, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
         static_cast<ssize_t>(len);
}

// Sends datagrams to 127.0.0.1:port the way a sender with segmentation offload does: each
// run of consecutive datagrams of one size (the last of a run may be shorter), at most 64
// and 65507 bytes together, goes as one sendmsg with a UDP_SEGMENT control message; the
// kernel cuts it into the datagrams. after_send runs after every send (pacing). False when
// a send failed.
template <typename AfterSend>
bool SendSegmented(int fd, unsigned port, const std::vector<std::string>& datagrams,
                   AfterSend after_send) {
  sockaddr_in to = Loopback(port);
  for (size_t i = 0; i < datagrams.size();) {
    const size_t size = datagrams[i].size();
    size_t k = 1;
    size_t total = size;
    while (i + k < datagrams.size() && k < 64 && datagrams[i + k].size() <= size &&
           total + datagrams[i + k].size() <= 65507) {
      total += datagrams[i + k].size();
      ++k;
      if (datagrams[i + k - 1].size() < size) break;
    }
    std::vector<iovec> iov(k);
    for (size_t j = 0; j < k; ++j) {
      iov[j].iov_base = const_cast<char*>(datagrams[i + j].data());
      iov[j].iov_len = datagrams[i + j].size();
    }
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = iov.data();
    msg.msg_iovlen = k;
    if (k > 1) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto seg = static_cast<uint16_t>(size);
      memcpy(CMSG_DATA(c), &seg, sizeof seg);
    }
    if (sendmsg(fd, &msg, 0) != static_cast<ssize_t>(total)) return false;
    i += k;
    after_send();
  }
  return true;
}

inline bool SendSegmented(int fd, unsigned port, const std::vector<std::string>& datagrams) {
  return SendSegmented(fd, port, datagrams, [] {});
}

// One datagram from fd within timeout_ms: its length (0 or more) or -1; *from gets the
// sender when given.
inline ssize_t RecvWithin(int fd, std::vector<unsigned char>* buf, int timeout_ms,
                          sockaddr_in* from = nullptr) {
  buf->resize(65536);
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return -1;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const ssize_t n =
      recvfrom(fd, buf->data(), buf->size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), &len);
  if (from != nullptr) *from = a;
  if (n >= 0) buf->resize(static_cast<size_t>(n));
  return n;
}

inline std::string Replace(std::string text, const std::string& key, const std::string& value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), value);
    at += value.size();
  }
  return text;
}

// The name=number fields of the last line of err that begins with prefix (a "[STATS] ..."
// line), as name -> value; empty when no line does.
inline std::map<std::string, unsigned long long> LastLineFields(const std::string& err,
                                                                const std::string& prefix) {
  std::map<std::string, unsigned long long> fields;
  const size_t at = err.rfind(prefix);
  if (at == std::string::npos) return fields;
  const std::string line = err.substr(at, err.find('\n', at) - at);
  const std::regex field(R"(([a-z_]+)=(\d+))");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), field);
       it != std::sregex_iterator(); ++it) {
    fields[(*it)[1]] = std::stoull((*it)[2]);
  }
  return fields;
}

// What emulator_print_check prints for emu (the --check lines).
inline std::string CheckText(const emulator_state* emu) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  emulator_print_check(emu, out);
  fclose(out);
  std::string text(buf, len);
  free(buf);
  return text;
}

}  // namespace lagbox_test

#endif  // LAGBOX_TEST_SUPPORT_H
