/*
 * Keeps a list of conversion tasks, each an engine with per-file decoder and option slots, and
 * runs them one after another on the calling thread or several at once on worker threads. Inputs
 * and outputs come as option records or as "name=value" text, which ParseOptionText splits; they
 * are applied and opened at once, or, for a deferred task, by its set-up when the task starts.
 * Start hands out tasks through StartNextTask; each end returns through DoTerminate, which counts
 * it, starts the next and, after the last, lets EndOfRun send a final notice with task index -1.
 * Termination notices may go through one delivery thread, and ClearTasks and the destructor wait
 * for those deliveries.
 */
#include "encoder/TaskQueue.h"

#include "avbind/Text.h"
#include "avbind/FFLoad.h"
#include "avhelpers/StreamProtocol.h"
#include "encoder/Previewer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace encoder {

using namespace avbind;

// ---- Records and option text ----

void InitInputOptions(TInputOptions& options) { options = TInputOptions{}; }
void InitOutputOptions(TOutputOptions& options) { options = TOutputOptions{}; }

// Trims bytes up to space at both ends, turns CR and CRLF into LF and the literal "<CRLF>" into
// LF, then splits at LF. Each line is split at its first '='; the key is lowercased and the value
// is kept as is, and a line without '=' gets an empty value. For example, " Ss=5\r\nvf=a=b " gives
// {ss,5} and {vf,a=b}. Blank lines inside the text become {"",""} entries.
std::vector<TOptionLine> ParseOptionText(const std::string& text) {
    std::size_t first = 0, last = text.size();
    while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
    while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
    std::string body;
    for (std::size_t i = first; i < last; ++i) {
        if (text[i] == '\r') {
            body += '\n';
            // A CRLF pair is consumed as one break, so it does not leave an empty line behind.
            if (i + 1 < last && text[i + 1] == '\n') ++i;
        } else {
            body += text[i];
        }
    }
    for (std::size_t pos; (pos = body.find("<CRLF>")) != std::string::npos;) body.replace(pos, 6, "\n");
    std::vector<TOptionLine> lines;
    // Text made only of blanks gives no lines at all.
    if (body.empty()) return lines;
    std::size_t start = 0;
    while (start <= body.size()) {
        const std::size_t lf = body.find('\n', start);
        const std::string line = body.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
        // Trailing blanks were trimmed, so only a final "<CRLF>" leaves the body ending in LF. For
        // "a=1<CRLF>", the second pass finds an empty last line and stops with one entry.
        if (lf == std::string::npos && line.empty()) break;  // a final line break ends the text
        const std::size_t eq = line.find('=');
        TOptionLine option{eq == std::string::npos ? line : line.substr(0, eq),
                           eq == std::string::npos ? std::string() : line.substr(eq + 1)};
        std::transform(option.Key.begin(), option.Key.end(), option.Key.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        lines.push_back(std::move(option));
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    return lines;
}

namespace {

bool OneOf(const std::string& key, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (key == n) return true;
    return false;
}

// A value that does not convert becomes AV_NOPTS_VALUE, which every caller treats as "not set". A
// bad "timestart" is therefore ignored instead of raising.
std::int64_t Int64OrUnset(const std::string& value) {
    try {
        return StrToInt64(value);
    } catch (const EConvertError&) {
        return AV_NOPTS_VALUE;
    }
}

// Builds a name of the form "stream:<key>:<privateData>", used in place of a file path both for
// stream inputs (AddStreamTask) and for stream outputs (SetOutputStream).
std::string StreamName(const void* stream, const std::string& privateData) {
    return Format("stream:%d:%s", avhelpers::StreamKey(stream), privateData.c_str());
}

// The input record of option text: "TimeStart" is a field, the rest stays text.
TInputOptions InputOptionsFromText(const std::string& text) {
    // Every other key is passed on as a "key=value" line, with the key already lowercased by the
    // parser.
    TInputOptions options;
    for (const TOptionLine& line : ParseOptionText(text)) {
        if (line.Key == "timestart")
            options.TimeStart = Int64OrUnset(line.Value);
        else
            options.ExtOptions += line.Key + "=" + line.Value + "\n";
    }
    return options;
}

// Seconds since 1970 (UTC) of a local date-time counted in days since 1899-12-30.
std::int64_t UnixSeconds(double localDays) {
    // 25569 is the day count from 1899-12-30 to 1970-01-01. The UTC offset taken is the current
    // one, not the one at that date. For example, localDays 25569.5 at an offset of +3600 gives
    // 43200 - 3600 = 39600.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return std::llround((localDays - 25569.0) * 86400.0 - static_cast<double>(local.tm_gmtoff));
}

} // namespace

// ---- Tasks ----

TFFmpeg::TFFmpeg(int maxFiles, TCustomEncoder* parent)
    : TCustomFFmpeg(maxFiles), FDecoders(static_cast<std::size_t>(maxFiles)),
      FInputOptions(static_cast<std::size_t>(maxFiles)), FOutputOptions(static_cast<std::size_t>(maxFiles)),
      FParent(parent) {}

// Once the worker is stopped, no engine callback can still be running into the handlers cleared
// below.
TFFmpeg::~TFFmpeg() {
    // The worker must be gone before the connections it calls through are.
    Stop(true);
    FOnAudioHook = nullptr;
    FOnBeforeFindStreamInfo = nullptr;
    FOnInputVideoHook = FOnOutputVideoHook = nullptr;
    FOnInputFrameHook = FOnOutputFrameHook = nullptr;
    FOnPreviewBitmap = nullptr;
    FOnProgress = nullptr;
    FOnTerminate = nullptr;
    FDecoders.clear();
}

// FSetUp runs once at the start of RunTranscode. Until then the task has no opened files, and its
// options are rebuilt there by InitOptions.
void TFFmpeg::Defer(std::function<void(int taskIndex)> setUp) {
    FSetUp = std::move(setUp);
    FFilesAddedAtStart = true;
    // A waiting task holds no library contexts: its option defaults are made when it starts.
    avhelpers::FreeOptions(FOptions);
}

// Decoders are created lazily, one per file slot. .at throws for an index outside the slots sized
// by maxFiles.
probe::TFFDecoder& TFFmpeg::Decoder(int index) {
    auto& slot = FDecoders.at(static_cast<std::size_t>(index));
    if (!slot) slot = std::make_unique<probe::TFFDecoder>();
    return *slot;
}

namespace {
// The deferred task this thread is setting up, and that set-up's last error.
thread_local TFFmpeg* GSettingUp = nullptr;
// While a deferred set-up runs on this thread, AddInputFile and SetOutputFile write their errors
// here through ErrorSlot instead of into FLastErrMsg. Each thread has its own copy, so set-ups on
// different workers keep separate messages.
thread_local std::string GSetUpError;
// Set while a termination handler runs (on whichever thread it runs), so a
// handler that clears the list does not wait for its own delivery.
thread_local int GInsideDelivery = 0;
} // namespace

// For a deferred task, the set-up runs here on the thread that converts, which is the worker in a
// threaded run. GSettingUp lets AddInputFile and SetOutputFile skip the busy check for this task,
// and makes OpenInput leave FOpening alone. FSetUp is moved out and cleared first, so a later run
// does not repeat the set-up. TReset clears GSettingUp even if setUp throws.
void TFFmpeg::RunTranscode() {
    if (FSetUp) {
        GSettingUp = this;
        GSetUpError.clear();
        struct TReset {
            ~TReset() { GSettingUp = nullptr; }
        } reset;
        const auto setUp = std::move(FSetUp);
        FSetUp = nullptr;
        avhelpers::InitOptions(FOptions, SWS_BICUBIC);
        // The index is looked up now, so it reflects any Exchange or removal made after the task
        // was added.
        setUp(FParent->GetTaskIndex(this));
    }
    TCustomFFmpeg::RunTranscode();
}

// ---- Encoder ----

TCustomEncoder::TCustomEncoder() : FDecoder(std::make_unique<probe::TFFDecoder>()) {
    // Installs the previewer and registers the stream protocol once per encoder, before any task
    // exists.
    InstallPreviewer();
    avhelpers::RegisterStreamProtocol();
}

TCustomEncoder::~TCustomEncoder() {
    // Closures posted by DoProgress hold weak references to FAlive and skip the hand-over once it
    // is gone.
    FAlive.reset();  // posted progress still queued finds nobody
    OnAudioHook = nullptr;
    OnBeforeFindStreamInfo = nullptr;
    OnPreviewBitmap = nullptr;
    OnProgress = nullptr;
    OnVideoInputHook = OnVideoOutputHook = nullptr;
    OnFrameInputHook = OnFrameOutputHook = nullptr;
    {
        // A task ending now sees the handler and counts its delivery, or
        // sees neither.
        std::lock_guard lock(FTerminateLock);
        OnTerminate = nullptr;
        FPendingTasks = 0;
    }
    // Every worker ends before the task list and the locks go.
    for (auto& task : FTasks) task->Stop(true);
    EndDeliveries();
    FTasks.clear();
    FDecoder.reset();
}

bool TCustomEncoder::LoadAVLib(const std::string& folder) {
    FFLoader().SetLibraryPath(folder);
    if (FFLoader().Load(EncoderLibraries)) return true;
    FLastErrMsg = FFLoader().LastErrMsg();
    return false;
}

bool TCustomEncoder::AVLibLoaded() const { return FFLoader().Loaded(EncoderLibraries); }

// The shared decoder's file is closed before the libraries it uses are unloaded.
void TCustomEncoder::UnloadAVLib() {
    FDecoder->CloseFile();
    FFLoader().Unload(EncoderLibraries);
}

// While this thread is running a deferred set-up, the error reported is that set-up's, not the
// encoder's.
const std::string& TCustomEncoder::LastErrMsg() const { return GSettingUp ? GSetUpError : FLastErrMsg; }

std::string& TCustomEncoder::ErrorSlot() { return GSettingUp ? GSetUpError : FLastErrMsg; }

// Raises runtime_error, for example "Cannot AddTask while working.", between Start and ClearTasks.
void TCustomEncoder::CheckBusy(const char* operation) const {
    if (FWorking) throw std::runtime_error(Format("Cannot %s while working.", operation));
}

// A null record resets the file slot to defaults. Otherwise the record is stored with FileName
// filled from fileName when empty. Its option text is applied, except stream-adding and filter
// lines. Then its fields are applied, so a set field wins over the same option in the text.
// TimeStart and ProgramID apply only when set (ProgramID >= 0).
void TCustomEncoder::ApplyInputOptions(TFFmpeg& task, int index, TInputOptions* options,
                                       const std::string& fileName) {
    if (!options) {
        InitInputOptions(task.FInputOptions[static_cast<std::size_t>(index)]);
        return;
    }
    if (options->FileName.empty()) options->FileName = fileName;
    task.FInputOptions[static_cast<std::size_t>(index)] = *options;
    for (const TOptionLine& line : ParseOptionText(options->ExtOptions)) {
        if (OneOf(line.Key, {"newvideo", "newaudio", "newsubtitle", "newdata", "vfilters", "vf"})) continue;
        task.SetExtOption(line.Key, line.Value);
    }
    if (!options->ForceFormat.empty()) task.SetForcedFormat(options->ForceFormat);
    if (options->TimeStart != AV_NOPTS_VALUE) task.SetStartTime(options->TimeStart);
    if (options->ProgramID >= 0) task.SetProgramId(options->ProgramID);
    task.SetReadFolder(options->ReadFolder);
    task.SetExactName(options->ExactName);
}

bool TCustomEncoder::OpenInput(TFFmpeg& task, int index, const std::string& fileName) {
    task.SetReadTimeout(ReadTimeout);
    // An open on the main thread is ended by Stop through FOpening; a
    // deferred task's open on its own thread by the task's own stop.
    const bool mainThreadOpen = GSettingUp != &task;
    if (mainThreadOpen) {
        std::lock_guard lock(FOpeningLock);
        FOpening = &task;
    }
    const bool opened = task.OpenInputFile(fileName);
    if (mainThreadOpen) {
        std::lock_guard lock(FOpeningLock);
        FOpening = nullptr;
    }
    if (!opened) return false;
    // The file's decoder reads through the engine's opened input context rather than opening the
    // file again.
    task.Decoder(index).SetFileHandle(task.InputContext(index));
    return true;
}

// For example, CustomMaxFiles 0 leaves "The maximum number of files must be 1 to N, not 0" and
// makes AddTask return -1.
bool TCustomEncoder::FileLimitTaken() {
    // A limit the engine cannot take is a refusal, not an exception.
    if (CustomMaxFiles >= 1 && CustomMaxFiles <= engine::MaxFilesLimit) return true;
    FLastErrMsg = Format("The maximum number of files must be 1 to %d, not %d", engine::MaxFilesLimit, CustomMaxFiles);
    return false;
}

// Copies the current option, preview and bitmap settings into a new engine. Each callback captures
// the task pointer and looks up the task's index only when it fires. The task is not in the list
// yet, so callbacks fired while it is still being built report index -1.
std::unique_ptr<TFFmpeg> TCustomEncoder::NewTask() {
    auto task = std::make_unique<TFFmpeg>(CustomMaxFiles, this);
    TFFmpeg* t = task.get();
    task->SetHaltOnInvalidOption(HaltOnInvalidOption);
    task->SetVerbose(Verbose);
    engine::TPostHooks hooks;
    if (FPreview) hooks.insert(engine::TPostHook::phPreview);
    if (FPreviewBitmap) hooks.insert(engine::TPostHook::phBitmap);
    task->SetPostHooks(hooks);
    task->SetOnBeforeFindStreamInfo([this](engine::TCustomFFmpeg* e, AVFormatContext* ctx) {
        DoBeforeFindStreamInfo(e, ctx);
    });
    task->SetOnPreviewBitmap([this, t](engine::TCustomFFmpeg*, avhelpers::TBitmap* bitmap, int frame,
                                       std::int64_t pts) { DoPreviewBitmap(t, bitmap, frame, pts); });
    task->SetOnProgress([this, t](engine::TCustomFFmpeg*, int fileIndex, int frame, int fps, float q, double bitrate,
                                  std::int64_t size, std::int64_t duration, std::int64_t total) {
        DoProgress(t, fileIndex, frame, fps, q, bitrate, size, duration, total);
    });
    task->SetOnTerminate([this, t](engine::TCustomFFmpeg*) { DoTerminate(t); });
    return task;
}

// The task is appended only after its first input opens. On any failure, the unique_ptr frees it
// here and -1 is returned with the reason in LastErrMsg. Success returns the new task's list
// index.
int TCustomEncoder::AddTask(const std::string& fileName, TInputOptions* options) {
    CheckBusy("AddTask");
    if (!FileLimitTaken()) return -1;
    std::unique_ptr<TFFmpeg> task;
    try {
        task = NewTask();
        ApplyInputOptions(*task, 0, options, fileName);
        if (!OpenInput(*task, 0, fileName)) {
            FLastErrMsg = task->LastErrMsg();
            return -1;
        }
    } catch (const std::exception& e) {
        FLastErrMsg = e.what();
        return -1;
    }
    FTasks.push_back(std::move(task));
    return static_cast<int>(FTasks.size()) - 1;
}

// Nothing is opened now. When the task starts, setUp is called on its converting thread with the
// task's index, and it adds files through AddInputFile and SetOutputFile.
int TCustomEncoder::AddDeferredTask(std::function<void(int taskIndex)> setUp) {
    CheckBusy("AddTask");
    if (!FileLimitTaken()) return -1;
    std::unique_ptr<TFFmpeg> task = NewTask();
    task->Defer(std::move(setUp));
    FTasks.push_back(std::move(task));
    return static_cast<int>(FTasks.size()) - 1;
}

int TCustomEncoder::AddTask(const std::string& fileName, const std::string& optionText) {
    TInputOptions options = InputOptionsFromText(optionText);
    return AddTask(fileName, &options);
}

int TCustomEncoder::AddStreamTask(const void* stream, const std::string& privateData, TInputOptions* options) {
    return AddTask(StreamName(stream, privateData), options);
}

// The new input takes the next free slot. Once MaxFiles inputs are open, for example 4, the call
// fails with "max input files 4 reached".
bool TCustomEncoder::AddInputFile(int taskIndex, const std::string& fileName, TInputOptions* options) {
    TFFmpeg& task = *FTasks.at(static_cast<std::size_t>(taskIndex));
    // A deferred task's own set-up may add inputs while the encoder counts as working.
    if (&task != GSettingUp) CheckBusy("AddInputFile");
    const int index = task.nb_input_files();
    if (index >= task.MaxFiles()) {
        ErrorSlot() = Format("max input files %d reached", task.MaxFiles());
        return false;
    }
    try {
        task.SetHaltOnInvalidOption(HaltOnInvalidOption);
        ApplyInputOptions(task, index, options, fileName);
        if (!OpenInput(task, index, fileName)) {
            // A failed open resets the slot, so the stored record does not describe a file that
            // never opened.
            InitInputOptions(task.FInputOptions[static_cast<std::size_t>(index)]);
            ErrorSlot() = task.LastErrMsg();
            return false;
        }
    } catch (const std::exception& e) {
        ErrorSlot() = e.what();
        return false;
    }
    return true;
}

bool TCustomEncoder::AddInputFile(int taskIndex, const std::string& fileName, const std::string& optionText) {
    TInputOptions options = InputOptionsFromText(optionText);
    return AddInputFile(taskIndex, fileName, &options);
}

namespace {

// An output record's own fields, applied in their order after its option
// text: a field that is set wins over the text; a field left at its default
// leaves what the text set. (Codecs, presets, the size and the filters are
// the other way round: the text's "def_" values fill only empty fields.)
void ApplyOutputFields(TFFmpeg& task, const TOutputOptions& o) {
    if (!o.ForceFormat.empty()) task.SetForcedFormat(o.ForceFormat);
    if (o.PacketSize > 0) task.SetLibOptionInt("packetsize", o.PacketSize);
    if (o.MuxRate > 0) task.SetLibOptionInt("muxrate", o.MuxRate);
    if (o.MuxDelay > 0) task.SetMuxMaxDelay(o.MuxDelay);
    if (o.MuxPreload > 0) task.SetMuxPreload(o.MuxPreload);
    if (o.DisableAudio) task.SetExtOption("an", "1");
    // 0 is a valid volume here; only a negative value means unset.
    if (o.AudioVolume >= 0) task.SetAudioVolume(o.AudioVolume);
    if (o.AudioChannels > 0) task.SetAudioChannels(o.AudioChannels);
    if (o.AudioSampleRate > 0) task.SetAudioRate(o.AudioSampleRate);
    // Audio and video bitrates apply only with TargetType ttIgnore; with a target, ApplyTarget in
    // SetOutputFile has already run.
    if (o.AudioBitrate > 0 && o.TargetType == ttIgnore) task.SetBitrate("ab", std::to_string(o.AudioBitrate));
    if (o.AudioBitRateTolerance > 0) task.SetLibOptionInt("abt", o.AudioBitRateTolerance);
    if (!o.AudioLanguage.empty()) task.SetExtOption("alang", o.AudioLanguage);
    if (o.AudioSyncMethod != 0) task.SetAudioSyncMethod(o.AudioSyncMethod);
    if (!o.AudioTag.empty()) task.SetCodecTag("atag", o.AudioTag);
    if (o.DisableVideo) task.SetExtOption("vn", "1");
    if (!o.FrameRate.empty()) task.SetFrameRate(o.FrameRate);
    if (!o.FrameAspectRatio.empty()) task.SetAspectRatio(o.FrameAspectRatio);
    if (o.GroupPictureSize > 0) task.SetLibOptionInt("g", o.GroupPictureSize);
    if (o.VideoBitrate > 0 && o.TargetType == ttIgnore) task.SetBitrate("vb", std::to_string(o.VideoBitrate));
    if (o.VideoMaxRate > 0) task.SetLibOptionInt("maxrate", o.VideoMaxRate);
    if (o.VideoMinRate > 0) task.SetLibOptionInt("minrate", o.VideoMinRate);
    if (o.VideoBitRateTolerance > 0) task.SetLibOptionInt("bt", o.VideoBitRateTolerance);
    if (o.VideoBufSize > 0) task.SetLibOptionInt("bufsize", o.VideoBufSize);
    // -1 means unset, so 0 is still passed on.
    if (o.VideoSyncMethod != -1) task.SetVideoSyncMethod(o.VideoSyncMethod);
    if (!o.VideoTag.empty()) task.SetCodecTag("vtag", o.VideoTag);
    if (!o.VideoLanguage.empty()) task.SetExtOption("vlang", o.VideoLanguage);
    if (o.DisableSubtitle) task.SetExtOption("sn", "1");
    if (!o.SubtitleLanguage.empty()) task.SetExtOption("slang", o.SubtitleLanguage);
    if (o.InputSync) task.SetExtOption("isync", "1");
    if (o.CopyTimestamp) task.SetExtOption("copyts", "1");
    if (o.TimeStart != AV_NOPTS_VALUE) task.SetStartTime(o.TimeStart);
    if (o.TimeLength != AV_NOPTS_VALUE) task.SetRecordingTime(o.TimeLength);
    // TimeStamp 0 stamps the current time, a positive value is a local day count converted by
    // UnixSeconds, and a negative value sets nothing.
    if (o.Info.TimeStamp == 0)
        task.SetRecordingTimestamp(std::time(nullptr));
    else if (o.Info.TimeStamp > 0)
        task.SetRecordingTimestamp(UnixSeconds(o.Info.TimeStamp));
    if (o.Info.Year > 0) task.AddMetadata("year", std::to_string(o.Info.Year));
    if (o.Info.Track > 0) task.AddMetadata("track", std::to_string(o.Info.Track));
    const std::pair<const char*, const std::string*> texts[] = {
        {"title", &o.Info.Title},     {"author", &o.Info.Author}, {"copyright", &o.Info.Copyright},
        {"comment", &o.Info.Comment}, {"album", &o.Info.Album},   {"genre", &o.Info.Genre}};
    for (const auto& [key, value] : texts)
        if (!value->empty()) task.AddMetadata(key, *value);
}

} // namespace

// Only the hooks the record asks for are connected. Each hook forwards to the encoder with the
// task pointer, and its index is resolved there.
void TCustomEncoder::ConnectOutputHooks(TFFmpeg& task, const TOutputOptions& o) {
    TFFmpeg* t = &task;
    if (o.AudioHook)
        task.SetOnAudioHook([this, t](engine::TCustomFFmpeg*, std::int64_t pts, std::uint8_t* samples,
                                      int size, int rate, int channels, AVSampleFormat format) {
            DoAudioHook(t, pts, samples, size, rate, channels, format);
        });
    if (o.VideoInputHook)
        task.SetOnInputVideoHook([this, t](engine::TCustomFFmpeg*, avhelpers::TBitmap* b, int n,
                                           std::int64_t pts, bool& update, bool& stop) {
            DoInputVideoHook(t, b, n, pts, update, stop);
        });
    if (o.VideoOutputHook)
        task.SetOnOutputVideoHook([this, t](engine::TCustomFFmpeg*, avhelpers::TBitmap* b, int n,
                                            std::int64_t pts, bool& update, bool& stop) {
            DoOutputVideoHook(t, b, n, pts, update, stop);
        });
    if (o.FrameInputHook)
        task.SetOnInputFrameHook([this, t](engine::TCustomFFmpeg*, AVFrame* p, AVPixelFormat f, int n, int w,
                                           int h, std::int64_t pts) { DoInputFrameHook(t, p, f, n, w, h, pts); });
    if (o.FrameOutputHook)
        task.SetOnOutputFrameHook([this, t](engine::TCustomFFmpeg*, AVFrame* p, AVPixelFormat f, int n, int w,
                                            int h, std::int64_t pts) {
            DoOutputFrameHook(t, p, f, n, w, h, pts);
        });
}

// The order of steps matters. The record is stored, and its codec, preset, size and filter fields
// seed the def_ list, where option text fills only the empty ones. Then come the target, codecs,
// preset, the remaining text and the record fields, then size and filters. After the output opens,
// each new* line takes queued values of its kind. For example, with no VideoCodec and text
// "vcodec=x\nnewvideo=1", def_vcodec becomes x for the main stream and the queued vcodec=x goes to
// the added stream.
bool TCustomEncoder::SetOutputFile(int taskIndex, const std::string& fileName, TOutputOptions* options) {
    TFFmpeg& task = *FTasks.at(static_cast<std::size_t>(taskIndex));
    if (&task != GSettingUp) CheckBusy("SetOutputFile");
    const int index = task.nb_output_files();
    if (index >= task.MaxFiles()) {
        ErrorSlot() = Format("max output files %d reached", task.MaxFiles());
        return false;
    }
    // Lines "name=value": the def_ entries first, then queued codec, size and
    // filter lines for the streams that "new*" options add.
    std::vector<TOptionLine> defaults;
    // Returns the first matching entry. Because the def_ entries come first, a queued line never
    // shadows them.
    auto listValue = [&](const std::string& name) -> std::string {
        for (const TOptionLine& line : defaults)
            if (line.Key == name) return line.Value;
        return {};
    };
    bool join = false;
    try {
        task.SetHaltOnInvalidOption(HaltOnInvalidOption);
        if (options) {
            if (options->FileName.empty()) options->FileName = fileName;
            task.FOutputOptions[static_cast<std::size_t>(index)] = *options;
            const TOutputOptions& o = *options;
            defaults = {{"def_acodec", o.AudioCodec}, {"def_vcodec", o.VideoCodec}, {"def_scodec", o.SubtitleCodec},
                        {"def_dcodec", o.DataCodec},   {"def_fpre", o.FilePreset},   {"def_s", o.FrameSize},
                        {"def_vf", o.VideoFilters}};
            const std::vector<TOptionLine> text = ParseOptionText(o.ExtOptions);
            for (TOptionLine line : text) {
                if (!OneOf(line.Key, {"acodec", "vcodec", "scodec", "dcodec", "s", "vfilters", "vf"}) ||
                    line.Value.empty())
                    continue;
                if (line.Key == "vfilters") line.Key = "vf";
                for (TOptionLine& d : defaults)
                    if (d.Key == "def_" + line.Key && d.Value.empty()) {
                        d.Value = line.Value;
                        break;
                    }
                // Every codec, size and filter line is also queued in text order, including one
                // that just filled a def_ slot.
                defaults.push_back(line);
            }
            if (o.TargetType != ttIgnore) {
                // TargetType picks its index in this table, and NormType maps to pal, ntsc or
                // auto. An unset NormDefault, or any value other than ntPAL, counts as ntsc.
                static const char* const types[] = {"", "vcd", "svcd", "dvd"};
                task.ApplyTarget(types[o.TargetType],
                                 o.NormType == ntPAL    ? "pal"
                                 : o.NormType == ntNTSC ? "ntsc"
                                                        : "auto",
                                 o.NormDefault == ntPAL ? "pal" : "ntsc");
            }
            for (const char* codec : {"acodec", "vcodec", "scodec", "dcodec"}) {
                const std::string value = listValue(std::string("def_") + codec);
                if (!value.empty()) task.SetCodecName(codec, value);
            }
            if (const std::string preset = listValue("def_fpre"); !preset.empty()) task.LoadPresetFile("fpre", preset);
            // The remaining text options are applied now; the skipped keys are handled through the
            // def_ list or after the output opens.
            for (const TOptionLine& line : text) {
                if (OneOf(line.Key, {"newvideo", "newaudio", "newsubtitle", "newdata", "vfilters", "vf", "acodec",
                                     "vcodec", "scodec", "dcodec", "s"}))
                    continue;
                task.SetExtOption(line.Key, line.Value);
            }

            // Fields go after the text, so a set field overrides the same option given as text.
            ApplyOutputFields(task, o);
            if (const std::string size = listValue("def_s"); !size.empty()) task.SetFrameSize(size);
            if (const std::string filters = listValue("def_vf"); !filters.empty()) task.SetVideoFilters(filters);

            ConnectOutputHooks(task, o);
            task.SetHookBitsPixel(o.VideoHookBitsPixel);
            join = o.Join;
        } else {
            InitOutputOptions(task.FOutputOptions[static_cast<std::size_t>(index)]);
        }

        task.SetReadTimeout(ReadTimeout);
        // Without a record there is no descriptor to write to, and -1 is passed.
        if (task.OpenOutputFile(fileName, join, options ? options->FileDescriptor : -1) < 0) {
            ErrorSlot() = task.LastErrMsg();
            InitOutputOptions(task.FOutputOptions[static_cast<std::size_t>(index)]);
            return false;
        }
        if (options) {
            // Each additional stream takes the next queued codec (and size and filters) of its kind.
            auto apply = [&](const std::string& name) {
                // A queued value is used once and erased, so the next stream of the same kind
                // takes the next one. With none left, the def_ value applies, which may be empty.
                for (auto it = defaults.begin(); it != defaults.end(); ++it) {
                    if (it->Key == name) {
                        const std::string value = it->Value;
                        defaults.erase(it);
                        task.SetExtOption(name, value);
                        return;
                    }
                }
                task.SetExtOption(name, listValue("def_" + name));
            };
            for (const TOptionLine& line : ParseOptionText(options->ExtOptions)) {
                if (line.Key == "newaudio") apply("acodec");
                else if (line.Key == "newvideo") {
                    apply("vcodec");
                    apply("s");
                    apply("vf");
                } else if (line.Key == "newsubtitle") apply("scodec");
                else if (line.Key == "newdata") apply("dcodec");
                else continue;
                task.SetExtOption(line.Key, line.Value);
            }
        }
        // Expanding the joined output comes last, after every added stream exists.
        if (join) task.ExpandJoinedOutput();
    } catch (const std::exception& e) {
        ErrorSlot() = e.what();
        return false;
    }
    return true;
}

// Hook and join flags count as on for any value but "0", so "join=1" and "join=" both turn joining
// on. A bad videohookbitspixel falls back to 24. Every other key passes on as option text.
bool TCustomEncoder::SetOutputFile(int taskIndex, const std::string& fileName, const std::string& optionText) {
    TOutputOptions options;
    auto flag = [](const std::string& value) { return value != "0"; };
    for (const TOptionLine& line : ParseOptionText(optionText)) {
        const std::string& k = line.Key;
        if (k == "audiohook") options.AudioHook = flag(line.Value);
        else if (k == "videoinputhook") options.VideoInputHook = flag(line.Value);
        else if (k == "videooutputhook") options.VideoOutputHook = flag(line.Value);
        else if (k == "frameinputhook") options.FrameInputHook = flag(line.Value);
        else if (k == "frameoutputhook") options.FrameOutputHook = flag(line.Value);
        else if (k == "join") options.Join = flag(line.Value);
        else if (k == "videohookbitspixel") {
            int bits = 24;
            options.VideoHookBitsPixel = TryStrToInt(line.Value, bits) ? bits : 24;
        } else if (k == "timestart") options.TimeStart = Int64OrUnset(line.Value);
        else if (k == "timelength") options.TimeLength = Int64OrUnset(line.Value);
        else options.ExtOptions += line.Key + "=" + line.Value + "\n";
    }
    return SetOutputFile(taskIndex, fileName, &options);
}

bool TCustomEncoder::SetOutputStream(int taskIndex, const void* stream, TOutputOptions* options,
                                     const std::string& privateData) {
    return SetOutputFile(taskIndex, StreamName(stream, privateData), options);
}

void TCustomEncoder::ClearTasks() {
    // Allowed when idle, or after a run has ended. Queued termination notices are waited for
    // first, so no handler still runs against a task being freed.
    if (FWorking && !FTerminated) throw std::runtime_error("Cannot ClearTasks while working.");
    WaitForDeliveries();
    FLastErrMsg.clear();
    {
        // Not while a start holds a task (see StartNextTask).
        std::lock_guard lock(FTerminateLock);
        FTasks.clear();
        FCompleteTasks = 0;
        FCurrentTask = -1;
        FPendingTasks = 0;
        FThreadMode = false;
    }
    FTerminated = false;
    FWorking = false;
    FPaused = false;
}

void TCustomEncoder::Exchange(int index1, int index2) {
    CheckBusy("Exchange");
    std::swap(FTasks.at(static_cast<std::size_t>(index1)), FTasks.at(static_cast<std::size_t>(index2)));
}

void TCustomEncoder::RemoveTask(int taskIndex) {
    CheckBusy("RemoveTask");
    FTasks.at(static_cast<std::size_t>(taskIndex));  // an index outside the list raises
    FTasks.erase(FTasks.begin() + taskIndex);
}

// Linear search; -1 for a task no longer in the list.
int TCustomEncoder::GetTaskIndex(const TFFmpeg* task) const {
    for (std::size_t i = 0; i < FTasks.size(); ++i)
        if (FTasks[i].get() == task) return static_cast<int>(i);
    return -1;
}

void TCustomEncoder::SetPostHookOfEveryTask(engine::TPostHook hook, bool on) {
    for (auto& task : FTasks) {
        engine::TPostHooks hooks = task->PostHooks();
        if (on)
            hooks.insert(hook);
        else
            hooks.erase(hook);
        task->SetPostHooks(hooks);
    }
}

// Applies to the tasks already listed; tasks added later get the flag through NewTask.
void TCustomEncoder::SetPreview(bool value) {
    FPreview = value;
    SetPostHookOfEveryTask(engine::TPostHook::phPreview, value);
}

void TCustomEncoder::SetPreviewBitmap(bool value) {
    FPreviewBitmap = value;
    SetPostHookOfEveryTask(engine::TPostHook::phBitmap, value);
}

// ---- Running ----

void TCustomEncoder::Start(int threadCount) {
    // Raising FRunNumber makes progress posted during an earlier run find a different number and
    // skip its hand-over.
    CheckBusy("StartTask");
    {
        std::lock_guard progress(FProgressLock);
        ++FRunNumber;
        FPostedProgress.clear();
        FProgressQueued = false;
    }
    {
        std::lock_guard lock(FTerminateLock);
        FCompleteTasks = 0;
        FCurrentTask = 0;
        FPendingTasks = static_cast<int>(FTasks.size());
        FTerminated = false;
        FThreadMode = threadCount > 0;
        FWorking = true;
        FPaused = false;
        // An empty list ends at once; otherwise the run would never end and
        // the list could not be cleared.
        if (FTasks.empty()) {
            EndOfRun();
            return;
        }
    }
    // The run's own copy: a final notice's handler may clear the list (and
    // the encoder's run state) while this loop still counts.
    const bool threaded = threadCount > 0;
    // With threads, only threadCount tasks start here and later ones are started by DoTerminate.
    // For example, with 5 tasks, Start(2) starts two workers and returns. Without threads, each
    // StartNextTask converts its task to the end before the loop goes on.
    int threads = threadCount;
    for (;;) {
        {
            std::lock_guard lock(FTerminateLock);
            if (FPendingTasks <= 0) break;
        }
        // Not under the lock: without threads the task converts right here,
        // and a Stop from elsewhere must still get through.
        StartNextTask();
        if (threaded && --threads <= 0) break;
    }
}

void TCustomEncoder::StartNextTask() {
    std::unique_lock lock(FTerminateLock);
    if (FPendingTasks <= 0) return;
    --FPendingTasks;
    TFFmpeg* task = FTasks[static_cast<std::size_t>(FCurrentTask)].get();
    ++FCurrentTask;
    const bool threaded = FThreadMode;
    // The report interval is FProgressInterval scaled by 1000, so 500 becomes 500000.
    task->SetReportInterval(static_cast<std::int64_t>(FProgressInterval) * 1000);
    // A worker's start is quick and stays under the lock, so that a Stop and
    // a final notice that clears the list cannot free the task meanwhile. A
    // run without threads converts right here, where a Stop must get through.
    if (!threaded) lock.unlock();
    task->StartConvert(threaded, ThreadPriority);
}

void TCustomEncoder::Pause() {
    // Does nothing when no run is active or the tasks are already paused.
    if (!FWorking || FPaused) return;
    for (auto& task : FTasks) task->Pause();
    FPaused = true;
}

void TCustomEncoder::Resume() {
    if (!FWorking || !FPaused) return;
    for (auto& task : FTasks) task->Resume();
    FPaused = false;
}

// An open in progress on the main thread is interrupted first. Setting no pending tasks then
// blocks further starts, even when no run is active, and finally each listed task is stopped.
void TCustomEncoder::Stop(bool wait) {
    {
        std::lock_guard lock(FOpeningLock);
        if (FOpening) FOpening->Stop(false);
    }
    {
        std::lock_guard lock(FTerminateLock);
        FPendingTasks = 0;
    }
    if (!FWorking) return;
    FPaused = false;
    for (auto& task : FTasks) task->StopOrTerminate(wait);
}

// ---- Events ----

void TCustomEncoder::DoTerminate(TFFmpeg* task) {
    // One task's end at a time, from whichever thread it comes (its worker,
    // a termination thread, or the run's own thread without threads): its
    // notice, its count, the next start and the run's end stay in turn.
    std::lock_guard lock(FTerminateLock);
    if (OnTerminate) {
        const TTerminateInfo info{GetTaskIndex(task), task->Finished(), task->FatalException(),
                                  task->FatalMessage()};
        // A threaded run, or an end outside any run, goes through the delivery queue. In a run
        // without threads, the handler is called here on the run's own thread.
        if (FThreadMode || !FWorking)
            Deliver(info);
        else
            OnTerminate(this, info);
    }
    ++FCompleteTasks;
    // With 3 tasks and 2 threads: when t0 ends, one task is still pending, so t2 starts. When t1
    // ends, the count is 2 of 3. When t2 ends, the count reaches 3 and EndOfRun runs.
    if (FPendingTasks < 1) {
        // Once: a task counted twice must not end the run twice.
        if (FCompleteTasks == static_cast<int>(FTasks.size())) EndOfRun();
    } else if (FThreadMode) {
        StartNextTask();
    }
}

void TCustomEncoder::EndOfRun() {
    // The final notice's delivery is counted before the run shows as ended,
    // so nobody who waits for the deliveries after seeing the end misses it.
    // Called under the run lock.
    const bool delivered = OnTerminate && (FThreadMode || !FWorking);
    // Counting before setting FTerminated means a waiter that sees the end also sees this delivery
    // pending.
    if (delivered) ++FActiveDeliveries;
    // Ended before the final event goes out: its handler may clear the list.
    FTerminated = true;
    if (OnTerminate) {
        // Task index -1 with Finished set marks the run's end, not a task's.
        const TTerminateInfo info{-1, true, false, ""};
        if (delivered)
            Deliver(info, true);
        else
            OnTerminate(this, info);
    }
}


// The handler is copied when queued, so clearing OnTerminate afterwards still delivers what is
// already queued. The delivery thread is created on the first delivery. An exception from a
// handler is logged and does not reach the delivery thread.
void TCustomEncoder::Deliver(const TTerminateInfo& info, bool counted) {
    // Terminations never make a worker wait for the main thread: one delivery
    // thread hands them over, in the order the tasks ended, so the run's
    // final notice always comes after every task's.
    TTerminateEvent handler = OnTerminate;
    const bool inMainThread = TriggerEventInMainThread;
    std::lock_guard lock(FDeliveryLock);
    if (!counted) ++FActiveDeliveries;
    FDeliveryQueue.push_back([this, handler, info, inMainThread] {
        const auto call = [&] {
            ++GInsideDelivery;
            try {
                handler(this, info);
            } catch (const std::exception& e) {
                FFLogger().Log(this, llError, e.what());
            } catch (...) {
                FFLogger().Log(this, llError, "a termination handler failed");
            }
            --GInsideDelivery;
        };
        // Whether to use the main thread is fixed when the notice is queued, from
        // TriggerEventInMainThread at that time.
        if (inMainThread)
            CallInMainThread(call);
        else
            call();
    });
    if (!FDeliveryThread.joinable()) FDeliveryThread = std::thread([this] { DeliverInTurn(); });
    FDeliveryWake.notify_one();
}

// Each notice runs outside the lock, so workers and handlers can queue more meanwhile. The thread
// returns only once ending is set and the queue is empty.
void TCustomEncoder::DeliverInTurn() {
    std::unique_lock lock(FDeliveryLock);
    for (;;) {
        FDeliveryWake.wait(lock, [this] { return FDeliveryEnding || !FDeliveryQueue.empty(); });
        if (FDeliveryQueue.empty()) return;  // ending, and everything is delivered
        {
            // Released before the count drops: the handler's captures go with it.
            const std::function<void()> next = std::move(FDeliveryQueue.front());
            FDeliveryQueue.pop_front();
            lock.unlock();
            next();
        }
        // The count drops after the closure and its captured handler are destroyed, so
        // WaitForDeliveries returns only once they are released.
        --FActiveDeliveries;
        lock.lock();
    }
}

// After stopping, this waits up to 30 seconds for the run to show as ended while serving the main
// thread, then waits for every queued notice.
void TCustomEncoder::StopAndHandOver() {
    Stop(true);
    // Stopped tasks still send their ends, then the run's final notice.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    WaitServingMainThread([&] { return FWorking && !FTerminated && std::chrono::steady_clock::now() < deadline; });
    WaitForDeliveries();
}

void TCustomEncoder::WaitServingMainThread(const std::function<bool()>& pending) {
    // A delivery may wait for the main thread: keep serving it meanwhile.
    while (pending()) {
        // On the main thread, posted work is run while waiting, so a delivery waiting for the main
        // thread can finish.
        if (IsMainThread())
            PumpMainThreadQueue(std::chrono::milliseconds(5));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void TCustomEncoder::WaitForDeliveries() {
    // A handler that clears the list runs inside a delivery and cannot wait
    // for its own delivery to end; the ones after it need nothing it clears.
    if (GInsideDelivery > 0) return;
    WaitServingMainThread([&] { return FActiveDeliveries > 0; });
}

void TCustomEncoder::EndDeliveries() {
    // Joining the delivery thread from inside one of its own handlers could never return, so the
    // process aborts with a message instead.
    if (GInsideDelivery > 0) {
        // Its own delivery thread would be joined from inside itself.
        std::fprintf(stderr, "zconv: an encoder was destroyed from inside its own termination handler\n");
        std::abort();
    }
    WaitForDeliveries();
    {
        std::lock_guard lock(FDeliveryLock);
        FDeliveryEnding = true;
    }
    FDeliveryWake.notify_one();
    if (FDeliveryThread.joinable()) FDeliveryThread.join();
}

// In a run whose reports are posted to the main thread, only the latest report per task is kept,
// and a single hand-over is queued at a time. For example, three reports from task 0 and one from
// task 1 before the main thread runs give two handler calls, task 0's latest first, as the map
// orders by index.
void TCustomEncoder::DoProgress(TFFmpeg* task, int fileIndex, int frameNumber, int fps, float quality,
                                double bitrate, std::int64_t currentSize, std::int64_t currentDuration,
                                std::int64_t totalDuration) {
    if (!OnProgress) return;
    std::lock_guard lock(FProgressLock);
    FProgressInfo = TProgressInfo{GetTaskIndex(task), fileIndex, frameNumber, fps, quality,
                                  static_cast<float>(bitrate), currentSize, currentDuration, totalDuration};
    if (TriggerEventInMainThread && PostProgress) {
        FPostedProgress[FProgressInfo.TaskIndex] = FProgressInfo;
        if (FProgressQueued) return;
        FProgressQueued = true;
        PostToMainThread([alive = std::weak_ptr<TCustomEncoder*>(FAlive), run = FRunNumber] {
            const auto self = alive.lock();
            if (self && (*self)->FRunNumber == run) (*self)->HandOverProgress();
        });
        return;
    }
    if (TriggerEventInMainThread)
        CallInMainThread([&] { OnProgress(this, &FProgressInfo); });
    else
        OnProgress(this, &FProgressInfo);
}

// Reports are taken under the lock, but handlers are called outside it, so tasks can post new
// reports meanwhile.
void TCustomEncoder::HandOverProgress() {
    std::map<int, TProgressInfo> reports;
    {
        std::lock_guard lock(FProgressLock);
        reports.swap(FPostedProgress);
        FProgressQueued = false;
    }
    for (auto& [task, info] : reports)
        if (OnProgress) OnProgress(this, &info);
}

void TCustomEncoder::DoPreviewBitmap(TFFmpeg* task, avhelpers::TBitmap* bitmap, int frameNumber, std::int64_t pts) {
    if (!OnPreviewBitmap) return;
    // All tasks share one FPreviewInfo, so the lock is held through the handler call and tasks
    // take turns.
    std::lock_guard lock(FPreviewLock);
    FPreviewInfo = TPreviewInfo{GetTaskIndex(task), bitmap, frameNumber, pts};
    if (TriggerEventInMainThread)
        CallInMainThread([&] { OnPreviewBitmap(this, FPreviewInfo); });
    else
        OnPreviewBitmap(this, FPreviewInfo);
}

void TCustomEncoder::DoBeforeFindStreamInfo(engine::TCustomFFmpeg* task, AVFormatContext* ctx) {
    if (!OnBeforeFindStreamInfo) return;
    std::lock_guard lock(FFindStreamLock);
    if (TriggerEventInMainThread)
        CallInMainThread([&] { OnBeforeFindStreamInfo(task, ctx); });
    else
        OnBeforeFindStreamInfo(task, ctx);
}

namespace {

// The handler may change Update and StopHook in the shared record, and these are copied back to
// the engine's flags. The lock keeps tasks from overwriting one another's record mid-call.
void RunVideoHook(const TVideoHookEvent& handler, TCustomEncoder* sender, std::mutex& lock, THookInfo& info,
                  int taskIndex, avhelpers::TBitmap* bitmap, int frameNumber, std::int64_t pts, bool& update,
                  bool& stop) {
    if (!handler) return;
    std::lock_guard guard(lock);
    info = THookInfo{taskIndex, bitmap, frameNumber, pts, update, stop};
    handler(sender, &info);
    update = info.Update;
    stop = info.StopHook;
}

void RunFrameHook(const TFrameHookEvent& handler, TCustomEncoder* sender, std::mutex& lock, TFrameHookInfo& info,
                  int taskIndex, AVFrame* picture, AVPixelFormat pixFmt, int frameNumber, int width, int height,
                  std::int64_t pts) {
    if (!handler) return;
    std::lock_guard guard(lock);
    // The record is shared by input and output frame hooks of every task, so it is filled and used
    // only under the lock.
    info = TFrameHookInfo{taskIndex, frameNumber, picture, pixFmt, width, height, pts};
    handler(sender, &info);
}

} // namespace

void TCustomEncoder::DoInputVideoHook(TFFmpeg* task, avhelpers::TBitmap* bitmap, int frameNumber, std::int64_t pts,
                                      bool& update, bool& stop) {
    RunVideoHook(OnVideoInputHook, this, FVideoHookLock, FVideoHookInfo, GetTaskIndex(task), bitmap, frameNumber, pts,
                 update, stop);
}

void TCustomEncoder::DoOutputVideoHook(TFFmpeg* task, avhelpers::TBitmap* bitmap, int frameNumber, std::int64_t pts,
                                       bool& update, bool& stop) {
    RunVideoHook(OnVideoOutputHook, this, FVideoHookLock, FVideoHookInfo, GetTaskIndex(task), bitmap, frameNumber,
                 pts, update, stop);
}

void TCustomEncoder::DoInputFrameHook(TFFmpeg* task, AVFrame* picture, AVPixelFormat pixFmt, int frameNumber,
                                      int width, int height, std::int64_t pts) {
    RunFrameHook(OnFrameInputHook, this, FFrameHookLock, FFrameHookInfo, GetTaskIndex(task), picture, pixFmt,
                 frameNumber, width, height, pts);
}

void TCustomEncoder::DoOutputFrameHook(TFFmpeg* task, AVFrame* picture, AVPixelFormat pixFmt, int frameNumber,
                                       int width, int height, std::int64_t pts) {
    RunFrameHook(OnFrameOutputHook, this, FFrameHookLock, FFrameHookInfo, GetTaskIndex(task), picture, pixFmt,
                 frameNumber, width, height, pts);
}

void TCustomEncoder::DoAudioHook(TFFmpeg* task, std::int64_t pts, std::uint8_t* samples, int size, int sampleRate,
                                 int channels, AVSampleFormat sampleFormat) {
    if (!OnAudioHook) return;
    // Audio hooks from all tasks are serialised by one lock, so a slow handler holds up every task
    // that reports audio.
    std::lock_guard lock(FAudioHookLock);
    OnAudioHook(this, GetTaskIndex(task), pts, samples, size, sampleRate, channels, sampleFormat);
}

} // namespace encoder
