#pragma once
// Directory of the running program's executable file.
//
// Thread rule: may be called from any thread; keeps no state.

#include <string>

namespace quorvane {

// Directory of the running executable without a trailing separator ("/" for
// the root directory on POSIX, "C:" for a drive's root on Windows). POSIX
// reads the /proc/self/exe link; Windows asks GetModuleFileNameA (ANSI
// path). Empty string when it cannot be found out.
std::string ExecutableDirectory();

}  // namespace quorvane
