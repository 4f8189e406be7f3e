// Internal to the library's C++ sources (never installed): keeps U_MODULE honest.
//
// Every source file defines U_MODULE before its includes; the call-site macros paste it into
// location texts ("u_async:471") and log lines in the preprocessor. A module kept in one file
// names that file ("mem"): U_ASSERT_MODULE_NAME() fails the build when the file is renamed
// and U_MODULE is not. A module split into several files ("u_async", "u_async_timers",
// "u_async_epoll", ...) names itself in each of them, so that its log lines and location
// texts read as before the split: U_ASSERT_MODULE_PART() accepts a file whose bare name is
// the module's, or the module's followed by '_' and the part's name.
#ifndef HALDO_U_MODULE_H
#define HALDO_U_MODULE_H

#include <string_view>

namespace haldo {

consteval std::string_view bare_name(std::string_view path) {
  path.remove_prefix(path.find_last_of('/') + 1);  // npos + 1 wraps to 0
  return path.substr(0, path.find('.'));
}

// True when the file at path is module itself or one of its parts ("module_part").
consteval bool is_part_of(std::string_view path, std::string_view module) {
  const std::string_view name = bare_name(path);
  if (name == module) return true;
  return name.size() > module.size() + 1 && name.starts_with(module) && name[module.size()] == '_';
}

static_assert(is_part_of("lib/u_async_epoll.cpp", "u_async"));
static_assert(is_part_of("/src/lib/u_async.cpp", "u_async"));
static_assert(!is_part_of("lib/u_asyncx.cpp", "u_async"));
static_assert(!is_part_of("lib/u_async_.cpp", "u_async"));
static_assert(!is_part_of("lib/mem.cpp", "u_async"));

}  // namespace haldo

#define U_ASSERT_MODULE_NAME() \
  static_assert(haldo::bare_name(__FILE__) == U_MODULE, "U_MODULE must name this file")

#define U_ASSERT_MODULE_PART()                         \
  static_assert(haldo::is_part_of(__FILE__, U_MODULE), \
                "U_MODULE must name this file's module (file: module or module_part)")

#endif  // HALDO_U_MODULE_H
