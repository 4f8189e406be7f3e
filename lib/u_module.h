// Internal to the library's C++ sources (never installed): keeps U_MODULE honest.
//
// Every source file defines U_MODULE, its bare name ("u_async"), before its includes; the
// call-site macros paste it into location texts ("u_async:471") in the preprocessor.
// U_ASSERT_MODULE_NAME() fails the build when the file is renamed and U_MODULE is not.
#ifndef HALDO_U_MODULE_H
#define HALDO_U_MODULE_H

#include <string_view>

namespace haldo {

consteval std::string_view bare_name(std::string_view path) {
  path.remove_prefix(path.find_last_of('/') + 1);  // npos + 1 wraps to 0
  return path.substr(0, path.find('.'));
}

}  // namespace haldo

#define U_ASSERT_MODULE_NAME() \
  static_assert(haldo::bare_name(__FILE__) == U_MODULE, "U_MODULE must name this file")

#endif  // HALDO_U_MODULE_H
