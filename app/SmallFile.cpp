/*
 * Reads a named file whole into memory, but only when it is a regular file no larger than the
 * caller's limit. It reports a missing file apart from a refused one, so callers can treat absence
 * differently from damage. The kind of file is checked by name before opening and again on the
 * open descriptor. The size is checked from the metadata first and then again as the bytes arrive.
 */
#include "app/SmallFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace app {

namespace {

std::string KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "it is a folder, not a file";
    if (S_ISFIFO(mode)) return "it is a named pipe, not a file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a file";
    if (S_ISSOCK(mode)) return "it is a socket, not a file";
    return "it is not a regular file";
}

// Gives the limit in the largest unit that divides it exactly: 4194304 gives "4 MB", 2048 gives "2
// KB", and 1536 stays "1536 bytes".
std::string SizeText(std::size_t limit) {
    if (limit >= 1024 * 1024 && limit % (1024 * 1024) == 0) return std::to_string(limit / (1024 * 1024)) + " MB";
    if (limit >= 1024 && limit % 1024 == 0) return std::to_string(limit / 1024) + " KB";
    return std::to_string(limit) + " bytes";
}

} // namespace

TSmallFileRead ReadSmallFile(const std::string& fileName, std::size_t limit, std::string& bytes, std::string& reason) {
    bytes.clear();
    reason.clear();
    // Looked at before opening: opening a device or a pipe can have effects of its own.
    struct stat st {};
    if (::stat(fileName.c_str(), &st) != 0) {
        // ENOTDIR means a part of the path is a file, so the name leads nowhere; it counts as
        // Missing like ENOENT, not as Refused.
        if (errno == ENOENT || errno == ENOTDIR) return TSmallFileRead::Missing;
        reason = std::strerror(errno);
        return TSmallFileRead::Refused;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = KindOf(st.st_mode);
        return TSmallFileRead::Refused;
    }
    // Non-blocking, in case something else was put at the name meanwhile.
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return TSmallFileRead::Missing;
        reason = std::strerror(errno);
        return TSmallFileRead::Refused;
    }
    // Every failure after the open goes through this lambda, so the descriptor is closed and no
    // partial bytes are handed back.
    auto refuse = [&](std::string why) {
        ::close(fd);
        bytes.clear();
        reason = std::move(why);
        return TSmallFileRead::Refused;
    };
    // The check is repeated on the descriptor because the name may have been replaced between the
    // stat and the open.
    if (::fstat(fd, &st) != 0) return refuse(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refuse(KindOf(st.st_mode));
    const std::string tooLarge = "it is larger than " + SizeText(limit);
    if (static_cast<std::size_t>(st.st_size) > limit) return refuse(tooLarge);
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return refuse(std::strerror(errno));
        }
        // A file that grows while it is read stops at the limit all the same.
        if (bytes.size() + static_cast<std::size_t>(n) > limit) return refuse(tooLarge);
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return TSmallFileRead::Read;
}

} // namespace app
