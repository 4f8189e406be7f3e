// Internal to the event loop (never installed): the socket registry, descriptors 0 to 1023
// and their registration records. The loop's files and the library's own tests use it; it
// stands on the public header alone.
#ifndef HALDO_U_ASYNC_REGISTRY_H
#define HALDO_U_ASYNC_REGISTRY_H

#include <haldo/u_async.h>

extern "C" {

// An empty registry of initial_capacity slots (1 to 1024; the loop passes 16), or NULL.
socket_array* socket_array_create(int initial_capacity) noexcept;

// Frees the tables, the record blocks and the record. Closes nothing, calls nothing.
void socket_array_destroy(socket_array* sa) noexcept;

// Registers fd (0 to 1023) in the lowest free slot, growing the registry when fd is not
// below capacity (2 * capacity, or fd + 16 when that is still too small). Returns the slot,
// or -1 for NULL sa, fd out of range, fd already registered or growth failure; a refused add
// leaves the registry exactly as it was.
int socket_array_add_internal(socket_array* sa, int fd, socket_t sock, int type,
                              socket_callback_t read_cbk_fd, socket_callback_t write_cbk_fd,
                              socket_t_callback_t read_cbk_sock, socket_t_callback_t write_cbk_sock,
                              socket_callback_t except_cbk, void* user_data) noexcept;

// Type 0 (plain descriptor) and type 1 (socket handle) forms of the add.
int socket_array_add(socket_array* sa, int fd, socket_callback_t read_cbk,
                     socket_callback_t write_cbk, socket_callback_t except_cbk,
                     void* user_data) noexcept;
int socket_array_add_socket_t(socket_array* sa, socket_t sock, socket_t_callback_t read_cbk,
                              socket_t_callback_t write_cbk, socket_callback_t except_cbk,
                              void* user_data) noexcept;

// Ends fd's registration: 0, or -1 when there is none. The record keeps its address and
// its callbacks; the last entry of active_indices moves into the vacated position.
int socket_array_remove(socket_array* sa, int fd) noexcept;

// The active registration of fd (or of handle sock, taken as its number), or NULL.
socket_node* socket_array_get(socket_array* sa, int fd) noexcept;
socket_node* socket_array_get_by_sock(socket_array* sa, socket_t sock) noexcept;

}  // extern "C"

// The record in slot s (0 <= s < capacity).
inline socket_node* socket_array_slot(const socket_array* sa, int s) {
  return &sa->sockets[s / SOCKET_ARRAY_CHUNK][s % SOCKET_ARRAY_CHUNK];
}

namespace haldo {

constexpr int kUasyncMaxFd = 1023;  // descriptors 0 to 1023 can be registered

}  // namespace haldo

#endif  // HALDO_U_ASYNC_REGISTRY_H
