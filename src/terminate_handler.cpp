// What an exception nothing caught does: one fixed line on standard error, then abort. The tool
// catches every exception it can meet where it meets it (running out of memory, too long a
// text), so this runs only for a fault in the tool itself.
//
// It takes the place of the C++ library's default handler, which names the exception's type
// through the library's demangler. Linked statically, that demangler's tables are about 240
// pointers that the static PIE's start-up relocates on every run, a tenth of all it relocates,
// for a line that no run should ever print. The library's handler is left out of the link only
// because this definition comes first: the file is part of the executable, not of a library
// archive, which the linker would search only for names still missing.
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string_view>

namespace {

void writeToStandardError(std::string_view line) {
  while (!line.empty()) {
    const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
    if (written <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

// The name the C++ library's terminate handler is linked by.
namespace __gnu_cxx {  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

// Declared by the library's headers without [[noreturn]], so not repeated here: it never returns.
void __verbose_terminate_handler() {  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
  writeToStandardError(std::current_exception() ? "terminate called after throwing an exception\n"
                                                : "terminate called without an active exception\n");
  std::abort();
}

}  // namespace __gnu_cxx
