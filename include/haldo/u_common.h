/* u_common: the few macros every public header of the library shares.
 *
 * U_API       marks a function or object of the library's C API: the shared library exports
 *             these and nothing else (it is built with hidden visibility). Harmless to an
 *             includer; every public declaration carries it.
 * U_NOEXCEPT  marks the library's functions noexcept when the includer is C++ (it is part of
 *             the function type there); empty in C.
 * U_STR(x)    the two-step stringizer: U_STR(__LINE__) gives "471", not "__LINE__".
 * U_SITE      the file piece of location texts ("tunnel:8") and of log lines: U_MODULE when
 *             the includer defined it before its first haldo include (the library's own files
 *             name themselves, "u_async"); otherwise the compiler's bare file name,
 *             __FILE_NAME__ ("tunnel.c", GCC 12 and later, Clang 9 and later); with a
 *             compiler that has neither, __FILE__ as it was given on the command line. */
#ifndef HALDO_U_COMMON_H
#define HALDO_U_COMMON_H

#if defined(__GNUC__) || defined(__clang__)
#define U_API __attribute__((visibility("default")))
#else
#define U_API
#endif

#ifdef __cplusplus
#define U_NOEXCEPT noexcept
#else
#define U_NOEXCEPT
#endif

#define U_STR_(x) #x
#define U_STR(x) U_STR_(x)

#if defined(U_MODULE)
#define U_SITE U_MODULE
#elif defined(__FILE_NAME__)
#define U_SITE __FILE_NAME__
#else
#define U_SITE __FILE__
#endif

#endif /* HALDO_U_COMMON_H */
