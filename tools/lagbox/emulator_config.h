/* emulator_config: the emulator's records and the reader of its configuration file.
 *
 * The file lists endpoints, "[a.b.c.d:port (free label)]" or "[[ipv6]:port (label)]", each
 * followed by up to ten rules, "prob=P, delay=MIN-MAX" (percent, milliseconds), and
 * settings, "name = value" lines that hold no "prob=" (so a reader that knows only rules
 * skips them): rate, queue, loss_burst, duplicate, corrupt, mtu, order, and forward, reply,
 * nat_timeout. Under an endpoint with "reply = on" (a two-way endpoint), a line "[reply]"
 * opens the way back from the server to the clients: the rules and settings after it, up to
 * the next section, are that direction's. Lines starting with ";" are comments; in a setting
 * line a ";" starts a comment too. Every line is read whole, whatever its length; line
 * numbers in messages count every line of the file from 1.
 * An endpoint listening on port 10000 or above forwards to the same address at the port
 * minus 10000 (net_debug mode); one below 10000 forwards to itself (direct); "forward =
 * ADDR:PORT" (or "[ADDR]:PORT") names the forward address instead.
 *
 * The parser fills an emulator_state, prints what it found ("[CONFIG] ..." lines) on its
 * output stream and every problem on its error stream. The records hold what the file says;
 * lagbox_init (forwarder.h) sets the few fields that tie them to the running loop (sock,
 * ua, initialized) and keeps everything else it needs while running behind
 * emulator_endpoint.run. Threads: none. */
#ifndef LAGBOX_EMULATOR_CONFIG_H
#define LAGBOX_EMULATOR_CONFIG_H

#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/socket.h>

#include "lagbox_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EMULATOR_MAX_ENDPOINTS 100
#define EMULATOR_MAX_RULES 10
#define EMULATOR_NET_DEBUG_OFFSET 10000 /* net_debug endpoints forward to port - 10000 */
/* Delays reach the loop as a signed 32-bit tick count (ms * 10): the longest that fits. */
#define EMULATOR_MAX_DELAY_MS 214748364

typedef struct {
  int prob;         /* percent, 0 .. 100 */
  int min_delay_ms; /* 0 or more */
  int max_delay_ms; /* min_delay_ms .. EMULATOR_MAX_DELAY_MS */
} emulator_rule;

/* Bits of emulator_settings.given: which settings the endpoint's section names. */
#define EMULATOR_SET_RATE (1u << 0)
#define EMULATOR_SET_QUEUE (1u << 1)
#define EMULATOR_SET_LOSS_BURST (1u << 2)
#define EMULATOR_SET_DUPLICATE (1u << 3)
#define EMULATOR_SET_CORRUPT (1u << 4)
#define EMULATOR_SET_MTU (1u << 5)
#define EMULATOR_SET_ORDER (1u << 6)
#define EMULATOR_SET_REPLY (1u << 7)       /* endpoint only, not under [reply] */
#define EMULATOR_SET_FORWARD (1u << 8)     /* endpoint only */
#define EMULATOR_SET_NAT_TIMEOUT (1u << 9) /* endpoint only */

#define EMULATOR_DEFAULT_QUEUE 1000 /* datagrams waiting for the link when rate has no queue */
#define EMULATOR_MAX_QUEUE 1000000  /* the largest queue setting */
#define EMULATOR_MAX_MTU 65507      /* the largest IPv4 UDP payload */
#define EMULATOR_LINK_OVERHEAD 28   /* IPv4 and UDP header bytes a datagram adds on the link */
#define EMULATOR_DEFAULT_NAT_TIMEOUT_MS 180000 /* a two-way endpoint's idle mappings last 180 s */
#define EMULATOR_MAX_NAT_TIMEOUT_MS 86400000   /* the longest nat_timeout: a day */
/* "a.b.c.d:port" or "[ipv6]:port" with its NUL fits this many bytes. */
#define EMULATOR_ADDR_TEXT 64

/* One endpoint's settings ("name = value" lines). A setting not given has no effect. */
typedef struct {
  unsigned given;        /* EMULATOR_SET_* bits */
  double rate_bps;       /* link bandwidth in bit/s (units are 1000-based) */
  int queue;             /* datagrams that may wait behind the one on the link, 1 or more */
  double loss_enter_pct; /* loss_burst: percent chance to go from the good to the bad state */
  double loss_leave_pct; /* loss_burst: percent chance to go from the bad to the good state */
  double duplicate_pct;  /* percent of forwarded datagrams sent twice */
  double corrupt_pct;    /* percent of forwarded datagrams with one bit flipped */
  int mtu;               /* datagrams with more payload bytes are dropped */
  int order_keep;        /* 1: datagrams leave in arrival order */
  int reply;             /* 1: a two-way endpoint (reply = on) */
  int nat_timeout_ms;    /* two-way: a mapping idle this long is forgotten */
} emulator_settings;

