/* udp_forward: a UDP forwarder on the haldo support library's loop and batch calls.
 *
 *   udp_forward -l ADDR:PORT -f ADDR:PORT [-G] [-R] [-p]
 *
 * Every datagram that arrives at the -l address leaves for the -f address, unchanged, from a
 * socket of its own (the two addresses may be of different families; IPv6 as [ADDR]:PORT).
 * By default it moves datagrams in batches with both UDP offloads: receive offload (UDP_GRO)
 * on the listening socket, segmentation offload (UDP_SEGMENT) on the sending one, each used
 * only where the kernel grants it.
 *   -G  no segmentation offload on send
 *   -R  no receive offload
 *   -p  plain: one socket_recvfrom and one socket_sendto per datagram, no batches at all
 * SIGTERM or SIGINT stops it; it then prints what it counted.
 *
 * What it shows:
 *   - socket_batch_recv hands out datagrams, never a coalesced buffer, and socket_batch_send
 *     regroups them for segmentation offload on its own;
 *   - a full socket buffer: the datagrams that did not leave stay ours, so the forwarder stops
 *     reading (uasync_set_interest turns read interest off on the listening socket and write
 *     interest on on the sending one) and goes on when the socket is writable again;
 *   - what the offloads are, honestly: socket_batch_offloads says which are on.
 *
 * Only the library's public headers and POSIX are used. Build against an installed tree:
 *   cc -std=c11 udp_forward.c $(pkg-config --cflags --libs haldo-support) -o udp_forward */
#define _POSIX_C_SOURCE 200809L
#define U_MODULE "udp_forward" /* names this file in log lines and allocation sites */

#include <arpa/inet.h>
#include <errno.h>
#include <haldo/debug_config.h>
#include <haldo/mem.h>
#include <haldo/socket_compat.h>
#include <haldo/u_async.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define BATCH 64             /* messages per receive */
#define SEND_BATCH 1024      /* datagrams per send call: a whole receive of coalesced buffers */
#define MAX_OUT (BATCH * 64) /* datagrams one receive can give (64 per coalesced buffer) */

struct forwarder {
  UASYNC* ua;
  socket_t in, out;     /* listening and sending sockets, or -1 */
  void *in_id, *out_id; /* their registrations, or NULL */
  socket_addr to;       /* the forward address */
  socklen_t to_len;
  int plain;                /* -p */
  socket_batch *rx, *tx;    /* batch mode: the listening socket's and the sending one's */
  socket_datagram* pending; /* received, not yet sent: pending[next .. count-1] */
  int next, count;
  unsigned char* one; /* plain mode: one datagram's buffer */
  size_t one_len;
  int one_pending;    /* plain mode: 1 while it waits for the socket */
  void* resume_timer; /* pending zero-delay timer that reads on, or NULL */
  unsigned long received, forwarded, dropped;
};

static UASYNC* g_loop; /* for the signal handler */

static void on_stop_signal(int signo) {
  (void)signo;
  uasync_stop(g_loop);
}

static int usage(void) {
  fprintf(stderr, "usage: udp_forward -l ADDR:PORT -f ADDR:PORT [-G] [-R] [-p]\n");
  return 2;
}

/* "A.B.C.D:PORT" or "[IPv6]:PORT" into *addr. */
static int parse_address(const char* text, socket_addr* addr, socklen_t* len) {
  char host[64];
  const char* colon = strrchr(text, ':');
  if (colon == NULL || colon == text || (size_t)(colon - text) >= sizeof host) return -1;
  const char* start = text;
  size_t host_len = (size_t)(colon - text);
  if (text[0] == '[') {
    if (colon[-1] != ']') return -1;
    start = text + 1;
    host_len -= 2;
  }
  memcpy(host, start, host_len);
  host[host_len] = '\0';
  char* end = NULL;
  const long port = strtol(colon + 1, &end, 10);
  if (end == colon + 1 || *end != '\0' || port < 0 || port > 65535) return -1;
  memset(addr, 0, sizeof *addr);
  if (text[0] != '[' && inet_pton(AF_INET, host, &addr->sin.sin_addr) == 1) {
    addr->sin.sin_family = AF_INET;
    addr->sin.sin_port = htons((uint16_t)port);
    *len = sizeof addr->sin;
    return 0;
  }
  if (text[0] == '[' && inet_pton(AF_INET6, host, &addr->sin6.sin6_addr) == 1) {
    addr->sin6.sin6_family = AF_INET6;
    addr->sin6.sin6_port = htons((uint16_t)port);
    *len = sizeof addr->sin6;
    return 0;
  }
  return -1;
}

