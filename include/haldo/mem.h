/* mem: the tracked allocator that every module of the library uses instead of malloc.
 *
 * Each block is wrapped in guards and kept in one process-wide list of live blocks, so that
 * damage around a block is found when it is freed or resized (or whenever u_check is asked),
 * and so that u_report_unfreed_blocks can list, at the end of a program, every block that was
 * never freed. Damage is never repaired: it is reported on standard output with a full dump
 * of the block, and the process ends with exit status 1. So does freeing a pointer that is
 * not a live block.
 *
 * Block layout, offsets from base (the system allocator's block), sizes in bytes:
 *     0  120  alloc_loc      location text of the allocating call, NUL-terminated, rest 0xAA
 *   120    8  next_ptr       base of the next older live block, or NULL
 *   128  256  underflow      256 bytes of 0xAA
 *   384    4  pre_canary     0xDEADBEEF, native order
 *   388    4  size           requested size, unsigned 32-bit
 *   392 size  user           the caller's memory, 0xAA when fresh   <- pointer handed out
 *   +0     4  post_canary    0xDEADBEEF, native order, at user + size
 *   +4   256  overflow       256 bytes of 0xAA
 * 652 bytes of overhead per block; user pointers are 8-byte aligned.
 *
 * Sizes are unsigned 32-bit; a block whose total does not fit in 32 bits is refused (NULL).
 * Threads: any thread may allocate and free; one mutex guards the live list and the kept
 * memory's shared pool.
 * u_report_unfreed_blocks must run when no other thread allocates (at program end).
 *
 * Kept memory. A freed block may be kept for a later allocation of its size instead of going
 * back to the system allocator at once (docs/mem.md says how much and for how long). A kept
 * block is not live: it is in neither the list nor the report, freeing it again is the same
 * fatal bad free, and a block handed out again is filled with 0xAA whole, as a fresh one is.
 */
#ifndef HALDO_MEM_H
#define HALDO_MEM_H

#include <haldo/u_common.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes added to every block, and the offset of the user area from the block's base. */
#define U_MEM_OVERHEAD 652u
#define U_MEM_USER_OFFSET 392u

/* Allocates size bytes filled with 0xAA; size 0 gives a distinct pointer. NULL when the
 * system allocator fails or size + 652 does not fit in 32 bits. location must live for the
 * whole program (the call-site forms pass a string constant). */
U_API void* u_malloc_impl(uint32_t size, const char* location) U_NOEXCEPT;

/* nmemb * size bytes set to zero; NULL when the product does not fit in 32 bits. */
U_API void* u_calloc_impl(uint32_t nmemb, uint32_t size, const char* location) U_NOEXCEPT;

/* Always moves: a new block of size bytes with the old contents (the kept part), the old one
 * freed. NULL ptr: as u_malloc_impl. size 0: frees ptr, returns NULL. On failure returns NULL
 * and leaves ptr live and unchanged. ptr must be live, else the process ends. */
U_API void* u_realloc_impl(void* ptr, uint32_t size, const char* location) U_NOEXCEPT;

/* A copy of s in a new block; NULL for a NULL s or when allocation fails. */
U_API char* u_strdup_impl(const char* s, const char* location) U_NOEXCEPT;

/* Checks and releases a live block; NULL is ignored. A pointer that is not live, or a
 * damaged block, ends the process with status 1 after its report on standard output. */
U_API void u_free_impl(void* ptr, const char* location) U_NOEXCEPT;

/* Checks the guards of a live block the caller owns; reports every fault and ends the
 * process with status 1 when there is one. NULL is ignored. text names the operation. */
U_API void u_check(void* ptr, const char* text, const char* location) U_NOEXCEPT;

/* Prints every live block, newest first, checking each ("No unfreed memory blocks." when
 * there is none). Frees nothing. */
U_API void u_report_unfreed_blocks(void) U_NOEXCEPT;

/* Number of live blocks at this moment. */
U_API size_t u_allocated_blocks(void) U_NOEXCEPT;

/* Call-site forms: they pass "module:line" built at compile time from U_SITE (u_common.h). */
#define U_LOCATION U_SITE ":" U_STR(__LINE__)
#define u_malloc(size) u_malloc_impl((size), U_LOCATION)
#define u_calloc(nmemb, size) u_calloc_impl((nmemb), (size), U_LOCATION)
#define u_realloc(ptr, size) u_realloc_impl((ptr), (size), U_LOCATION)
#define u_strdup(s) u_strdup_impl((s), U_LOCATION)
#define u_free(ptr) u_free_impl((ptr), U_LOCATION)

#ifdef __cplusplus
}
#endif

#endif /* HALDO_MEM_H */
