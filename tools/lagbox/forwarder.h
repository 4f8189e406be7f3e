/* forwarder: the running half of lagbox. One non-blocking UDP socket per endpoint, bound
 * to its listen address and served by the select loop; every datagram received is
 * numbered, printed, then dropped or held under a timer of the delay its rule drew, and
 * finally sent from the same socket to the endpoint's forward address.
 *
 * A two-way endpoint (reply = on) is a NAT in front of the forward address (the server):
 * each client (source address and port) gets a socket of its own towards the server, opened
 * on its first datagram and bound to the endpoint's address with a port the kernel picks, so
 * the server sees one source per client. What the server sends to that socket goes back to
 * the client from the endpoint's socket, through the way back's rules and settings. A
 * mapping idle for nat_timeout in both directions is forgotten, and lagbox_nat_rebind moves
 * every mapping to a new socket at once; either way the old socket stays open for
 * LAGBOX_NAT_GRACE_MS, where answers are dropped and counted (dropped_nat), and then closes.
 * Every socket reports what the kernel dropped before lagbox read it (SO_RXQ_OVFL, and
 * SO_MEMINFO before each statistics round: dropped_socket).
 *
 * An endpoint's settings add stages, in this order for each arrival: mtu, loss_burst, the
 * rules (drop or draw the delay), corrupt and duplicate, the link (queue and rate), the
 * rule's delay, order, the send. With --quiet (g_lagbox_options.quiet) nothing is printed
 * per datagram, every datagram waiting at a readable endpoint is taken (recvmmsg) and what
 * is due leaves in batches (sendmmsg). --quiet also turns on both UDP offloads: a coalesced
 * receive (UDP_GRO) is split into its datagrams, each numbered and decided on its own, and
 * datagrams due together for one address with one size leave as one segmented send
 * (UDP_SEGMENT, at most 64 datagrams and 64 KiB). When the kernel refuses segmentation, the
 * same datagrams go out one by one, in order, and segmentation stays off for that socket
 * (one warning line on standard error). Every random decision comes from rand(), seeded
 * once by lagbox_init, in the order of the stages, so a seed and the same arrivals give the
 * same decisions with or without --quiet and with or without either offload. With --seed
 * and a file of the two-way form (emulator_state.two_way_form), each endpoint's direction
 * draws from a stream of its own instead, derived from the seed and the endpoint's place in
 * the file, so a run repeats however the directions' datagrams interleave.
 *
 * What the forwarder keeps while it runs (the counters, the links, the keep lists, the NAT)
 * is its own: each endpoint's run record (lagbox_endpoint_run, declared here), which
 * lagbox_init makes and lagbox_cleanup frees. The configuration records hold only what the
 * file says and the ties to the loop.
 *
 * Trace lines go to standard output, failures to standard error (perror form for system
 * calls). Threads: none; everything runs in loop callbacks on the main thread. */
#ifndef LAGBOX_FORWARDER_H
#define LAGBOX_FORWARDER_H

#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>

#include "emulator_config.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LAGBOX_PACKET_BYTES 65536 /* the receive buffer: any UDP payload fits */

/* One datagram held on its way: waiting for the link, its delay or its turn (order = keep).
 * It is one malloc block of sizeof(delayed_packet) + len bytes, the record followed by the
 * datagram's own bytes (delayed_packet_data), so a held datagram costs what it carries
 * rather than a full receive buffer; one free() releases both. While held it is on its timer,
 * on its way's keep list (order = keep), or both. It is released, and counted out of held,
 * in three places (a send that fails releases it as well):
 *   - in the default mode, right after its send: when its timer fires (send_delayed_packet)
 *     or, under order = keep, when it reaches the front of the line with its time come;
 *   - under --quiet, once the batch it joined instead has been sent (after every expiry pass
 *     of the loop, when the batch is full, after each receive round, and before a rebind, a
 *     NAT sweep or the last statistics);
 *   - at once, unsent, when no timer could be set for it.
 * lagbox_cleanup releases none: what is still held then is left to the process's exit. */
typedef struct delayed_packet_s {
  int64_t len; /* bytes received */
  union {
    struct sockaddr_in dest_addr; /* the endpoint's forward_addr at receipt (or the client's) */
    struct sockaddr_in6 dest_addr6;
  };
  emulator_endpoint* endpoint;   /* its socket sends the datagram (unless via is set) */
  struct lagbox_mapping* via;    /* two-way, to the server: the mapping whose socket sends it */
  struct delayed_packet_s* next; /* order = keep: the next datagram that arrived */
  unsigned char duplicate;       /* 1: a copy leaves right after it */
  unsigned char corrupted;       /* 1: a bit was flipped */
  unsigned char in_keep;         /* 1: on its way's keep list */
  unsigned char ready;           /* in_keep: its time has come; it waits for its turn */
  unsigned char back;            /* 1: on the way back of a two-way endpoint */
} delayed_packet;

/* The len bytes of a held datagram, just past its record in the same block. */
static inline unsigned char* delayed_packet_data(delayed_packet* p) LB_NOEXCEPT {
  return (unsigned char*)(p + 1);
}

/* Counts since the start, per endpoint and direction. received = forwarded + the four drops
 * + held. */
typedef struct {
  uint64_t received;       /* datagrams numbered here (zero-length ones are not) */
  uint64_t forwarded;      /* originals sent */
  uint64_t dropped_rule;   /* no rule chosen */
  uint64_t dropped_loss;   /* lost in a loss burst */
  uint64_t dropped_queue;  /* the link's queue was full */
  uint64_t dropped_mtu;    /* larger than mtu */
  uint64_t duplicated;     /* copies sent */
  uint64_t corrupted;      /* originals sent with a flipped bit */
  uint64_t held;           /* waiting for the link, their delay or their turn */
  uint64_t bytes;          /* payload bytes sent, copies included */
  uint64_t dropped_socket; /* lost before lagbox could read it (the socket's buffer was full) */
  uint64_t dropped_nat;    /* two-way, way back: answers to a mapping the NAT has moved */
} emulator_counters;