/* Waits for the sending socket instead of reading while datagrams are held, and the other
 * way round once they are gone. */
static void hold(struct forwarder* f, int holding) {
  uasync_set_interest(f->ua, f->in_id, holding ? 0 : UASYNC_INTEREST_READ);
  uasync_set_interest(f->ua, f->out_id, holding ? UASYNC_INTEREST_WRITE : 0);
}

/* Sends what is pending. 1 when all of it left, 0 when the socket is full. */
static int flush_batch(struct forwarder* f) {
  while (f->next < f->count) {
    const int n = socket_batch_send(f->tx, f->pending + f->next, f->count - f->next);
    if (n > 0) {
      f->next += n;
      f->forwarded += (unsigned long)n;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return 0;
    } else {
      ++f->next; /* refused by the kernel: this one is dropped, the rest go on */
      ++f->dropped;
    }
  }
  return 1;
}

static void on_readable_batch(socket_t sock, void* user_data);

static void on_resume(void* arg) {
  struct forwarder* f = arg;
  f->resume_timer = NULL; /* this timer's id ends with its callback */
  on_readable_batch(f->in, f);
}

static void on_readable_batch(socket_t sock, void* user_data) {
  struct forwarder* f = user_data;
  (void)sock;
  /* A bounded number of rounds, so that the loop serves its signals too; level-triggered
   * readiness brings the rest of the socket's queue in the next cycle. A full answer (as
   * many as asked for) may leave datagrams of a coalesced buffer in the batch, which no
   * readiness reports: a zero-delay timer takes them up. */
  for (int round = 0; round < 16; ++round) {
    const int n = socket_batch_recv(f->rx, f->pending, MAX_OUT);
    if (n < 0) return; /* EAGAIN: nothing more */
    f->received += (unsigned long)n;
    for (int i = 0; i < n; ++i) {
      f->pending[i].addr = f->to;
      f->pending[i].addr_len = f->to_len;
    }
    f->next = 0;
    f->count = n;
    if (!flush_batch(f)) {
      hold(f, 1); /* the rest stay in the receive batch: read nothing until they left */
      return;
    }
    if (n < MAX_OUT) return;
  }
  if (f->resume_timer == NULL) f->resume_timer = uasync_set_timeout(f->ua, 0, f, on_resume);
}

static void on_writable_batch(socket_t sock, void* user_data) {
  struct forwarder* f = user_data;
  (void)sock;
  if (!flush_batch(f)) return;
  hold(f, 0);
  on_readable_batch(f->in, f); /* what the batch still holds, before waiting again */
}

static int send_one(struct forwarder* f) {
  if (socket_sendto(f->out, f->one, f->one_len, &f->to.sa, f->to_len) >= 0) {
    ++f->forwarded;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    return 0;
  } else {
    ++f->dropped;
  }
  return 1;
}

static void on_readable_plain(socket_t sock, void* user_data) {
  struct forwarder* f = user_data;
  for (int i = 0; i < BATCH; ++i) {
    const ssize_t n = socket_recvfrom(sock, f->one, 65535, NULL, NULL);
    if (n < 0) return;
    ++f->received;
    f->one_len = (size_t)n;
    if (!send_one(f)) {
      f->one_pending = 1;
      hold(f, 1);
      return;
    }
  }
}

static void on_writable_plain(socket_t sock, void* user_data) {
  struct forwarder* f = user_data;
  (void)sock;
  if (f->one_pending && send_one(f)) {
    f->one_pending = 0;
    hold(f, 0);
  }
}

static const char* on_off(const socket_batch* b, int flag) {
  return b != NULL && (socket_batch_offloads(b) & flag) != 0 ? "on" : "off";
}

