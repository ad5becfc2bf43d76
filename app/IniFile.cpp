/*
 * Implements TIniFile by reading the whole file into a list of lines, each with its own line
 * ending, after turning UTF-16LE or a UTF-8 mark into plain UTF-8 text. Sections and keys are
 * found by scanning those lines and comparing names case-insensitively. A write edits or inserts
 * one line in that list, encodes it back in the file's own encoding, and swaps it in through a
 * temporary file. Reads never throw: a missing or refused file reads as an empty document. Writes
 * run one at a time in the process through a shared mutex held across read, edit and replace.
 */
#include "app/IniFile.h"
#include "app/SmallFile.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace app {

namespace {

// Remembers how the file was read, so Encode writes it back with the same mark and encoding.
enum class TEncoding { Utf8, Utf8Bom, Utf16Le };

// Keeping each line's ending lets Encode give back a UTF-8 file byte for byte, even with mixed
// endings.
struct TLine {
    std::string Text; // UTF-8, without its line ending
    std::string Eol;  // "\n", "\r\n" or "" (last line without one)
};

struct TDocument {
    TEncoding Encoding = TEncoding::Utf8;
    std::vector<TLine> Lines;
};

// Only space and tab count as blanks, so any other whitespace stays part of a name or value.
const char* const kBlanks = " \t";

// An empty or all-blank text gives an empty string; for "  ab " b is 2 and e is 3, giving
// substr(2, 2) = "ab".
std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(kBlanks);
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(kBlanks);
    return s.substr(b, e - b + 1);
}

// Folds only ASCII letters, so "Setting" matches "SETTING", but bytes of 0x80 and above must match
// exactly.
bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
        if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
        if (x != y) return false;
    }
    return true;
}

// Expects a code point up to U+10FFFF; for example U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 =
// 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Lone surrogates and a trailing odd byte become U+FFFD: a damaged file still reads.
std::string Utf16LeToUtf8(const std::string& bytes, size_t from) {
    std::string out;
    out.reserve(bytes.size());
    const size_t units = (bytes.size() - from) / 2;
    auto unit = [&](size_t i) -> char16_t {
        return char16_t(uint8_t(bytes[from + 2 * i]) | (uint8_t(bytes[from + 2 * i + 1]) << 8));
    };
    for (size_t i = 0; i < units; ++i) {
        char16_t u = unit(i);
        // A pair is joined only when a high surrogate is directly followed by a low one; D83D DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            char32_t c = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            AppendUtf8(out, c);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            AppendUtf8(out, 0xFFFD);
        } else {
            AppendUtf8(out, u);
        }
    }
    if ((bytes.size() - from) % 2) AppendUtf8(out, 0xFFFD);
    return out;
}

// Writes the low byte first; U+1F600 minus 0x10000 is 0xF600, giving D800+0x3D = D83D and
// DC00+0x200 = DE00.
void AppendUtf16Le(std::string& out, char32_t c) {
    auto put = [&](char16_t u) {
        out += char(u & 0xFF);
        out += char(u >> 8);
    };
    if (c >= 0x10000) {
        c -= 0x10000;
        put(char16_t(0xD800 + (c >> 10)));
        put(char16_t(0xDC00 + (c & 0x3FF)));
    } else {
        put(char16_t(c));
    }
}

