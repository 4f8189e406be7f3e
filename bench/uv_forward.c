/* uv_forward: the libuv forwarder of bench/udp_bench.sh, written the way libuv does it best:
 * receives with recvmmsg (UV_UDP_RECVMMSG, 20 datagrams per call in libuv 1.44) into one
 * buffer the loop hands out in chunks, and sends each datagram at once with uv_udp_try_send
 * (a datagram the socket cannot take is dropped and counted). No offloads: libuv has none.
 * Usage: uv_forward LISTEN_ADDR:PORT FORWARD_ADDR:PORT (IPv4; runs until killed) */
#define _GNU_SOURCE /* uv.h needs the POSIX thread types C11 alone hides */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uv.h>

#define CHUNKS 20 /* libuv's recvmmsg width */
#define CHUNK 65536

static uv_udp_t in;
static uv_udp_t out;
static struct sockaddr_in forward;
static char buffer[CHUNKS * CHUNK]; /* one receive's room; libuv splits it in chunks */
static unsigned long dropped;

static void on_alloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf) {
  (void)handle;
  (void)suggested;
  *buf = uv_buf_init(buffer, sizeof buffer);
}

static void on_recv(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf,
                    const struct sockaddr* addr, unsigned flags) {
  (void)handle;
  if (nread <= 0 || addr == NULL || (flags & UV_UDP_MMSG_FREE) != 0) return;
  const uv_buf_t datagram = uv_buf_init(buf->base, (unsigned)nread);
  if (uv_udp_try_send(&out, &datagram, 1, (const struct sockaddr*)&forward) < 0) ++dropped;
}

static int parse(const char* text, struct sockaddr_in* addr) {
  char host[64];
  const char* colon = strrchr(text, ':');
  if (colon == NULL || (size_t)(colon - text) >= sizeof host) return -1;
  memcpy(host, text, (size_t)(colon - text));
  host[colon - text] = '\0';
  return uv_ip4_addr(host, atoi(colon + 1), addr);
}

int main(int argc, char** argv) {
  struct sockaddr_in listen;
  if (argc != 3 || parse(argv[1], &listen) != 0 || parse(argv[2], &forward) != 0) {
    fprintf(stderr, "usage: uv_forward LISTEN_ADDR:PORT FORWARD_ADDR:PORT\n");
    return 2;
  }
  uv_loop_t* loop = uv_default_loop();
  int r = uv_udp_init_ex(loop, &in, AF_INET | UV_UDP_RECVMMSG);
  if (r == 0) r = uv_udp_bind(&in, (const struct sockaddr*)&listen, 0);
  if (r == 0) r = uv_recv_buffer_size((uv_handle_t*)&in, &(int){4 << 20});
  if (r == 0) r = uv_udp_init(loop, &out);
  if (r == 0) r = uv_udp_recv_start(&in, on_alloc, on_recv);
  if (r != 0) {
    fprintf(stderr, "uv_forward: %s\n", uv_strerror(r));
    return 1;
  }
  return uv_run(loop, UV_RUN_DEFAULT);
}
