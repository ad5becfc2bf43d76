// zconv transcode: ffmpeg-style argument lists become encoder tasks.
#include "cli/Commands.h"

#include "avbind/Platform.h"
#include "avbind/Text.h"
#include "avbind/FFLog.h"
#include "encoder/TaskQueue.h"
#include "engine/Engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace cli {

namespace {

// Set only by OnInterrupt. The polling loop in CommandTranscode reads it to send one Stop(false),
// and a nonzero value at the end makes the exit status 130.
volatile std::sig_atomic_t GInterrupted = 0;
std::atomic<const void*> GChecking{nullptr};  // the scratch engine of the option check
// The handler only records the signal; the stop itself is requested later from the polling loop,
// outside signal context.
void OnInterrupt(int) { GInterrupted = 1; }

// Name is the option without its leading dash. Value stays empty for an option the engine takes
// without a value, and is "1" for -join.
struct TOption {
    std::string Name;
    std::string Value;
};

// One input or output with the options given before it.
struct TFileStep {
    bool Input = false;
    std::string Path;
    // The options collected since the previous input or output, in the order they were given.
    std::vector<TOption> Options;
};

// One task: its inputs and outputs with their options, in order.
struct TGroup {
    std::vector<TFileStep> Steps;
    std::vector<TOption> Trailing;  // after the last output: only to add streams to it
};

// Jobs is set only by --jobs, which must be at least 1. LibDir starts as the program folder's lib
// and --lib-dir replaces it.
struct TPlan {
    std::string LibDir;
    int Jobs = 0;  // 0: all tasks at once
    std::vector<TGroup> Groups;
};

// Options pile up in pending until a path takes them. "-i X" makes an input step, and any other
// argument not starting with a dash, including a lone "-", makes an output step. For example, if
// the engine reports vn as valueless, "-i a.mp4 -vn b.mkv" gives input a.mp4 with no options, then
// output b.mkv carrying vn.
bool ParseGroup(const std::vector<std::string>& args, TGroup& group, std::string& error) {
    std::vector<TOption> pending;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-i") {
            if (i + 1 >= args.size()) {
                error = "Missing argument for option \"i\"";
                return false;
            }
            group.Steps.push_back({true, args[++i], std::move(pending)});
            // A moved-from vector's contents are unspecified, so it is cleared before collecting
            // the next step's options.
            pending.clear();
        } else if (arg.size() > 1 && arg[0] == '-') {
            TOption option{arg.substr(1), {}};
            // -join never consumes the next argument. Its "1" becomes "join=1" in the option text,
            // which SetOutputFile's text parser reads as the Join flag.
            if (option.Name == "join") {
                option.Value = "1";  // the encoder's switch, not an engine option
            } else if (!engine::TCustomFFmpeg::IsValuelessOption(option.Name)) {
                if (i + 1 >= args.size()) {
                    error = "Missing argument for option \"" + option.Name + "\"";
                    return false;
                }
                option.Value = args[++i];
            }
            pending.push_back(std::move(option));
        } else {
            group.Steps.push_back({false, arg, std::move(pending)});
            pending.clear();
        }
    }
    // Leftover options are kept only as stream-adding options after an output. At least one must
    // be -newvideo, -newaudio or -newsubtitle, and the last step must be an output. Otherwise, for
    // example after a final input, the error names the first leftover option.
    if (pending.empty()) return true;
    const bool addsStream = std::any_of(pending.begin(), pending.end(), [](const TOption& o) {
        return o.Name == "newvideo" || o.Name == "newaudio" || o.Name == "newsubtitle";
    });
    if (!addsStream || group.Steps.empty() || group.Steps.back().Input) {
        error = "Trailing options were found on the command line: \"-" + pending.front().Name + "\" has no output";
        return false;
    }
    group.Trailing = std::move(pending);
    return true;
}

// Splits the arguments into task groups; false with a message for a malformed list.
bool ParseArguments(int argc, char** argv, TPlan& plan, std::string& error) {
    // argv[1] is the command name, so global flags are read from argv[2] on and only before the
    // first other argument. A --lib-dir or --jobs with nothing after it ends this loop and is then
    // parsed as a task option.
    int i = 2;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--lib-dir") == 0 && i + 1 < argc) {
            plan.LibDir = argv[++i];
        } else if (std::strcmp(argv[i], "--jobs") == 0 && i + 1 < argc) {
            // A non-number or a value below 1, such as "--jobs 0", is refused. Without --jobs,
            // Jobs stays 0 and all tasks start at once.
            if (!avbind::TryStrToInt(argv[++i], plan.Jobs) || plan.Jobs < 1) {
                error = std::string("--jobs takes a positive number, not \"") + argv[i] + "\"";
                return false;
            }
        } else {
            break;
        }
    }
    std::vector<std::string> args;
    // Each "--next" and the end of the list close a group. An empty group, as from a trailing
    // "--next" or two in a row, is an error. A group that has steps but no input passes here and
    // is refused when CommandTranscode builds it.
    auto flush = [&]() {
        TGroup group;
        if (!ParseGroup(args, group, error)) return false;
        if (group.Steps.empty()) {
            error = "A task needs at least one input and one output";
            return false;
        }
        plan.Groups.push_back(std::move(group));
        args.clear();
        return true;
    };
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--next") == 0) {
            if (!flush()) return false;
        } else {
            args.emplace_back(argv[i]);
        }
    }
    return flush();
}

