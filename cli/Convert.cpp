// zconv profiles and zconv convert: the application's catalogue and its
// conversion run, without a window.
#include "cli/Commands.h"
#include "cli/Json.h"

#include "app/ConversionRun.h"
#include "app/ConverterCore.h"
#include "app/IniFile.h"
#include "app/PathsAndLinks.h"
#include "app/VideoProfile.h"
#include "avbind/Text.h"
#include "avbind/FFLoad.h"
#include "avbind/FFLog.h"
#include "avbind/Platform.h"
#include "probe/Probe.h"

#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <strings.h>
#include <unistd.h>

namespace cli {

namespace {

namespace fs = std::filesystem;

// Written only by the signal handler, so it is a volatile sig_atomic_t; the loops below only read
// it.
volatile std::sig_atomic_t GStop = 0;
void OnStop(int) { GStop = 1; }

std::string ProfileFolder(const app::TfrmCommon& common) { return common.GetAppPath() + "profile"; }

// One line per row: a bar with percent, speed and the time left.
std::string RowLine(const app::TListRow& row, double seconds, std::size_t index) {
    const int width = 24;
    // Progress must stay within 0 to 100 for the bar to keep its 24 cells; 50 gives 12 '#' and 12
    // '.'.
    const int filled = row.Progress * width / 100;
    std::string bar = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                      std::string(static_cast<std::size_t>(width - filled), '.') + "]";
    std::string speed = "   -  ", eta = "--:--";
    // Speed appears only after half a second and some progress, since a tiny elapsed time would
    // give a meaningless rate.
    if (seconds > 0.5 && row.Done > 0) {
        // Media seconds done per wall-clock second: Done 30000000 after 10 s gives 3.0x.
        const double rate = static_cast<double>(row.Done) / 1e6 / seconds;
        speed = avbind::Format("%5.1fx", rate);
        if (row.Total > row.Done && rate > 0) {
            // Media time still to go divided by the rate: Total 90000000, Done 30000000 and rate 3
            // leave 20 s, shown as "00:20".
            const int left = static_cast<int>((static_cast<double>(row.Total - row.Done) / 1e6) / rate);
            eta = avbind::Format("%02d:%02d", left / 60, left % 60);
        }
    }
    return avbind::Format("%3zu %s %3d%% %s ETA %s  %s", index + 1, bar.c_str(), row.Progress, speed.c_str(),
                          eta.c_str(), fs::path(row.Path).filename().string().c_str());
}

} // namespace

int CommandProfiles(int argc, char** argv) {
    (void)argv;
    // argv[0] is the program and argv[1] the subcommand, so any further argument is a usage error
    // with exit code 2.
    if (argc > 2) {
        std::fprintf(stderr, "usage: zconv profiles\n");
        return 2;
    }
    app::TfrmCommon common;
    app::TVideoProfile active;
    // Errors collected while loading the catalogue are printed, but the listing still goes on.
    const app::TProfileCatalogue catalogue = app::LoadProfile(ProfileFolder(common), active);
    for (const std::string& error : catalogue.Errors) std::fprintf(stderr, "%s\n", error.c_str());
    // The window converts with the values the user applied to a profile; the
    // command line only when asked.
    const std::map<int, app::TAdvancedTexts> applied = app::StoredAppliedValues(common, catalogue);
    for (std::size_t i = 0; i < catalogue.arrayCommonProfiles.size(); ++i) {
        app::TVideoProfile p;
        try {
            // A profile that throws while loading is reported and left out; the others are still
            // listed.
            p.LoadProfileFromFile(catalogue.arrayCommonProfiles[i].strFileName);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            continue;
        }
        // A profile without video shows none.
        const bool video = p.GetVideoEnable();
        // The first column marks the active profile with '*', the second marks with '+' a profile
        // that has stored applied values.
        std::printf("%c%c%-40s %-5s %-12s %-10s %s\n", static_cast<int>(i) == catalogue.ActiveIndex ? '*' : ' ',
                    applied.count(static_cast<int>(i)) ? '+' : ' ', p.GetProfileName().c_str(),
                    p.GetProfileExt().c_str(), video ? p.GetVideoCodecDefault().c_str() : "-",
                    video ? p.GetVideoSizeDefault().c_str() : "-", p.GetAudioCodecDefault().c_str());
    }
    if (!applied.empty())
        std::fprintf(stderr, "+ the window converts with your own values for this profile; zconv convert uses the "
                             "profile as shipped unless given --my-values\n");
    // Exit code 1 when the catalogue holds no profiles.
    return catalogue.arrayCommonProfiles.empty() ? 1 : 0;
}

namespace {

std::string RowEndJson(const app::TListRow& row, std::size_t index) {
    std::string state = app::RowStateName(row.State);
    for (char& c : state) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return avbind::Format("{\"event\":\"ended\",\"row\":%zu,%s,\"state\":\"%s\",%s,\"reason\":%s}", index + 1,
                          JsonName("file", row.Path).c_str(), state.c_str(),
                          JsonName("output", row.State == app::TRowState::Done ? row.Output : "").c_str(),
                          JsonString(row.State == app::TRowState::Done ? "" : row.Reason).c_str());
}

const char* ConvertUsage() {
    return "usage: zconv convert [--profile NAME|FILE] [--my-values] [--out DIR] [--jobs N] [--recursive] [--ext EXT]\n"
           "                     [--overwrite | --skip-existing] [--json] [--] FILES_OR_FOLDERS...\n";
}

} // namespace

int CommandConvert(int argc, char** argv) {
    std::string profileArg, outDir, extension;
    int jobs = 0;
    bool recursive = false, json = false, myValues = false;
    std::optional<app::TExistingFiles> existing;
    std::vector<std::string> items;
    bool optionsEnded = false;  // after "--" every argument is a file, even "-x" or "--x"
    // Starts at 2, past the program name and "convert".
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // The first "--" only switches modes and is not itself a file; any later "--" is taken as
        // a file name.
        if (optionsEnded || arg == "--") {
            if (optionsEnded) items.push_back(arg);
            optionsEnded = true;
            continue;
        }
        // Consumes the next argument as the option's value; false when the list ends first.
        auto value = [&](std::string& target) {
            if (i + 1 >= argc) return false;
            target = argv[++i];
            return true;
        };
        std::string number;
        // Only the four value options are tested here; any other word evaluates to false and falls
        // through. "--jobs" fails with the same message when its value is not a number or is below
        // 1.
        if (arg == "--profile" ? !value(profileArg)
            : arg == "--out"   ? !value(outDir)
            : arg == "--ext"   ? !value(extension)
            : arg == "--jobs"  ? !value(number) || !avbind::TryStrToInt(number, jobs) || jobs < 1
                               : false) {
            std::fprintf(stderr, "zconv convert: %s needs a value\n", arg.c_str());
            return 2;
        }
        if (arg == "--recursive") recursive = true;
        else if (arg == "--my-values") myValues = true;
        else if (arg == "--json") json = true;
        else if (arg == "--overwrite" || arg == "--skip-existing") {
            const app::TExistingFiles chosen =
                arg == "--overwrite" ? app::TExistingFiles::Overwrite : app::TExistingFiles::Skip;
            if (existing && *existing != chosen) {
                std::fprintf(stderr, "zconv convert: --overwrite and --skip-existing exclude each other\n");
                return 2;
            }
            existing = chosen;
        } else if (arg.rfind("--", 0) != 0) items.push_back(arg);
        else if (arg != "--profile" && arg != "--out" && arg != "--ext" && arg != "--jobs") {
            std::fprintf(stderr, "zconv convert: unknown option %s\n", arg.c_str());
            return 2;
        }
    }
    if (items.empty()) {
        std::fputs(ConvertUsage(), stderr);
        return 2;
    }

