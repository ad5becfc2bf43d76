/*
 * Tests TIniFile, which reads and writes INI settings files, re-reading the file on every query
 * and rewriting it on every write. Lookups ignore case and the blanks around names, and take the
 * first matching section and key. Writes change one line in place and add missing keys and
 * sections. They keep the file's encoding, line breaks, links and permissions. A write throws
 * EIniFileError, leaving the file as it was, when a name or value cannot be stored or the path is
 * not a usable regular file. Unreadable reports why an existing path was not read.
 */
#include "app/IniFile.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

using app::EIniFileError;
using app::TIniFile;
using zctest::ReadAll;
using zctest::TTempDir;

namespace {

// Builds UTF-16LE bytes: the FF FE byte order mark, then each code unit low byte first. Characters
// beyond the basic plane already arrive as surrogate pairs in the u16string.
std::string Utf16(const std::u16string& text) {
    std::string out = "\xFF\xFE";
    for (char16_t c : text) {
        out += char(c & 0xFF);
        out += char(c >> 8);
    }
    return out;
}

size_t FilesIn(const std::filesystem::path& dir) {
    // Counts the entries in the folder, used to check that no temporary file remains.
    return size_t(std::distance(std::filesystem::directory_iterator(dir), {}));
}

// Whether `call` returns within two seconds; one stuck on the named pipe
// `fifo` is let go afterwards by a writer that comes and leaves.
bool ReturnsPromptly(const std::string& fifo, const std::function<void()>& call) {
    // The call runs on its own thread so a blocking open cannot hang the test.
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(2)) == std::future_status::ready) return true;
    // Opening the pipe for writing releases a reader stuck in open. With O_NONBLOCK the open fails
    // at once if nobody is reading, which is harmless here.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    // The future must finish before the references it captured go out of scope.
    done.wait();
    return false;
}

} // namespace

TEST(IniFileTest, LookupIsCaseInsensitiveAndFirstMatchWins) {
    TTempDir dir;
    TIniFile ini(dir.Write("a.ini",
                           "orphan=before any section\n"
                           "; comment=not a key\n"
                           "[Setting]\n"
                           "  Folder  =  /tmp/out  \n"
                           "folder=/second\n"
                           "quoted=\"  kept blanks  \"\n"
                           "empty=\n"
                           "eq=a=b\n"
                           "[other]\n"
                           "x=1\n"
                           "[SETTING]\n"
                           "late=only in the second section\n"));
    // Blanks around the value are trimmed, and the first of Folder and folder wins.
    EXPECT_EQ(ini.ReadString("setting", "FOLDER", "def"), "/tmp/out");
    // The quotes are removed and the blanks inside them kept.
    EXPECT_EQ(ini.ReadString("setting", "quoted", ""), "  kept blanks  ");
    // A key with nothing after '=' reads as an empty text, not the default.
    EXPECT_EQ(ini.ReadString("setting", "empty", "def"), "");
    // Only the first '=' splits the key from the value.
    EXPECT_EQ(ini.ReadString("setting", "eq", ""), "a=b");
    // Only the first section of a name is searched.
    EXPECT_EQ(ini.ReadString("setting", "late", "def"), "def");
    // A line starting with ';' is a comment, not a key.
    EXPECT_EQ(ini.ReadString("setting", "; comment", "def"), "def");
    // Keys before the first section belong to no section and cannot be reached, even with an empty
    // section name.
    EXPECT_EQ(ini.ReadString("", "orphan", "def"), "def");
    EXPECT_EQ(ini.ReadString("missing", "x", "def"), "def");
    EXPECT_TRUE(ini.ValueExists("OTHER", "X"));
    EXPECT_FALSE(ini.ValueExists("other", "y"));
    // Sections are listed in file order, including names that differ only in case.
    EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Setting", "other", "SETTING"}));
    // Lists the keys of the first matching section only, in file order and spelling, duplicates
    // included.
    EXPECT_EQ(ini.ReadSectionKeys("setting"),
              (std::vector<std::string>{"Folder", "folder", "quoted", "empty", "eq"}));

    // A file that does not exist gives the default.
    EXPECT_EQ(TIniFile(dir.File("none.ini")).ReadString("a", "b", "def"), "def");
}

