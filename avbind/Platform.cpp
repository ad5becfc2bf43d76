/*
 * Gives the running program's folder from the /proc/self/exe link, or "." when the link cannot be
 * read or holds no slash.
 */
#include "avbind/Platform.h"

#include <unistd.h>

namespace avbind {

std::string ProgramFolder() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    const std::string exe(path, static_cast<std::size_t>(n));
    const std::size_t slash = exe.rfind('/');
    return slash == std::string::npos ? "." : exe.substr(0, slash);
}

} // namespace avbind
