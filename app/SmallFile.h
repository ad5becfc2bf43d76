// Reading the application's own small files (settings, product, language and
// profile files) whole. Only regular files are read, and only up to a limit:
// a name that leads to a device, a pipe or a huge file would otherwise read
// without end or block for ever.
#pragma once

#include <cstddef>
#include <string>

namespace app {

enum class TSmallFileRead {
    Read,     // `bytes` holds the whole file
    Missing,  // there is no such file
    Refused,  // it cannot be read as such a file; `reason` says why
};

// Reads `fileName` into `bytes`. `reason` is a phrase to follow the file's
// name and a colon: "it is a named pipe, not a file", "it is larger than 4 MB",
// or the system's error text.
TSmallFileRead ReadSmallFile(const std::string& fileName, std::size_t limit, std::string& bytes, std::string& reason);

} // namespace app
