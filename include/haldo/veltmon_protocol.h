/* veltmon_protocol: the wire records of the monitor protocol, shared by the control server
 * and the monitor tool.
 *
 * One stream (TCP, or a Unix-domain socket) carries messages back to back: a 3-byte header, then a
 * payload. Every record is packed (no padding) and every integer is little-endian; the records are
 * sent as they lie in memory, so this header refuses to compile on a big-endian host. The monitor
 * sends commands (CMD_*), the server answers some of them (RSP_*), in order, and never sends
 * anything unasked. Copy wire bytes into these records with memcpy; never read them through a cast
 * pointer into a receive buffer.
 *
 * Compiles as C11 and as C++; the helpers are inline, the module has no object file. */
#ifndef HALDO_VELTMON_PROTOCOL_H
#define HALDO_VELTMON_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "veltmon records go to the wire as they lie in memory: a little-endian host is needed"
#endif

#include <haldo/u_common.h>

#ifdef __cplusplus
#define VELTMON_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define VELTMON_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define VELTMON_PACKED __attribute__((packed))

#ifdef __cplusplus
extern "C" {
#endif

#define VELTMON_HEADER_SIZE 3
#define VELTMON_MAX_MSG_SIZE 4096 /* largest message a monitor may send; the receive buffer */
#define VELTMON_MAX_LINKS 16      /* link records in one RSP_METRICS at most */
#define VELTMON_CONN_NAME_SIZE 32 /* 31 characters and a NUL, NUL-padded */
#define VELTMON_CONN_INFO_SIZE 40
#define VELTMON_METRICS_BODY_SIZE 73
#define VELTMON_LINK_METRICS_SIZE 50
#define VELTMON_MAX_CONN_LIST_ENTRIES 255 /* the count field has 8 bits */

/* Message types (the header's type byte). */
enum {
  CMD_GET_CONN_LIST = 0x01, /* no payload; answered with RSP_CONN_LIST */
  CMD_SELECT = 0x02,        /* veltmon_cmd_select; no answer */
  CMD_GET_METRICS = 0x03,   /* no payload; RSP_METRICS, or RSP_ERROR 2 or 3 */
  CMD_DISCONNECT = 0x04,    /* no payload; no answer, the server closes the connection */
  RSP_CONN_LIST = 0x81,
  RSP_METRICS = 0x82,
  RSP_ERROR = 0xFF
};

/* Codes of RSP_ERROR; each has one fixed text. */
enum {
  ERR_UNKNOWN_COMMAND = 1, /* "Unknown command" */
  ERR_CONN_NOT_FOUND = 2,  /* "Connection not found" */
  ERR_NO_SELECTION = 3     /* "No connection selected" */
};

/* Header, 3 bytes:
 *   0  uint16  size  the whole message, header included (3..4096 from a monitor)
 *   2  uint8   type  CMD_* 0x01..0x04; RSP_* 0x81, 0x82, 0xFF */
typedef struct VELTMON_PACKED veltmon_msg_header {
  uint16_t size;
  uint8_t type;
} veltmon_msg_header;

/* CMD_SELECT payload, 8 bytes: the peer node id to select; 0 clears the selection.
 * Shorter payloads (size 3..10) are consumed and do nothing; longer ones use 8 bytes. */
typedef struct VELTMON_PACKED veltmon_cmd_select {
  uint64_t peer_node_id;
} veltmon_cmd_select;

/* RSP_CONN_LIST: header, this 1-byte record, then count veltmon_conn_info entries;
 * size = 4 + 40 * count. */
typedef struct VELTMON_PACKED veltmon_rsp_conn_list {
  uint8_t count;
} veltmon_rsp_conn_list;

/* One connection list entry, 40 bytes:
 *   0  uint64    peer_node_id
 *   8  char[32]  name, NUL-terminated, every byte after the text NUL */
typedef struct VELTMON_PACKED veltmon_conn_info {
  uint64_t peer_node_id;
  char name[VELTMON_CONN_NAME_SIZE];
} veltmon_conn_info;

/* Units. Counts of bytes, packets, errors and events are plain numbers. The times and the
 * bandwidth figure are the tunnel's own 16-bit (times) and 32-bit (bandwidth) values from
 * host_view.h, widened and passed through unchanged: the host view does not fix their
 * unit, so neither does the wire. veltmon reads every time as milliseconds (haldo-demo
 * writes milliseconds, and kbit/s as its bandwidth figure); a daemon on another unit tells
 * its monitors itself. */

/* Connection part of RSP_METRICS, 41 bytes (offsets within the record; the message offset
 * is 3 more):
 *    0 rtt_last  4 rtt_avg_10  8 rtt_avg_100  12 jitter  16 bytes_sent_total (64)
 *   24 retrans_count  28 ack_count  32 unacked_bytes  36 optimal_inflight  40 links_count (8) */
typedef struct VELTMON_PACKED veltmon_velt_metrics {
  uint32_t rtt_last;         /* time, the tunnel's unit (ms for veltmon): last round trip */
  uint32_t rtt_avg_10;       /* time, the tunnel's unit: round-trip average of 10 samples */
  uint32_t rtt_avg_100;      /* time, the tunnel's unit: round-trip average of 100 samples */
  uint32_t jitter;           /* time, the tunnel's unit: round-trip jitter */
  uint64_t bytes_sent_total; /* bytes sent on the connection (the host's 32-bit counter) */
  uint32_t retrans_count;    /* retransmissions */
  uint32_t ack_count;        /* acknowledgement packets */
  uint32_t unacked_bytes;    /* bytes sent and not yet acknowledged */
  uint32_t optimal_inflight; /* the connection's optimal amount in flight, in bytes */
  uint8_t links_count;       /* link records that follow the body, at most 16 */
} veltmon_velt_metrics;

/* Tun part of RSP_METRICS, 32 bytes:
 *    0 bytes_read (64)  8 bytes_written (64)  16 packets_read  20 packets_written
 *   24 read_errors  28 write_errors */
typedef struct VELTMON_PACKED veltmon_tun_metrics {
  uint64_t bytes_read;      /* bytes read from the tun interface */
  uint64_t bytes_written;   /* bytes written to it */
  uint32_t packets_read;    /* packets read */
  uint32_t packets_written; /* packets written */
  uint32_t read_errors;     /* failed reads */
  uint32_t write_errors;    /* failed writes */
} veltmon_tun_metrics;

/* RSP_METRICS: header, this 73-byte body, then links_count veltmon_link_metrics;
 * size = 76 + 50 * links_count, at most 876. */
typedef struct VELTMON_PACKED veltmon_rsp_metrics {
  veltmon_velt_metrics velt; /* message offset 3 */
  veltmon_tun_metrics tun;   /* message offset 44 */
} veltmon_rsp_metrics;

/* One link record, 50 bytes:
 *    0 local_link_id (8)  1 status (8)  2 encrypt_errors  6 decrypt_errors  10 send_errors
 *   14 recv_errors  18 total_encrypted (64)  26 total_decrypted (64)  34 bandwidth
 *   38 nat_changes_count  42 rtt_last  46 tt_last */
typedef struct VELTMON_PACKED veltmon_link_metrics {
  uint8_t local_link_id;
  uint8_t status;             /* the tunnel's status code; veltmon counts 0 as down */
  uint32_t encrypt_errors;    /* low 32 bits of the host's counter */
  uint32_t decrypt_errors;    /* low 32 bits */
  uint32_t send_errors;       /* low 32 bits */
  uint32_t recv_errors;       /* low 32 bits */
  uint64_t total_encrypted;   /* the tunnel's encryption total, its own count, passed through */
  uint64_t total_decrypted;   /* the tunnel's decryption total, likewise */
  uint32_t bandwidth;         /* bandwidth figure, the tunnel's unit (haldo-demo: kbit/s) */
  uint32_t nat_changes_count; /* NAT address changes seen on the link */
  uint32_t rtt_last;          /* time, the tunnel's unit (ms for veltmon): last round trip */
  uint32_t tt_last;           /* time, the tunnel's unit (ms for veltmon): last transit time */
} veltmon_link_metrics;

/* RSP_ERROR: header, this 1-byte record, the text and its NUL; size = 5 + text length. */
typedef struct VELTMON_PACKED veltmon_rsp_error {
  uint8_t error_code; /* ERR_* */
} veltmon_rsp_error;

/* Nonzero when the header's size lies in 3..4096; the type is the dispatcher's business. */
static inline int veltmon_validate_header(const veltmon_msg_header* hdr) U_NOEXCEPT {
  return hdr->size >= VELTMON_HEADER_SIZE && hdr->size <= VELTMON_MAX_MSG_SIZE;
}

/* Fills a header for a message of payload_size bytes after the header. The caller keeps
 * payload_size + 3 within 16 bits. */
static inline void veltmon_build_header(veltmon_msg_header* hdr, uint16_t payload_size,
                                        uint8_t msg_type) U_NOEXCEPT {
  hdr->size = (uint16_t)(payload_size + VELTMON_HEADER_SIZE);
  hdr->type = msg_type;
}

#ifdef __cplusplus
}
#endif

