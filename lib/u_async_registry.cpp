// The event loop's socket registry (socket_array: descriptors 0 to 1023 found by number,
// records in blocks that never move) and the caller-facing registration functions, which
// add to the registry and then to the instance's back end.
#define U_MODULE "u_async"

#include <haldo/mem.h>
#include <haldo/u_async.h>

#include <cstdint>
#include <cstring>

#include "u_async_backend.h"
#include "u_async_internal.h"
#include "u_module.h"

// Maps each descriptor number to a slot holding its record, and gives callers the record's address
// as the registration id. An add fills the lowest free slot, links it in fd_to_index, index_to_fd
// and active_indices, then offers the record to the back end, which can still refuse it. A removal
// unlinks the registry entry first and tells the back end afterwards. The epoll back end keeps
// record addresses as event data and the poll back end walks active_indices, so growth may replace
// the tables but must leave the records in place. No lock is taken here, so calls on one instance
// must not overlap.
U_ASSERT_MODULE_PART();

static_assert(sizeof(socket_t) == sizeof(int), "a handle is its descriptor number");
// A power of two has a single bit set, so x & (x - 1) is 0: 64 & 63 is 0, while 48 & 47 is 32.
// Zero is excluded separately because chunk_count and socket_array_slot divide by this value.
static_assert(SOCKET_ARRAY_CHUNK > 0 && (SOCKET_ARRAY_CHUNK & (SOCKET_ARRAY_CHUNK - 1)) == 0);

