/* debug_config: the process-wide logger of the support library.
 *
 * One configuration record, g_debug_config, zero at start (nothing passes the filter until
 * debug_config_init or a setter runs). A diagnostic is a pair: the cheap filter
 * debug_should_output(level, category) and, only when it passes, debug_output(), which
 * formats one line and writes it to standard output and to the optional log file.
 * Modules never call the pair by hand; they use the call-site forms DEBUG_ERROR ...
 * DEBUG_TRACE, which evaluate their arguments only when the filter passes and name the
 * source file by its bare name (U_MODULE, defined by every source file before its includes).
 *
 * Threads: the logger takes no lock. Any thread may log; every line is written to each
 * stream with one write and a flush. The setters are plain stores meant for start-up. */
#ifndef HALDO_DEBUG_CONFIG_H
#define HALDO_DEBUG_CONFIG_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
#define U_NOEXCEPT noexcept
#else
#define U_NOEXCEPT
#endif

/* Two-step stringizer: U_STR(__LINE__) gives "471", not "__LINE__". */
#define U_STR_(x) #x
#define U_STR(x) U_STR_(x)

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
  DEBUG_LEVEL_TRACE = 5
} debug_level_t;

/* A mask of categories; a diagnostic carries one bit. Bits 0 to 15 are named and each has
 * a slot in category_levels; bits 16 to 63 have no slot. */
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
  debug_level_t level;                                  /* global threshold of the filter */
  debug_category_t categories;                          /* enabled categories */
  debug_level_t category_levels[DEBUG_CATEGORY_SLOTS];  /* NONE: no own threshold */
  int timestamp_enabled;                                /* stored only; lines always carry it */
  int function_name_enabled;                            /* nonzero: "function() " piece */
  int file_line_enabled;                                /* nonzero: "(file:line) " piece */
  const char* output_file;                              /* the caller's path, not a copy */
  FILE* file_output;                                    /* the open log file, or NULL */
  debug_level_t file_level;                             /* threshold for the log file */
  debug_level_t console_level;                          /* threshold for standard output */
  int console_enabled;                                  /* nonzero: lines may reach stdout */
} debug_config_t;

extern debug_config_t g_debug_config;

/* Writes the defaults over the whole record: level ERROR, every category, no per-category
 * thresholds, file and function pieces on, console at INFO, file threshold TRACE, no file.
 * An open log file is not closed (only forgotten): call it before enabling file output. */
void debug_config_init(void) U_NOEXCEPT;

/* 1 when a diagnostic of this level and category passes the filter, else 0. No effects. */
int debug_should_output(debug_level_t level, debug_category_t category) U_NOEXCEPT;

/* The global threshold. */
debug_level_t debug_get_level(void) U_NOEXCEPT;

/* Formats one line (time stamp, level, category, optional "(file:line) " and "function() ",
 * message; at most 4094 characters and a line feed) and writes it to the console and then
 * to the log file, each as its thresholds allow. Applies no filter: the call site has.
 * file and function may be NULL, which drops their piece. */
void debug_output(debug_level_t level, debug_category_t category, const char* function,
                  const char* file, int line, const char* format, ...) U_NOEXCEPT
#if defined(__GNUC__)
    __attribute__((format(printf, 6, 7)))
#endif
    ;

/* Call-site forms. U_MODULE is the bare name of the source file ("u_async"). */
#define DEBUG_AT_LEVEL_(lvl, cat, ...)                                            \
  do {                                                                            \
    if (debug_should_output((lvl), (cat)))                                        \
      debug_output((lvl), (cat), __func__, U_MODULE, __LINE__, __VA_ARGS__);      \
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