// Joins options into the "name=value" lines the encoder's option text parser reads. For example,
// {ss,5} and {join,1} give "ss=5\njoin=1\n", and a valueless option yields "name=".
std::string OptionText(const std::vector<TOption>& options) {
    std::string text;
    for (const TOption& o : options) text += o.Name + "=" + o.Value + "\n";
    return text;
}

// Option errors are found before anything is opened: every option is tried
// on a scratch engine in the order given.
bool CheckOptions(const TPlan& plan) {
    // The check says nothing of its own: the real tasks give the warnings.
    avbind::FFLogger().SetOnLog([](const void* sender, std::uint32_t, avbind::TLogLevel, const std::string& msg) {
        // Messages whose sender is the scratch engine now being checked are dropped. Any other
        // sender, or any message while no check runs, still goes to stderr. This replaces the
        // handler LoadLibraries installed.
        if (!GChecking || sender != GChecking) std::fprintf(stderr, "%s\n", msg.c_str());
    });
    // A fresh scratch engine per group, so one task's options are tried alone and not on top of
    // another task's.
    for (const TGroup& group : plan.Groups) {
        engine::TCustomFFmpeg scratch(engine::MaxFilesLimit);
        GChecking = &scratch;
        for (const TFileStep& step : group.Steps) {
            for (const TOption& option : step.Options) {
                // Stream-adding options need an opened output, and -join is read by the encoder
                // rather than the engine, so neither can be tried here; both are applied when the
                // task is built.
                if (option.Name == "newvideo" || option.Name == "newaudio" || option.Name == "newsubtitle" ||
                    option.Name == "join")
                    continue;
                try {
                    if (option.Name == "vhook")
                        engine::TCustomFFmpeg::CheckVideoHook(option.Value);  // configured once, by the task
                    else
                        scratch.SetExtOption(option.Name, option.Value);
                } catch (const std::exception& e) {
                    // Cleared before the scratch engine is destroyed on return, so the log filter
                    // stops matching its address.
                    GChecking = nullptr;
                    std::fprintf(stderr, "%s\n", e.what());
                    return false;
                }
            }
        }
        GChecking = nullptr;
    }
    return true;
}

// Formats microseconds as hours, minutes, seconds and hundredths. For example, 3723450000 gives s
// = 3723 and prints "01:02:03.45". Negative durations print as zero.
std::string Clock(std::int64_t micros) {
    if (micros < 0) micros = 0;
    const std::int64_t s = micros / 1000000;
    return avbind::Format("%02d:%02d:%02d.%02d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                          static_cast<int>(s % 60), static_cast<int>(micros % 1000000 / 10000));
}

} // namespace

