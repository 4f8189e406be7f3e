/* forwarder: the running half of lagbox. One non-blocking UDP socket per endpoint, bound
 * to its listen address and served by the select loop; every datagram received is
 * numbered, printed, then dropped or held under a timer of the delay its rule drew, and
 * finally sent from the same socket to the endpoint's forward address.
 *
 * Trace lines go to standard output, failures to standard error (perror form for system
 * calls). Threads: none; everything runs in loop callbacks on the main thread. */
#ifndef LAGBOX_FORWARDER_H
#define LAGBOX_FORWARDER_H

#include <netinet/in.h>
#include <stdint.h>

#include "emulator_config.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LAGBOX_PACKET_BYTES 65536 /* the receive buffer: any IPv4 UDP payload fits */

/* One datagram waiting for its delay; owned by its timer, released by send_delayed_packet.
 * It is one malloc block of sizeof(delayed_packet) + len bytes: data points just past the
 * record, at the datagram's own bytes, so a held datagram costs what it carries rather
 * than a full receive buffer. One free() releases both. */
typedef struct {
  unsigned char* data;          /* len bytes, inside the same block */
  int64_t len;                  /* bytes received */
  struct sockaddr_in dest_addr; /* the endpoint's forward_addr at receipt */
  emulator_endpoint* endpoint;  /* its socket sends the datagram */
} delayed_packet;

/* Datagrams received by all endpoints together; the first one is number 1. */
extern int g_packet_counter;

/* Seeds rand(), creates the loop and opens, binds and registers one socket per endpoint.
 * 0, or -1 after printing why (the loop is then destroyed and ua NULL; sockets opened
 * before the failing endpoint stay open for lagbox_cleanup). */
int lagbox_init(emulator_state* emu) LB_NOEXCEPT;

/* Enters the loop for good once lagbox_init succeeded; otherwise returns at once. */
void lagbox_run(emulator_state* emu) LB_NOEXCEPT;

/* Closes every open endpoint socket, destroys the loop and clears initialized. */
void lagbox_cleanup(emulator_state* emu) LB_NOEXCEPT;

/* Read callback of every endpoint socket; user_data is the endpoint. */
void socket_callback(int fd, void* user_data) LB_NOEXCEPT;

/* Timer callback of every held datagram: sends it and releases it. */
void send_delayed_packet(void* arg) LB_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LAGBOX_FORWARDER_H */
