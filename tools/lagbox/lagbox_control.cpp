// Statistics rounds, the signal pipe and the reload of the configuration file.
#include "lagbox_control.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "forwarder.h"

namespace {

struct Controls {
  emulator_state* emu = nullptr;
  const char* path = nullptr;
  uint64_t stats_interval_ms = 0;
  uint64_t next_stats_ms = 0;
  int pipe_fds[2] = {-1, -1};
};

Controls g_controls;

// Async-signal-safe: one write of one byte; errno is the interrupted code's.
void on_signal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] const ssize_t n = write(g_controls.pipe_fds[1], &b, 1);
  errno = saved;
}

void stats_round(void*) {
  lagbox_refresh_drops(g_controls.emu);
  lagbox_print_stats(g_controls.emu, stderr);
  // Rounds keep to the schedule of the start; a loop that fell behind skips the lost ones.
  const uint64_t now = uasync_now_ms();
  g_controls.next_stats_ms += g_controls.stats_interval_ms;
  if (g_controls.next_stats_ms <= now)
    g_controls.next_stats_ms = now + g_controls.stats_interval_ms;
  uasync_set_timeout_at(g_controls.emu->ua, g_controls.next_stats_ms, nullptr, stats_round);
}

void signal_arrived(int fd, void*) {
  unsigned char got[64];
  for (;;) {
    const ssize_t n = read(fd, got, sizeof got);
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      if (got[i] == SIGHUP) {
        lagbox_reload(g_controls.emu, g_controls.path);
      } else if (got[i] == SIGUSR1) {
        lagbox_nat_rebind(g_controls.emu);
      } else {
        lagbox_flush(g_controls.emu);
        lagbox_refresh_drops(g_controls.emu);
        lagbox_print_stats(g_controls.emu, stderr);
        exit(0);
      }
    }
  }
}

bool catch_signal(int sig) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  return sigaction(sig, &sa, nullptr) == 0;
}

}  // namespace

extern "C" int lagbox_controls_start(emulator_state* emu, const char* path, double stats_seconds,
                                     int reload) noexcept {
  if (emu == nullptr || emu->ua == nullptr) return -1;
  g_controls.emu = emu;
  g_controls.path = path;
  // SIGUSR1 moves the mappings of two-way endpoints; without one it keeps its default.
  const bool rebind = lagbox_has_two_way(emu) != 0;
  if (stats_seconds <= 0 && reload == 0 && !rebind) return 0;
  if (pipe2(g_controls.pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    perror("pipe2");
    return -1;
  }
  if (uasync_add_socket(emu->ua, g_controls.pipe_fds[0], signal_arrived, nullptr, nullptr,
                        nullptr) == nullptr) {
    fprintf(stderr, "Event loop refused the signal pipe\n");
    return -1;
  }
  if ((reload != 0 && !catch_signal(SIGHUP)) || (rebind && !catch_signal(SIGUSR1)) ||
      (stats_seconds > 0 && (!catch_signal(SIGINT) || !catch_signal(SIGTERM)))) {
    perror("sigaction");
    return -1;
  }
  if (stats_seconds > 0) {
    g_controls.stats_interval_ms = static_cast<uint64_t>(std::llround(stats_seconds * 1000.0));
    g_controls.next_stats_ms = uasync_now_ms() + g_controls.stats_interval_ms;
    if (uasync_set_timeout_at(emu->ua, g_controls.next_stats_ms, nullptr, stats_round) == nullptr) {
      fprintf(stderr, "Failed to set the statistics timer\n");
      return -1;
    }
  }
  return 0;
}

extern "C" int lagbox_reload(emulator_state* emu, const char* path) noexcept {
  if (emu == nullptr || path == nullptr) return -1;
  auto* fresh = static_cast<emulator_state*>(calloc(1, sizeof(emulator_state)));
  FILE* sink = fopen("/dev/null", "we");
  if (fresh == nullptr || sink == nullptr) {
    fprintf(stderr,
            "[CONFIG] Reload of %s failed: out of memory; keeping the running "
            "configuration\n",
            path);
    free(fresh);
    if (sink != nullptr) fclose(sink);
    return -1;
  }
  int result = -1;
  char a[EMULATOR_ADDR_TEXT];
  char b[EMULATOR_ADDR_TEXT];
  if (parse_emulator_config_to(path, sink, stderr, fresh) != 0) {
    fprintf(stderr,
            "[CONFIG] Reload of %s failed: the file does not parse; keeping the running "
            "configuration\n",
            path);
  } else if (fresh->endpoint_count != emu->endpoint_count) {
    fprintf(stderr,
            "[CONFIG] Reload of %s failed: it names %d endpoints, the running "
            "configuration %d; keeping the running configuration\n",
            path, fresh->endpoint_count, emu->endpoint_count);
  } else {
    result = 0;
    for (int i = 0; i < emu->endpoint_count && result == 0; ++i) {
      const emulator_endpoint& now = emu->endpoints[i];
      const emulator_endpoint& next = fresh->endpoints[i];
      if (emulator_same_addr(&now.listen_addr, &next.listen_addr) == 0) {
        fprintf(stderr,
                "[CONFIG] Reload of %s failed: endpoint %d is %s, the running one "
                "%s; keeping the running configuration\n",
                path, i + 1, emulator_endpoint_text(&next.listen_addr, a),
                emulator_endpoint_text(&now.listen_addr, b));
        result = -1;
      } else if (now.settings.reply != next.settings.reply ||
                 emulator_same_addr(&now.forward_addr, &next.forward_addr) == 0) {
        fprintf(stderr,
                "[CONFIG] Reload of %s failed: endpoint %d (%s) changes its forward address or "
                "reply, which only a restart can; keeping the running configuration\n",
                path, i + 1, emulator_endpoint_text(&now.listen_addr, a));
        result = -1;
      }
    }
    // Room on every link first, so that a failure changes nothing. The probe shares the
    // endpoint's run record: the link's entries move to the larger room in place.
    for (int i = 0; i < emu->endpoint_count && result == 0; ++i) {
      emulator_endpoint probe = emu->endpoints[i];
      probe.settings = fresh->endpoints[i].settings;
      probe.back.settings = fresh->endpoints[i].back.settings;
      if (lagbox_link_prepare(&probe) != 0) {
        fprintf(stderr,
                "[CONFIG] Reload of %s failed: out of memory; keeping the running "
                "configuration\n",
                path);
        result = -1;
      }
    }
    if (result == 0) {
      for (int i = 0; i < emu->endpoint_count; ++i) {
        emulator_endpoint& ep = emu->endpoints[i];
        const emulator_endpoint& src = fresh->endpoints[i];
        memcpy(ep.rules, src.rules, sizeof ep.rules);
        ep.rule_count = src.rule_count;
        ep.total_prob = src.total_prob;
        ep.settings = src.settings;
        memcpy(ep.back.rules, src.back.rules, sizeof ep.back.rules);
        ep.back.rule_count = src.back.rule_count;
        ep.back.total_prob = src.back.total_prob;
        ep.back.impaired = src.back.impaired;
        ep.back.settings = src.back.settings;
      }
      printf("[CONFIG] Reloaded %s (%d endpoints)\n", path, emu->endpoint_count);
    }
  }
  fclose(sink);
  free(fresh);
  return result;
}
