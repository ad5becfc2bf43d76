// JSON text for the subcommands' --json output: always valid UTF-8, so every
// line parses, and file names kept exactly.
#pragma once

#include <string>

namespace cli {

// A JSON string literal. Bytes that are not valid UTF-8 become U+FFFD, so the
// text reads well but is not the bytes (see JsonName for names).
std::string JsonString(const std::string& text);

// True when the bytes are valid UTF-8.
bool ValidUtf8(const std::string& text);

// A member for a file name: `"key":"..."` and, when the name's bytes are not
// UTF-8 (Linux names are any bytes), `,"key_bytes":"<hex>"` with every byte of
// the name as two lower-case hex digits, so the file can be found again.
std::string JsonName(const std::string& key, const std::string& path);

} // namespace cli