namespace {

using haldo::kUasyncMaxFd;

// Rounds up, so the last block may hold more records than capacity covers. With blocks of 64, for
// example, capacity 64 needs one block and 65 needs two.
int chunk_count(int capacity) { return (capacity + SOCKET_ARRAY_CHUNK - 1) / SOCKET_ARRAY_CHUNK; }

// Zero bytes alone would leave fd at 0, which is a valid descriptor, hence the explicit -1. The
// zeroed active field is what marks the record as free.
void clear_record(socket_node* n) {
  std::memset(n, 0, sizeof *n);
  n->fd = -1;
  n->sock = -1;
}

// A block of SOCKET_ARRAY_CHUNK free records, or NULL.
socket_node* new_chunk() {
  auto* chunk = static_cast<socket_node*>(u_calloc(SOCKET_ARRAY_CHUNK, sizeof(socket_node)));
  if (chunk == nullptr) return nullptr;
  for (int i = 0; i < SOCKET_ARRAY_CHUNK; ++i) clear_record(&chunk[i]);
  return chunk;
}

// An int table of n entries (n <= a few thousand), every entry -1, or NULL.
int* new_index_table(int n) {
  auto* table = static_cast<int*>(u_malloc(static_cast<uint32_t>(n) * sizeof(int)));
  if (table == nullptr) return nullptr;
  // 0 is both a valid slot and a valid descriptor, so an empty entry has to be -1. grow relies on
  // this for the entries beyond those it copies.
  for (int i = 0; i < n; ++i) table[i] = -1;
  return table;
}

// Enlarges every table to new_capacity, all or nothing. The record blocks already allocated
// stay where they are; only the table of block pointers is replaced.
[[nodiscard]] bool grow(socket_array* sa, int new_capacity) {
  const int old_chunks = chunk_count(sa->capacity);
  const int new_chunks = chunk_count(new_capacity);
  auto* table =
      static_cast<socket_node**>(u_calloc(static_cast<uint32_t>(new_chunks), sizeof(socket_node*)));
  int* fd_to_index = new_index_table(new_capacity);
  int* index_to_fd = new_index_table(new_capacity);
  int* active_indices = new_index_table(new_capacity);
  bool ok = table != nullptr && fd_to_index != nullptr && index_to_fd != nullptr &&
            active_indices != nullptr;
  // Counts the blocks present in the new table. Starting at old_chunks keeps the cleanup below
  // away from the blocks still shared with the live registry. When the old last block already
  // covers new_capacity, no block is made at all.
  int made = old_chunks;
  if (ok) {
    for (int c = 0; c < old_chunks; ++c) table[c] = sa->sockets[c];
    for (; made < new_chunks; ++made) {
      table[made] = new_chunk();
      if (table[made] == nullptr) {
        ok = false;
        break;
      }
    }
  }
  if (!ok) {
    if (table != nullptr)
      for (int c = old_chunks; c < made; ++c) u_free(table[c]);
    u_free(table);
    u_free(fd_to_index);
    u_free(index_to_fd);
    u_free(active_indices);
    return false;
  }
  // Nothing in sa has been changed up to here, and nothing after this point can fail. Only the old
  // capacity's entries are copied; the rest keep their -1.
  const auto old_bytes = static_cast<size_t>(sa->capacity) * sizeof(int);
  std::memcpy(fd_to_index, sa->fd_to_index, old_bytes);
  std::memcpy(index_to_fd, sa->index_to_fd, old_bytes);
  std::memcpy(active_indices, sa->active_indices, old_bytes);
  u_free(sa->sockets);
  u_free(sa->fd_to_index);
  u_free(sa->index_to_fd);
  u_free(sa->active_indices);
  sa->sockets = table;
  sa->fd_to_index = fd_to_index;
  sa->index_to_fd = index_to_fd;
  sa->active_indices = active_indices;
  sa->capacity = new_capacity;
  return true;
}

// The slot of a record address handed out by this registry, or -1 for any other pointer.
int slot_of(const socket_array* sa, const void* id) {
  // The address is compared as an integer and never dereferenced, so any pointer value can be
  // tested, even one to freed or foreign memory.
  const auto addr = reinterpret_cast<uintptr_t>(id);
  const int chunks = chunk_count(sa->capacity);
  for (int c = 0; c < chunks; ++c) {
    const auto base = reinterpret_cast<uintptr_t>(sa->sockets[c]);
    if (addr < base || addr >= base + SOCKET_ARRAY_CHUNK * sizeof(socket_node)) continue;
    // An address inside a block but not at the start of a record cannot be an id. Blocks do not
    // overlap, so no other block needs checking.
    if ((addr - base) % sizeof(socket_node) != 0) return -1;
    const int slot = c * SOCKET_ARRAY_CHUNK + static_cast<int>((addr - base) / sizeof(socket_node));
    // The last block can reach past capacity. With blocks of 16 and capacity 20, records 20 to 31
    // exist but are not slots yet.
    return slot < sa->capacity ? slot : -1;
  }
  return -1;
}

// The registration just made in slot, handed to the back end; a descriptor the back end
// refuses is rolled back completely (registry entry and counter).
void* add_registration(UASYNC* ua, int fd, int slot) {
  socket_node* n = socket_array_slot(ua->sockets, slot);
  // A refusal takes this count back instead of raising socket_free_count, so a failed add shows in
  // neither counter. epoll does refuse some descriptors, regular files among them.
  ++ua->socket_alloc_count;
  if (ua->backend->add(ua, n) != 0) {
    (void)socket_array_remove(ua->sockets, fd);
    --ua->socket_alloc_count;
    return nullptr;
  }
  return n;
}

// fd is taken by value because socket_array_remove sets the record's own fd to -1 before the back
// end needs the number. When there is no registration, the back end and the counter stay
// untouched.
err_t remove_registration(UASYNC* ua, int fd) {
  if (socket_array_remove(ua->sockets, fd) != 0) return -1;
  ua->backend->remove(ua, fd);
  ++ua->socket_free_count;
  return 0;
}

}  // namespace

// ---- Registry (internal interface) -----------------------------------------------------

extern "C" socket_array* socket_array_create(int initial_capacity) noexcept {
  if (initial_capacity < 1 || initial_capacity > kUasyncMaxFd + 1) return nullptr;
  auto* sa = static_cast<socket_array*>(u_malloc(sizeof(socket_array)));
  if (sa == nullptr) return nullptr;
  std::memset(sa, 0, sizeof *sa);
  const int chunks = chunk_count(initial_capacity);
  sa->sockets =
      static_cast<socket_node**>(u_calloc(static_cast<uint32_t>(chunks), sizeof(socket_node*)));
  sa->fd_to_index = new_index_table(initial_capacity);
  sa->index_to_fd = new_index_table(initial_capacity);
  sa->active_indices = new_index_table(initial_capacity);
  bool ok = sa->sockets != nullptr && sa->fd_to_index != nullptr && sa->index_to_fd != nullptr &&
            sa->active_indices != nullptr;
  // Stops at the first block that cannot be had, leaving the later table entries NULL.
  for (int c = 0; ok && c < chunks; ++c) {
    sa->sockets[c] = new_chunk();
    ok = sa->sockets[c] != nullptr;
  }
  // Set before the failure check because socket_array_destroy derives the number of blocks from
  // capacity.
  sa->capacity = initial_capacity;
  if (!ok) {  // the chunk table is zeroed, so destroy frees exactly what was made
    socket_array_destroy(sa);
    return nullptr;
  }
  sa->count = 0;
  sa->max_fd = -1;
  // Records that were never used have generation 0, below every number given out from here.
  sa->next_generation = 1;
  return sa;
}