TEST(IniFileTest, NamesWithSurroundingBlanksFindWhatTheyWrote) {
    TTempDir dir;
    TIniFile ini(dir.Write("blanks.ini", "[ App ]\n  Key = v\n"));
    // Section and key names are trimmed of spaces and tabs on lookup.
    EXPECT_EQ(ini.ReadString(" app\t", "key ", ""), "v");
    ini.WriteString(" Sec ", " Name\t", "x");
    EXPECT_EQ(ini.ReadString(" Sec ", " Name\t", ""), "x");
    EXPECT_TRUE(ini.ValueExists("sec", "name"));
    // The key is stored trimmed and listed that way.
    EXPECT_EQ(ini.ReadSectionKeys(" sec"), std::vector<std::string>{"Name"});
}

TEST(IniFileTest, IntegersDecimalOrHexElseDefault) {
    TTempDir dir;
    TIniFile ini(dir.Write("i.ini",
                           "[n]\ndec=42\nneg=-7\nhex=0x1F\nHEX=0XfF\nplus=+3\nspaced= 12 \n"
                           "word=one\nmixed=12a\nbig=99999999999\nsign=-\nhexonly=0x\nmin=-2147483648\n"));
    EXPECT_EQ(ini.ReadInteger("n", "dec", 0), 42);
    EXPECT_EQ(ini.ReadInteger("n", "neg", 0), -7);
    // hex and HEX are the same key, so the first line, 0x1F = 31, is the one found.
    EXPECT_EQ(ini.ReadInteger("n", "hex", 0), 31);
    EXPECT_EQ(ini.ReadInteger("n", "plus", 0), 3);
    EXPECT_EQ(ini.ReadInteger("n", "spaced", 0), 12);
    // The value is written as -2147483647 - 1 because the literal 2147483648 does not fit int
    // before negation. The smallest 32-bit value is accepted.
    EXPECT_EQ(ini.ReadInteger("n", "min", 0), -2147483647 - 1);
    // Trailing letters, values beyond 32 bits, a bare sign, a bare "0x" and a missing key all give
    // the default.
    for (const char* bad : {"word", "mixed", "big", "sign", "hexonly", "missing"})
        EXPECT_EQ(ini.ReadInteger("n", bad, 5), 5) << bad;
}

TEST(IniFileTest, EveryQueryReadsTheFileAfresh) {
    TTempDir dir;
    TIniFile ini(dir.File("s.ini"));
    // The file does not exist yet, so the default comes back.
    EXPECT_EQ(ini.ReadInteger("setting", "displayHelpDialog", 1), 1);
    dir.Write("s.ini", "[setting]\ndisplayHelpDialog=0\n");
    EXPECT_EQ(ini.ReadInteger("setting", "displayHelpDialog", 1), 0);
    // A write through another object, under different case, is seen by the first object's next
    // read.
    TIniFile(dir.File("s.ini")).WriteInteger("Setting", "DisplayHelpDialog", 1);
    EXPECT_EQ(ini.ReadInteger("setting", "displayHelpDialog", 0), 1);
}

