/* echo_relay: a small UDP echo-relay daemon on the haldo support library.
 *
 *   echo_relay [-l ADDR] [-c ADDR] [-L PATH] [-i SECONDS] [-s SECONDS] [-m PATH]
 *
 * Every datagram that a peer sends goes to every peer heard from in the last 5 seconds, the
 * sender included (its echo). A peer that stays silent for 5 seconds is forgotten. veltmon
 * lists the peers through the control server ("veltmon -c ADDR list"). SIGTERM or SIGINT
 * stops it cleanly.
 *
 * What it shows, in the order the code meets it:
 *   - the logger configured from the environment: ECHO_RELAY_LOG holds a configuration
 *     string, such as "all:info" or "connection:debug,control:info";
 *   - tracked allocation: each peer's record comes from u_calloc, and the allocator's report
 *     at the end lists any block never freed;
 *   - the event loop: a UDP socket, an idle timer per peer, a repeating timer for the control
 *     server, a periodic timer for the statistics (with the loop's own health figures, also
 *     written for Prometheus with -m), SIGTERM and SIGINT as loop events, and uasync_run,
 *     ended by uasync_stop from the signals' callback;
 *   - the control server, its log in the file of -L or nowhere;
 *   - the clean end: every timer cancelled, every registration removed, one last cycle in
 *     which the loop lets go of the cancelled timers, then the two reports.
 *
 * Only the library's public headers and POSIX are used. Build against an installed tree:
 *   cc -std=c11 echo_relay.c $(pkg-config --cflags --libs haldo-support) -o echo_relay */
#define _POSIX_C_SOURCE 200809L
#define U_MODULE "echo_relay" /* names this file in log lines and allocation sites */

#include <arpa/inet.h>
#include <errno.h>
#include <haldo/control_server.h>
#include <haldo/debug_config.h>
#include <haldo/host_view.h>
#include <haldo/mem.h>
#include <haldo/socket_compat.h>
#include <haldo/u_async.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define HOUSEKEEPING_TB UASYNC_MS_TO_TB(250) /* control_server_process_updates this often */
#define MAX_DATAGRAM 2048

/* One peer. The control server reads conn (the host view's record of a connection); the
 * peers' conn records are linked through conn.next, and conn comes first, so the list's
 * VELT_CONN pointers are also the peers' addresses. */
struct peer {
  VELT_CONN conn;
  struct sockaddr_in addr;
  void* idle_timer; /* the pending idle timer's id; NULL while it runs */
  struct relay* relay;
};

struct relay {
  UASYNC* ua;
  socket_t sock;           /* the UDP socket, or -1 */
  void* sock_id;           /* its registration with the loop, or NULL */
  int idle_s;              /* a peer silent this long is forgotten */
  HALDO_INSTANCE instance; /* what the control server reports: connections heads the peers */
  control_server server;
  int server_started;       /* 1 once control_server_init has been called */
  void* housekeeping_timer; /* pending, or NULL */
  void* stats_timer;        /* the periodic statistics timer, or NULL */
  const char* metrics_path; /* -m: the loop's figures in the Prometheus text format, or NULL */
  void* stop_signals[2];    /* SIGTERM and SIGINT registrations, or NULL */
  unsigned peers_ever;
  unsigned long datagrams_in, datagrams_out;
};

/* SIGTERM and SIGINT arrive as loop events: this is an ordinary callback on the loop thread. */
static void on_stop_signal(int signo, void* user_data) {
  struct relay* relay = user_data;
  DEBUG_INFO(DEBUG_CATEGORY_CONNECTION, "signal %d: stopping", signo);
  uasync_stop(relay->ua);
}

/* ---- Peers -------------------------------------------------------------------------- */

static struct peer* find_peer(struct relay* relay, const struct sockaddr_in* from) {
  for (VELT_CONN* c = relay->instance.connections; c != NULL; c = c->next) {
    struct peer* p = (struct peer*)c;
    if (p->addr.sin_addr.s_addr == from->sin_addr.s_addr && p->addr.sin_port == from->sin_port)
      return p;
  }
  return NULL;
}