extern "C" void socket_array_destroy(socket_array* sa) noexcept {
  if (sa == nullptr) return;
  // The block table is NULL when socket_array_create failed to get it; there are then no blocks to
  // free.
  if (sa->sockets != nullptr) {
    const int chunks = chunk_count(sa->capacity);
    for (int c = 0; c < chunks; ++c) u_free(sa->sockets[c]);
  }
  u_free(sa->sockets);
  u_free(sa->fd_to_index);
  u_free(sa->index_to_fd);
  u_free(sa->active_indices);
  u_free(sa);
}

extern "C" int socket_array_add_internal(socket_array* sa, int fd, socket_t sock, int type,
                                         socket_callback_t read_cbk_fd,
                                         socket_callback_t write_cbk_fd,
                                         socket_t_callback_t read_cbk_sock,
                                         socket_t_callback_t write_cbk_sock,
                                         socket_callback_t except_cbk, void* user_data) noexcept {
  if (sa == nullptr || fd < 0 || fd > kUasyncMaxFd) return -1;
  if (fd >= sa->capacity) {
    int new_capacity = 2 * sa->capacity;
    if (fd >= new_capacity) new_capacity = fd + 16;
    if (!grow(sa, new_capacity)) return -1;
  }
  if (sa->fd_to_index[fd] != -1) return -1;
  int slot = -1;
  for (int s = 0; s < sa->capacity; ++s) {
    if (socket_array_slot(sa, s)->active == 0) {
      slot = s;
      break;
    }
  }
  if (slot < 0) return -1;
  socket_node* n = socket_array_slot(sa, slot);
  n->fd = fd;
  n->sock = sock;
  n->type = type;
  n->read_cbk = read_cbk_fd;
  n->write_cbk = write_cbk_fd;
  n->read_cbk_sock = read_cbk_sock;
  n->write_cbk_sock = write_cbk_sock;
  n->except_cbk = except_cbk;
  n->user_data = user_data;
  n->active = 1;
  n->generation = sa->next_generation++;
  n->muted_events = 0;
  sa->fd_to_index[fd] = slot;
  sa->index_to_fd[slot] = fd;
  sa->active_indices[sa->count++] = slot;
  if (fd > sa->max_fd) sa->max_fd = fd;
  return slot;
}

extern "C" int socket_array_add(socket_array* sa, int fd, socket_callback_t read_cbk,
                                socket_callback_t write_cbk, socket_callback_t except_cbk,
                                void* user_data) noexcept {
  return socket_array_add_internal(sa, fd, -1, 0, read_cbk, write_cbk, nullptr, nullptr, except_cbk,
                                   user_data);
}

extern "C" int socket_array_add_socket_t(socket_array* sa, socket_t sock,
                                         socket_t_callback_t read_cbk,
                                         socket_t_callback_t write_cbk,
                                         socket_callback_t except_cbk, void* user_data) noexcept {
  // The handle also serves as the fd, so both kinds of registration share one number space and a
  // number can be registered only once, whichever form is used.
  return socket_array_add_internal(sa, sock, sock, 1, nullptr, nullptr, read_cbk, write_cbk,
                                   except_cbk, user_data);
}

extern "C" int socket_array_remove(socket_array* sa, int fd) noexcept {
  if (sa == nullptr || fd < 0 || fd >= sa->capacity) return -1;
  const int slot = sa->fd_to_index[fd];
  if (slot == -1) return -1;
  socket_node* n = socket_array_slot(sa, slot);
  if (n->active == 0) return -1;
  n->fd = -1;
  n->sock = -1;
  n->type = 0;
  n->active = 0;
  sa->fd_to_index[fd] = -1;
  sa->index_to_fd[slot] = -1;
  // Slots {3, 5, 7} become {7, 5, -1} when slot 3 goes, so the order of registration is not kept.
  // If the slot is already last, it is copied onto itself and then cleared.
  for (int i = 0; i < sa->count; ++i) {
    if (sa->active_indices[i] != slot) continue;
    sa->active_indices[i] = sa->active_indices[sa->count - 1];
    sa->active_indices[sa->count - 1] = -1;
    break;
  }
  --sa->count;
  return 0;
}

