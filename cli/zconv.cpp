// zconv: the converter's command-line program.
#include "cli/Commands.h"

#include "avbind/FFLoad.h"
#include "avbind/FFLog.h"
#include "avbind/Platform.h"
#include "avhelpers/InProgramFilters.h"

#include <cstdio>
#include <cstring>

namespace cli {

// Points the loader at libDir and loads the encoder's libraries. On failure, the loader's message
// goes to stderr and false is returned. Only after a successful load are the program's own filters
// registered and log output routed to stderr.
bool LoadLibraries(const std::string& libDir) {
    avbind::TFFLoader& loader = avbind::FFLoader();
    loader.SetLibraryPath(libDir);
    if (!loader.Load(avbind::EncoderLibraries)) {
        std::fprintf(stderr, "%s\n", loader.LastErrMsg().c_str());
        return false;
    }
    avhelpers::RegisterNativeFilters();
    // Log messages are printed on whichever thread logs them, not handed to the main thread.
    // CheckOptions later replaces this handler with one that filters out its scratch engine.
    avbind::FFLogger().SetTriggerEventInMainThread(false);
    avbind::FFLogger().SetOnLog([](const void*, std::uint32_t, avbind::TLogLevel, const std::string& msg) {
        std::fprintf(stderr, "%s\n", msg.c_str());
    });
    return true;
}

// The seven media libraries, in the order they are listed.
const avbind::TLibrary MediaLibraries[] = {avbind::TLibrary::avUtil,   avbind::TLibrary::swResample,
                                           avbind::TLibrary::swScale,  avbind::TLibrary::avCodec,
                                           avbind::TLibrary::avFormat, avbind::TLibrary::avFilter,
                                           avbind::TLibrary::avDevice};

// Only --lib-dir DIR is accepted. Any other argument, including a --lib-dir with nothing after it,
// is a usage error with status 2. After loading, each library prints one line with its name,
// version text and the place it was loaded from, in MediaLibraries' order.
int CommandLibs(int argc, char** argv) {
    std::string libDir = avbind::ProgramFolder() + "/lib";
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--lib-dir") == 0 && i + 1 < argc) {
            libDir = argv[++i];
        } else {
            std::fprintf(stderr, "zconv libs: unexpected argument \"%s\"\n", argv[i]);
            return 2;
        }
    }
    if (!LoadLibraries(libDir)) return 1;
    avbind::TFFLoader& loader = avbind::FFLoader();
    for (avbind::TLibrary lib : MediaLibraries) {
        std::printf("%-11s %-10s %s\n", avbind::LibraryItem(lib).Name, loader.VersionText(lib).c_str(),
                    loader.LoadedFrom(lib).c_str());
    }
    return 0;
}

} // namespace cli

namespace {

// Writes the text to the given stream and returns the status it was given, so callers can return
// it directly. Help goes to stdout with 0, and usage errors go to stderr with 2.
int Usage(FILE* to, int status) {
    std::fprintf(to,
                 "usage: zconv convert [--profile NAME|FILE] [--my-values] [--out DIR] [--jobs N] [--recursive]\n"
                 "                     [--ext EXT] [--overwrite | --skip-existing] [--json] [--] FILES_OR_FOLDERS...\n"
                 "       zconv profiles\n"
                 "       zconv transcode [--lib-dir DIR] [-name value | -flag]... -i INPUT ...\n"
                 "                       [-name value | -flag]... OUTPUT ... [--next ...]\n"
                 "       zconv probe [--lib-dir DIR] [--json] FILE\n"
                 "       zconv libs [--lib-dir DIR]\n"
                 "       zconv --version | --help\n"
                 "  convert    convert files (and folders: their files, sub-folders with --recursive,\n"
                 "             only names ending in .EXT with --ext) with a device profile, each into\n"
                 "             the output folder (default: the application's) under its own name;\n"
                 "             --jobs N converts at most N files at once. An existing file is kept\n"
                 "             and the output takes the next free name \"name (2).ext\", unless\n"
                 "             --overwrite replaces it or --skip-existing leaves that file out.\n"
                 "             --json prints one JSON object per line for each file's events and\n"
                 "             the summary. Exit 0 when every file converted, 1 when one failed\n"
                 "             or was not converted, 130 when stopped, 2 for a usage error.\n"
                 "             --profile takes a name, the start of one, or a profile file. The\n"
                 "             profile is used as shipped; --my-values uses the values applied\n"
                 "             to it in the window's advanced settings\n"
                 "  profiles   list the device profiles (* marks the active one, + one the window\n"
                 "             converts with your own values)\n"
                 "  transcode  configure one conversion with transcoder options; -join before\n"
                 "             the output appends every input into it, one after another; --next\n"
                 "             starts another task with its own inputs and outputs\n"
                 "  probe      print the container and stream information of a media file\n"
                 "             (--json: one JSON object, times in microseconds)\n"
                 "  libs       load the media libraries (from DIR, default <program folder>/lib,\n"
                 "             else the system search) and print where each came from\n");
    return status;
}

// The program's version is printed first, so it appears even when the libraries then fail to load
// and the status is 1. The library lines follow in MediaLibraries' order, each with name and
// version text.
int Version() {
    std::printf("zconv %s\n", ZC_VERSION);
    if (!cli::LoadLibraries(avbind::ProgramFolder() + "/lib")) return 1;
    for (avbind::TLibrary lib : cli::MediaLibraries)
        std::printf("%-11s %s\n", avbind::LibraryItem(lib).Name, avbind::FFLoader().VersionText(lib).c_str());
    return 0;
}

} // namespace

// argv[1] selects the command, and every command reads its own arguments from argv[2] on.
int main(int argc, char** argv) {
    if (argc < 2) return Usage(stderr, 2);
    // Help is answered before the binding object exists. Every other command runs while binding
    // lives, until main returns.
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "help") == 0)
        return Usage(stdout, 0);
    avbind::TFFBinding binding;
    if (std::strcmp(argv[1], "--version") == 0) return Version();
    if (std::strcmp(argv[1], "libs") == 0) return cli::CommandLibs(argc, argv);
    if (std::strcmp(argv[1], "transcode") == 0) return cli::CommandTranscode(argc, argv);
    if (std::strcmp(argv[1], "profiles") == 0) return cli::CommandProfiles(argc, argv);
    if (std::strcmp(argv[1], "convert") == 0) return cli::CommandConvert(argc, argv);
    if (std::strcmp(argv[1], "probe") == 0) return cli::CommandProbe(argc, argv);
    // An unknown command prints the usage text to stderr with status 2.
    return Usage(stderr, 2);
}