// The length of the well-formed UTF-8 sequence at s[i] (its code point in
// `c`), or 0 when the bytes there are not one.
int DecodeUtf8At(const std::string& s, size_t i, char32_t& c) {
    const uint8_t b = uint8_t(s[i]);
    // A continuation byte or a byte of 0xF8 and above cannot start a sequence, so it yields 0.
    const int len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    // A sequence cut off by the end of the string is not well formed.
    if (len == 0 || i + size_t(len) > s.size()) return 0;
    c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) {
        const uint8_t cb = uint8_t(s[i + size_t(k)]);
        if ((cb & 0xC0) != 0x80) return 0;
        c = (c << 6) | (cb & 0x3F);
    }
    // Rejects overlong forms such as C0 80, values above U+10FFFF and surrogates, so every
    // accepted value can be written as UTF-16.
    if ((len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    return len;
}

// An empty string counts as valid.
bool IsValidUtf8(const std::string& s) {
    char32_t c;
    for (size_t i = 0; i < s.size();) {
        const int len = DecodeUtf8At(s, i, c);
        if (len == 0) return false;
        i += size_t(len);
    }
    return true;
}

// Invalid UTF-8 sequences become U+FFFD (UTF-16 cannot carry raw bytes).
std::string Utf8ToUtf16Le(const std::string& s) {
    std::string out;
    out.reserve(s.size() * 2);
    size_t i = 0;
    while (i < s.size()) {
        char32_t c;
        const int len = DecodeUtf8At(s, i, c);
        AppendUtf16Le(out, len ? c : 0xFFFD);
        // A bad byte is skipped alone, so each one becomes its own U+FFFD.
        i += len ? size_t(len) : 1;
    }
    return out;
}

// Settings, product and language files are a few KB; this leaves room for
// any hand-made one while a wrong name cannot read without end.
constexpr std::size_t kIniFileLimit = 4 * 1024 * 1024;

// Reads the whole file. Empty optional when it does not exist; throws
// EIniFileError when `strict` and it exists but cannot be read (not a
// regular file, too large, no permission), so a write never replaces it.
std::optional<std::string> ReadBytes(const std::string& fileName, bool strict) {
    std::string bytes, reason;
    switch (ReadSmallFile(fileName, kIniFileLimit, bytes, reason)) {
    case TSmallFileRead::Read: return bytes;
    case TSmallFileRead::Missing: return std::nullopt;
    case TSmallFileRead::Refused: break;
    }
    // For reads a refused file is treated like a missing one, so callers get their defaults.
    if (!strict) return std::nullopt;
    throw EIniFileError("Unable to read " + fileName + ": " + reason);
}

// Only FF FE marks UTF-16; UTF-16 without a mark is taken as bytes. Without a mark the bytes are
// kept as they are, even when they are not valid UTF-8. The mark is removed, so it never becomes
// part of the first line's text.
TDocument Decode(const std::string& bytes) {
    TDocument doc;
    std::string text;
    if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
        doc.Encoding = TEncoding::Utf16Le;
        text = Utf16LeToUtf8(bytes, 2);
    } else if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        doc.Encoding = TEncoding::Utf8Bom;
        text = bytes.substr(3);
    } else {
        text = bytes;
    }
    // Lines end in LF, CRLF or a lone CR; each keeps its own ending.
    TLine line;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\n' && c != '\r') {
            line.Text += c;
            continue;
        }
        // CR followed by LF is one ending; a CR alone ends a line on its own.
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            line.Eol = "\r\n";
            ++i;
        } else {
            line.Eol = std::string(1, c);
        }
        doc.Lines.push_back(std::move(line));
        line = TLine{};
    }
    // Text after the last break becomes a line with no ending; a file that ends in a break gets no
    // empty extra line.
    if (!line.Text.empty()) doc.Lines.push_back(std::move(line));
    return doc;
}

// Reverses Decode: each line's text is joined with its own ending, then the original mark and
// encoding are put back.
std::string Encode(const TDocument& doc) {
    std::string text;
    for (const TLine& l : doc.Lines) text += l.Text + l.Eol;
    switch (doc.Encoding) {
    case TEncoding::Utf16Le: return "\xFF\xFE" + Utf8ToUtf16Le(text);
    case TEncoding::Utf8Bom: return "\xEF\xBB\xBF" + text;
    case TEncoding::Utf8: break;
    }
    return text;
}

// Never throws: a missing or refused file becomes an empty UTF-8 document.
TDocument Load(const std::string& fileName) {
    auto bytes = ReadBytes(fileName, false);
    return bytes ? Decode(*bytes) : TDocument{};
}

// Section header name of a line, if it is one.
std::optional<std::string> SectionOf(const std::string& line) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] != '[') return std::nullopt;
    const size_t close = t.find(']');
    return Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
}

// Key and value of a line, if it is a key line.
bool KeyOf(const std::string& line, std::string& key, std::string* value = nullptr) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '[') return false;
    const size_t eq = t.find('=');
    if (eq == std::string::npos) return false;
    key = Trim(t.substr(0, eq));
    if (key.empty()) return false;
    if (value) *value = Trim(t.substr(eq + 1));
    return true;
}

// Index of the first header named `section`, or -1. Names in the file are
// read without surrounding blanks, so the asked name is compared that way too.
long FindSection(const TDocument& doc, const std::string& section) {
    const std::string wanted = Trim(section);
    for (size_t i = 0; i < doc.Lines.size(); ++i) {
        auto name = SectionOf(doc.Lines[i].Text);
        if (name && SameName(*name, wanted)) return long(i);
    }
    return -1;
}