/* The wire layout, checked where it is defined. */
VELTMON_STATIC_ASSERT(sizeof(veltmon_msg_header) == VELTMON_HEADER_SIZE, "header is 3 bytes");
VELTMON_STATIC_ASSERT(offsetof(veltmon_msg_header, size) == 0, "header size at 0");
VELTMON_STATIC_ASSERT(offsetof(veltmon_msg_header, type) == 2, "header type at 2");

VELTMON_STATIC_ASSERT(sizeof(veltmon_cmd_select) == 8, "select payload is 8 bytes");
VELTMON_STATIC_ASSERT(offsetof(veltmon_cmd_select, peer_node_id) == 0, "peer id at 0");

VELTMON_STATIC_ASSERT(sizeof(veltmon_rsp_conn_list) == 1, "list count is 1 byte");
VELTMON_STATIC_ASSERT(sizeof(veltmon_conn_info) == VELTMON_CONN_INFO_SIZE, "entry is 40 bytes");
VELTMON_STATIC_ASSERT(offsetof(veltmon_conn_info, peer_node_id) == 0, "entry peer id at 0");
VELTMON_STATIC_ASSERT(offsetof(veltmon_conn_info, name) == 8, "entry name at 8");

VELTMON_STATIC_ASSERT(sizeof(veltmon_velt_metrics) == 41, "connection part is 41 bytes");
VELTMON_STATIC_ASSERT(offsetof(veltmon_velt_metrics, rtt_last) == 0, "rtt_last at 0");
VELTMON_STATIC_ASSERT(offsetof(veltmon_velt_metrics, rtt_avg_10) == 4, "rtt_avg_10 at 4");
VELTMON_STATIC_ASSERT(offsetof(veltmon_velt_metrics, rtt_avg_100) == 8, "rtt_avg_100 at 8");
VELTMON_STATIC_ASSERT(offsetof(veltmon_velt_metrics, jitter) == 12, "jitter at 12");
VELTMON_STATIC_ASSERT(offsetof(veltmon_velt_metrics, bytes_sent_total) == 16, "bytes at 16");
VELTMON_STATIC_ASSERT(offsetof(veltmon_velt_metrics, retrans_count) == 24, "retrans at 24");
VELTMON_STATIC_ASSERT(offsetof(veltmon_velt_metrics, ack_count) == 28, "acks at 28");
VELTMON_STATIC_ASSERT(offsetof(veltmon_velt_metrics, unacked_bytes) == 32, "unacked at 32");
VELTMON_STATIC_ASSERT(offsetof(veltmon_velt_metrics, optimal_inflight) == 36, "inflight at 36");
VELTMON_STATIC_ASSERT(offsetof(veltmon_velt_metrics, links_count) == 40, "links_count at 40");

