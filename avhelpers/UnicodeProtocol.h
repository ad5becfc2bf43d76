// The "unicode" protocol: "unicode:<path>" (an optional "//" after the colon
// is dropped) reaches a file by its UTF-8 path through the system's own file
// calls, for inputs and outputs alike.
#pragma once

extern "C" {
struct AVIOContext;
}

namespace avhelpers {

// Registers the protocol (once).
void RegisterUnicodeProtocol();

// A writing I/O context over a duplicate of the open file descriptor `fd`
// (the caller keeps and closes its own), with the same file calls as the
// protocol; released with CloseCustomIO. 0 or a negative error code.
int OpenDescriptorForWriting(int fd, AVIOContext** pb);

} // namespace avhelpers
