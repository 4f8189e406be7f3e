/* host_view: the host's tunnel records as the control server reads them.
 *
 * The records belong to the daemon that embeds the server. This header declares only the
 * fields the server reads (and the instance's pointer to its server); the daemon's own
 * records hold much more. The server reads them on the event loop's thread while it
 * handles a command and keeps no pointer into them between commands, so the host changes
 * them only on that thread. Every list is singly linked through next and ends with NULL. */
#ifndef HALDO_HOST_VIEW_H
#define HALDO_HOST_VIEW_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct control_server;

/* The tun interface's counters. */
typedef struct tun_if {
  uint64_t bytes_read;
  uint64_t bytes_written;
  uint32_t packets_read;
  uint32_t packets_written;
  uint32_t read_errors;
  uint32_t write_errors;
} tun_if;

/* One path of a connection. Units are the tunnel's own; the server passes them through. */
typedef struct VELT_LINK {
  struct VELT_LINK* next; /* next link of the same connection */
  uint8_t local_link_id;
  uint8_t link_status;
  size_t encrypt_errors; /* the four error counters go to the wire as their low 32 bits */
  size_t decrypt_errors;
  size_t send_errors;
  size_t recv_errors;
  size_t total_encrypted;
  size_t total_decrypted;
  uint16_t rtt_last;
  uint16_t tt_last;
  uint32_t bandwidth;
  uint32_t nat_changes_count;
} VELT_LINK;

/* One tunnel connection to a peer.
 *
 * peer_node_id 0 is reserved: a monitor's selection of 0 means "nothing selected", so a
 * connection listed with id 0 can never be selected, and its metrics never read (the server
 * answers "No connection selected"). Give every connection a nonzero id, unique in the list:
 * a selection finds the first connection with the id. */
typedef struct VELT_CONN {
  struct VELT_CONN* next; /* next connection, in reporting order */
  VELT_LINK* links;       /* head of the connection's links, or NULL */
  uint64_t peer_node_id;  /* the key monitors select by; 0 is reserved (below) */
  char log_name[16];      /* display name, NUL-terminated within its 16 bytes */
  uint16_t rtt_last;
  uint16_t rtt_avg_10;
  uint16_t rtt_avg_100;
  uint16_t jitter;
  uint32_t bytes_sent_total;
  uint32_t retransmissions_count;
  uint32_t ack_packets_count;
  uint32_t unacked_bytes;
  uint32_t optimal_inflight;
} VELT_CONN;

/* The host's tunnel instance. */
typedef struct HALDO_INSTANCE {
  tun_if* tun;                        /* counters of every metrics response; may be NULL */
  VELT_CONN* connections;             /* head of the connection list, or NULL */
  struct control_server* control_srv; /* the host's server; never read by the server */
} HALDO_INSTANCE;

#ifdef __cplusplus
}
#endif

#endif /* HALDO_HOST_VIEW_H */