// Index one past the last line of the section starting at `header`.
size_t SectionEnd(const TDocument& doc, size_t header) {
    size_t i = header + 1;
    while (i < doc.Lines.size() && !SectionOf(doc.Lines[i].Text)) ++i;
    return i;
}

// Searches the first matching section for its first matching key.
std::optional<std::string> Lookup(const std::string& fileName, const std::string& section, const std::string& key) {
    const TDocument doc = Load(fileName);
    const long header = FindSection(doc, section);
    if (header < 0) return std::nullopt;
    const size_t end = SectionEnd(doc, size_t(header));
    const std::string wanted = Trim(key);
    std::string k, v;
    for (size_t i = size_t(header) + 1; i < end; ++i) {
        if (KeyOf(doc.Lines[i].Text, k, &v) && SameName(k, wanted)) {
            // Removes one pair of quotes only when both ends hold the same quote: 'x' gives x, but
            // "x' stays as it is.
            if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
                v = v.substr(1, v.size() - 2);
            return v;
        }
    }
    return std::nullopt;
}

// New lines take the ending of the first line that has one, so they follow the file's style; an
// empty file or one without endings gets LF.
std::string DefaultEol(const TDocument& doc) {
    for (const TLine& l : doc.Lines)
        if (!l.Eol.empty()) return l.Eol;
    return "\n";
}

std::string ErrorText(const std::string& fileName, int err) {
    return "Unable to write to " + fileName + ": " + std::strerror(err);
}

// Writes `bytes` to a temporary file in the target's folder and renames it
// over the target; on any failure the target is untouched.
void ReplaceFile(const std::string& fileName, const std::string& bytes) {
    namespace fs = std::filesystem;
    // A settings file that is a link keeps being a link: write its target.
    fs::path target = fileName;
    std::error_code ec;
    // Only one link level is followed, and a relative target is taken from the link's folder. When
    // the link cannot be read, the link path stays the target.
    if (fs::is_symlink(target, ec)) {
        fs::path resolved = fs::read_symlink(target, ec);
        if (!ec) target = resolved.is_absolute() ? resolved : target.parent_path() / resolved;
    }
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // The hidden temporary name sits in the target's folder, so rename stays within one file
    // system; mkstemp fills in the X's.
    std::string tmp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) throw EIniFileError(ErrorText(fileName, errno));
    // Closes and deletes the temporary file before throwing, so the target stays as it was.
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw EIniFileError(ErrorText(fileName, err));
    };
    size_t done = 0;
    // Loops over short writes and retries writes interrupted by a signal.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        done += size_t(n);
    }
    struct stat st {};
    // Copies the target's permission bits, including the special ones, so the new file keeps them;
    // a new file gets 0644 instead of mkstemp's 0600.
    const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    if (::fchmod(fd, mode) != 0) fail(errno);
    // Flushes the content to disk before the rename makes it the target.
    if (::fsync(fd) != 0) fail(errno);
    // Handled apart from fail(), which would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw EIniFileError(ErrorText(fileName, err));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throw EIniFileError(ErrorText(fileName, err));
    }
    // Flushing the folder makes the rename itself persist; errors are ignored, since the file is
    // already replaced.
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// Read-modify-write of one file must not interleave within the process.
std::mutex gWriteMutex;

} // namespace

// Trims the text and accepts an optional sign, then "0x", "0X" or "$" for hexadecimal. A sign or
// prefix without digits, a blank inside, or any other character fails; "$ff" gives 255 and "-0x10"
// gives -16.
bool IniParseInteger(const std::string& text, int& value) {
    const std::string t = Trim(text);
    size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    int base = 10;
    if (t.compare(i, 2, "0x") == 0 || t.compare(i, 2, "0X") == 0) {
        base = 16;
        i += 2;
    } else if (i < t.size() && t[i] == '$') {
        base = 16;
        ++i;
    }
    if (i >= t.size()) return false;
    long long v = 0;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v * base + d;
        if (v > (long long)INT_MAX + 1) return false;
    }
    if (negative) v = -v;
    if (v > INT_MAX || v < INT_MIN) return false;
    value = int(v);
    return true;
}

TIniFile::TIniFile(std::string fileName) : FFileName(std::move(fileName)) {}

