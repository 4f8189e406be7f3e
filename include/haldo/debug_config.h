/* debug_config: the process-wide logger of the support library.
 *
 * One configuration record, g_debug_config, zero at start (nothing passes the filter until
 * debug_config_init or a setter runs). A diagnostic is a pair: the cheap filter
 * debug_should_output(level, category) and, only when it passes, debug_output(), which
 * formats one line and writes it to standard output and to the optional log file.
 * Modules never call the pair by hand; they use the call-site forms DEBUG_ERROR ...
 * DEBUG_TRACE, which evaluate their arguments only when the filter passes and name the
 * source file by its bare name (U_SITE: the includer's U_MODULE, else the compiler's file name).
 *
 * Threads: the logger takes no lock. Any thread may log; every line is written to each
 * stream with one write and a flush. The setters are plain stores meant for start-up. */
#ifndef HALDO_DEBUG_CONFIG_H
#define HALDO_DEBUG_CONFIG_H

#include <haldo/u_common.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Levels compare as unsigned numbers; a larger value means more detail. */
typedef enum {
  DEBUG_LEVEL_NONE = 0,
  DEBUG_LEVEL_ERROR = 1,
  DEBUG_LEVEL_WARN = 2,
  DEBUG_LEVEL_INFO = 3,
  DEBUG_LEVEL_DEBUG = 4,
  DEBUG_LEVEL_TRACE = 5,
  /* Not a level. It widens the type so that any stored value up to it is valid, in C++ as
   * in C: callers may pass levels above TRACE, which are written as "UNKNOWN". */
  DEBUG_LEVEL_RANGE_END_ = 0x7FFFFFFF
} debug_level_t;

/* A mask of categories; a diagnostic carries one bit. Bits 0 to 15 are named and each has
 * a slot in category_levels (slot n for bit n); bits 16 to 63 have no slot. The names that
 * the configuration string (debug_parse_config) accepts are the constants' lower-case
 * suffixes: uasync, ll_queue, connection, velt, crypto, memory, timing, config, tun, routing,
 * timers, normalizer, bgp, socket, control, dump, and all. Of these the library itself
 * logs in uasync, velt, memory, timers, tun, socket, control and dump; the rest are the
 * host's. */
typedef uint64_t debug_category_t;

#define DEBUG_CATEGORY_NONE ((debug_category_t)0)
#define DEBUG_CATEGORY_UASYNC ((debug_category_t)0x1)
#define DEBUG_CATEGORY_LL_QUEUE ((debug_category_t)0x2)
#define DEBUG_CATEGORY_CONNECTION ((debug_category_t)0x4)
#define DEBUG_CATEGORY_VELT ((debug_category_t)0x8)
#define DEBUG_CATEGORY_CRYPTO ((debug_category_t)0x10)
#define DEBUG_CATEGORY_MEMORY ((debug_category_t)0x20)
#define DEBUG_CATEGORY_TIMING ((debug_category_t)0x40)
#define DEBUG_CATEGORY_CONFIG ((debug_category_t)0x80)
#define DEBUG_CATEGORY_TUN ((debug_category_t)0x100)
#define DEBUG_CATEGORY_ROUTING ((debug_category_t)0x200)
#define DEBUG_CATEGORY_TIMERS ((debug_category_t)0x400)
#define DEBUG_CATEGORY_NORMALIZER ((debug_category_t)0x800)
#define DEBUG_CATEGORY_BGP ((debug_category_t)0x1000)
#define DEBUG_CATEGORY_SOCKET ((debug_category_t)0x2000)
#define DEBUG_CATEGORY_CONTROL ((debug_category_t)0x4000)
#define DEBUG_CATEGORY_DUMP ((debug_category_t)0x8000)
#define DEBUG_CATEGORY_ALL (~(debug_category_t)0)

#define DEBUG_CATEGORY_SLOTS 16

