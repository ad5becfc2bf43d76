// Opening an input: the container with the pending input options, its
// streams and decoders, the start position and the timestamp offset.
#include "engine/Engine.h"

#include <algorithm>
#include <cstdlib>

#include "avbind/FFLoad.h"
#include "avhelpers/FFUtils.h"
#include "avhelpers/Registry.h"
#include "avhelpers/WaitingInput.h"

namespace engine {

using namespace avbind;

// FLastRead stays at INT64_MAX while the callback is registered, and the clock starts only
// afterwards. The seeks and reads below refresh the stamp. DisarmWatchdog puts it back to
// INT64_MAX, so the watchdog covers the open, the stream analysis and the start seek, but not the
// stream set-up.
void TCustomFFmpeg::ArmWatchdog() {
    FLastRead = INT64_MAX;
    InterruptCB().Add(CurrentThreadID(), this, ReadTimeoutCheck);
    FLastRead = avutil.av_gettime();
}

// Called on every failure path through OpenInputFile's `failed` lambda, and once the start seek is
// done. The engine is unregistered for the current thread only.
void TCustomFFmpeg::DisarmWatchdog() {
    FLastRead = INT64_MAX;
    InterruptCB().Remove(CurrentThreadID(), this, ReadTimeoutCheck);
}

// Used when the open or the analysis returns AVERROR_EXIT. FBroken tells an explicit stop apart
// from a timeout of FReadTimeout milliseconds.
std::string TCustomFFmpeg::WatchdogMessage(const std::string& fileName) const {
    if (FBroken) return Format("%s: opening was stopped", fileName.c_str());
    return Format("%s: nothing was received for %d ms", fileName.c_str(), FReadTimeout);
}

// An empty name means no forced codec: id becomes AV_CODEC_ID_NONE and the call succeeds. On any
// failure id is left untouched and FLastErrMsg holds the reason, so the caller only has to clean
// up and return.
bool TCustomFFmpeg::LookupCodec(const std::string& name, AVMediaType type, AVCodecID& id, int strictness,
                                bool encoder) {
    const char* word = encoder ? "encoder" : "decoder";
    if (name.empty()) {
        id = AV_CODEC_ID_NONE;
        return true;
    }
    const AVCodec* codec = encoder ? avcodec.avcodec_find_encoder_by_name(name.c_str())
                                   : avcodec.avcodec_find_decoder_by_name(name.c_str());
    if (!codec) {
        FLastErrMsg = Format("Unknown %s '%s'", word, name.c_str());
        return false;
    }
    if (codec->type != type) {
        FLastErrMsg = Format("Invalid %s type '%s'", word, name.c_str());
        return false;
    }
    // Experimental codecs pass only when strictness is at or below FF_COMPLIANCE_EXPERIMENTAL
    // (-2). The default FF_COMPLIANCE_NORMAL (0) is greater, so it refuses them.
    if ((codec->capabilities & AV_CODEC_CAP_EXPERIMENTAL) && strictness > FF_COMPLIANCE_EXPERIMENTAL) {
        FLastErrMsg = Format("%s '%s' is experimental and might produce bad results.\r\n"
                             "Add '-strict experimental' if you want to use it.",
                             word, codec->name);
        // The default codec for the same id is suggested as an alternative only when it is not
        // experimental itself.
        const AVCodec* usual =
            encoder ? avcodec.avcodec_find_encoder(codec->id) : avcodec.avcodec_find_decoder(codec->id);
        if (usual && !(usual->capabilities & AV_CODEC_CAP_EXPERIMENTAL))
            FLastErrMsg += Format("\r\nOr use the non experimental %s '%s'.", word, usual->name);
        return false;
    }
    id = codec->id;
    return true;
}

namespace {

// The demuxer's private "loop" option (image sequences) and grabbing
// parameters travel in the open dictionary; demuxers ignore what they lack.
void AddOpenParameter(TAVDictionary& dict, const char* key, const std::string& value) {
    // Empty values add no key, so an unset video_standard leaves the dictionary unchanged.
    if (!value.empty()) dict.Set(key, value.c_str());
}

// Links are resolved when the folder exists; otherwise the name is kept as given. Trailing slashes
// are stripped but a lone "/" is kept, e.g. "/data/clips/" becomes "/data/clips".
std::string RealFolder(const std::string& folder) {
    char* real = realpath(folder.c_str(), nullptr);
    std::string path = real ? real : folder;
    std::free(real);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The opener of an input whose other files must lie inside its folder. The
// file itself is resolved, not only its folder: a link beside the playlist
// may lead anywhere. What was checked is what is opened.
int OpenInsideFolder(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options) {
    // opaque was pointed at the TReadLimit by OpenInputFile before the open; it holds the resolved
    // folder, the context's previous opener and the first refusal.
    auto* limit = static_cast<TReadLimit*>(s->opaque);
    std::string path = url ? url : "";
    // A "file:" prefix is removed so that realpath sees a plain path.
    if (path.rfind("file:", 0) == 0) path.erase(0, 5);
    std::string real;
    if (char* resolved = realpath(path.c_str(), nullptr)) {
        real = resolved;
        std::free(resolved);
    } else {
        // A name that does not exist: its folder decides (the open fails anyway).
        const std::size_t slash = path.rfind('/');
        // A name with no slash is taken relative to "."; a name like "/x" has "/" as its folder.
        // E.g. a missing "/tmp/x.ts" gives folder "/tmp" and real "/tmp/x.ts".
        const std::string folder = RealFolder(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
        // The root folder is turned into "" first, so the joined name does not start with "//".
        real = (folder == "/" ? "" : folder) + "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
    }
    // The trailing "/" keeps a sibling such as "/data/clips2/a" from matching folder
    // "/data/clips". The size check refuses the folder itself. With folder "/", every absolute
    // path other than "/" passes.
    const std::string inside = limit->Folder == "/" ? "/" : limit->Folder + "/";
    if (real.rfind(inside, 0) != 0 || real.size() == inside.size()) {
        const std::string why = path + " is outside the folder of the file that names it; it is not read";
        FFLogger().Log(limit->Engine, llError, why);
        // Only the first refusal is kept; OpenInputFile reports it in preference to the demuxer's
        // own error.
        if (limit->Refused.empty()) limit->Refused = why;
        return AVERROR(EPERM);
    }
    // The resolved path, not the given one, goes to the saved opener. A link changed between the
    // check and the open therefore cannot redirect it.
    return limit->Open(s, pb, real.c_str(), flags, options);
}

} // namespace

// Only the first video stream that is neither an attached picture nor fully discarded is used to
// judge the landing.
void TCustomFFmpeg::SeekToStart(AVFormatContext* ic, std::int64_t timestamp, const std::string& fileName) {
    int video = -1;
    for (unsigned i = 0; i < ic->nb_streams && video < 0; ++i) {
        const AVStream* st = ic->streams[i];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
            st->discard != AVDISCARD_ALL)
            video = static_cast<int>(i);
    }
    // Backward retries never go below the container's start, or 0 when it is unknown.
    const std::int64_t earliest = ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0;
    // Each seek refreshes FLastRead so that a slow seek is timed from its own start. The range
    // [INT64_MIN, target] makes the demuxer land at or before the target.
    auto seek = [&](std::int64_t target) {
        FLastRead = avutil.av_gettime();
        return avformat.avformat_seek_file(ic, -1, INT64_MIN, target, target, 0);
    };
    // A failed seek is only logged; the input is then read from wherever it stands.
    if (seek(timestamp) < 0) {
        if (FTaskOpts.verbose > 0)
            FFLogger().Log(this, llVerbose, "%s: could not seek to position %0.3f", fileName.c_str(),
                           static_cast<double>(timestamp) / AV_TIME_BASE);
        return;
    }
    // Without a usable video stream there is no key frame to check, and the first seek stands.
    if (video < 0) return;
    // Indexed containers land on the key frame at or before the position;
    // others (transport and program streams) may land after it, and the
    // picture at the position could not be decoded. Such a landing is moved
    // back until the first key frame read is early enough.
    TAVPacketPtr pkt(avcodec.av_packet_alloc());
    if (!pkt) return;
    const AVRational tb = ic->streams[video]->time_base;
    std::int64_t margin = 0, landed = timestamp;
    // The margin doubles each time (1 s, 2 s, 4 s, …), so at most about 32 s of retreat is tried.
    // E.g. target 20 s with the first key at 21 s leads to a seek to 19 s; a key at 19.5 s then
    // ends the loop with landed = 19 s.
    for (int attempt = 0; attempt < 6; ++attempt) {
        std::int64_t keyAt = AV_NOPTS_VALUE;
        // Up to 10000 packets are read to find the first video key frame. Everything else is
        // dropped, and FLastRead is refreshed on each read.
        for (int n = 0; n < 10000; ++n) {
            FLastRead = avutil.av_gettime();
            if (avformat.av_read_frame(ic, pkt.get()) < 0) break;
            const bool key = pkt->stream_index == video && (pkt->flags & AV_PKT_FLAG_KEY);
            const std::int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
            if (key && ts != AV_NOPTS_VALUE) keyAt = avutil.av_rescale_q(ts, tb, AV_TIME_BASE_Q);
            avcodec.av_packet_unref(pkt.get());
            if (key) break;
        }
        // The loop stops when no key frame was found, when the key frame is at or before the
        // target, or when the landing already sits at the earliest time.
        if (keyAt == AV_NOPTS_VALUE || keyAt <= timestamp || landed <= earliest) break;
        margin = margin ? margin * 2 : AV_TIME_BASE;
        if (seek(std::max(earliest, timestamp - margin)) < 0) break;
        landed = std::max(earliest, timestamp - margin);
    }
    // The probe reads moved the position, so it is sought again: to the chosen landing, or to the
    // target if that seek fails.
    if (seek(landed) < 0) seek(timestamp);
}

// Returns false with FLastErrMsg set for open, codec, program or analysis failures. Unknown
// formats, failed allocations and bad stream types go through RaiseFF instead. The file is
// registered only at the end, once every stream is built.
bool TCustomFFmpeg::OpenInputFile(const std::string& fileName) {
    // Whatever happens, forced decoders and the capture channel are per attempt.
    auto failed = [this]() {
        DisarmWatchdog();
        FFileOpts.ForgetAfterFailedInput();
        return false;
    };
    // The per-file arrays hold FMaxFiles entries; one more would run past them.
    if (Fnb_input_files >= FMaxFiles) {
        FLastErrMsg = Format("max input files %d reached", FMaxFiles);
        return failed();
    }

    const AVInputFormat* forced = nullptr;
    // The forced format is consumed as soon as it is looked up, before the open can fail.
    if (!FFileOpts.last_asked_format.empty()) {
        forced = avformat.av_find_input_format(FFileOpts.last_asked_format.c_str());
        if (!forced) RaiseFF("Unknown input format: \"%s\"", FFileOpts.last_asked_format.c_str());
        FFileOpts.Reset(&TFileOptions::last_asked_format);
    }
    // Until owner takes it after a successful open, each early return must free ic itself.
    AVFormatContext* ic = avformat.avformat_alloc_context();
    if (!ic) RaiseFF("avformat_alloc_context failed");
    // Freed by avformat_open_input itself when opening fails.
    TAVInputContextPtr owner;

    // Pending options become demuxer option strings. E.g. a rate of 30000/1001 gives framerate
    // "30000/1001", and 640 by 480 gives video_size "640x480", but only when both sizes are set.
    TAVDictionary params;
    if (FFileOpts.frame_rate.num)
        AddOpenParameter(params, "framerate", Format("%d/%d", FFileOpts.frame_rate.num, FFileOpts.frame_rate.den));
    if (FFileOpts.audio_sample_rate)
        AddOpenParameter(params, "sample_rate", std::to_string(FFileOpts.audio_sample_rate));
    if (FFileOpts.audio_channels) AddOpenParameter(params, "channels", std::to_string(FFileOpts.audio_channels));
    if (FFileOpts.frame_width && FFileOpts.frame_height)
        AddOpenParameter(params, "video_size", Format("%dx%d", FFileOpts.frame_width, FFileOpts.frame_height));
    if (FFileOpts.frame_pix_fmt != AV_PIX_FMT_NONE)
        if (const char* n = avutil.av_get_pix_fmt_name(FFileOpts.frame_pix_fmt))
            AddOpenParameter(params, "pixel_format", n);
    if (FFileOpts.video_channel) AddOpenParameter(params, "channel", std::to_string(FFileOpts.video_channel));
    AddOpenParameter(params, "standard", FFileOpts.video_standard);
    if (FFileOpts.loop_input) AddOpenParameter(params, "loop", "1");

    avhelpers::ApplyOptions(FOptions, ic, FOptions.avformat_opts.get(), nullptr, AV_OPT_FLAG_DECODING_PARAM);

    AVCodecID ids[3] = {AV_CODEC_ID_NONE, AV_CODEC_ID_NONE, AV_CODEC_ID_NONE};
    const std::string* names[3] = {&FFileOpts.video_codec_name, &FFileOpts.audio_codec_name,
                                   &FFileOpts.subtitle_codec_name};
    const AVMediaType types[3] = {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_SUBTITLE};
    // Forced video, audio and subtitle names are checked as decoders of their own type before
    // anything is opened.
    for (int i = 0; i < 3; ++i) {
        if (!LookupCodec(*names[i], types[i], ids[i], FOptions.avcodec_opts[types[i]]->strict_std_compliance,
                         false)) {
            avformat.avformat_free_context(ic);
            return failed();
        }
    }
    ic->video_codec_id = ids[0];
    ic->audio_codec_id = ids[1];
    ic->subtitle_codec_id = ids[2];
    ic->flags |= AVFMT_FLAG_NONBLOCK;
    ic->interrupt_callback = BindingInterruptCB();
    std::unique_ptr<TReadLimit> readLimit;
    // The resolved folder, the context's original io_open, the engine and an empty refusal are
    // kept together. The record moves into the file entry at the end so that the context's opaque
    // pointer stays valid.
    if (!FFileOpts.read_folder.empty()) {
        readLimit = std::make_unique<TReadLimit>(TReadLimit{RealFolder(FFileOpts.read_folder), ic->io_open, this, {}});
        ic->opaque = readLimit.get();
        ic->io_open = OpenInsideFolder;
        FFileOpts.Reset(&TFileOptions::read_folder);
    }

    // Names of the system's own protocols are read through their I/O context,
    // and so are local pipes and devices, whose reads must stay interruptible.
    TCustomIOPtr customIO;
    // A negative result is an error. A positive one means the input is read through customIO, and
    // zero lets the demuxer open the name itself.
    if (const int opened = avhelpers::OpenInputThroughOwnIO(fileName, customIO); opened < 0) {
        avformat.avformat_free_context(ic);
        FLastErrMsg = avhelpers::GetErrorText(fileName, opened);
        return failed();
    } else if (opened > 0) {
        ic->pb = customIO.get();
        ic->flags |= AVFMT_FLAG_CUSTOM_IO;
    }

    avhelpers::SetReaderOpenOptions(params);
    // Taking exact_name resets it whether or not the open succeeds.
    if (FFileOpts.Take(&TFileOptions::exact_name)) avhelpers::SetExactNameOpenOptions(params);
    ArmWatchdog();
    // On failure avformat_open_input frees the context itself, which is why owner was not set
    // earlier.
    int ret = avformat.avformat_open_input(&ic, fileName.c_str(), forced, params.Address());
    if (ret < 0) {
        // AVERROR_EXIT comes from the interrupt callback, so it is reported as a stop or timeout.
        // A folder refusal overrides both messages.
        FLastErrMsg = ret == AVERROR_EXIT ? WatchdogMessage(fileName) : avhelpers::GetErrorText(fileName, ret);
        if (readLimit && !readLimit->Refused.empty()) FLastErrMsg = fileName + ": " + readLimit->Refused;
        return failed();
    }
    owner.reset(ic);
    avhelpers::ApplyOptions(FOptions, ic, FOptions.avformat_opts.get(), nullptr, AV_OPT_FLAG_DECODING_PARAM);

    // All streams are discarded first, then only those listed by the chosen program are restored.
    // Other programs are discarded too.
    const int programId = FFileOpts.opt_programid;
    if (programId) {
        bool found = false;
        for (unsigned i = 0; i < ic->nb_streams; ++i) ic->streams[i]->discard = AVDISCARD_ALL;
        for (unsigned p = 0; p < ic->nb_programs; ++p) {
            AVProgram* program = ic->programs[p];
            if (program->id != FFileOpts.opt_programid) {
                program->discard = AVDISCARD_ALL;
                continue;
            }
            found = true;
            for (unsigned j = 0; j < program->nb_stream_indexes; ++j)
                ic->streams[program->stream_index[j]]->discard = AVDISCARD_DEFAULT;
        }
        if (!found) {
            FLastErrMsg = "Specified program id not found";
            return failed();
        }
        FFileOpts.Reset(&TFileOptions::opt_programid);
    }

    if (FOnBeforeFindStreamInfo) FOnBeforeFindStreamInfo(this, ic);

    // The clock is restarted so that the stream analysis gets a full timeout of its own.
    FLastRead = avutil.av_gettime();
    // The analysis's decoders get the picture limit the engine's own get;
    // a "max_pixels" of the user's wins there as well.
    std::int64_t maxPixels = MaxPicturePixels;
    if (std::find(FOptions.opt_names.begin(), FOptions.opt_names.end(), "max_pixels") != FOptions.opt_names.end())
        maxPixels = FOptions.avcodec_opts[AVMEDIA_TYPE_VIDEO]->max_pixels;
    ret = avhelpers::FindStreamParameters(ic, maxPixels);
    if (ret == AVERROR_EXIT) {
        FLastErrMsg = WatchdogMessage(fileName);
        return failed();
    }
    // Program stream indexes are bounds-checked before marking, because a listed index may lie
    // beyond nb_streams.
    if (programId) {
        // The analysis may have found streams the program table did not list
        // yet; only the program's own are read.
        std::vector<bool> inProgram(ic->nb_streams, false);
        for (unsigned p = 0; p < ic->nb_programs; ++p) {
            const AVProgram* program = ic->programs[p];
            if (program->id != programId) continue;
            for (unsigned j = 0; j < program->nb_stream_indexes; ++j)
                if (program->stream_index[j] < ic->nb_streams) inProgram[program->stream_index[j]] = true;
        }
        for (unsigned i = 0; i < ic->nb_streams; ++i)
            if (!inProgram[i]) ic->streams[i]->discard = AVDISCARD_ALL;
    }
    if (ret < 0 && FTaskOpts.verbose >= 0) {
        FLastErrMsg = Format("%s: could not find codec parameters", fileName.c_str());
        FFLogger().Log(this, llVerbose, FLastErrMsg);
        return failed();
    }

    // The requested start is relative to the container's start. E.g. start_time 5 s on a file
    // starting at 1.4 s seeks to 6.4 s, in microseconds.
    std::int64_t timestamp = FFileOpts.start_time;
    if (ic->start_time != AV_NOPTS_VALUE) timestamp += ic->start_time;
    const bool seeked = FFileOpts.start_time != 0;
    if (seeked) {
        SeekToStart(ic, timestamp, fileName);
        FFileOpts.Reset(&TFileOptions::start_time);
    }
    DisarmWatchdog();

    // Built aside and registered only once the whole file is accepted.
    std::vector<std::unique_ptr<TAVInputStream>> streams;
    std::vector<const AVCodec*> decoders;
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        AVStream* st = ic->streams[i];
        const AVMediaType type = st->codecpar->codec_type;
        if (type < AVMEDIA_TYPE_UNKNOWN || type >= AVMEDIA_TYPE_NB) RaiseFF("invalid codec_type");

        auto ist = std::make_unique<TAVInputStream>();
        ist->st = st;
        ist->file_index = Fnb_input_files;
        ist->discard = 1;
        const AVCodec* decoder = nullptr;
        if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE) {
            // A forced name that finds no decoder falls back to the default decoder for the
            // stream's codec id.
            const std::string& forcedName = type == AVMEDIA_TYPE_VIDEO   ? FFileOpts.video_codec_name
                                            : type == AVMEDIA_TYPE_AUDIO ? FFileOpts.audio_codec_name
                                                                         : FFileOpts.subtitle_codec_name;
            if (!forcedName.empty()) decoder = avcodec.avcodec_find_decoder_by_name(forcedName.c_str());
            if (!decoder) decoder = avcodec.avcodec_find_decoder(st->codecpar->codec_id);
        }
        // The engine's decoder context of this stream, opened by the transcode set-up.
        ist->dec_ctx.reset(avcodec.avcodec_alloc_context3(decoder));
        if (!ist->dec_ctx || avcodec.avcodec_parameters_to_context(ist->dec_ctx.get(), st->codecpar) < 0)
            RaiseFF("Could not alloc decoder context for stream #%d of %s", static_cast<int>(i), fileName.c_str());
        AVCodecContext* dec = ist->dec_ctx.get();
        dec->thread_count = FTaskOpts.thread_count;
        dec->pkt_timebase = st->time_base;

