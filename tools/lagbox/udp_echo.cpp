// udp_echo: the two peers of a two-way lagbox run, for scripts/lagbox_demo.sh.
//   udp_echo --serve ADDR:PORT [--seconds S]
//       answers every datagram it receives to its source address, for S seconds (default 5),
//       then prints "served=N sources=M" (M: distinct source addresses and ports seen).
//   udp_echo --to ADDR:PORT [--count N] [--rate PER_SECOND] [--size BYTES] [--wait-ms MS]
//       sends N datagrams (default 100) at a fixed rate (default 100/s) from one socket and
//       counts the answers that come back to it, then prints "sent=N answered=N"; exit
//       status 1 when nothing came back.
// Addresses are IPv4 ("a.b.c.d:port") or IPv6 ("[addr]:port"). Not installed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

uint64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

bool parse_addr(const char* text, sockaddr_in6* out, socklen_t* len) {
  *out = sockaddr_in6{};
  std::string host;
  const char* port = nullptr;
  if (text[0] == '[') {
    const char* close = strchr(text, ']');
    if (close == nullptr || close[1] != ':') return false;
    host.assign(text + 1, close);
    port = close + 2;
  } else {
    const char* colon = strrchr(text, ':');
    if (colon == nullptr) return false;
    host.assign(text, colon);
    port = colon + 1;
  }
  char* end = nullptr;
  const long p = strtol(port, &end, 10);
  if (end == port || *end != '\0' || p < 0 || p > 65535) return false;
  if (text[0] == '[') {
    out->sin6_family = AF_INET6;
    out->sin6_port = htons(static_cast<uint16_t>(p));
    *len = sizeof(sockaddr_in6);
    return inet_pton(AF_INET6, host.c_str(), &out->sin6_addr) == 1;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<uint16_t>(p));
  *len = sizeof(sockaddr_in);
  return inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1;
}

int serve(const sockaddr_in6& at, socklen_t len, double seconds) {
  const int fd = socket(at.sin6_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&at), len) != 0) {
    perror("udp_echo: bind");
    return 1;
  }
  const uint64_t end = now_ms() + static_cast<uint64_t>(seconds * 1000);
  std::set<std::string> sources;
  unsigned long served = 0;
  char buf[65536];
  for (uint64_t now = now_ms(); now < end; now = now_ms()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(end - now)) <= 0) continue;
    sockaddr_in6 from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) continue;
    sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    sources.insert(std::string(reinterpret_cast<const char*>(&from), from_len));
    ++served;
  }
  printf("served=%lu sources=%zu\n", served, sources.size());
  close(fd);
  return 0;
}

int client(const sockaddr_in6& to, socklen_t len, long count, double rate, size_t size,
           long wait_ms) {
  const int fd = socket(to.sin6_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("udp_echo: socket");
    return 1;
  }
  std::string payload(size, 'e');
  unsigned long answered = 0;
  char buf[65536];
  const uint64_t start = now_ms();
  long sent = 0;
  uint64_t end = 0;
  for (;;) {
    const uint64_t now = now_ms();
    if (sent < count &&
        static_cast<double>(now - start) * rate / 1000.0 >= static_cast<double>(sent)) {
      snprintf(&payload[0], size, "%ld", sent);
      if (sendto(fd, payload.data(), size, 0, reinterpret_cast<const sockaddr*>(&to), len) < 0) {
        perror("udp_echo: sendto");
      }
      if (++sent == count) end = now_ms() + static_cast<uint64_t>(wait_ms);
      continue;
    }
    if (sent == count && now >= end) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1) <= 0) continue;
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++answered;
  }
  printf("sent=%ld answered=%lu\n", sent, answered);
  close(fd);
  return answered > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  sockaddr_in6 addr{};
  socklen_t len = 0;
  bool serving = false;
  bool have = false;
  double seconds = 5;
  long count = 100;
  double rate = 100;
  size_t size = 64;
  long wait_ms = 500;
  bool ok = true;
  for (int i = 1; i + 1 < argc && ok; i += 2) {
    const char* f = argv[i];
    const char* v = argv[i + 1];
    if (strcmp(f, "--serve") == 0 || strcmp(f, "--to") == 0) {
      serving = strcmp(f, "--serve") == 0;
      have = ok = parse_addr(v, &addr, &len);
    } else if (strcmp(f, "--seconds") == 0) {
      seconds = atof(v);
    } else if (strcmp(f, "--count") == 0) {
      count = atol(v);
    } else if (strcmp(f, "--rate") == 0) {
      rate = atof(v);
    } else if (strcmp(f, "--size") == 0) {
      size = static_cast<size_t>(atol(v));
    } else if (strcmp(f, "--wait-ms") == 0) {
      wait_ms = atol(v);
    } else {
      ok = false;
    }
  }
  if (!ok || !have || argc % 2 != 1 || seconds <= 0 || count < 1 || rate <= 0 || size < 8 ||
      size > 65507) {
    fprintf(stderr,
            "Usage: %s --serve ADDR:PORT [--seconds S]\n"
            "       %s --to ADDR:PORT [--count N] [--rate PER_SECOND] [--size BYTES] [--wait-ms "
            "MS]\n",
            argv[0], argv[0]);
    return 2;
  }
  setvbuf(stdout, nullptr, _IONBF, 0);
  return serving ? serve(addr, len, seconds) : client(addr, len, count, rate, size, wait_ms);
}