/* The way back of a two-way endpoint, from the server to its clients. Without a [reply]
 * section it has no rules (impaired 0) and passes every datagram at once. */
typedef struct {
  emulator_rule rules[EMULATOR_MAX_RULES];
  int rule_count;
  int total_prob;
  int impaired; /* 1: a [reply] section gave its rules and settings */
  emulator_settings settings;
} emulator_way;

struct lagbox_endpoint_run;

/* Addresses: listen_addr.sin_family (the same field as listen_addr6.sin6_family) says which
 * member holds the address, AF_INET or AF_INET6; an endpoint's two addresses have one family. */
typedef struct {
  union {
    struct sockaddr_in listen_addr; /* the socket is bound here */
    struct sockaddr_in6 listen_addr6;
  };
  union {
    struct sockaddr_in forward_addr; /* every datagram received here is sent there */
    struct sockaddr_in6 forward_addr6;
  };
  emulator_rule rules[EMULATOR_MAX_RULES];
  int rule_count;
  int total_prob;                  /* sum of the rules' prob, 0 .. 100 */
  int sock;                        /* -1 until lagbox_init opens it */
  emulator_settings settings;      /* of the way to the forward address */
  emulator_way back;               /* reply = on: the way back */
  struct lagbox_endpoint_run* run; /* the forwarder's, from lagbox_init to lagbox_cleanup
                                      (forwarder.h); NULL from the parser */
} emulator_endpoint;

typedef struct emulator_state {
  emulator_endpoint endpoints[EMULATOR_MAX_ENDPOINTS]; /* file order */
  int endpoint_count;
  int initialized;  /* 1 once lagbox_init opened every socket */
  UASYNC* ua;       /* the event loop; NULL until lagbox_init */
  int two_way_form; /* 1: the file uses reply, [reply], forward, nat_timeout or IPv6 */
} emulator_state;

/* Writes the dotted-decimal text of addr's address into out (16 bytes) and returns out. */
const char* emulator_addr_text(const struct sockaddr_in* addr, char out[16]) LB_NOEXCEPT;

/* Host-order port of addr. */
unsigned emulator_port(const struct sockaddr_in* addr) LB_NOEXCEPT;

/* Writes "a.b.c.d:port", or "[ipv6]:port" for an AF_INET6 address, into out and returns it.
 * addr points at a sockaddr_in or a sockaddr_in6, told apart by its family. */
const char* emulator_endpoint_text(const void* addr, char out[EMULATOR_ADDR_TEXT]) LB_NOEXCEPT;

/* The length of the socket address at addr by its family (sockaddr_in or sockaddr_in6). */
socklen_t emulator_addr_len(const void* addr) LB_NOEXCEPT;

/* 1 when a and b (sockaddr_in or sockaddr_in6) are the same family, address and port. */
int emulator_same_addr(const void* a, const void* b) LB_NOEXCEPT;

/* The program's one emulator record, zero at start. */
extern emulator_state g_emulator;

/* Reads the configuration file at path into emu (zero on entry), writing "[CONFIG]" lines
 * to standard output and failures and warnings to standard error. 0 on success (also for a
 * file with no endpoint), -1 on failure; what was filled before a failure stays. */
int parse_emulator_config(const char* path, emulator_state* emu) LB_NOEXCEPT;

/* The same for an open stream: reads in until its end (in stays open), writing the
 * "[CONFIG]" lines to out and failures to err. -1 for a NULL argument, without a message. */
int parse_emulator_config_stream(FILE* in, FILE* out, FILE* err, emulator_state* emu) LB_NOEXCEPT;

/* The same, with the "[CONFIG]" lines going to out (a reload passes a sink). */
int parse_emulator_config_to(const char* path, FILE* out, FILE* err,
                             emulator_state* emu) LB_NOEXCEPT;

/* The nat_timeout in force, in ms: the setting, or EMULATOR_DEFAULT_NAT_TIMEOUT_MS. */
int emulator_nat_timeout_ms(const emulator_settings* s) LB_NOEXCEPT;

/* The queue in force: the setting, or EMULATOR_DEFAULT_QUEUE. */
int emulator_queue_limit(const emulator_settings* s) LB_NOEXCEPT;

/* Writes what --check shows of every endpoint: its rules and its settings, as lines that
 * begin with "[CHECK]", then "[CHECK] Configuration OK". */
void emulator_print_check(const emulator_state* emu, FILE* out) LB_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LAGBOX_EMULATOR_CONFIG_H */