        switch (type) {
        case AVMEDIA_TYPE_VIDEO: {
            // A lying header cannot make a decoder allocate a giant picture
            // (the user's "max_pixels" option still wins).
            dec->max_pixels = MaxPicturePixels;
            avhelpers::ApplyOptions(FOptions, dec, FOptions.avcodec_opts[AVMEDIA_TYPE_VIDEO].get(), decoder,
                                    AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_DECODING_PARAM);
            // lowres scales the expected size down by powers of two, e.g. 1920 by 1080 with lowres
            // 1 becomes 960 by 540.
            if (dec->lowres) {
                dec->width >>= dec->lowres;
                dec->height >>= dec->lowres;
            }
            const AVRational codecRate = st->avg_frame_rate;
            const AVRational containerRate = st->r_frame_rate;
            if (codecRate.num && codecRate.den && containerRate.num && containerRate.den &&
                (codecRate.num != containerRate.num || codecRate.den != containerRate.den) && FTaskOpts.verbose >= 0)
                FFLogger().Log(this, llInfo,
                               "Seems stream %d codec frame rate differs from container frame rate: %2.2f (%d/%d) "
                               "-> %2.2f (%d/%d)",
                               static_cast<int>(i), av_q2d(codecRate), codecRate.num, codecRate.den,
                               av_q2d(containerRate), containerRate.num, containerRate.den);
            // video_disable wins over video_discard; the latter is used as an AVDiscard level as
            // it stands.
            if (FFileOpts.video_disable)
                st->discard = AVDISCARD_ALL;
            else if (FFileOpts.video_discard)
                st->discard = static_cast<AVDiscard>(FFileOpts.video_discard);
            break;
        }
        case AVMEDIA_TYPE_AUDIO:
            avhelpers::ApplyOptions(FOptions, dec, FOptions.avcodec_opts[AVMEDIA_TYPE_AUDIO].get(), decoder,
                                    AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_DECODING_PARAM);
            // Only a native-order layout is recorded as a mask; any other order records 0.
            FFileOpts.channel_layout = dec->ch_layout.order == AV_CHANNEL_ORDER_NATIVE
                                  ? static_cast<std::int64_t>(dec->ch_layout.u.mask)
                                  : 0;
            FFileOpts.audio_sample_fmt = dec->sample_fmt;
            if (FFileOpts.audio_disable) st->discard = AVDISCARD_ALL;
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            if (FFileOpts.subtitle_disable) st->discard = AVDISCARD_ALL;
            break;
        default:
            break;
        }
        // A damaged stream whose codec is unknown can be neither decoded nor
        // copied: it is left out, and the file's other streams convert.
        const bool media = type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE;
        // Applies to video, audio and subtitle streams regardless of the disable switches above.
        if (media && st->codecpar->codec_id == AV_CODEC_ID_NONE) {
            FFLogger().Log(this, llWarning, "Input stream #%d:%d has no known codec and is left out", Fnb_input_files,
                           static_cast<int>(i));
            st->discard = AVDISCARD_ALL;
        }
        // decoders and streams stay index-aligned with the container's streams.
        decoders.push_back(decoder);
        streams.push_back(std::move(ist));
    }