typedef struct {
  debug_level_t level;                                 /* global threshold of the filter */
  debug_category_t categories;                         /* enabled categories */
  debug_level_t category_levels[DEBUG_CATEGORY_SLOTS]; /* NONE: no own threshold */
  int timestamp_enabled;                               /* stored only; lines always carry it */
  int function_name_enabled;                           /* nonzero: "function() " piece */
  int file_line_enabled;                               /* nonzero: "(file:line) " piece */
  const char* output_file;                             /* the caller's path, not a copy */
  FILE* file_output;                                   /* the open log file, or NULL */
  debug_level_t file_level;                            /* threshold for the log file */
  debug_level_t console_level;                         /* threshold for standard output */
  int console_enabled;                                 /* nonzero: lines may reach stdout */
} debug_config_t;

U_API extern debug_config_t g_debug_config;

/* Writes the defaults over the whole record: level ERROR, every category, no per-category
 * thresholds, file and function pieces on, console at INFO, file threshold TRACE, no file.
 * An open log file is not closed (only forgotten): call it before enabling file output. */
U_API void debug_config_init(void) U_NOEXCEPT;

/* 1 when a diagnostic of this level and category passes the filter, else 0. No effects. */
U_API int debug_should_output(debug_level_t level, debug_category_t category) U_NOEXCEPT;

/* The global threshold. */
U_API debug_level_t debug_get_level(void) U_NOEXCEPT;

/* Formats one line (time stamp: the wall clock's local time of day, level, category,
 * optional "(file:line) " and "function() ", message; at most 4094 characters and a line
 * feed) and writes it to the console and then
 * to the log file, each as its thresholds allow. Applies no filter: the call site has.
 * file and function may be NULL, which drops their piece. */
U_API void debug_output(debug_level_t level, debug_category_t category, const char* function,
                        const char* file, int line, const char* format, ...) U_NOEXCEPT
#if defined(__GNUC__)
    __attribute__((format(printf, 6, 7)))
#endif
    ;

/* Run-time controls. Plain stores into g_debug_config, meant for start-up; none checks its
 * argument (out-of-range levels are stored as given and written as "UNKNOWN"). */

/* Sets the global threshold and the console threshold to level. */
U_API void debug_set_level(debug_level_t level) U_NOEXCEPT;
/* Sets the enabled mask and the global threshold; the console threshold stays. */
U_API void debug_set_masks(debug_category_t categories, debug_level_t level) U_NOEXCEPT;
/* Replaces the enabled mask. */
U_API void debug_set_categories(debug_category_t categories) U_NOEXCEPT;
/* Adds, or removes, the bits of category to or from the enabled mask. */
U_API void debug_enable_category(debug_category_t category) U_NOEXCEPT;
U_API void debug_disable_category(debug_category_t category) U_NOEXCEPT;
/* Sets the threshold of the slot of category (its lowest set bit, when below 16); a
 * category of 0 or one whose lowest bit is 16 or higher changes nothing, and
 * DEBUG_CATEGORY_ALL sets slot 0 (uasync) only: debug_parse_config("all:LEVEL") sets every
 * slot. The enabled mask and the global threshold are not touched. */
U_API void debug_set_category_level(debug_category_t category, debug_level_t level) U_NOEXCEPT;
/* Thresholds of the two outputs, applied after the filter. */
U_API void debug_set_console_level(debug_level_t level) U_NOEXCEPT;
U_API void debug_set_file_level(debug_level_t level) U_NOEXCEPT;
/* Flags: console output, the "function() " piece, the "(file:line) " piece. */
U_API void debug_enable_console(int enable) U_NOEXCEPT;
U_API void debug_enable_function_name(int enable) U_NOEXCEPT;
U_API void debug_enable_file_line(int enable) U_NOEXCEPT;

/* Opens file_path for appending, only when no log file is open; console output is left as
 * it is. A path that cannot be opened (NULL included) is silently not used. file_path is
 * kept, not copied: it must outlive the open file. */