    app::TfrmCommon common;
    app::TConverterCore core(common);
    core.StartLog();
    // An unreadable settings file is only reported; the run continues with the defaults.
    if (const std::string why = app::TIniFile(common.GetIniConfigFileName()).Unreadable(); !why.empty())
        std::fprintf(stderr, "Note: %s; the default settings are used.\n", why.c_str());
    // With --my-values each device brings the values the window applied to it.
    core.LoadProfiles(myValues);
    const std::string logFile = common.GetLogFileName();
    // A named profile that cannot be selected ends with exit code 2; without --profile the
    // catalogue's active profile is used and must exist.
    if (!profileArg.empty()) {
        try {
            core.SelectDevice(profileArg);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "No profile \"%s\": %s\n", profileArg.c_str(), e.what());
            return 2;
        }
    } else if (core.Catalogue().ActiveIndex < 0) {
        std::fprintf(stderr, "No device profile in %s\n", ProfileFolder(common).c_str());
        return 2;
    }
    // Which values this run uses, when the window would use others.
    const int device = core.Catalogue().ActiveIndex;
    const std::map<int, app::TAdvancedTexts> stored = app::StoredAppliedValues(common, core.Catalogue());
    const bool hasOwn = device >= 0 && stored.count(device) > 0;
    if (myValues && !hasOwn)
        std::fprintf(stderr, "Note: no values of your own are stored for this profile; it is used as shipped.\n");
    else if (!myValues && hasOwn && !json) {
        // A copy of the profile with the stored values written into it, used only to describe
        // those values; the run itself keeps the profile as shipped.
        app::TVideoProfile own = core.Profile();
        app::WriteAdvancedValues(own, stored.at(device));
        std::fprintf(stderr, "Note: the profile is used as shipped; the window uses your own values for it (%s). "
                             "Add --my-values to use them.\n",
                     app::ProfileSummary(own).c_str());
    }
    if (outDir.empty()) outDir = common.GetDefaultOutputFolder();
    // The libraries are loaded only after the arguments and the profile have been checked, so
    // those errors appear without them.
    if (!core.LoadLibraries()) {
        std::fprintf(stderr, "%s\n", core.LoadError().c_str());
        return 1;
    }
    app::RaiseOpenFileLimit();
    app::TConversionRun& run = core.Run();
    if (existing) run.ExistingFiles = *existing;
    // Zero means --jobs was not given, so the stored job count is used.
    if (jobs == 0) jobs = core.StoredJobs();

    // Ctrl-C and SIGTERM stop cleanly from here on, a folder scan included.
    GStop = 0;
    signal(SIGINT, OnStop);
    signal(SIGTERM, OnStop);
    run.ScanStopped = [] { return GStop != 0; };
    for (const std::string& item : items) {
        std::error_code ec;
        if (GStop) break;
        // The error_code keeps is_directory from throwing; a path whose status cannot be read
        // counts as no folder and goes to AddFile.
        if (fs::is_directory(item, ec))
            run.AddFolder(item, recursive, extension);
        else
            run.AddFile(item);
    }
    if (GStop) {
        std::fprintf(stderr, "Stopped while collecting the files.\n");
        // 130 is 128 plus the number of SIGINT.
        return 130;
    }
    if (run.Rows().empty()) {
        std::fprintf(stderr, "Nothing to convert.\n");
        return 1;
    }
    const std::size_t rows = run.Rows().size();
    if (json) {
        for (std::size_t i = 0; i < rows; ++i)
            std::printf("{\"event\":\"added\",\"row\":%zu,%s}\n", i + 1, JsonName("file", run.Rows()[i].Path).c_str());
    } else {
        std::fprintf(stderr, "Converting %zu file(s) with \"%s\" into %s\n", rows,
                     core.Profile().GetProfileName().c_str(), outDir.c_str());
    }

    // The live redraw is used only when stderr is a terminal and JSON is off; otherwise each
    // change prints its own line.
    const bool terminal = !json && isatty(2);
    const auto started = std::chrono::steady_clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    std::vector<int> shown(rows, -1);
    bool drawn = false;
    // The rows, then the whole list: percent and time left.
    auto draw = [&] {
        if (!terminal) return;
        // Moves the cursor up by the rows plus the total line, so the new drawing overwrites the
        // old one.
        if (drawn) std::fprintf(stderr, "\033[%zuA", rows + 1);
        for (std::size_t i = 0; i < rows; ++i)
            std::fprintf(stderr, "\r\033[K%s\n", RowLine(run.Rows()[i], seconds(), i).c_str());
        const app::TListProgress all = run.ListProgress();
        std::fprintf(stderr, "\r\033[Kall %3d%%, %s left\n", all.Percent,
                     all.SecondsLeft < 0 ? "--:--:--" : app::ClockText(all.SecondsLeft).c_str());
        drawn = true;
    };
    run.OnRowProgress = [&](int row) {
        const app::TListRow& r = run.Rows()[static_cast<std::size_t>(row)];
        // On a terminal the timed draw shows progress. Elsewhere a line is printed only when a
        // row's percent changes; shown starts at -1, so a row's first report always prints.
        if (terminal || shown[static_cast<std::size_t>(row)] == r.Progress) return;
        shown[static_cast<std::size_t>(row)] = r.Progress;
        const app::TListProgress all = run.ListProgress();
        if (json)
            std::printf("{\"event\":\"progress\",\"row\":%d,\"percent\":%d,\"done_us\":%lld,\"total_us\":%lld,"
                        "\"list_percent\":%d,\"list_seconds_left\":%.0f}\n",
                        row + 1, r.Progress, static_cast<long long>(r.Done), static_cast<long long>(r.Total),
                        all.Percent, all.SecondsLeft);
        else
            std::fprintf(stderr, "%s  (all %d%%, %s left)\n", RowLine(r, seconds(), static_cast<std::size_t>(row)).c_str(),
                         all.Percent, all.SecondsLeft < 0 ? "--:--:--" : app::ClockText(all.SecondsLeft).c_str());
    };
    run.OnRowState = [&](int row) {
        if (!json) return;
        const app::TListRow& r = run.Rows()[static_cast<std::size_t>(row)];
        if (r.State == app::TRowState::Converting)
            std::printf("{\"event\":\"started\",\"row\":%d}\n", row + 1);
        else
            std::printf("%s\n", RowEndJson(r, static_cast<std::size_t>(row)).c_str());
        // Flushed so that a program reading stdout sees each event as it happens.
        std::fflush(stdout);
    };

    bool started_any = false;
    try {
        // Start throwing ends the command with exit code 2; a false result means no conversion
        // started, and the wait loop is skipped.
        started_any = run.Start(core.Values(), outDir, jobs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    // Rows that ended before the run (refused, skipped) are reported now.
    if (json)
        for (std::size_t i = 0; i < rows; ++i)
            if (run.Rows()[i].State == app::TRowState::Failed || run.Rows()[i].State == app::TRowState::Skipped)
                std::printf("%s\n", RowEndJson(run.Rows()[i], i).c_str());
    auto lastDraw = std::chrono::steady_clock::now();
    // Pumps the main-thread queue in 50 ms slices, calls Stop on every pass once a signal has
    // arrived, and redraws at most every 250 ms.
    while (started_any && run.Converting()) {
        avbind::PumpMainThreadQueue(std::chrono::milliseconds(50));
        if (GStop) run.Stop();
        if (std::chrono::steady_clock::now() - lastDraw > std::chrono::milliseconds(250)) {
            draw();
            lastDraw = std::chrono::steady_clock::now();
        }
    }
    // The handlers stay until the end: a late Ctrl-C must not cut the summary short.
    if (drawn) draw();
    const app::TRunCounts counts = run.Counts();
    if (json) {
        std::printf("{\"event\":\"summary\",\"converted\":%d,\"failed\":%d,\"stopped\":%d,\"skipped\":%d}\n",
                    counts.Converted, counts.Failed, counts.Stopped, counts.Skipped);
    } else {
        for (const app::TListRow& row : run.Rows()) {
            switch (row.State) {
            // Finished outputs go to stdout and every problem to stderr, so stdout lists only the
            // files made.
            case app::TRowState::Done: std::printf("%s -> %s\n", row.Path.c_str(), row.Output.c_str()); break;
            case app::TRowState::Failed: std::fprintf(stderr, "%s: failed: %s\n", row.Path.c_str(), row.Reason.c_str()); break;
            case app::TRowState::Skipped: std::fprintf(stderr, "%s: skipped: %s\n", row.Path.c_str(), row.Reason.c_str()); break;
            default: std::fprintf(stderr, "%s: stopped\n", row.Path.c_str()); break;
            }
        }
        // stdout is flushed before the summary goes to stderr, so the lines keep their order when
        // both streams reach the same terminal.
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", app::SummaryLine(counts).c_str());
        if (counts.Failed > 0) std::fprintf(stderr, "The log has the details: %s\n", logFile.c_str());
    }
    // Skipped rows were asked for; anything failed or stopped is not success.
    if (counts.Failed == 0 && counts.Stopped == 0 && counts.Unfinished == 0) return 0;
    // 130 when a signal stopped the run, otherwise 1.
    return GStop ? 130 : 1;
}

} // namespace cli
