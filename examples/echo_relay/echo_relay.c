/* echo_relay: a small UDP echo-relay daemon on the haldo support library.
 *
 *   echo_relay [-l ADDR] [-c ADDR] [-L PATH] [-i SECONDS] [-s SECONDS]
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
 *     server, a task that a second thread posts now and then (the statistics), and
 *     uasync_run, ended by uasync_stop from the signal handler;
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
#include <pthread.h>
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
  unsigned peers_ever;
  unsigned long datagrams_in, datagrams_out;
};

static UASYNC* g_loop; /* for the signal handler */

static void on_stop_signal(int signo) {
  (void)signo;
  uasync_stop(g_loop); /* async-signal-safe: a flag and one byte on the wakeup pipe */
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

/* Posted by the statistics thread; runs on the loop thread, where the counters live. */
static void print_stats(void* arg) {
  struct relay* relay = arg;
  unsigned peers = 0;
  for (VELT_CONN* c = relay->instance.connections; c != NULL; c = c->next) ++peers;
  printf("echo_relay: %u peers, %lu datagrams in, %lu out\n", peers, relay->datagrams_in,
         relay->datagrams_out);
  fflush(stdout);
}

/* ---- The statistics thread ----------------------------------------------------------- */

struct stats_thread {
  pthread_t thread;
  pthread_mutex_t lock;
  pthread_cond_t wake; /* on the monotonic clock */
  int quit;            /* under lock */
  int interval_s;
  UASYNC* ua;
  struct relay* relay;
};

static void* stats_main(void* arg) {
  struct stats_thread* st = arg;
  pthread_mutex_lock(&st->lock);
  while (!st->quit) {
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += st->interval_s;
    while (!st->quit && pthread_cond_timedwait(&st->wake, &st->lock, &until) != ETIMEDOUT) {
    }
    if (!st->quit) uasync_post(st->ua, print_stats, st->relay); /* any thread may post */
  }
  pthread_mutex_unlock(&st->lock);
  return NULL;
}

static int stats_start(struct stats_thread* st) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&st->wake, &attr);
  pthread_condattr_destroy(&attr);
  pthread_mutex_init(&st->lock, NULL);
  st->quit = 0;
  return pthread_create(&st->thread, NULL, stats_main, st) == 0 ? 0 : -1;
}

static void stats_stop(struct stats_thread* st) {
  pthread_mutex_lock(&st->lock);
  st->quit = 1;
  pthread_cond_signal(&st->wake);
  pthread_mutex_unlock(&st->lock);
  pthread_join(st->thread, NULL);
  pthread_cond_destroy(&st->wake);
  pthread_mutex_destroy(&st->lock);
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
          "usage: echo_relay [-l ADDR] [-c ADDR] [-L PATH] [-i SECONDS] [-s SECONDS]\n"
          "  -l ADDR     UDP address to relay on (default 127.0.0.1:7000; port 0: any)\n"
          "  -c ADDR     control server address for veltmon (default 127.0.0.1:5757)\n"
          "  -L PATH     control log file (default: no control log)\n"
          "  -i SECONDS  a peer silent this long is forgotten (default 5)\n"
          "  -s SECONDS  statistics line this often (default 10)\n"
          "ECHO_RELAY_LOG: the logger's configuration string, e.g. all:info\n");
  return 2;
}

/* The loop, the UDP socket, the control server and its housekeeping timer: 0, or -1 with a
 * line on standard error (relay_close then releases whatever was made). */
static int relay_open(struct relay* relay, const struct sockaddr_in* udp_addr,
                      struct sockaddr_storage* control_addr, const char* control_log) {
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
  return 0;
}

/* Releases everything relay_open made, so that both reports come out clean. */
static void relay_close(struct relay* relay) {
  if (relay->ua == NULL) return;
  if (relay->housekeeping_timer != NULL)
    uasync_cancel_timeout(relay->ua, relay->housekeeping_timer);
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
  int idle_s = 5, stats_s = 10;
  int opt;
  while ((opt = getopt(argc, argv, "l:c:L:i:s:")) != -1) {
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

  struct relay relay = {.sock = -1, .idle_s = idle_s};
  int status = 1;
  if (relay_open(&relay, &udp_addr, &control_addr, control_log) == 0) {
    struct stats_thread stats = {.interval_s = stats_s, .ua = relay.ua, .relay = &relay};
    if (stats_start(&stats) == 0) {
      /* The handler may run on either thread: uasync_stop is safe in both, in a handler. */
      g_loop = relay.ua;
      struct sigaction action = {.sa_handler = on_stop_signal};
      sigemptyset(&action.sa_mask);
      sigaction(SIGTERM, &action, NULL);
      sigaction(SIGINT, &action, NULL);

      char udp_bound[32], control_bound[32];
      printf("echo_relay: relaying on %s, control server on %s\n",
             address_text(relay.sock, udp_bound, sizeof udp_bound),
             address_text(relay.server.listen_fd, control_bound, sizeof control_bound));
      fflush(stdout);
      status = uasync_run(relay.ua) == 0 ? 0 : 1; /* until SIGTERM or SIGINT */
      printf("echo_relay: stopping\n");
      stats_stop(&stats);
    }
  }
  relay_close(&relay);
  u_report_unfreed_blocks(); /* "No unfreed memory blocks." */
  fflush(stdout);
  return u_allocated_blocks() == 0 ? status : 1;
}