VELTMON_STATIC_ASSERT(sizeof(veltmon_tun_metrics) == 32, "tun part is 32 bytes");
VELTMON_STATIC_ASSERT(offsetof(veltmon_tun_metrics, bytes_read) == 0, "bytes_read at 0");
VELTMON_STATIC_ASSERT(offsetof(veltmon_tun_metrics, bytes_written) == 8, "bytes_written at 8");
VELTMON_STATIC_ASSERT(offsetof(veltmon_tun_metrics, packets_read) == 16, "packets_read at 16");
VELTMON_STATIC_ASSERT(offsetof(veltmon_tun_metrics, packets_written) == 20, "written at 20");
VELTMON_STATIC_ASSERT(offsetof(veltmon_tun_metrics, read_errors) == 24, "read_errors at 24");
VELTMON_STATIC_ASSERT(offsetof(veltmon_tun_metrics, write_errors) == 28, "write_errors at 28");

VELTMON_STATIC_ASSERT(sizeof(veltmon_rsp_metrics) == VELTMON_METRICS_BODY_SIZE,
                      "metrics body is 73 bytes");
VELTMON_STATIC_ASSERT(offsetof(veltmon_rsp_metrics, velt) == 0, "velt part at 0");
VELTMON_STATIC_ASSERT(offsetof(veltmon_rsp_metrics, tun) == 41, "tun part at 41");