TEST(IniFileTest, WriteChangesOneLineAndKeepsTheRest) {
    TTempDir dir;
    const std::string original = "; settings\r\n"
                                 "[common]\r\n"
                                 "language=1\r\n"
                                 "\r\n"
                                 "[Setting]\r\n"
                                 "   DisplayHelpDialog = 1   \r\n"
                                 "displayHelpDialog=9\r\n"
                                 "folder=/x\r\n"
                                 "\r\n"
                                 "[app]\r\n"
                                 "version=2.1\r\n";
    TIniFile ini(dir.Write("c.ini", original));
    ini.WriteInteger("setting", "displayhelpdialog", 0);
    // Only the first matching key changes, spelled as the file spells it; CRLF stays.
    std::string expected = original;
    // The matched line is 27 bytes: 3 leading blanks, the 17-letter key, " = ", the old value and
    // 3 trailing blanks. It becomes key=value, keeping the leading blanks and the key's spelling,
    // while the second displayHelpDialog line stays as it was.
    expected.replace(expected.find("   DisplayHelpDialog = 1   "), 27, "   DisplayHelpDialog=0");
    EXPECT_EQ(ReadAll(ini.FileName()), expected);

    // A missing key goes to the end of its section, before the blank line.
    ini.WriteString("SETTING", "displayHelpItunes", "1");
    // The +2 steps past the CRLF that ends folder=/x, so the new key lands after the section's
    // last key and before the blank line.
    expected.insert(expected.find("\r\n\r\n[app]") + 2, "displayHelpItunes=1\r\n");
    EXPECT_EQ(ReadAll(ini.FileName()), expected);

    // A missing section goes to the end of the file.
    ini.WriteString("new", "k", "v w");
    // The new section uses the file's CRLF line breaks.
    expected += "[new]\r\nk=v w\r\n";
    EXPECT_EQ(ReadAll(ini.FileName()), expected);
    EXPECT_EQ(ini.ReadString("new", "k", ""), "v w");
    EXPECT_EQ(FilesIn(dir.Path()), 1u) << "no temporary file left behind";
}

TEST(IniFileTest, WriteCreatesAFileAndCompletesAnUnterminatedLastLine) {
    TTempDir dir;
    TIniFile fresh(dir.File("new.ini"));
    fresh.WriteInteger("setting", "displayHelpDialog", 1);
    fresh.WriteString("setting", "folder", "/media/out");
    // A new file uses plain LF line breaks.
    EXPECT_EQ(ReadAll(fresh.FileName()), "[setting]\ndisplayHelpDialog=1\nfolder=/media/out\n");

    TIniFile cut(dir.Write("cut.ini", "[a]\nx=1"));
    cut.WriteString("a", "y", "2");
    // A missing final line break is added before the new key.
    EXPECT_EQ(ReadAll(cut.FileName()), "[a]\nx=1\ny=2\n");
}

TEST(IniFileTest, Utf8BomAndUtf16LeRoundTrip) {
    TTempDir dir;
    TIniFile bom(dir.Write("bom.ini", "\xEF\xBB\xBF[frmMain]\nButtonAdd=添加\n"));
    EXPECT_EQ(bom.ReadString("frmMain", "ButtonAdd", ""), "添加");
    EXPECT_EQ(bom.ReadSections(), std::vector<std::string>{"frmMain"}) << "the mark is not part of the name";
    bom.WriteString("frmMain", "ButtonRemove", "删除");
    // The mark is written back at the front of the file.
    EXPECT_EQ(ReadAll(bom.FileName()), "\xEF\xBB\xBF[frmMain]\nButtonAdd=添加\nButtonRemove=删除\n");

    // UTF-16LE with a character outside the basic plane (surrogate pair).
    TIniFile wide(dir.Write("wide.ini", Utf16(u"[App]\r\nTitle=変換 %s \U0001F3AC\r\n")));
    // Reading converts UTF-16LE to UTF-8 text, surrogate pair included.
    EXPECT_EQ(wide.ReadString("app", "title", ""), "変換 %s \U0001F3AC");
    wide.WriteString("App", "Extra", "ñ");
    // The rewrite stays UTF-16LE, with its mark and CRLF line breaks.
    EXPECT_EQ(ReadAll(wide.FileName()), Utf16(u"[App]\r\nTitle=変換 %s \U0001F3AC\r\nExtra=ñ\r\n"));

    // Bytes that are not UTF-8 cannot be stored in UTF-16: refused, not replaced.
    const std::string before = ReadAll(wide.FileName());
    EXPECT_THROW(wide.WriteString("App", "Raw", "caf\xE9"), app::EIniFileError);
    EXPECT_THROW(wide.WriteString("App", "k\xBF", "1"), app::EIniFileError);
    // Each name is checked on its own, so bytes that form one character only across the section
    // and the key are refused.
    EXPECT_THROW(wide.WriteString("App\xEF\xBB", "\xBF", "1"), app::EIniFileError) << "valid only when joined";
    // None of the refused writes changed the file.
    EXPECT_EQ(ReadAll(wide.FileName()), before);
    // A UTF-8 file keeps such bytes as they are.
    bom.WriteString("frmMain", "Raw", "caf\xE9");
    EXPECT_EQ(bom.ReadString("frmMain", "Raw", ""), "caf\xE9");
}