extern "C" socket_node* socket_array_get(socket_array* sa, int fd) noexcept {
  if (sa == nullptr || fd < 0 || fd >= sa->capacity) return nullptr;
  const int slot = sa->fd_to_index[fd];
  if (slot == -1) return nullptr;
  socket_node* n = socket_array_slot(sa, slot);
  return n->active == 0 ? nullptr : n;
}

// Finds plain descriptor registrations too, as only the number is compared; a caller that needs a
// handle must check type.
extern "C" socket_node* socket_array_get_by_sock(socket_array* sa, socket_t sock) noexcept {
  return socket_array_get(sa, sock);
}

// ---- Registration (public interface) -------------------------------------------------------

extern "C" void* uasync_add_socket(UASYNC* ua, int fd, socket_callback_t read_cbk,
                                   socket_callback_t write_cbk, socket_callback_t except_cbk,
                                   void* user_data) noexcept {
  if (ua == nullptr || fd < 0 || fd > kUasyncMaxFd) return nullptr;
  // The registry refuses a NULL table itself, so ua->sockets needs no test here.
  const int slot = socket_array_add(ua->sockets, fd, read_cbk, write_cbk, except_cbk, user_data);
  if (slot < 0) return nullptr;
  return add_registration(ua, fd, slot);
}

extern "C" void* uasync_add_socket_t(UASYNC* ua, socket_t sock, socket_t_callback_t read_cbk,
                                     socket_t_callback_t write_cbk, socket_t_callback_t except_cbk,
                                     void* user_data) noexcept {
  if (ua == nullptr || sock < 0 || sock > kUasyncMaxFd) return nullptr;
  const int slot =
      socket_array_add_socket_t(ua->sockets, sock, read_cbk, write_cbk, except_cbk, user_data);
  if (slot < 0) return nullptr;
  return add_registration(ua, sock, slot);
}

extern "C" err_t uasync_remove_socket(UASYNC* ua, void* s_id) noexcept {
  if (ua == nullptr || s_id == nullptr || ua->sockets == nullptr) return -1;
  // Only an address of this registry's records is read: a stale id finds its record
  // inactive (records are never freed before destroy), any other pointer is refused.
  const int slot = slot_of(ua->sockets, s_id);
  if (slot < 0) return -1;
  const socket_node* n = socket_array_slot(ua->sockets, slot);
  if (n->active == 0 || n->fd < 0) return -1;
  return remove_registration(ua, n->fd);
}

extern "C" err_t uasync_remove_socket_t(UASYNC* ua, socket_t sock) noexcept {
  if (ua == nullptr || sock == -1 || ua->sockets == nullptr) return -1;
  const socket_node* n = socket_array_get_by_sock(ua->sockets, sock);
  // A number registered through uasync_add_socket is refused here; uasync_remove_socket takes
  // either kind, since it goes by the record's address.
  if (n == nullptr || n->type != 1) return -1;
  return remove_registration(ua, sock);
}

extern "C" int uasync_lookup_socket(UASYNC* ua, int fd, void** socket_id) noexcept {
  if (ua == nullptr || ua->sockets == nullptr || socket_id == nullptr || fd < 0 ||
      fd > kUasyncMaxFd)
    return -1;
  // When fd is not registered, *socket_id is set to NULL along with the -1. After an argument
  // error it keeps its old value.
  socket_node* n = socket_array_get(ua->sockets, fd);
  *socket_id = n;
  return n != nullptr ? 0 : -1;
}

extern "C" err_t uasync_set_interest(UASYNC* ua, void* s_id, int events) noexcept {
  constexpr int kBoth = UASYNC_INTEREST_READ | UASYNC_INTEREST_WRITE;
  if (ua == nullptr || s_id == nullptr || ua->sockets == nullptr || (events & ~kBoth) != 0)
    return -1;
  const int slot = slot_of(ua->sockets, s_id);  // as for remove: only this registry's records
  if (slot < 0) return -1;
  socket_node* n = socket_array_slot(ua->sockets, slot);
  if (n->active == 0 || n->fd < 0) return -1;
  const int before = n->muted_events;
  n->muted_events = kBoth & ~events;
  if (ua->backend != nullptr && ua->backend->modify(ua, n) != 0) {
    n->muted_events = before;
    return -1;
  }
  return 0;
}