static struct peer* add_peer(struct relay* relay, const struct sockaddr_in* from) {
  struct peer* p = u_calloc(1, sizeof *p);
  if (p == NULL) return NULL;
  p->addr = *from;
  p->relay = relay;
  /* The address makes a nonzero node id (0 is reserved: it means "nothing selected"). */
  p->conn.peer_node_id =
      (uint64_t)ntohl(from->sin_addr.s_addr) << 16 | (uint64_t)ntohs(from->sin_port);
  snprintf(p->conn.log_name, sizeof p->conn.log_name, "peer-%u", ++relay->peers_ever);
  VELT_CONN** end = &relay->instance.connections; /* listed in the order they came */
  while (*end != NULL) end = &(*end)->next;
  *end = &p->conn;
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from->sin_addr, text, sizeof text);
  DEBUG_INFO(DEBUG_CATEGORY_CONNECTION, "%s joined from %s:%u", p->conn.log_name, text,
             (unsigned)ntohs(from->sin_port));
  return p;
}

/* Unlinks and frees p; its idle timer, when pending, is cancelled. */
static void forget_peer(struct relay* relay, struct peer* p) {
  VELT_CONN** link = &relay->instance.connections;
  while (*link != &p->conn) link = &(*link)->next;
  *link = p->conn.next;
  if (p->idle_timer != NULL) uasync_cancel_timeout(relay->ua, p->idle_timer);
  u_free(p);
}

static void on_idle(void* arg) {
  struct peer* p = arg;
  p->idle_timer = NULL; /* this timer's id ends with its callback */
  DEBUG_INFO(DEBUG_CATEGORY_CONNECTION, "%s silent for %d s, forgotten", p->conn.log_name,
             p->relay->idle_s);
  forget_peer(p->relay, p);
}

/* ---- Loop callbacks ------------------------------------------------------------------ */

static void on_datagram(socket_t sock, void* user_data) {
  struct relay* relay = user_data;
  char data[MAX_DATAGRAM];
  struct sockaddr_in from;
  socklen_t from_len = sizeof from;
  const ssize_t n = socket_recvfrom(sock, data, sizeof data, (struct sockaddr*)&from, &from_len);
  if (n < 0) return; /* EAGAIN: nothing after all */
  struct peer* sender = find_peer(relay, &from);
  if (sender == NULL) sender = add_peer(relay, &from);
  if (sender == NULL) return; /* out of memory: the datagram is dropped */
  ++relay->datagrams_in;
  /* A new idle period starts with every datagram. */
  if (sender->idle_timer != NULL) uasync_cancel_timeout(relay->ua, sender->idle_timer);
  sender->idle_timer =
      uasync_set_timeout(relay->ua, relay->idle_s * UASYNC_TB_PER_SECOND, sender, on_idle);

  for (VELT_CONN* c = relay->instance.connections; c != NULL; c = c->next) {
    struct peer* to = (struct peer*)c;
    if (socket_sendto(sock, data, (size_t)n, (struct sockaddr*)&to->addr, sizeof to->addr) == n) {
      to->conn.bytes_sent_total += (uint32_t)n;
      ++relay->datagrams_out;
    }
  }
}

static void on_housekeeping(void* arg) {
  struct relay* relay = arg;
  control_server_process_updates(&relay->server); /* closes monitors that have gone */
  relay->housekeeping_timer =
      uasync_set_timeout(relay->ua, HOUSEKEEPING_TB, relay, on_housekeeping);
}

/* ---- Statistics --------------------------------------------------------------------- */

static const char* kind_name(int kind) {
  switch (kind) {
    case UASYNC_CALLBACK_TIMER:
      return "timer";
    case UASYNC_CALLBACK_SOCKET:
      return "socket";
    case UASYNC_CALLBACK_POSTED:
      return "posted";
    default:
      return "none";
  }
}

/* The loop's figures for node_exporter's textfile collector, beside the tunnel's own (veltmon
 * export --textfile): written to a temporary file, then renamed over the path, so that a
 * scrape never reads half a file. 0, or -1 when it could not be written. */