/* What the forwarder keeps for one direction of an endpoint while it runs. */
typedef struct {
  emulator_counters count;
  int loss_bad;              /* loss_burst: 1 while in the bad state */
  uint64_t* link_finish_ns;  /* ring: when each datagram on or waiting for the link leaves it
                                (monotonic ns), oldest first */
  size_t link_capacity;      /* entries link_finish_ns can hold */
  size_t link_head;          /* index of the oldest entry */
  size_t link_count;         /* entries in use */
  delayed_packet* keep_head; /* order = keep: held datagrams in arrival order */
  delayed_packet* keep_tail;
  int own_stream;  /* 1: decisions draw from stream, not rand() */
  uint64_t stream; /* the direction's random stream (--seed, files of the two-way form) */
} lagbox_way_run;

struct lagbox_nat;

/* What the forwarder keeps per endpoint while it runs (emulator_endpoint.run): made zero by
 * lagbox_init, freed by lagbox_cleanup; a reload leaves it alone (the counters, the loss
 * state and the link's queue carry on). */
typedef struct lagbox_endpoint_run {
  emulator_state* emu;    /* the state the endpoint belongs to (its loop) */
  lagbox_way_run forward; /* the way to the forward address */
  lagbox_way_run back;    /* reply = on: the way back */
  int segment_off;        /* --quiet: 1 once the kernel refused segmentation offload on the
                             endpoint's socket */
  uint32_t socket_drops;  /* the endpoint socket's drop count at the last datagram read */
  struct lagbox_nat* nat; /* reply = on: the mappings */
} lagbox_endpoint_run;

#define LAGBOX_NAT_GRACE_MS 2000 /* a rebind keeps the old sockets open this long */

/* The options that change how lagbox runs; all zero for a plain `lagbox FILE`. main sets
 * them before lagbox_init, and they hold for the whole run: the forwarder reads its mode
 * from quiet wherever it needs it. */
typedef struct {
  int quiet;     /* --quiet: no per-datagram lines, batched receive and send */
  int seeded;    /* --seed given */
  unsigned seed; /* the seed: --seed's, or set by lagbox_init from the time */
} lagbox_options;

extern lagbox_options g_lagbox_options;

/* The system call every --quiet batch leaves through: sendmmsg. Tests put a stand-in here
 * (one that refuses segmentation, say); it must behave as sendmmsg does. */
typedef int (*lagbox_sendmmsg_fn)(int fd, struct mmsghdr* msgs, unsigned count, int flags);
extern lagbox_sendmmsg_fn g_lagbox_sendmmsg;

/* Datagrams received by all endpoints together; the first one is number 1. */
extern int g_packet_counter;

/* Seeds rand() (the --seed value, else the time in seconds), creates the loop and opens,
 * binds and registers one socket per endpoint (close-on-exec), giving each its run record.
 * 0, or -1 after printing why (the loop is then destroyed and ua NULL; sockets opened
 * before the failing endpoint stay open for lagbox_cleanup). */
int lagbox_init(emulator_state* emu) LB_NOEXCEPT;

/* Enters the loop for good once lagbox_init succeeded; otherwise returns at once. */
void lagbox_run(emulator_state* emu) LB_NOEXCEPT;

/* Closes every open endpoint socket, frees each endpoint's run record (its counters too),
 * destroys the loop and clears initialized. */
void lagbox_cleanup(emulator_state* emu) LB_NOEXCEPT;

/* Read callback of every endpoint socket; user_data is the endpoint. NULL, or an endpoint
 * lagbox_init has not given its run record, is left alone. */
void socket_callback(int fd, void* user_data) LB_NOEXCEPT;

/* Timer callback of every held datagram: sends it and releases it, or under --quiet adds it
 * to the batch (under order = keep, once every datagram that arrived before it has left). */
void send_delayed_packet(void* arg) LB_NOEXCEPT;

/* Makes room on ep's link for its queue setting (lagbox_init and a reload call it): 0, or
 * -1 when memory ran out (the link then keeps its old room) or ep has no run record. */
int lagbox_link_prepare(emulator_endpoint* ep) LB_NOEXCEPT;

/* Sends what the --quiet batch holds (one batch for every socket of the process). */
void lagbox_flush(emulator_state* emu) LB_NOEXCEPT;

/* One "[STATS] ..." line per endpoint on out, and one more for the way back of each two-way
 * endpoint. */
void lagbox_print_stats(const emulator_state* emu, FILE* out) LB_NOEXCEPT;

/* Adds to dropped_socket what the kernel dropped at each socket of emu since the last
 * datagram read there told (lagbox_print_stats callers run it first). */
void lagbox_refresh_drops(emulator_state* emu) LB_NOEXCEPT;

/* 1 when some endpoint of emu is two-way. */
int lagbox_has_two_way(const emulator_state* emu) LB_NOEXCEPT;

/* Moves every mapping of every two-way endpoint to a new socket (a new source port); the
 * old sockets stay open for LAGBOX_NAT_GRACE_MS, then close. Writes one "[NAT]" line. */
void lagbox_nat_rebind(emulator_state* emu) LB_NOEXCEPT;

/* Descriptors lagbox holds for the mappings of ep now: live mappings and those still in
 * their grace period. */
int lagbox_nat_sockets(const emulator_endpoint* ep) LB_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LAGBOX_FORWARDER_H */