TEST(IniFileTest, OnlyRegularFilesOfBoundedSizeAreRead) {
    TTempDir dir;
    // A settings file linked to a device: the defaults, the reason, and a
    // write that fails and leaves the link as it was.
    const std::string zero = dir.File("zero.ini");
    // The settings path is a link to a character device that never ends.
    std::filesystem::create_symlink("/dev/zero", zero);
    TIniFile device(zero);
    EXPECT_EQ(device.ReadInteger("a", "x", 7), 7);
    EXPECT_EQ(device.Unreadable(), "Unable to read " + zero + ": it is a device, not a file");
    try {
        device.WriteInteger("a", "x", 1);
        ADD_FAILURE() << "written into a device";
    } catch (const EIniFileError& e) {
        // The write's error text is the same as Unreadable's.
        EXPECT_EQ(e.what(), device.Unreadable());
    }
    EXPECT_EQ(std::filesystem::read_symlink(zero), "/dev/zero");

    // A named pipe without a writer blocks neither a read nor a write.
    const std::string fifo = dir.File("fifo.ini");
    // A named pipe with no writer would block an ordinary open.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    TIniFile pipe(fifo);
    std::string value;
    EXPECT_TRUE(ReturnsPromptly(fifo, [&] { value = pipe.ReadString("a", "x", "default"); }));
    EXPECT_EQ(value, "default");
    bool refused = false;
    EXPECT_TRUE(ReturnsPromptly(fifo, [&] {
        try {
            pipe.WriteInteger("a", "x", 1);
        } catch (const EIniFileError&) {
            refused = true;
        }
    }));
    EXPECT_TRUE(refused);
    EXPECT_EQ(pipe.Unreadable(), "Unable to read " + fifo + ": it is a named pipe, not a file");
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));

    // A regular file over the limit is not read, nor replaced.
    const std::string big = dir.Write("big.ini", "[a]\nx=1\n");
    // truncate extends the file with zeros to 5 MiB, over the 4 MB limit.
    ASSERT_EQ(::truncate(big.c_str(), 5 * 1024 * 1024), 0);
    TIniFile huge(big);
    EXPECT_EQ(huge.ReadInteger("a", "x", 0), 0);
    EXPECT_EQ(huge.Unreadable(), "Unable to read " + big + ": it is larger than 4 MB");
    EXPECT_THROW(huge.WriteInteger("a", "y", 2), EIniFileError);
    // The file was not replaced: its size is unchanged.
    EXPECT_EQ(std::filesystem::file_size(big), 5u * 1024 * 1024);

    // An ordinary file has nothing to say.
    EXPECT_EQ(TIniFile(dir.Write("fine.ini", "[a]\nx=1\n")).Unreadable(), "");
    // A missing file counts as readable; it just holds no values.
    EXPECT_EQ(TIniFile(dir.File("missing.ini")).Unreadable(), "");
}

TEST(IniFileTest, DamagedFilesGiveDefaultsAndStayWritable) {
    TTempDir dir;
    std::string garbage;
    // Builds 4096 bytes cycling through every byte value, most of which are not valid text.
    for (int i = 0; i < 4096; ++i) garbage += char((i * 131 + 7) % 256);
    const std::vector<std::string> damaged = {
        garbage,
        "[unterminated\nkey=1\n",
        "[a]\nx=1\0y=2\n",
        "\xFF\xFE[\0a\0]\0\n\0x\0=\0\x01\xD8", // lone surrogate and a trailing odd byte
        "\xFF\xFE",
        "[a]\n=novalue\n\xC3\x28=bad utf8\n",
        std::string(1, '\r'),
    };
    for (size_t i = 0; i < damaged.size(); ++i) {
        TIniFile ini(dir.Write("d" + std::to_string(i) + ".ini", damaged[i]));
        // Every damaged file still reads defaults, lists sections and values without throwing, and
        // accepts a write that reads back.
        EXPECT_EQ(ini.ReadInteger("a", "missing", 3), 3);
        (void)ini.ReadSections();
        (void)ini.ReadString("a", "x", "");
        ini.WriteInteger("a", "written", 5);
        EXPECT_EQ(ini.ReadInteger("a", "written", 0), 5) << "file " << i;
    }
    TIniFile unterminated(dir.File("d1.ini"));
    // A "[" line that is never closed still names a section.
    EXPECT_EQ(unterminated.ReadInteger("unterminated", "key", 0), 1);
}