VELTMON_STATIC_ASSERT(sizeof(veltmon_link_metrics) == VELTMON_LINK_METRICS_SIZE,
                      "link record is 50 bytes");
VELTMON_STATIC_ASSERT(offsetof(veltmon_link_metrics, local_link_id) == 0, "link id at 0");
VELTMON_STATIC_ASSERT(offsetof(veltmon_link_metrics, status) == 1, "status at 1");
VELTMON_STATIC_ASSERT(offsetof(veltmon_link_metrics, encrypt_errors) == 2, "encrypt at 2");
VELTMON_STATIC_ASSERT(offsetof(veltmon_link_metrics, decrypt_errors) == 6, "decrypt at 6");
VELTMON_STATIC_ASSERT(offsetof(veltmon_link_metrics, send_errors) == 10, "send at 10");
VELTMON_STATIC_ASSERT(offsetof(veltmon_link_metrics, recv_errors) == 14, "recv at 14");
VELTMON_STATIC_ASSERT(offsetof(veltmon_link_metrics, total_encrypted) == 18, "encrypted at 18");
VELTMON_STATIC_ASSERT(offsetof(veltmon_link_metrics, total_decrypted) == 26, "decrypted at 26");
VELTMON_STATIC_ASSERT(offsetof(veltmon_link_metrics, bandwidth) == 34, "bandwidth at 34");
VELTMON_STATIC_ASSERT(offsetof(veltmon_link_metrics, nat_changes_count) == 38, "nat at 38");
VELTMON_STATIC_ASSERT(offsetof(veltmon_link_metrics, rtt_last) == 42, "link rtt at 42");
VELTMON_STATIC_ASSERT(offsetof(veltmon_link_metrics, tt_last) == 46, "link tt at 46");

VELTMON_STATIC_ASSERT(sizeof(veltmon_rsp_error) == 1, "error code is 1 byte");

/* The largest responses fit the 16-bit size field. */
VELTMON_STATIC_ASSERT(VELTMON_HEADER_SIZE + 1 +
                              VELTMON_CONN_INFO_SIZE * VELTMON_MAX_CONN_LIST_ENTRIES ==
                          10204,
                      "a full connection list is 10204 bytes");
VELTMON_STATIC_ASSERT(VELTMON_HEADER_SIZE + VELTMON_METRICS_BODY_SIZE +
                              VELTMON_LINK_METRICS_SIZE * VELTMON_MAX_LINKS ==
                          876,
                      "a full metrics response is 876 bytes");

#endif /* HALDO_VELTMON_PROTOCOL_H */