static int forwarder_open(struct forwarder* f, const socket_addr* from, socklen_t from_len,
                          int offloads) {
  f->ua = uasync_create();
  if (f->ua == NULL) return -1;
  const int big = 4 << 20; /* the kernel caps it at net.core.rmem_max */
  f->in = socket_create_udp(from->sa.sa_family);
  if (f->in < 0 || socket_set_nonblocking(f->in) != 0 ||
      setsockopt(f->in, SOL_SOCKET, SO_RCVBUF, &big, sizeof big) != 0 ||
      bind(f->in, &from->sa, from_len) != 0) {
    fprintf(stderr, "udp_forward: cannot bind the listening socket: %s\n", strerror(errno));
    return -1;
  }
  f->out = socket_create_udp(f->to.sa.sa_family);
  if (f->out < 0 || socket_set_nonblocking(f->out) != 0) return -1;
  if (f->plain) {
    f->one = u_malloc(65535);
    if (f->one == NULL) return -1;
    f->in_id = uasync_add_socket_t(f->ua, f->in, on_readable_plain, NULL, NULL, f);
    f->out_id = uasync_add_socket_t(f->ua, f->out, NULL, on_writable_plain, NULL, f);
  } else {
    /* The sending batch receives nothing: one byte of buffer per message is enough. */
    f->rx = socket_batch_create(f->in, BATCH, 65535, offloads & SOCKET_BATCH_GRO);
    f->tx = socket_batch_create(f->out, SEND_BATCH, 1, offloads & SOCKET_BATCH_GSO);
    f->pending = u_malloc((uint32_t)(MAX_OUT * sizeof *f->pending));
    if (f->rx == NULL || f->tx == NULL || f->pending == NULL) return -1;
    f->in_id = uasync_add_socket_t(f->ua, f->in, on_readable_batch, NULL, NULL, f);
    f->out_id = uasync_add_socket_t(f->ua, f->out, NULL, on_writable_batch, NULL, f);
  }
  if (f->in_id == NULL || f->out_id == NULL) return -1;
  hold(f, 0);
  return 0;
}

static void forwarder_close(struct forwarder* f) {
  if (f->ua == NULL) return;
  if (f->resume_timer != NULL) uasync_cancel_timeout(f->ua, f->resume_timer);
  if (f->in_id != NULL) uasync_remove_socket(f->ua, f->in_id);
  if (f->out_id != NULL) uasync_remove_socket(f->ua, f->out_id);
  socket_batch_destroy(f->rx);
  socket_batch_destroy(f->tx);
  u_free(f->pending);
  u_free(f->one);
  if (f->in >= 0) close(f->in);
  if (f->out >= 0) close(f->out);
  uasync_poll(f->ua, 0);    /* lets go of a cancelled timer: destroy finds nothing held */
  uasync_destroy(f->ua, 0); /* prints the loop's resource report */
}

int main(int argc, char** argv) {
  const char* listen_text = NULL;
  const char* forward_text = NULL;
  int offloads = SOCKET_BATCH_GSO | SOCKET_BATCH_GRO;
  int plain = 0;
  int opt;
  while ((opt = getopt(argc, argv, "l:f:GRp")) != -1) {
    if (opt == 'l') {
      listen_text = optarg;
    } else if (opt == 'f') {
      forward_text = optarg;
    } else if (opt == 'G') {
      offloads &= ~SOCKET_BATCH_GSO;
    } else if (opt == 'R') {
      offloads &= ~SOCKET_BATCH_GRO;
    } else if (opt == 'p') {
      plain = 1;
    } else {
      return usage();
    }
  }
  struct forwarder f = {.in = -1, .out = -1, .plain = plain};
  socket_addr from;
  socklen_t from_len = 0;
  if (optind != argc || listen_text == NULL || forward_text == NULL ||
      parse_address(listen_text, &from, &from_len) != 0 ||
      parse_address(forward_text, &f.to, &f.to_len) != 0)
    return usage();

  debug_config_init(); /* errors of every category reach the console */
  int status = 1;
  if (forwarder_open(&f, &from, from_len, offloads) == 0) {
    g_loop = f.ua;
    struct sigaction action = {.sa_handler = on_stop_signal};
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);
    printf("udp_forward: %s to %s, %s, segmentation offload %s, receive offload %s\n", listen_text,
           forward_text, plain ? "plain" : "batched", on_off(f.tx, SOCKET_BATCH_GSO),
           on_off(f.rx, SOCKET_BATCH_GRO));
    fflush(stdout);
    status = uasync_run(f.ua) == 0 ? 0 : 1; /* until SIGTERM or SIGINT */
    printf("udp_forward: received %lu, forwarded %lu, dropped %lu\n", f.received, f.forwarded,
           f.dropped);
  }
  forwarder_close(&f);
  u_report_unfreed_blocks(); /* "No unfreed memory blocks." */
  fflush(stdout);
  return u_allocated_blocks() == 0 ? status : 1;
}