TEST(IniFileTest, FailedOrUnsafeWritesLeaveTheFileAsItWas) {
    TTempDir dir;
    // The missing folder is not created for the file.
    EXPECT_THROW(TIniFile(dir.File("missing/config.ini")).WriteInteger("a", "b", 1), EIniFileError);
    EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));

    const std::string content = "[a]\nb=1\n";
    TIniFile ini(dir.Write("safe.ini", content));
    // A line break in a value could add a section, an '=' in a key would move the split, a ']'
    // would end the section name, and an empty key has no name. Each is refused, and the file is
    // left unchanged.
    EXPECT_THROW(ini.WriteString("a", "b", "1\n[evil]\nc=2"), EIniFileError);
    EXPECT_THROW(ini.WriteString("a", "b=c", "1"), EIniFileError);
    EXPECT_THROW(ini.WriteString("a]x", "b", "1"), EIniFileError);
    EXPECT_THROW(ini.WriteString("a", "", "1"), EIniFileError);
    EXPECT_EQ(ReadAll(ini.FileName()), content);

    // A path that exists but cannot be read must not be replaced by a new file.
    std::filesystem::create_directory(dir.File("folder.ini"));
    EXPECT_THROW(TIniFile(dir.File("folder.ini")).WriteString("a", "b", "1"), EIniFileError);
    // The folder is left as it is, not replaced by a file.
    EXPECT_TRUE(std::filesystem::is_directory(dir.File("folder.ini")));

}

TEST(IniFileTest, WriteIntoAReadOnlyFolderFailsCleanly) {
    TTempDir dir;
    const std::string content = "[a]\nb=1\n";
    std::filesystem::create_directory(dir.File("ro"));
    TIniFile locked(dir.Write("ro/c.ini", content));
    ::chmod(dir.Path().c_str(), 0755);
    ::chmod(dir.File("ro").c_str(), 0555);
    // Permissions do not stop root, so as root the write is tried by a child
    // that has dropped to an unprivileged user.
    auto refused = [&] {
        try {
            // The write is expected to fail with the system's "Permission denied" text; any other
            // outcome counts as not refused.
            locked.WriteString("a", "b", "2");
        } catch (const EIniFileError& e) {
            return std::string(e.what()).find("Permission denied") != std::string::npos;
        }
        return false;
    };
    // The parent folder was opened to 0755 so an unprivileged process can reach ro, which itself
    // allows no writes.
    if (::geteuid() != 0) {
        EXPECT_TRUE(refused());
    } else {
        const pid_t child = ::fork();
        // The child ends with _exit so the copied process skips the test framework's exit
        // handling.
        if (child == 0) {
            // The group is dropped before the user, since once the user is unprivileged the
            // process may no longer change its group.
            const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
            ::_exit(dropped && refused() ? 0 : 1);
        }
        int status = -1;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write was not refused";
    }
    ::chmod(dir.File("ro").c_str(), 0700);
    // With write permission restored, the file and folder are as before: same content and no
    // temporary file.
    EXPECT_EQ(ReadAll(locked.FileName()), content);
    EXPECT_EQ(FilesIn(dir.File("ro")), 1u);
}

TEST(IniFileTest, WriteKeepsPermissionsAndLinks) {
    TTempDir dir;
    const std::string real = dir.Write("real.ini", "[a]\nb=1\n");
    ::chmod(real.c_str(), 0640);
    std::filesystem::create_symlink("real.ini", dir.File("link.ini"));
    // The write goes through the link to real.ini.
    TIniFile(dir.File("link.ini")).WriteInteger("a", "b", 2);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File("link.ini")));
    EXPECT_EQ(ReadAll(real), "[a]\nb=2\n");
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    // The target keeps its 0640 mode after the rewrite.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}