static int write_metrics(const char* path, const uasync_metrics_t* m) {
  char temp[4096];
  if (snprintf(temp, sizeof temp, "%s.tmp", path) >= (int)sizeof temp) return -1;
  FILE* out = fopen(temp, "w");
  if (out == NULL) return -1;
  fprintf(out,
          "# HELP haldo_loop_cycles_total Cycles the event loop has run.\n"
          "# TYPE haldo_loop_cycles_total counter\n"
          "haldo_loop_cycles_total %llu\n"
          "# HELP haldo_loop_wait_seconds_total Time the event loop spent outside callbacks.\n"
          "# TYPE haldo_loop_wait_seconds_total counter\n"
          "haldo_loop_wait_seconds_total %.6f\n"
          "# HELP haldo_loop_callback_seconds_total Time the event loop spent in callbacks.\n"
          "# TYPE haldo_loop_callback_seconds_total counter\n"
          "haldo_loop_callback_seconds_total %.6f\n"
          "# HELP haldo_loop_longest_callback_seconds Longest stretch of callbacks since the "
          "last statistics.\n"
          "# TYPE haldo_loop_longest_callback_seconds gauge\n"
          "haldo_loop_longest_callback_seconds{kind=\"%s\"} %.6f\n"
          "# HELP haldo_loop_timers_pending Timers waiting to run.\n"
          "# TYPE haldo_loop_timers_pending gauge\n"
          "haldo_loop_timers_pending %zu\n"
          "# HELP haldo_loop_posted_tasks_waiting Tasks posted to the loop and not yet run.\n"
          "# TYPE haldo_loop_posted_tasks_waiting gauge\n"
          "haldo_loop_posted_tasks_waiting %zu\n",
          (unsigned long long)m->cycles, (double)m->wait_us / 1e6, (double)m->callback_us / 1e6,
          kind_name(m->longest_kind), (double)m->longest_callback_us / 1e6, m->timers_pending,
          m->posted_waiting);
  const int written = ferror(out) == 0;
  if (fclose(out) != 0 || !written || rename(temp, path) != 0) {
    remove(temp);
    return -1;
  }
  return 0;
}

/* The periodic statistics timer: the relay's counters and the loop's health figures. */
static void print_stats(void* arg) {
  struct relay* relay = arg;
  unsigned peers = 0;
  for (VELT_CONN* c = relay->instance.connections; c != NULL; c = c->next) ++peers;
  printf("echo_relay: %u peers, %lu datagrams in, %lu out\n", peers, relay->datagrams_in,
         relay->datagrams_out);
  uasync_metrics_t m;
  if (uasync_get_metrics(relay->ua, &m) == 0) {
    printf(
        "echo_relay: loop: %llu cycles, %llu us waiting, %llu us in callbacks, longest %llu us "
        "(%s, %u callbacks), %zu timers pending, %zu tasks waiting\n",
        (unsigned long long)m.cycles, (unsigned long long)m.wait_us,
        (unsigned long long)m.callback_us, (unsigned long long)m.longest_callback_us,
        kind_name(m.longest_kind), (unsigned)m.longest_callbacks, m.timers_pending,
        m.posted_waiting);
    if (relay->metrics_path != NULL && write_metrics(relay->metrics_path, &m) != 0)
      DEBUG_WARN(DEBUG_CATEGORY_CONNECTION, "cannot write the metrics file %s: %s",
                 relay->metrics_path, strerror(errno));
  }
  fflush(stdout);
}

/* ---- Start-up ------------------------------------------------------------------------ */

/* "A.B.C.D:PORT" into *out: 0, or -1. */
static int parse_address(const char* text, struct sockaddr_in* out) {
  const char* colon = strrchr(text, ':');
  char host[INET_ADDRSTRLEN];
  if (colon == NULL || (size_t)(colon - text) >= sizeof host) return -1;
  memcpy(host, text, (size_t)(colon - text));
  host[colon - text] = '\0';
  char* end = NULL;
  const unsigned long port = strtoul(colon + 1, &end, 10);
  if (colon[1] == '\0' || *end != '\0' || port > 65535) return -1;
  memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons((uint16_t)port);
  return inet_pton(AF_INET, host, &out->sin_addr) == 1 ? 0 : -1;
}

