/*
 * Works out the folders the application uses and builds the paths of its product, settings, log,
 * help and link files from them. The program folder comes from /proc/self/exe; the config folder
 * comes from XDG_CONFIG_HOME or ~/.config; the documents folder comes from XDG_DOCUMENTS_DIR, then
 * user-dirs.dirs, then ~/Documents. The TfrmCommon constructor fixes these folders once, and
 * InitCommon then uses the language setting and the edition to choose a language file and the
 * local help pages. InitCommon also takes the home page, update page and support address from the
 * product file, keeping only those IsRealAddress accepts. Links go through the folder set's
 * Launcher, by default DesktopOpen, and the getters build a new TIniFile on every call.
 */
#include "app/PathsAndLinks.h"

#include "app/IniFile.h"
#include "app/SmallFile.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace app {

namespace fs = std::filesystem;

namespace {

const char* const kProductSection = "product";
const char* const kConfigFileName = "config.ini";
const char* const kLogFileName = "log.txt";

// The guide's pages are the local help shipped in the program folder
// (help/en, help/zh, help/ja), which work offline; the web site, update page
// and support address are the product file's.

// A local path as a file:// address (the pages are opened with a #part).
std::string FileUrl(const std::string& path) {
    static const char* const hex = "0123456789ABCDEF";
    std::string url = "file://";
    // Every byte other than letters, digits and "/-._~" becomes %XX with upper-case hex digits; a
    // space (0x20) gives c >> 4 = 2 and c & 15 = 0, so "%20".
    for (const unsigned char c : path) {
        if (std::isalnum(c) || std::strchr("/-._~", c)) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

std::string Env(const char* name) {
    // An unset variable and an empty one both give "", and callers treat both as absent.
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string StripTrailingSlashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string WithTrailingSlash(std::string p) {
    if (p.empty() || p.back() != '/') p += '/';
    return p;
}

std::string HomeFolder() {
    std::string home = Env("HOME");
    if (home.empty()) {
        // Used when HOME is unset or empty; if this fails too, home stays empty and derived paths
        // become e.g. "/.config".
        if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    }
    return StripTrailingSlashes(home);
}

std::string ProgramFolder() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // Without /proc the program folder falls back to "./", which is relative to the working
    // directory.
    if (ec) return "./";
    return WithTrailingSlash(exe.parent_path().string());
}

// XDG_DOCUMENTS_DIR from user-dirs.dirs: "$HOME/..." or an absolute path.
std::string DocumentsFromUserDirs(const std::string& configHome, const std::string& home) {
    // Read like the settings: a regular file of bounded size, else none.
    std::string bytes, reason;
    // A missing, unreadable or oversized (over 1 MiB) file gives an empty result, so the
    // constructor falls back to ~/Documents.
    if (ReadSmallFile(configHome + "/user-dirs.dirs", 1024 * 1024, bytes, reason) != TSmallFileRead::Read) return {};
    std::istringstream in(bytes);
    std::string line;
    while (std::getline(in, line)) {
        const size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos || line[b] == '#') continue;
        // 18 is the length of "XDG_DOCUMENTS_DIR=", and only the first uncommented line with that
        // key counts. For example, XDG_DOCUMENTS_DIR="$HOME/Docs" with home /home/u becomes
        // /home/u/Docs.
        if (line.compare(b, 18, "XDG_DOCUMENTS_DIR=") != 0) continue;
        std::string v = line.substr(b + 18);
        while (!v.empty() && (v.back() == '\r' || v.back() == ' ' || v.back() == '\t')) v.pop_back();
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        // Only a leading "$HOME" is expanded; forms such as "${HOME}" stay relative and are
        // rejected just below.
        if (v.compare(0, 5, "$HOME") == 0) v = home + v.substr(5);
        v = StripTrailingSlashes(v);
        // A documents entry equal to the home folder means "disabled".
        if (v.empty() || v[0] != '/' || v == home) return {};
        return v;
    }
    return {};
}

const char* FindXdgOpen() {
    // PATH is searched only on the first call, and the result is kept for the life of the process.
    static const std::string path = [] {
        std::string dirs = Env("PATH");
        if (dirs.empty()) dirs = "/usr/local/bin:/usr/bin:/bin";
        // split drops empty pieces, so "::" in PATH never stands for the current folder.
        for (const std::string& dir : TfrmCommon::split(dirs, ":")) {
            const std::string candidate = dir + "/xdg-open";
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        return std::string();
    }();
    // Null when xdg-open is not found; DesktopOpen then does nothing.
    return path.empty() ? nullptr : path.c_str();
}

} // namespace

std::string ProductFolderName(const std::string& productTag) {
    // For example, tag "Video" gives "ZconvVideoConverter", and an empty tag gives
    // "ZconvConverter".
    return "Zconv" + productTag + "Converter";
}

void DesktopOpen(const std::string& target) {
    const char* exe = FindXdgOpen();
    if (!exe || target.empty()) return;
    // Everything the children need is prepared before fork: only
    // async-signal-safe calls run between fork and exec.
    std::string arg = target;
    char* argv[] = {const_cast<char*>(exe), arg.data(), nullptr};
    // If opening /dev/null fails, the grandchild keeps the inherited standard streams.
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t child = ::fork();
    // The child only forks and then calls _exit, which skips destructors and atexit handlers in
    // the copied process; a grandchild whose execv fails reaches the same _exit.
    if (child == 0) {
        // The grandchild is re-parented to init, so nobody has to wait for it.
        if (::fork() == 0) {
            ::setsid();
            if (devnull >= 0) {
                ::dup2(devnull, 0);
                ::dup2(devnull, 1);
                ::dup2(devnull, 2);
            }
            ::execv(exe, argv);
        }
        ::_exit(0);
    }
    if (devnull >= 0) ::close(devnull);
    // Only the short-lived child is reaped, with retries on EINTR; when fork fails (-1) there is
    // nothing to wait for.
    if (child > 0)
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
}

TfrmCommon::TfrmCommon() : TfrmCommon(TCommonFolders{}) {}

TfrmCommon::TfrmCommon(TCommonFolders folders) : FFolders(std::move(folders)) {
    const std::string home = HomeFolder();
    // AppPath always ends in '/', so file names are appended directly; AppDataPath and
    // DocumentsPath never do (except "/").
    FFolders.AppPath = FFolders.AppPath.empty() ? ProgramFolder() : WithTrailingSlash(FFolders.AppPath);
    if (FFolders.AppDataPath.empty()) {
        const std::string xdg = Env("XDG_CONFIG_HOME");
        // Relative values are invalid by the XDG rules and are ignored.
        FFolders.AppDataPath = !xdg.empty() && xdg[0] == '/' ? xdg : home + "/.config";
    }
    // GetConfigPath relies on the missing trailing slash when it adds "/".
    FFolders.AppDataPath = StripTrailingSlashes(FFolders.AppDataPath);
    if (FFolders.DocumentsPath.empty()) {
        // The environment wins over user-dirs.dirs, which is looked up in AppDataPath, possibly a
        // folder the caller supplied.
        const std::string xdg = Env("XDG_DOCUMENTS_DIR");
        if (!xdg.empty() && xdg[0] == '/') FFolders.DocumentsPath = xdg;
        else FFolders.DocumentsPath = DocumentsFromUserDirs(FFolders.AppDataPath, home);
        if (FFolders.DocumentsPath.empty()) FFolders.DocumentsPath = home + "/Documents";
    }
    FFolders.DocumentsPath = StripTrailingSlashes(FFolders.DocumentsPath);
    // A launcher supplied by the caller is kept; otherwise links open through DesktopOpen.
    if (!FFolders.Launcher) FFolders.Launcher = DesktopOpen;
    FormCreate();
}

void TfrmCommon::InitCommon() {
    strCommonAppPath = GetAppPath();
    // The settings and the log file can only be written into an existing folder.
    CreateFolder(GetConfigPath());
    strCommonSettingFile = GetConfigPath() + kConfigFileName;

    // Value 1 picks gb.ini and the zh pages, and 3 picks jp.ini; every other value, including the
    // default 2, picks en.ini.
    iLanguage = TIniFile(strCommonSettingFile).ReadInteger("common", "language", 2);

    bool chinese = false;
    if (iLanguage == 1) {
        strCommonLanguageFile = strCommonAppPath + "language/gb.ini";
        chinese = true;
    } else if (iLanguage == 3) {
        strCommonLanguageFile = strCommonAppPath + "language/jp.ini";
    } else {
        strCommonLanguageFile = strCommonAppPath + "language/en.ini";
    }
    // The guide's part for this edition (any unknown edition reads as 21).
    int edition = GetProductID();
    if (edition != 22 && edition != 9) edition = kEditionDefault;
    // A language's own pages when they are shipped, else the English ones.
    std::error_code ec;
    // Only the Japanese pages are checked on disk; with iLanguage 3 and no help/ja/index.html, the
    // English pages are used.
    const std::string folder = chinese ? "zh"
                               : iLanguage == 3 && fs::is_regular_file(strCommonAppPath + "help/ja/index.html", ec)
                                   ? "ja"
                                   : "en";
    const std::string pages = FileUrl(strCommonAppPath + "help/" + folder + "/");
    // For example, edition 22 gives ".../index.html#edition-22".
    strCommonHelpUrl = pages + "index.html#edition-" + std::to_string(edition);
    const TIniFile product(GetIniProductFileName());
    // A rejected or missing address leaves the field empty, so the matching shellFor method does
    // nothing.
    auto address = [&](const char* key) {
        const std::string value = product.ReadString(kProductSection, key, "");
        return IsRealAddress(value) ? value : std::string();
    };
    strCommonHomepageUrl = address("homePage");
    strCommonUpdateUrl = address("updatePage");
    strCommonSupportEmail = address("supportEmail");
    strFeedbackUrl = pages + "feedback.html";
    strCommonHowToUseItunes = pages + "after-conversion.html";
}

std::string TfrmCommon::GetAppPath() const { return FFolders.AppPath; }
std::string TfrmCommon::GetAppDataPath() const { return FFolders.AppDataPath; }
std::string TfrmCommon::GetMyDocmentPath() const { return FFolders.DocumentsPath; }

std::string TfrmCommon::GetConfigPath() const {
    // For example, "/home/u/.config" and tag "Video" give "/home/u/.config/ZconvVideoConverter/".
    return GetAppDataPath() + "/" + ProductFolderName(GetProductTag()) + "/";
}

std::string TfrmCommon::GetIniProductFileName() const { return GetAppPath() + "product.ini"; }
std::string TfrmCommon::GetIniConfigFileName() const { return GetConfigPath() + kConfigFileName; }
std::string TfrmCommon::GetLogFileName() const { return GetConfigPath() + kLogFileName; }

std::string TfrmCommon::GetProductTag() const {
    // The tag is read from product.ini on each call, so every config, settings or log path lookup
    // reads that file.
    return TIniFile(GetIniProductFileName()).ReadString(kProductSection, "productTag", "");
}

int TfrmCommon::GetProductID() const {
    return TIniFile(GetIniProductFileName()).ReadInteger(kProductSection, "productID", 0);
}

std::string TfrmCommon::GetDefaultOutputFolder() const {
    const std::string folder = TIniFile(GetIniConfigFileName()).ReadString("setting", "folder", "");
    // An explicit "folder" setting wins; the fallback folder is not created here.
    if (!folder.empty()) return folder;
    return GetMyDocmentPath() + "/" + ProductFolderName(GetProductTag());
}

bool TfrmCommon::isDisplayHelpDialog() const {
    // A missing key reads as 1 and shows the dialog; any value other than 1 hides it.
    return TIniFile(GetIniConfigFileName()).ReadInteger("setting", "displayHelpDialog", 1) == 1;
}

bool TfrmCommon::isDisplayHowToUseItunes() const {
    return TIniFile(GetIniConfigFileName()).ReadInteger("setting", "displayHelpItunes", 1) == 1;
}

void TfrmCommon::SetDisplayHelpDialog(bool on) {
    TIniFile(GetIniConfigFileName()).WriteInteger("setting", "displayHelpDialog", on ? 1 : 0);
}

void TfrmCommon::SetDisplayHowToUseItunes(bool on) {
    TIniFile(GetIniConfigFileName()).WriteInteger("setting", "displayHelpItunes", on ? 1 : 0);
}

std::string TfrmCommon::GetVersion() const {
    return TIniFile(GetIniConfigFileName()).ReadString("app", "version", "");
}

void TfrmCommon::CreateFolder(const std::string& path) {
    std::string p = path;
    while (!p.empty() && p.back() == '/') p.pop_back();
    if (p.empty()) return;
    std::error_code ec;
    // Errors from both calls are held in ec and not reported.
    if (fs::is_directory(p, ec)) return;
    fs::create_directories(p, ec);
}

// Empty pieces are dropped: "a::b:" split on ":" gives {"a","b"}. An empty delimiter returns the
// whole source as one piece, or nothing if the source is empty.
std::vector<std::string> TfrmCommon::split(const std::string& source, const std::string& delimiter) {
    std::vector<std::string> pieces;
    if (delimiter.empty()) {
        if (!source.empty()) pieces.push_back(source);
        return pieces;
    }
    size_t pos = 0;
    for (;;) {
        const size_t at = source.find(delimiter, pos);
        if (at == std::string::npos) break;
        if (at > pos) pieces.push_back(source.substr(pos, at - pos));
        pos = at + delimiter.size();
    }
    if (pos < source.size()) pieces.push_back(source.substr(pos));
    return pieces;
}

void TfrmCommon::visitHyperLink(const std::string& target) const {
    // Empty targets never reach the launcher.
    if (!target.empty()) FFolders.Launcher(target);
}

void TfrmCommon::shellForHomePageUrl() const {
    if (!strCommonHomepageUrl.empty()) visitHyperLink(strCommonHomepageUrl);
}

void TfrmCommon::shellForUpdateUrl() const {
    if (!strCommonUpdateUrl.empty()) visitHyperLink(strCommonUpdateUrl);
}

bool IsRealAddress(const std::string& address) {
    std::string host = address;
    // The part before the last '@' is removed before the scheme, so both "user@host" and mail
    // addresses reduce to the host.
    if (const std::size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    if (const std::size_t scheme = host.find("://"); scheme != std::string::npos) host.erase(0, scheme + 3);
    host = host.substr(0, host.find_first_of("/:?#"));
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!host.empty() && host.back() == '.') host.pop_back();
    // Hosts without a dot, such as "localhost", are refused.
    if (host.empty() || host.find('.') == std::string::npos) return false;
    auto endsWith = [&](const std::string& tail) {
        return host.size() >= tail.size() && host.compare(host.size() - tail.size(), tail.size(), tail) == 0;
    };
    for (const char* reserved : {"example.com", "example.org", "example.net"})
        if (host == reserved || endsWith(std::string(".") + reserved)) return false;
    for (const char* tld : {".example", ".invalid", ".test", ".localhost"})
        if (endsWith(tld)) return false;
    return true;
}

void TfrmCommon::shellForSupportEmail() const {
    if (strCommonSupportEmail.empty()) return;
    visitHyperLink(strCommonSupportEmail.compare(0, 7, "mailto:") == 0 ? strCommonSupportEmail
                                                                        : "mailto:" + strCommonSupportEmail);
}

void TfrmCommon::shellForFeedback() const { visitHyperLink(strFeedbackUrl); }
void TfrmCommon::shellForHelpUrl() const { visitHyperLink(strCommonHelpUrl); }
void TfrmCommon::shellForHowToUseItunes() const { visitHyperLink(strCommonHowToUseItunes); }

} // namespace app
