/*
 * Gives the library a file protocol built on the POSIX calls open, read, write, lseek and fstat.
 * OpenFile strips the "unicode:" prefix and an optional "//", opens the path with flags chosen
 * from the I/O read and write flags, and hands an owning TFileHandle and the three callbacks to
 * OpenCustomIO. Each callback gets that handle back as its opaque pointer and reaches the
 * descriptor through Fd. OpenDescriptorForWriting reuses the same callbacks over a duplicated
 * descriptor, and destroying a handle closes its descriptor.
 */
#include "avhelpers/UnicodeProtocol.h"

#include "avbind/AVPtr.h"
#include "avhelpers/Registry.h"
#include "avhelpers/StreamProtocol.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace avhelpers {

using namespace avbind;

namespace {

// Owns its descriptor: the destructor closes it, so each handle must hold a descriptor that
// nothing else closes.
struct TFileHandle : TProtocolHandle {
    explicit TFileHandle(int fd) : Fd(fd) {}
    ~TFileHandle() override { ::close(Fd); }
    int Fd;
};

int Fd(void* opaque) { return static_cast<TFileHandle*>(opaque)->Fd; }

// A zero-byte read means end of file, which the library expects as AVERROR_EOF rather than 0;
// failures pass on as negated errno values.
int ReadFile(void* opaque, std::uint8_t* buffer, int size) {
    const ssize_t n = ::read(Fd(opaque), buffer, static_cast<std::size_t>(size));
    if (n < 0) return AVERROR(errno);
    return n == 0 ? AVERROR_EOF : static_cast<int>(n);
}

int WriteFile(void* opaque, std::uint8_t* buffer, int size) {
    // The library takes any count as the whole buffer: a short write would lose the rest.
    int done = 0;
    while (done < size) {
        const ssize_t n = ::write(Fd(opaque), buffer + done, static_cast<std::size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        // A write that takes no bytes would keep the loop spinning forever, so it counts as an I/O
        // error.
        if (n == 0) return AVERROR(EIO);
        done += static_cast<int>(n);
    }
    return done;
}

std::int64_t SeekFile(void* opaque, std::int64_t offset, int whence) {
    // AVSEEK_SIZE asks for the file's size rather than a move; fstat answers without changing the
    // position, and -1 reports that it failed.
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(Fd(opaque), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
    }
    // AVSEEK_FORCE is only a hint bit; clearing it leaves SEEK_SET, SEEK_CUR or SEEK_END for
    // lseek, which returns the new offset or -1.
    return ::lseek(Fd(opaque), static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
}

int OpenFile(const std::string& url, int flags, AVIOContext** pb) {
    std::string path = url.substr(std::string("unicode:").size());
    if (path.rfind("//", 0) == 0) path.erase(0, 2);
    const bool read = flags & AVIO_FLAG_READ, write = flags & AVIO_FLAG_WRITE;
    // Any writing mode creates or truncates the file; reading alone opens only an existing file.
    const int mode = read && write ? O_RDWR | O_CREAT | O_TRUNC : write ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY;
    const int fd = ::open(path.c_str(), mode | O_CLOEXEC, 0666);
    if (fd < 0) return AVERROR(errno);
    return OpenCustomIO(std::make_unique<TFileHandle>(fd), write, ReadFile, WriteFile, SeekFile, pb);
}

} // namespace

int OpenDescriptorForWriting(int fd, AVIOContext** pb) {
    // The duplicate gets the close-on-exec flag, and the handle owns it, so closing the handle
    // leaves the caller's descriptor open.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return AVERROR(errno);
    return OpenCustomIO(std::make_unique<TFileHandle>(own), true, ReadFile, WriteFile, SeekFile, pb);
}

void RegisterUnicodeProtocol() { RegisterProtocolOnce(TProtocolRecord{"unicode", OpenFile}); }

} // namespace avhelpers