static int seconds_arg(const char* text) {
  char* end = NULL;
  const long value = strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && value >= 1 && value <= 3600 ? (int)value : -1;
}

static const char* address_text(socket_t sock, char* buf, size_t size) {
  struct sockaddr_in bound;
  socklen_t len = sizeof bound;
  char host[INET_ADDRSTRLEN] = "?";
  if (getsockname(sock, (struct sockaddr*)&bound, &len) == 0)
    inet_ntop(AF_INET, &bound.sin_addr, host, sizeof host);
  snprintf(buf, size, "%s:%u", host, (unsigned)ntohs(bound.sin_port));
  return buf;
}

static int usage(void) {
  fprintf(stderr,
          "usage: echo_relay [-l ADDR] [-c ADDR] [-L PATH] [-i SECONDS] [-s SECONDS] [-m PATH]\n"
          "  -l ADDR     UDP address to relay on (default 127.0.0.1:7000; port 0: any)\n"
          "  -c ADDR     control server address for veltmon (default 127.0.0.1:5757)\n"
          "  -L PATH     control log file (default: no control log)\n"
          "  -i SECONDS  a peer silent this long is forgotten (default 5)\n"
          "  -s SECONDS  statistics line this often (default 10)\n"
          "  -m PATH     write the loop's figures there for Prometheus with each statistics line\n"
          "ECHO_RELAY_LOG: the logger's configuration string, e.g. all:info\n");
  return 2;
}

/* The loop, the UDP socket, the control server with its housekeeping timer, the statistics
 * timer and the stop signals: 0, or -1 with a line on standard error (relay_close then
 * releases whatever was made). */
static int relay_open(struct relay* relay, const struct sockaddr_in* udp_addr,
                      struct sockaddr_storage* control_addr, const char* control_log, int stats_s) {
  relay->ua = uasync_create();
  if (relay->ua == NULL) {
    fprintf(stderr, "echo_relay: cannot create the event loop\n");
    return -1;
  }
  relay->sock = socket_create_udp(AF_INET);
  if (relay->sock < 0 || socket_set_nonblocking(relay->sock) != 0 ||
      bind(relay->sock, (const struct sockaddr*)udp_addr, sizeof *udp_addr) != 0) {
    fprintf(stderr, "echo_relay: cannot bind the UDP socket: %s\n", strerror(errno));
    return -1;
  }
  relay->sock_id = uasync_add_socket_t(relay->ua, relay->sock, on_datagram, NULL, NULL, relay);
  if (relay->sock_id == NULL) {
    fprintf(stderr, "echo_relay: the loop refused the UDP socket\n");
    return -1;
  }
  if (control_server_set_log_path(control_log) != 0) { /* NULL: no control log at all */
    fprintf(stderr, "echo_relay: bad control log path '%s'\n", control_log);
    return -1;
  }
  relay->server_started = 1; /* from here on, even a failed init needs the shutdown */
  if (control_server_init(&relay->server, relay->ua, &relay->instance, control_addr, 0) != 0) {
    fprintf(stderr, "echo_relay: cannot start the control server\n");
    return -1;
  }
  relay->housekeeping_timer =
      uasync_set_timeout(relay->ua, HOUSEKEEPING_TB, relay, on_housekeeping);
  /* Every stats_s seconds on the loop's own clock, without drift: no thread, no clocks to mix. */
  relay->stats_timer =
      uasync_set_interval(relay->ua, stats_s * UASYNC_TB_PER_SECOND, relay, print_stats);
  /* Before any thread is started, so that every thread started later inherits the mask. */
  relay->stop_signals[0] = uasync_add_signal(relay->ua, SIGTERM, on_stop_signal, relay);
  relay->stop_signals[1] = uasync_add_signal(relay->ua, SIGINT, on_stop_signal, relay);
  if (relay->housekeeping_timer == NULL || relay->stats_timer == NULL ||
      relay->stop_signals[0] == NULL || relay->stop_signals[1] == NULL) {
    fprintf(stderr, "echo_relay: cannot set the loop's timers and signals\n");
    return -1;
  }
  return 0;
}

