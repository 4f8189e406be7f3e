/* emulator_config: the emulator's records and the reader of its configuration file.
 *
 * The file lists endpoints, "[a.b.c.d:port (free label)]", each followed by up to ten rules,
 * "prob=P, delay=MIN-MAX" (percent, milliseconds). Lines starting with ";" are comments, to
 * their end however long. Any other line of more than 1023 characters is read in pieces of
 * 1023, each taken as a line of its own.
 * An endpoint listening on port 10000 or above forwards to the same address at the port
 * minus 10000 (net_debug mode); one below 10000 forwards to itself (direct).
 *
 * The parser fills an emulator_state, prints what it found ("[CONFIG] ..." lines) on its
 * output stream and every problem on its error stream. Threads: none. */
#ifndef LAGBOX_EMULATOR_CONFIG_H
#define LAGBOX_EMULATOR_CONFIG_H

#include <netinet/in.h>
#include <stdio.h>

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

struct emulator_state;

typedef struct {
  struct sockaddr_in listen_addr;  /* the socket is bound here */
  struct sockaddr_in forward_addr; /* every datagram received here is sent there */
  emulator_rule rules[EMULATOR_MAX_RULES];
  int rule_count;
  int total_prob;                  /* sum of the rules' prob, 0 .. 100 */
  int sock;                        /* -1 until lagbox_init opens it */
  struct emulator_state* emulator; /* back reference, set by lagbox_init */
} emulator_endpoint;

typedef struct emulator_state {
  emulator_endpoint endpoints[EMULATOR_MAX_ENDPOINTS]; /* file order */
  int endpoint_count;
  int initialized; /* 1 once lagbox_init opened every socket */
  UASYNC* ua;      /* the event loop; NULL until lagbox_init */
} emulator_state;

/* Writes the dotted-decimal text of addr's address into out (16 bytes) and returns out. */
const char* emulator_addr_text(const struct sockaddr_in* addr, char out[16]) LB_NOEXCEPT;

/* Host-order port of addr. */
unsigned emulator_port(const struct sockaddr_in* addr) LB_NOEXCEPT;

/* The program's one emulator record, zero at start. */
extern emulator_state g_emulator;

/* Reads the configuration file at path into emu (zero on entry), writing "[CONFIG]" lines
 * to standard output and failures to standard error. 0 on success (also for a file with no
 * endpoint), -1 on failure; what was filled before a failure stays. */
int parse_emulator_config(const char* path, emulator_state* emu) LB_NOEXCEPT;

/* The same for an open stream: reads in until its end (in stays open), writing the
 * "[CONFIG]" lines to out and failures to err. -1 for a NULL argument, without a message. */
int parse_emulator_config_stream(FILE* in, FILE* out, FILE* err, emulator_state* emu) LB_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LAGBOX_EMULATOR_CONFIG_H */
