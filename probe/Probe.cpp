/*
 * Probes media inputs through runtime-loaded FFmpeg libraries: it loads the libraries, opens an
 * input under a read deadline, finds its stream parameters, caches the stream counts and the first
 * stream index of each kind, and then answers stream and container queries or builds a multi-line
 * text report. All queries read the shared FFileHandle and the counts that RefreshFileInfo caches
 * from it, so RefreshFileInfo runs after every change of handle. LoadAVLib must succeed before
 * LoadFile or SetFileHandle, whose CheckLibraries throws otherwise, and a file must be open before
 * any query. Query failures return empty or default values and leave the reason in FLastErrMsg.
 */
#include "probe/Probe.h"

#include "avbind/FFLoad.h"
#include "avbind/Platform.h"
#include "avhelpers/FFUtils.h"
#include "avhelpers/UnicodeProtocol.h"
#include "avhelpers/WaitingInput.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace probe {

namespace {

using avbind::avcodec;
using avbind::avformat;
using avbind::avutil;
using avbind::Format;
using avbind::TLibrary;
using avbind::TLogLevel;

// The microsecond time base (AV_TIME_BASE units), the target of every av_rescale_q here.
constexpr AVRational MicrosecondBase{1, AV_TIME_BASE};

// An integer metadata value; 0 when absent or not a whole number.
int MetadataInt(const AVDictionary* metadata, const char* key) {
    // Leading and trailing spaces and tabs are ignored, but the rest must be one whole number: "
    // 2021 " gives 2021, while "2021/2" or "12abc" give 0.
    const std::string text = avhelpers::GetMetadataValue(metadata, key, "");
    const char* begin = text.c_str();
    while (*begin == ' ' || *begin == '\t') ++begin;
    if (*begin == '\0') return 0;
    char* end = nullptr;
    // strtol sets errno only on failure, so a stale ERANGE left by an earlier call would otherwise
    // reject a valid value.
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    while (*end == ' ' || *end == '\t') ++end;
    // The int range check matters where long is wider than int.
    if (*end != '\0' || errno == ERANGE || value < INT_MIN || value > INT_MAX) return 0;
    return static_cast<int>(value);
}

// The "creation_time" entry in microseconds since 1970; 0 when absent or unreadable.
std::int64_t CreationTime(const AVDictionary* metadata) {
    const std::string text = avhelpers::GetMetadataValue(metadata, "creation_time", "");
    std::int64_t value = 0;
    // With a duration flag of 0, av_parse_time reads a date and gives microseconds since 1970; a
    // negative return means the text could not be parsed.
    if (text.empty() || avutil.av_parse_time(&value, text.c_str(), 0) < 0) return 0;
    return value;
}

// "%d.%.6d" of microseconds, with the sign in front of the whole number.
std::string SecondsText(std::int64_t microseconds) {
    const char* sign = microseconds < 0 ? "-" : "";
    // The magnitude is taken in unsigned arithmetic so INT64_MIN does not overflow: -1500000 gives
    // "-1.500000" and 2500001 gives "2.500001".
    const std::uint64_t magnitude = microseconds < 0 ? 0 - static_cast<std::uint64_t>(microseconds)
                                                     : static_cast<std::uint64_t>(microseconds);
    return Format("%s%" PRIu64 ".%.6" PRIu64, sign, magnitude / 1000000, magnitude % 1000000);
}

// The bounds are inclusive: 1024 gives "1024 Byte", 1025 gives "1.00 KB" and 1048576 gives
// "1024.00 KB". The -1 of an unloaded probe prints as "-1 Byte".
std::string SizeText(std::int64_t size) {
    const double value = static_cast<double>(size);
    if (size <= 1024) return Format("%" PRId64 " Byte", size);
    if (size <= 1024 * 1024) return Format("%.2f KB", value / 1024);
    if (size <= 1024 * 1024 * 1024) return Format("%.2f MB", value / (1024 * 1024));
    // The 1024.0 factor keeps the gigabyte divisor in double arithmetic.
    return Format("%.2f GB", value / (1024.0 * 1024 * 1024));
}

// Local "yyyy-mm-dd hh:nn:ss" of microseconds since 1970.
std::string LocalDateTime(std::int64_t microseconds) {
    // Sub-second digits are dropped by the integer division. localtime_r is the reentrant POSIX
    // form, and its failure gives "N/A".
    const std::time_t seconds = static_cast<std::time_t>(microseconds / 1000000);
    std::tm local{};
    if (!localtime_r(&seconds, &local)) return "N/A";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// A rate for a stream line: hundredths when it has them, "k" for whole thousands.
std::string RateText(double value, const char* name) {
    // Rounding to hundredths picks the form. 29.97 gives 2997, which has a remainder, so the
    // result is ", 29.97 fps". 25 gives 2500, so ", 25 fps". 90000 gives 9000000, a multiple of
    // 100000, so ", 90k tbn".
    const long long hundredths = std::llround(value * 100);
    if (hundredths % 100 != 0) return Format(", %3.2f %s", value, name);
    if (hundredths % (1000 * 100) == 0) return Format(", %1.0fk %s", value / 1000, name);
    return Format(", %1.0f %s", value, name);
}

// A metadata block: nothing when the only entry is "language".
void AppendMetadata(std::string& text, const AVDictionary* metadata, const std::string& indent) {
    // A null dictionary adds nothing. An empty key with AV_DICT_IGNORE_SUFFIX walks every entry in
    // order.
    if (!metadata) return;
    std::vector<const AVDictionaryEntry*> entries;
    const AVDictionaryEntry* e = nullptr;
    while ((e = avutil.av_dict_get(metadata, "", e, AV_DICT_IGNORE_SUFFIX)))
        if (std::string(e->key) != "language") entries.push_back(e);
    if (entries.empty()) return;
    text += indent + "Metadata:\n";
    for (const AVDictionaryEntry* entry : entries)
        text += Format("%s  %-16s: %s\n", indent.c_str(), entry->key, entry->value ? entry->value : "");
}

// A bound avformat_close_input entry is taken as the sign that the format library's functions can
// still be called.
bool FormatLibraryLoaded() { return avformat.avformat_close_input != nullptr; }

} // namespace

// ---- libraries ----

TCustomDecoder::TCustomDecoder() { avhelpers::RegisterUnicodeProtocol(); }

// Closing calls into libavformat, so when that library has already been unloaded the owned context
// and I/O are released without being freed, rather than being destroyed by their member
// destructors.
TCustomDecoder::~TCustomDecoder() {
    // A context of libraries already unloaded cannot be closed any more.
    if (FOwnHandle && !FormatLibraryLoaded()) {
        (void)FOwnHandle.release();
        (void)FOwnIO.release();
    }
}

// The loader is process-wide, so the library path set here applies to every user of it. On failure
// the loader's message becomes FLastErrMsg.
bool TCustomDecoder::LoadAVLib(const std::string& folder) {
    avbind::TFFLoader& loader = avbind::FFLoader();
    loader.SetLibraryPath(folder);
    if (!loader.Load(avbind::ProbeLibraries)) {
        FLastErrMsg = loader.LastErrMsg();
        return false;
    }
    return true;
}

bool TCustomDecoder::AVLibLoaded() const { return avbind::FFLoader().Loaded(avbind::ProbeLibraries); }

void TCustomDecoder::UnloadAVLib() {
    // An open file is closed while the format functions are still bound, because closing needs
    // them.
    if (FFileHandle && FormatLibraryLoaded()) CloseFile();
    avbind::FFLoader().Unload(avbind::ProbeLibraries);
}

// Throws std::runtime_error for the first missing library, checked in the order codec, format,
// util, swscale.
void TCustomDecoder::CheckLibraries() const {
    const avbind::TFFLoader& loader = avbind::FFLoader();
    if (!loader.Loaded(TLibrary::avCodec)) throw std::runtime_error("LibAVCodec not loaded.");
    if (!loader.Loaded(TLibrary::avFormat)) throw std::runtime_error("LibAVFormat not loaded.");
    if (!loader.Loaded(TLibrary::avUtil)) throw std::runtime_error("LibAVUtil not loaded.");
    if (!loader.Loaded(TLibrary::swScale)) throw std::runtime_error("LibSwScale not loaded.");
}

// Records the message as the last error and passes it to the shared logger with this probe as its
// source.
void TCustomDecoder::Report(TLogLevel level, const std::string& message) {
    FLastErrMsg = message;
    avbind::FFLogger().Log(this, level, message);
}

// ---- opening and closing ----

namespace {

// Ends the waits of this thread's reads once the probe's read timeout has passed.
class TReadDeadline {
public:
    // A timeout of zero or less means no deadline (INT64_MAX). Otherwise the deadline is
    // av_gettime microseconds plus timeoutMs*1000, so 500 ms adds 500000.
    explicit TReadDeadline(int timeoutMs)
        : FDeadline(timeoutMs > 0 ? avutil.av_gettime() + std::int64_t{timeoutMs} * 1000 : INT64_MAX) {
        // Registration is keyed by the creating thread, so the object must be destroyed on that
        // thread. The destructor removes the same thread, object and function triple.
        avbind::InterruptCB().Add(avbind::CurrentThreadID(), this, Passed);
    }
    ~TReadDeadline() { avbind::InterruptCB().Remove(avbind::CurrentThreadID(), this, Passed); }
    TReadDeadline(const TReadDeadline&) = delete;
    TReadDeadline& operator=(const TReadDeadline&) = delete;

private:
    // A static function with a void* argument fits a C-style callback. It reports true, meaning
    // stop waiting, once the clock is past the deadline.
    static bool Passed(void* self) { return avutil.av_gettime() > static_cast<TReadDeadline*>(self)->FDeadline; }
    std::int64_t FDeadline;
};

} // namespace

bool TCustomDecoder::LoadFile(const std::string& fileName, const std::string& formatName) {
    CheckLibraries();
    // The deadline lives until LoadFile returns, so it covers opening, the before-find-stream-info
    // handler and the stream-parameter search.
    const TReadDeadline deadline(FReadTimeout);
    // Any earlier file is closed, whether or not this load succeeds.
    CloseFile();
    const AVInputFormat* format = nullptr;
    if (!formatName.empty()) {
        format = avformat.av_find_input_format(formatName.c_str());
        // An unknown format name fails before anything is allocated. It sets FLastErrMsg only and
        // sends nothing to the logger.
        if (!format) {
            FLastErrMsg = Format("Unknown input format: %s", formatName.c_str());
            return false;
        }
    }
    AVFormatContext* context = avformat.avformat_alloc_context();
    if (!context) {
        Report(avbind::llError, avhelpers::GetErrorText(fileName, AVERROR(ENOMEM)));
        return false;
    }
    context->flags |= AVFMT_FLAG_NONBLOCK;
    context->interrupt_callback = avbind::BindingInterruptCB();
    // Whitelists apply only when set, and the av_opt_set results are not checked.
    if (!ProtocolWhitelist.empty()) avutil.av_opt_set(context, "protocol_whitelist", ProtocolWhitelist.c_str(), 0);
    if (!FormatWhitelist.empty()) avutil.av_opt_set(context, "format_whitelist", FormatWhitelist.c_str(), 0);
    // Names of the system's own protocols are read through their I/O context,
    // and so are local pipes and devices, whose reads must stay interruptible.
    avhelpers::TCustomIOPtr io;
    // A negative result is an error. A positive one means the helper opened its own I/O context in
    // io. Zero leaves the opening by name to avformat_open_input.
    if (const int opened = avhelpers::OpenInputThroughOwnIO(fileName, io); opened < 0) {
        // The context was never opened, so it is only freed.
        avformat.avformat_free_context(context);
        Report(avbind::llError, avhelpers::GetErrorText(fileName, opened));
        return false;
    } else if (opened > 0) {
        context->pb = io.get();
        // AVFMT_FLAG_CUSTOM_IO keeps libavformat from closing pb itself, because io owns it.
        context->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    // On failure the library frees the context itself.
    avbind::TAVDictionary openOptions;
    avhelpers::SetReaderOpenOptions(openOptions);
    avhelpers::SetExactNameOpenOptions(openOptions);
    // openOptions is passed by address, so the library can consume entries from it. If this fails,
    // io is still local and is destroyed on return.
    const int ret = avformat.avformat_open_input(&context, fileName.c_str(), format, openOptions.Address());
    // AVERROR_EXIT is what the open gives back when the interrupt callback stops it, so this case
    // is reported as the read timeout.
    if (ret == AVERROR_EXIT) {
        Report(avbind::llError, Format("%s: nothing was received for %d ms", fileName.c_str(), FReadTimeout));
        // Nothing is loaded after the earlier CloseFile, so this only clears FForceFormat.
        CloseFile();
        return false;
    }
    if (ret < 0) {
        Report(avbind::llError, avhelpers::GetErrorText(fileName, ret));
        CloseFile();
        return false;
    }
    // Ownership passes to the probe only after a successful open, so no earlier return can leave a
    // half-owned context.
    FOwnIO = std::move(io);
    FOwnHandle.reset(context);
    FFileHandle = context;

    // The handler may run on the main thread. The deadline is still registered, so time spent in
    // the handler counts toward it.
    if (FOnBeforeFindStreamInfo) {
        const auto call = [this, context] { FOnBeforeFindStreamInfo(this, context); };
        try {
            if (FTriggerEventInMainThread)
                avbind::CallInMainThread(call);
            else
                call();
        } catch (...) {
            // If the handler throws, the just-opened file is closed before the exception goes on.
            CloseFile();
            throw;
        }
    }
    // A failed parameter search closes the file and sets FLastErrMsg without logging.
    if (avhelpers::FindStreamParameters(context) < 0) {
        FLastErrMsg = Format("%s: could not find codec parameters", fileName.c_str());
        CloseFile();
        return false;
    }
    RefreshFileInfo();
    // This is set last because the CloseFile calls above clear it.
    FForceFormat = formatName;
    return true;
}

void TCustomDecoder::ReleaseFile() noexcept {
    FOwnHandle.reset();  // closes only what the probe opened
    // The I/O is freed after the context, whose pb may point into it.
    FOwnIO.reset();
    FFileHandle = nullptr;
}

void TCustomDecoder::CloseFile() {
    // FForceFormat is cleared even when no file is open. RefreshFileInfo then resets every count
    // to -1.
    FForceFormat.clear();
    if (FFileHandle) {
        ReleaseFile();
        RefreshFileInfo();
    }
}

// An adopted context is never placed in FOwnHandle, so closing later only drops the pointer. The
// early return keeps a repeated call from closing the file, and nullptr works as a close.
void TCustomDecoder::SetFileHandle(AVFormatContext* value) {
    if (value == FFileHandle) return;
    CheckLibraries();
    CloseFile();
    FFileHandle = value;
    RefreshFileInfo();
}

void TCustomDecoder::RefreshFileInfo() {
    // -1 marks "no file". With a file open, counts start at 0 and first indices stay -1 until a
    // stream of that kind is seen.
    FFileSize = -1;
    FStreamCount = FProgramCount = -1;
    FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = -1;
    FFirstAudioStreamIndex = FFirstVideoStreamIndex = FFirstSubtitleStreamIndex = -1;
    AVFormatContext* ic = FFileHandle;
    if (!ic) return;

    // The I/O size first; a context without one (a device, a pipe) may still
    // name a file on disk. Unknown stays 0.
    const std::int64_t ioSize = ic->pb ? avformat.avio_size(ic->pb) : 0;
    // avio_size is negative when the size is unknown or on error, which is stored as 0.
    FFileSize = ioSize > 0 ? ioSize : 0;
    if (ioSize <= 0 && ic->url && *ic->url) {
        std::error_code ec;
        const std::filesystem::path path(ic->url);
        // The error_code overloads do not throw, so a URL that is not a local regular file simply
        // leaves the size at 0.
        if (std::filesystem::is_regular_file(path, ec)) {
            const auto size = std::filesystem::file_size(path, ec);
            if (!ec) FFileSize = static_cast<std::int64_t>(size);
        }
    }

    FStreamCount = static_cast<int>(ic->nb_streams);
    FProgramCount = static_cast<int>(ic->nb_programs);
    FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = 0;
    // Only video, audio and subtitle streams are counted by kind. Other streams appear only in
    // FStreamCount.
    for (int i = 0; i < FStreamCount; ++i) {
        switch (ic->streams[i]->codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            ++FVideoStreamCount;
            if (FFirstVideoStreamIndex < 0) FFirstVideoStreamIndex = i;
            break;
        case AVMEDIA_TYPE_AUDIO:
            ++FAudioStreamCount;
            if (FFirstAudioStreamIndex < 0) FFirstAudioStreamIndex = i;
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            ++FSubtitleStreamCount;
            if (FFirstSubtitleStreamIndex < 0) FFirstSubtitleStreamIndex = i;
            break;
        default:
            break;
        }
    }
}

// ---- stream queries ----

namespace {

// Start time and duration, in the stream time base and in microseconds.
template <class TInfo>
void FillStreamTimes(AVStream* st, TInfo& info) {
    // A zero denominator would divide by zero in every rescaling; the stream's
    // own value is corrected for later readers too.
    if (st->time_base.den == 0) {
        // A zero denominator takes the numerator's value, so 1/0 becomes 1/1 and 0/0 becomes 0/1.
        st->time_base.den = st->time_base.num;
        if (st->time_base.den == 0) st->time_base.den = 1;
    }
    // Fields whose value is AV_NOPTS_VALUE keep the defaults of the info struct.
    if (st->start_time != AV_NOPTS_VALUE) {
        info.StartTime = st->start_time;
        info.StartTimeScaled = avutil.av_rescale_q(st->start_time, st->time_base, MicrosecondBase);
    }
    if (st->duration != AV_NOPTS_VALUE) {
        info.Duration = st->duration;
        info.DurationScaled = avutil.av_rescale_q(st->duration, st->time_base, MicrosecondBase);
    }
}

template <class TInfo>
void FillNames(AVStream* st, TInfo& info) {
    info.Language = avhelpers::GetMetadataValue(st->metadata, "language", "");
    info.CodecName = avhelpers::GetCodecText(st->codecpar, false);
}

} // namespace

// A missing file, a bad index and a wrong kind all give false; FLastErrMsg tells the first two
// apart from the third.
bool TCustomDecoder::IsKind(int index, AVMediaType kind) {
    if (!FFileHandle) {
        Report(avbind::llWarning, "file not loaded.");
        return false;
    }
    if (index < 0 || index >= FStreamCount) {
        Report(avbind::llError, Format("stream index #%d is invalid.", index));
        return false;
    }
    return FFileHandle->streams[index]->codecpar->codec_type == kind;
}

bool TCustomDecoder::IsAudioStream(int index) { return IsKind(index, AVMEDIA_TYPE_AUDIO); }
bool TCustomDecoder::IsVideoStream(int index) { return IsKind(index, AVMEDIA_TYPE_VIDEO); }
bool TCustomDecoder::IsSubtitleStream(int index) { return IsKind(index, AVMEDIA_TYPE_SUBTITLE); }

// A negative index selects the cached first stream of the kind: -1 with firstIndex 2 gives stream
// 2. The bound check uses the cached FStreamCount.
AVStream* TCustomDecoder::StreamOfKind(int index, AVMediaType kind, int firstIndex, const char* kindName) {
    if (!FFileHandle) {
        Report(avbind::llWarning, "file not loaded.");
        return nullptr;
    }
    if (index < 0) {
        if (firstIndex < 0) {
            Report(avbind::llError, Format("no %s stream.", kindName));
            return nullptr;
        }
        index = firstIndex;
    }
    if (index >= FStreamCount) {
        Report(avbind::llError, Format("stream index #%d is invalid.", index));
        return nullptr;
    }
    AVStream* st = FFileHandle->streams[index];
    if (st->codecpar->codec_type != kind) {
        Report(avbind::llError, Format("stream #%d is not %s stream.", index, kindName));
        return nullptr;
    }
    return st;
}

bool TCustomDecoder::GetAudioStreamInfo(int index, TAudioStreamInfo& info) {
    // The info is reset first, so a failure leaves defaults instead of an earlier stream's values.
    info = TAudioStreamInfo{};
    AVStream* st = StreamOfKind(index, AVMEDIA_TYPE_AUDIO, FFirstAudioStreamIndex, "audio");
    if (!st) return false;
    FillNames(st, info);
    FillStreamTimes(st, info);
    const AVCodecParameters* par = st->codecpar;
    info.BitRate = par->bit_rate;
    info.Channels = par->ch_layout.nb_channels;
    info.SampleRate = par->sample_rate;
    info.SampleFormat = static_cast<AVSampleFormat>(par->format);
    return true;
}

bool TCustomDecoder::GetVideoStreamInfo(int index, TVideoStreamInfo& info) {
    info = TVideoStreamInfo{};
    AVStream* st = StreamOfKind(index, AVMEDIA_TYPE_VIDEO, FFirstVideoStreamIndex, "video");
    if (!st) return false;
    FillNames(st, info);
    FillStreamTimes(st, info);
    const AVCodecParameters* par = st->codecpar;
    info.BitRate = par->bit_rate;
    info.Width = par->width;
    info.Height = par->height;
    info.PixFmt = static_cast<AVPixelFormat>(par->format);
    // An unknown pixel aspect means square pixels: a zero or divided-by-zero
    // display aspect helps nobody.
    // The container's pixel aspect wins over the codec's, as players take it.
    AVRational sar = st->sample_aspect_ratio;
    if (sar.num <= 0 || sar.den <= 0) sar = par->sample_aspect_ratio;
    if (sar.num <= 0 || sar.den <= 0) sar = AVRational{1, 1};
    // Example: 720x576 with a pixel aspect of 16:15 gives 720*16/15/576 = 1.333. A zero height
    // leaves the default aspect.
    if (par->height > 0)
        info.AspectRatio = static_cast<float>(par->width * (static_cast<double>(sar.num) / sar.den) / par->height);
    // The average rate is preferred. The r_frame_rate fallback may itself be 0/0.
    info.FrameRate = st->avg_frame_rate.num != 0 && st->avg_frame_rate.den != 0 ? st->avg_frame_rate
                                                                               : st->r_frame_rate;
    info.Rotation = avhelpers::DisplayRotation(st);
    return true;
}

bool TCustomDecoder::GetSubtitleStreamInfo(int index, TSubtitleStreamInfo& info) {
    info = TSubtitleStreamInfo{};
    AVStream* st = StreamOfKind(index, AVMEDIA_TYPE_SUBTITLE, FFirstSubtitleStreamIndex, "subtitle");
    if (!st) return false;
    FillNames(st, info);
    return true;
}

// On failure the default info is returned, and the reason is in FLastErrMsg.
TAudioStreamInfo TCustomDecoder::FirstAudioStreamInfo() {
    TAudioStreamInfo info;
    GetAudioStreamInfo(-1, info);
    return info;
}

TVideoStreamInfo TCustomDecoder::FirstVideoStreamInfo() {
    TVideoStreamInfo info;
    GetVideoStreamInfo(-1, info);
    return info;
}

TSubtitleStreamInfo TCustomDecoder::FirstSubtitleStreamInfo() {
    TSubtitleStreamInfo info;
    GetSubtitleStreamInfo(-1, info);
    return info;
}

// ---- container queries ----

TFileStreamInfo TCustomDecoder::FileStreamInfo() {
    TFileStreamInfo info;
    AVFormatContext* ic = FFileHandle;
    if (!ic) {
        Report(avbind::llWarning, "file not loaded.");
        return info;
    }
    // Both values are microseconds, and -1 means unknown.
    info.StartTime = ic->start_time != AV_NOPTS_VALUE ? ic->start_time : -1;
    info.Duration = ic->duration != AV_NOPTS_VALUE ? ic->duration : -1;
    info.BitRate = ic->bit_rate;
    info.TimeStamp = CreationTime(ic->metadata);
    info.Year = MetadataInt(ic->metadata, "year");
    info.Track = MetadataInt(ic->metadata, "track");
    info.Title = avhelpers::GetMetadataValue(ic->metadata, "title", "");
    info.Author = avhelpers::GetMetadataValue(ic->metadata, "author", "");
    info.Copyright = avhelpers::GetMetadataValue(ic->metadata, "copyright", "");
    info.Comment = avhelpers::GetMetadataValue(ic->metadata, "comment", "");
    info.Album = avhelpers::GetMetadataValue(ic->metadata, "album", "");
    info.Genre = avhelpers::GetMetadataValue(ic->metadata, "genre", "");
    return info;
}

std::string TCustomDecoder::FileName() {
    if (!FFileHandle) {
        Report(avbind::llWarning, "file not loaded.");
        return {};
    }
    return FFileHandle->url ? FFileHandle->url : "";
}

std::string TCustomDecoder::FormatName() {
    if (!FFileHandle) {
        Report(avbind::llWarning, "file not loaded.");
        return {};
    }
    return FFileHandle->iformat && FFileHandle->iformat->name ? FFileHandle->iformat->name : "";
}

std::string TCustomDecoder::FormatLongName() {
    if (!FFileHandle) {
        Report(avbind::llWarning, "file not loaded.");
        return {};
    }
    return FFileHandle->iformat && FFileHandle->iformat->long_name ? FFileHandle->iformat->long_name : "";
}

// Nothing is checked here. The caller must have an open file and a valid index, as FileInfoText
// ensures.
std::string TCustomDecoder::StreamLine(int index) const {
    const AVFormatContext* ic = FFileHandle;
    const AVStream* st = ic->streams[index];
    const AVCodecParameters* par = st->codecpar;
    std::string text = Format("Stream #%d", index);
    // Formats flagged AVFMT_SHOW_IDS also show the container's stream id in hex.
    if (ic->iformat && (ic->iformat->flags & AVFMT_SHOW_IDS)) text += Format("[0x%x]", st->id);
    const std::string language = avhelpers::GetMetadataValue(st->metadata, "language", "");
    if (!language.empty()) text += "(" + language + ")";
    // The time base is printed reduced, so 2/50 becomes 1/25. The gcd of 0/0 is 0 and is replaced
    // by 1.
    std::int64_t g = avutil.av_gcd(st->time_base.num, st->time_base.den);
    if (g == 0) g = 1;
    text += Format(", %d/%d", static_cast<int>(st->time_base.num / g), static_cast<int>(st->time_base.den / g));

    // The one-line description wants a codec context; a scratch one carries the parameters.
    char description[1024] = "";
    // The context is allocated without a codec. If it or the copy of parameters fails, only the
    // media type name is shown.
    avbind::TAVCodecContextPtr context(avcodec.avcodec_alloc_context3(nullptr));
    if (context && avcodec.avcodec_parameters_to_context(context.get(), par) >= 0)
        avcodec.avcodec_string(description, sizeof description, context.get(), 0);
    else
        std::snprintf(description, sizeof description, "%s", avhelpers::GetMediaTypeName(par->codec_type).c_str());
    text += ": ";
    text += description;

    const AVRational sar = st->sample_aspect_ratio;
    // The pixel aspect is shown only when the container's differs from the codec's. Example:
    // 720x576 at 16:15 reduces 11520:8640 to DAR 4:3.
    if (sar.num != 0 && av_cmp_q(sar, par->sample_aspect_ratio) != 0) {
        AVRational dar{0, 1};
        avutil.av_reduce(&dar.num, &dar.den, static_cast<std::int64_t>(par->width) * sar.num,
                         static_cast<std::int64_t>(par->height) * sar.den, 1024 * 1024);
        text += Format(", PAR %d:%d DAR %d:%d", sar.num, sar.den, dar.num, dar.den);
    }
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        // The codec time base rate of older generations has no counterpart here.
        if (st->avg_frame_rate.num != 0 && st->avg_frame_rate.den != 0)
            text += RateText(av_q2d(st->avg_frame_rate), "fps");
        if (st->r_frame_rate.num != 0 && st->r_frame_rate.den != 0)
            text += RateText(av_q2d(st->r_frame_rate), "tbr");
        // tbn is the inverse of the time base: 1/90000 prints as ", 90k tbn".
        if (st->time_base.num != 0 && st->time_base.den != 0)
            text += RateText(1 / av_q2d(st->time_base), "tbn");
        if (const double rotation = avhelpers::DisplayRotation(st); rotation != 0)
            text += Format(", Rotation: %g degrees", rotation);
    }
    // A zero denominator is replaced by 1 on a copy, because the stream is const here.
    const AVRational base = st->time_base.den != 0 ? st->time_base : AVRational{st->time_base.num, 1};
    if (st->start_time != AV_NOPTS_VALUE)
        text += ", StartTime: " + SecondsText(avutil.av_rescale_q(st->start_time, base, MicrosecondBase));
    text += ", Duration: ";
    text += st->duration != AV_NOPTS_VALUE
                ? avhelpers::FormatDuration(avutil.av_rescale_q(st->duration, base, MicrosecondBase))
                : "N/A";
    text += "\n";
    AppendMetadata(text, st->metadata, "  ");
    return text;
}

std::string TCustomDecoder::FileInfoText() {
    AVFormatContext* ic = FFileHandle;
    if (!ic) {
        Report(avbind::llWarning, "file not loaded.");
        return {};
    }
    std::string text;
    text += "File Name: " + std::string(ic->url ? ic->url : "") + "\n";
    const AVInputFormat* format = ic->iformat;
    text += "Format Name: " + std::string(format && format->name ? format->name : "") + "\n";
    if (format && format->long_name && *format->long_name)
        text += "Format Long Name: " + std::string(format->long_name) + "\n";
    text += "File Size: " + SizeText(FFileSize) + "\n";
    text += "Duration: " + (ic->duration != AV_NOPTS_VALUE ? avhelpers::FormatDuration(ic->duration) : "N/A") + "\n";
    // A negative start time is not shown.
    if (ic->start_time != AV_NOPTS_VALUE && ic->start_time >= 0)
        text += "StartTime: " + SecondsText(ic->start_time) + "\n";
    // A bit rate below 1 is treated as unknown. Otherwise it is truncated to kb/s, so 128999 gives
    // "128 kb/s".
    if (ic->bit_rate < 1)
        text += "Bit Rate: N/A\n";
    else
        text += Format("Bit Rate: %" PRId64 " kb/s\n", ic->bit_rate / 1000);
    const std::int64_t timeStamp = CreationTime(ic->metadata);
    // A missing or unreadable creation time gives 0 and is omitted.
    if (timeStamp > 0) text += "Time Stamp: " + LocalDateTime(timeStamp) + "\n";
    AppendMetadata(text, ic->metadata, "");

    for (unsigned i = 0; i < ic->nb_chapters; ++i) {
        const AVChapter* chapter = ic->chapters[i];
        // Chapter bounds are converted to seconds through the chapter's own time base.
        const double unit = av_q2d(chapter->time_base);
        text += Format("Chapter #%u: start %f, end %f\n", i, static_cast<double>(chapter->start) * unit,
                       static_cast<double>(chapter->end) * unit);
        AppendMetadata(text, chapter->metadata, "  ");
    }

    // Streams listed under a program are marked, so the final loop prints only the streams no
    // program listed. A stream in two programs is printed twice.
    std::vector<bool> inProgram(ic->nb_streams, false);
    for (unsigned p = 0; p < ic->nb_programs; ++p) {
        const AVProgram* program = ic->programs[p];
        const std::string provider = avhelpers::GetMetadataValue(program->metadata, "service_provider", "N/A");
        // This generation's readers name a service "service_name".
        const std::string name = avhelpers::GetMetadataValue(
            program->metadata, "name", avhelpers::GetMetadataValue(program->metadata, "service_name", "N/A"));
        text += Format("Program %d %s@%s\n", program->id, provider.c_str(), name.c_str());
        AppendMetadata(text, program->metadata, "  ");
        for (unsigned k = 0; k < program->nb_stream_indexes; ++k) {
            const unsigned index = program->stream_index[k];
            // Out-of-range stream indexes are skipped instead of indexing past the stream array.
            if (index >= ic->nb_streams) continue;
            inProgram[index] = true;
            text += StreamLine(static_cast<int>(index));
        }
    }
    for (unsigned i = 0; i < ic->nb_streams; ++i)
        if (!inProgram[i]) text += StreamLine(static_cast<int>(i));
    return text;
}

} // namespace probe