// Reads the whole file only to learn why it is refused; a missing or readable file both give an
// empty string.
std::string TIniFile::Unreadable() const {
    std::string bytes, reason;
    if (ReadSmallFile(FFileName, kIniFileLimit, bytes, reason) != TSmallFileRead::Refused) return {};
    return "Unable to read " + FFileName + ": " + reason;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const {
    auto v = Lookup(FFileName, section, key);
    return v ? *v : def;
}

// A key that exists but does not hold an integer in range still yields `def`.
int TIniFile::ReadInteger(const std::string& section, const std::string& key, int def) const {
    auto v = Lookup(FFileName, section, key);
    int result;
    return v && IniParseInteger(*v, result) ? result : def;
}

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
    return Lookup(FFileName, section, key).has_value();
}

// Lists every header line, including repeated names and the empty name of "[]".
std::vector<std::string> TIniFile::ReadSections() const {
    std::vector<std::string> out;
    for (const TLine& l : Load(FFileName).Lines)
        if (auto name = SectionOf(l.Text)) out.push_back(*name);
    return out;
}

// Keys come only from the first section with that name, spelled as the file spells them.
std::vector<std::string> TIniFile::ReadSectionKeys(const std::string& section) const {
    std::vector<std::string> out;
    const TDocument doc = Load(FFileName);
    const long header = FindSection(doc, section);
    if (header < 0) return out;
    const size_t end = SectionEnd(doc, size_t(header));
    std::string k;
    for (size_t i = size_t(header) + 1; i < end; ++i)
        if (KeyOf(doc.Lines[i].Text, k)) out.push_back(k);
    return out;
}

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    const std::string sec = Trim(section), k = Trim(key);
    // Such names or values would add lines or keys the caller never wrote.
    if (sec.empty() || HasLineBreak(sec) || sec.find(']') != std::string::npos)
        throw EIniFileError("Unable to write to " + FFileName + ": invalid section name");
    // A key starting with "[" or ";" would read back as a header or a comment, and "=" would split
    // it.
    if (k.empty() || HasLineBreak(k) || k.find('=') != std::string::npos || k[0] == '[' || k[0] == ';')
        throw EIniFileError("Unable to write to " + FFileName + ": invalid key name");
    if (HasLineBreak(value)) throw EIniFileError("Unable to write to " + FFileName + ": line break in value");

    // The lock covers read, edit and replace, so two writes in this process cannot lose each
    // other's change.
    std::lock_guard lock(gWriteMutex);
    // Strict reading throws for a refused file rather than replacing it with a file built from an
    // empty document.
    auto bytes = ReadBytes(FFileName, true);
    TDocument doc = bytes ? Decode(*bytes) : TDocument{};
    // A UTF-16 file cannot hold bytes that are not UTF-8 text: storing a
    // replacement character instead would report success for another value.
    if (doc.Encoding == TEncoding::Utf16Le && (!IsValidUtf8(sec) || !IsValidUtf8(k) || !IsValidUtf8(value)))
        throw EIniFileError("Unable to write to " + FFileName + ": text is not valid UTF-8");
    const std::string eol = DefaultEol(doc);
    // Gives the line before an ending when it has none, so the new line does not join it.
    auto insert = [&](size_t at, std::string text) {
        if (at > 0 && doc.Lines[at - 1].Eol.empty()) doc.Lines[at - 1].Eol = eol;
        doc.Lines.insert(doc.Lines.begin() + long(at), TLine{std::move(text), eol});
    };

    const long header = FindSection(doc, sec);
    if (header < 0) {
        insert(doc.Lines.size(), "[" + sec + "]");
        insert(doc.Lines.size(), k + "=" + value);
    } else {
        const size_t end = SectionEnd(doc, size_t(header));
        // A new key goes after the section's last non-blank line, comments included. So in
        // "[a]\nx=1\n\n[b]", adding y puts it right after x=1, before the blank line.
        size_t last = size_t(header); // last non-blank line of the section
        bool replaced = false;
        std::string found;
        for (size_t i = size_t(header) + 1; i < end; ++i) {
            std::string& text = doc.Lines[i].Text;
            if (KeyOf(text, found) && SameName(found, k)) {
                // Keep the key as the file spells it, with its indentation.
                const size_t eq = text.find('=');
                std::string left = text.substr(0, eq);
                left.erase(left.find_last_not_of(kBlanks) + 1);
                text = left + "=" + value;
                replaced = true;
                break;
            }
            if (!Trim(text).empty()) last = i;
        }
        if (!replaced) insert(last + 1, k + "=" + value);
    }
    // The whole document is written again, so unchanged lines keep their text and endings.
    ReplaceFile(FFileName, Encode(doc));
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
    WriteString(section, key, std::to_string(value));
}

} // namespace app