// Exit status 2 means a malformed list or a refused option. Status 1 means the libraries failed to
// load, no task could be built, some task could not be built, or one did not finish. Status 130
// follows Ctrl-C or SIGTERM; otherwise 0.
int CommandTranscode(int argc, char** argv) {
    TPlan plan;
    plan.LibDir = avbind::ProgramFolder() + "/lib";
    std::string error;
    if (!ParseArguments(argc, argv, plan, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    if (!LoadLibraries(plan.LibDir)) return 1;
    if (!CheckOptions(plan)) return 2;

    encoder::TFFEncoder enc;
    enc.CustomMaxFiles = engine::MaxFilesLimit;
    // Handlers run on worker or delivery threads instead of being handed to the main thread, which
    // is why both handlers below print under printLock.
    enc.TriggerEventInMainThread = false;
    bool failed = false;
    // Built tasks are appended in order, but a group that fails to build is removed, so encoder
    // indexes differ from group numbers. With groups 0, 1 and 2 and group 1 failing, groupOf is
    // {0, 2}.
    std::vector<int> groupOf;  // encoder task index -> task number on the command line
    // Builds one task; a task that cannot be built is reported and left out.
    for (std::size_t g = 0; g < plan.Groups.size(); ++g) {
        const TGroup& group = plan.Groups[g];
        // Stays -1 until the group's first input opens. AddTask creates the task from that input,
        // and later inputs join it through AddInputFile.
        int task = -1;
        bool ok = true;
        for (std::size_t s = 0; s < group.Steps.size() && ok; ++s) {
            const TFileStep& step = group.Steps[s];
            const std::string text = OptionText(step.Options);
            // An output before any input leaves ok false with task still -1. The reason below then
            // reports "no input before the output" unless the encoder recorded its own message.
            if (step.Input)
                ok = task < 0 ? (task = enc.AddTask(step.Path, text)) >= 0 : enc.AddInputFile(task, step.Path, text);
            else
                ok = task >= 0 && enc.SetOutputFile(task, step.Path, text);
        }
        // Options after the last output belong to the streams they add, in order,
        // as they would on the engine's own command line.
        std::string trailingError;
        // Trailing options go to the built task only after its outputs are set. The first one the
        // engine refuses stops the rest and fails the group.
        for (std::size_t t = 0; ok && task >= 0 && t < group.Trailing.size(); ++t) {
            try {
                enc.Task(task).SetExtOption(group.Trailing[t].Name, group.Trailing[t].Value);
            } catch (const std::exception& e) {
                trailingError = e.what();
                ok = false;
            }
        }
        // The reason prefers a trailing option's error, then the encoder's last message. The task
        // number printed is the group's zero-based position.
        if (!ok || task < 0) {
            const std::string reason = !trailingError.empty()                    ? trailingError
                                       : task < 0 && enc.LastErrMsg().empty() ? "no input before the output"
                                                                              : enc.LastErrMsg();
            std::fprintf(stderr, "task %zu: %s\n", g, reason.c_str());
            // The partly built task is the last in the list, so removing it shifts no earlier task
            // and groupOf stays aligned.
            if (task >= 0) enc.RemoveTask(task);
            failed = true;
        } else {
            groupOf.push_back(static_cast<int>(g));
        }
    }
    // Nothing was built, so there is nothing to run and the exit status is 1.
    if (enc.TasksCount() == 0) return 1;

    // ended flips on the run's final notice (TaskIndex -1), which the encoder sends after every
    // task's own notice.
    std::atomic<bool> ended{false};
    std::atomic<bool> allFinished{true};
    std::mutex printLock;
    // Reports from several tasks may arrive concurrently. A report with a FileIndex below zero is
    // printed with " (final)".
    enc.OnProgress = [&](encoder::TCustomEncoder*, encoder::TProgressInfo* p) {
        std::lock_guard lock(printLock);
        std::fprintf(stderr, "task %d: frame=%5d fps=%3d q=%3.1f size=%8.0fkB time=%s bitrate=%6.1fkbits/s%s\n",
                     groupOf[static_cast<std::size_t>(p->TaskIndex)], p->FrameNumber, p->FPS, p->Quality, static_cast<double>(p->CurrentSize) / 1024,
                     Clock(p->CurrentDuration).c_str(), p->BitRate, p->FileIndex < 0 ? " (final)" : "");
    };
    enc.OnTerminate = [&](encoder::TCustomEncoder*, const encoder::TTerminateInfo& info) {
        if (info.TaskIndex < 0) {
            ended = true;
            return;
        }
        std::lock_guard lock(printLock);
        const int number = groupOf[static_cast<std::size_t>(info.TaskIndex)];
        if (info.Finished) {
            std::fprintf(stderr, "task %d: finished\n", number);
        } else {
            // One stopped or failed task makes the exit status 1, even when the other tasks
            // finish.
            allFinished = false;
            std::fprintf(stderr, "task %d: %s\n", number,
                         info.Exception ? info.ExceptionMsg.c_str() : "stopped before the end");
        }
    };

    // Ctrl-C stops the conversions cleanly: the outputs get their trailers.
    GInterrupted = 0;
    // Zero-initialised, so no flags such as SA_RESTART are set and the mask is empty.
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // With --jobs N, N tasks start now and each task's end starts the next. Without it, every task
    // starts at once, each on its own worker.
    enc.Start(plan.Jobs > 0 ? plan.Jobs : enc.TasksCount());
    bool stopping = false;
    // The main thread keeps serving its queue every 20 ms while it waits. A further signal after
    // the first stop request changes nothing.
    while (!ended) {
        avbind::PumpMainThreadQueue(std::chrono::milliseconds(20));
        if (GInterrupted && !stopping) {
            stopping = true;
            enc.Stop(false);
        }
    }
    // Default handlers are restored before the final waits, so another Ctrl-C now ends the program
    // at once.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // Stop(true) waits for the workers. ClearTasks then waits for queued termination notices
    // before the tasks are freed.
    enc.Stop(true);
    enc.ClearTasks();
    if (GInterrupted) return 130;
    return failed || !allFinished ? 1 : 0;
}

} // namespace cli