U_API void debug_set_output_file(const char* file_path) U_NOEXCEPT;
/* Closes any open log file, then opens file_path emptied (truncate nonzero) or for
 * appending, and turns console output off. A NULL path does nothing at all; a path that
 * cannot be opened leaves no log file open and the console setting as it was. file_path is
 * kept, not copied. */
U_API void debug_enable_file_output(const char* file_path, int truncate) U_NOEXCEPT;
/* Closes the log file, if one is open. Console output stays as it is. */
U_API void debug_disable_file_output(void) U_NOEXCEPT;

/* Logs, at INFO in category dump, "<prefix>: len=<len> hex=<text>": the first 128 bytes as
 * lowercase hex pairs, a blank after every 32 bytes but the last group, "..." when len is
 * above 128. A NULL data shows no bytes (len is still reported); a NULL prefix is empty.
 * Any thread. */
U_API void log_dump(const char* prefix, const uint8_t* data, size_t len) U_NOEXCEPT;

/* An address text of its own, returned by value: 48 characters hold the longest IPv6 text
 * and its NUL. */
typedef struct {
  char str[48];
} ip_str_t;

/* Text of the raw address at addr (the sin_addr or sin6_addr field, network byte order) for
 * AF_INET or AF_INET6. Empty text for a NULL addr, another family or a failed conversion.
 * Any thread. */
U_API ip_str_t ip_to_str(const void* addr, int family) U_NOEXCEPT;

/* The configuration string: "name:level" items separated by commas, applied in order, each
 * as debug_set_category_level does, except that the name all sets every one of the 16
 * slots. Names and level words compare without regard to case.
 *   names:  uasync ll_queue connection velt crypto memory timing config tun routing timers
 *           normalizer bgp socket control dump, and all (none is not accepted);
 *   levels: none (the slot's own threshold is removed), error, warn, info, debug, trace.
 * Blanks may precede a name and follow a colon, nowhere else; empty items between commas
 * are skipped. Returns 0, or -1 at the first invalid item (earlier items keep their effect,
 * later ones are not applied) or when the working copy cannot be allocated. NULL or ""
 * returns 0. Writes no message. Example: "all:info,memory:debug".
 *
 * A slot's threshold only lets more lines pass the filter; each line must then also pass
 * its output's threshold. After debug_config_init the console takes up to INFO, so
 * "all:debug" needs debug_set_console_level(DEBUG_LEVEL_DEBUG) too for DEBUG lines to be
 * printed (an open log file takes up to TRACE). The string sets nothing but the slots: not
 * the enabled mask, the global level or the output thresholds. */
U_API int debug_parse_config(const char* config_string) U_NOEXCEPT;

/* Call-site forms. U_SITE names the source file (see u_common.h). */
#define DEBUG_AT_LEVEL_(lvl, cat, ...)                                     \
  do {                                                                     \
    if (debug_should_output((lvl), (cat)))                                 \
      debug_output((lvl), (cat), __func__, U_SITE, __LINE__, __VA_ARGS__); \
  } while (0)

#define DEBUG_ERROR(cat, ...) DEBUG_AT_LEVEL_(DEBUG_LEVEL_ERROR, (cat), __VA_ARGS__)
#define DEBUG_WARN(cat, ...) DEBUG_AT_LEVEL_(DEBUG_LEVEL_WARN, (cat), __VA_ARGS__)
#define DEBUG_INFO(cat, ...) DEBUG_AT_LEVEL_(DEBUG_LEVEL_INFO, (cat), __VA_ARGS__)
#define DEBUG_DEBUG(cat, ...) DEBUG_AT_LEVEL_(DEBUG_LEVEL_DEBUG, (cat), __VA_ARGS__)
#define DEBUG_TRACE(cat, ...) DEBUG_AT_LEVEL_(DEBUG_LEVEL_TRACE, (cat), __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif /* HALDO_DEBUG_CONFIG_H */