    // FTotalOutputDuration ends up as the longest known duration of any input opened so far.
    if (ic->duration != AV_NOPTS_VALUE && ic->duration > FTotalOutputDuration) FTotalOutputDuration = ic->duration;
    if (FTaskOpts.verbose >= 0) avformat.av_dump_format(ic, Fnb_input_files, fileName.c_str(), 0);

    TAVInputFile& file = InputFileAt(Fnb_input_files);
    file = TAVInputFile{};
    file.read_limit = std::move(readLimit);
    file.custom_io = std::move(customIO);
    file.ctx = std::move(owner);
    // ist_index is the position of this file's first stream. Its streams are appended contiguously
    // after it.
    file.ist_index = static_cast<int>(Finput_streams.size());
    for (auto& ist : streams) Finput_streams.push_back(std::move(ist));
    Finput_codecs.insert(Finput_codecs.end(), decoders.begin(), decoders.end());
    file.nb_streams = static_cast<int>(ic->nb_streams);
    file.seeked = seeked;
    // Without copy_ts the start is subtracted, so output timestamps begin near 0: start 6.4 s with
    // no offset gives ts_offset −6.4 s. With copy_ts timestamps keep their values, and cut_origin
    // records where a seeked input was cut.
    file.cut_origin = FTaskOpts.copy_ts && seeked ? timestamp + FFileOpts.input_ts_offset : 0;
    file.ts_offset = FTaskOpts.copy_ts ? FFileOpts.input_ts_offset : FFileOpts.input_ts_offset - timestamp;
    file.ts_scale = FFileOpts.Take(&TFileOptions::ts_scale);
    file.autorotate = FFileOpts.autorotate;
    file.program_id = programId;
    ++Fnb_input_files;

    // The pending file options are cleared of what this input consumed, and FOptions is
    // re-initialised with SWS_BICUBIC.
    FFileOpts.ForgetAfterInput();
    avhelpers::InitOptions(FOptions, SWS_BICUBIC);
    return true;
}

} // namespace engine