/* Releases everything relay_open made, so that both reports come out clean. */
static void relay_close(struct relay* relay) {
  if (relay->ua == NULL) return;
  if (relay->housekeeping_timer != NULL)
    uasync_cancel_timeout(relay->ua, relay->housekeeping_timer);
  if (relay->stats_timer != NULL) uasync_cancel_timeout(relay->ua, relay->stats_timer);
  for (int i = 0; i < 2; ++i) /* the mask and dispositions as they were */
    if (relay->stop_signals[i] != NULL) uasync_remove_signal(relay->ua, relay->stop_signals[i]);
  if (relay->server_started) control_server_shutdown(&relay->server);
  while (relay->instance.connections != NULL)
    forget_peer(relay, (struct peer*)relay->instance.connections);
  if (relay->sock_id != NULL) uasync_remove_socket(relay->ua, relay->sock_id);
  if (relay->sock >= 0) close(relay->sock);
  /* Cancelled timers leave the heap when they reach its root: with no live timer left, this
   * one cycle lets go of all of them, and destroy finds nothing held. */
  uasync_poll(relay->ua, 0);
  uasync_destroy(relay->ua, 0); /* prints the loop's resource report */
}

int main(int argc, char** argv) {
  const char* udp_text = "127.0.0.1:7000";
  const char* control_text = "127.0.0.1:5757";
  const char* control_log = NULL;
  const char* metrics_path = NULL;
  int idle_s = 5, stats_s = 10;
  int opt;
  while ((opt = getopt(argc, argv, "l:c:L:i:s:m:")) != -1) {
    if (opt == 'l') {
      udp_text = optarg;
    } else if (opt == 'c') {
      control_text = optarg;
    } else if (opt == 'L') {
      control_log = optarg;
    } else if (opt == 'i') {
      if ((idle_s = seconds_arg(optarg)) < 0) return usage();
    } else if (opt == 's') {
      if ((stats_s = seconds_arg(optarg)) < 0) return usage();
    } else if (opt == 'm') {
      metrics_path = optarg;
    } else {
      return usage();
    }
  }
  struct sockaddr_in udp_addr;
  struct sockaddr_storage control_addr = {0};
  if (optind != argc || parse_address(udp_text, &udp_addr) != 0 ||
      parse_address(control_text, (struct sockaddr_in*)&control_addr) != 0)
    return usage();

  /* Errors of every category by default; ECHO_RELAY_LOG raises categories' thresholds, and
   * the console prints whatever passes them (its own threshold would stop at INFO). */
  debug_config_init();
  const char* log_config = getenv("ECHO_RELAY_LOG");
  if (debug_parse_config(log_config) != 0) {
    fprintf(stderr, "echo_relay: bad ECHO_RELAY_LOG '%s' (want e.g. all:info)\n", log_config);
    return 2;
  }
  debug_set_console_level(DEBUG_LEVEL_TRACE);

  struct relay relay = {.sock = -1, .idle_s = idle_s, .metrics_path = metrics_path};
  int status = 1;
  if (relay_open(&relay, &udp_addr, &control_addr, control_log, stats_s) == 0) {
    char udp_bound[32], control_bound[32];
    printf("echo_relay: relaying on %s, control server on %s\n",
           address_text(relay.sock, udp_bound, sizeof udp_bound),
           address_text(relay.server.listen_fd, control_bound, sizeof control_bound));
    fflush(stdout);
    status = uasync_run(relay.ua) == 0 ? 0 : 1; /* until SIGTERM or SIGINT */
    printf("echo_relay: stopping\n");
  }
  relay_close(&relay);
  u_report_unfreed_blocks(); /* "No unfreed memory blocks." */
  fflush(stdout);
  return u_allocated_blocks() == 0 ? status : 1;
}
