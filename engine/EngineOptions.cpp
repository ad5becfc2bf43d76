// The engine's option vocabulary: SetExtOption's table and the typed
// setters; and what files and streams consume of the options.
#include "engine/Engine.h"

#include "avbind/Text.h"

#include <cmath>

namespace engine {

using namespace avbind;

namespace {

// Any text other than exactly "0" counts as true, so "-copyts 1", "-copyts yes" and "-copyts
// false" all set the flag, and only "0" clears it.
bool FlagValue(const std::string& value) { return value != "0"; }

} // namespace

// ---- Dispatch ----

void TCustomFFmpeg::SetExtOption(const std::string& AName, const std::string& AValue) {
    using Handler = void (*)(TCustomFFmpeg&, const std::string& name, const std::string& value);
    // One table row: an exact option name and the handler that applies its value to the engine.
    struct TEntry {
        const char* Name;
        Handler Run;
    };
// Each macro expands to a captureless lambda, so it converts to the plain Handler function pointer
// the table stores; ZC_FLAG turns the value into a bool through FlagValue.
#define ZC_FLAG(field) [](TCustomFFmpeg& e, const std::string&, const std::string& v) { e.field = FlagValue(v); }
// ZC_INT stores the StrToInt conversion of the value; a malformed value gets whatever StrToInt
// does with it.
#define ZC_INT(field) [](TCustomFFmpeg& e, const std::string&, const std::string& v) { e.field = StrToInt(v); }
// ZC_FLOAT converts through StrToFloat's double and narrows to float for fields kept as float.
#define ZC_FLOAT(field) \
    [](TCustomFFmpeg& e, const std::string&, const std::string& v) { e.field = static_cast<float>(StrToFloat(v)); }
// ZC_TEXT copies the value unchanged, so an empty value also overwrites the field.
#define ZC_TEXT(field) [](TCustomFFmpeg& e, const std::string&, const std::string& v) { e.field = v; }
// The call text may use n (option name) and v (value); the void casts keep rows whose call uses
// neither from producing unused-parameter warnings.
#define ZC_CALL(call) [](TCustomFFmpeg& e, const std::string& n, const std::string& v) { (void)n; (void)v; e.call; }
// Logs the option name at info level and changes no engine state.
#define ZC_NOTHING ZC_CALL(LogDoNothing(n))
// Ignores the value and raises the given text, so a removed option stops processing instead of
// being skipped.
#define ZC_RAISE(text) [](TCustomFFmpeg&, const std::string&, const std::string&) { RaiseFF(text); }
    // Recognition order is the table order.
    static const TEntry table[] = {
        {"L", ZC_NOTHING},
        {"l", ZC_NOTHING},  // "L" as option texts pass it: their names are lower-cased
        {"h", ZC_NOTHING},
        {"version", ZC_NOTHING},
        {"formats", ZC_NOTHING},
        {"codecs", ZC_NOTHING},
        {"bsfs", ZC_NOTHING},
        {"protocols", ZC_NOTHING},
        {"filters", ZC_NOTHING},
        {"loglevel", [](TCustomFFmpeg&, const std::string&, const std::string& v) { FFLogger().OptLogLevel(v); }},
        {"f", ZC_CALL(SetForcedFormat(v))},
        {"i", ZC_NOTHING},
        {"y", ZC_NOTHING},
        {"map", ZC_CALL(AddStreamMap(v))},
        {"map_meta_data",
         [](TCustomFFmpeg& e, const std::string&, const std::string& v) {
             // The old spelling warns first, then does exactly what "map_metadata" does.
             FFLogger().Log(&e, llWarning,
                            "-map_meta_data is deprecated and will be removed soon. Use -map_metadata instead.");
             e.AddMetadataMap(v);
         }},
        {"map_metadata", ZC_CALL(AddMetadataMap(v))},
        {"map_chapters", ZC_CALL(AddChapterMap(v))},
        {"t", ZC_CALL(SetRecordingTime(ParseTimeSpec(n, v, true)))},
        {"fs", [](TCustomFFmpeg& e, const std::string&, const std::string& v) {
             // Parsed as 64-bit so file size limits beyond the int range fit.
             e.FTaskOpts.limit_filesize = StrToInt64(v);
         }},
        {"ss", [](TCustomFFmpeg& e, const std::string& n, const std::string& v) {
             // Stored directly, without SetStartTime's AV_NOPTS_VALUE guard, so whatever
             // ParseTimeSpec returns is kept.
             e.FFileOpts.start_time = ParseTimeSpec(n, v, true);
         }},
        {"itsoffset", [](TCustomFFmpeg& e, const std::string& n, const std::string& v) {
             // Like "ss", the parsed offset is stored without any guard.
             e.FFileOpts.input_ts_offset = ParseTimeSpec(n, v, true);
         }},
        {"itsscale", ZC_CALL(SetInputTsScale(v))},
        {"timestamp",
         [](TCustomFFmpeg& e, const std::string& n, const std::string& v) {
             // ParseTimeSpec is called with false here, and its result is divided by one million
             // and rounded to nearest, half away from zero; for example 2,500,000 becomes 3 and
             // 2,499,999 becomes 2.
             e.FFileOpts.recording_timestamp =
                 std::llround(static_cast<double>(ParseTimeSpec(n, v, false)) / 1000000.0);
         }},
        {"metadata", ZC_CALL(ParseMetadata(v))},
        {"dframes", ZC_INT(FFileOpts.max_frames[2])},
        {"benchmark", ZC_NOTHING},
        {"timelimit",
         [](TCustomFFmpeg& e, const std::string&, const std::string&) {
             // Accepted so parsing continues, but only a warning results; no state changes.
             FFLogger().Log(&e, llWarning, "Warning: -timelimit is not implemented: the option is ignored");
         }},
        {"dump", ZC_FLAG(FTaskOpts.do_pkt_dump)},
        {"hex", ZC_FLAG(FTaskOpts.do_hex_dump)},
        {"re", ZC_FLAG(FTaskOpts.rate_emu)},
        {"loop_input", ZC_FLAG(FFileOpts.loop_input)},
        {"loop_output", ZC_INT(FFileOpts.loop_output)},
        {"v", ZC_CALL(SetVerbose(StrToInt(v)))},
        {"target", ZC_CALL(SetTarget(v))},
        {"threads",
         [](TCustomFFmpeg& e, const std::string&, const std::string& v) {
             // The count is stored first; the notice appears only when verbose is zero or above,
             // so a negative verbose suppresses it.
             e.FTaskOpts.thread_count = StrToInt(v);
             if (e.FTaskOpts.verbose >= 0)
                 FFLogger().Log(&e, llVerbose,
                                "Warning: if the ffmpeg libraries were not compiled with thread support, it "
                                "would be using thread emulation.");
         }},
        {"vsync", ZC_INT(FTaskOpts.video_sync_method)},
        {"async", ZC_INT(FTaskOpts.audio_sync_method)},
        {"adrift_threshold", ZC_FLOAT(FTaskOpts.audio_drift_threshold)},
        {"copyts", ZC_FLAG(FTaskOpts.copy_ts)},
        {"copytb", ZC_FLAG(FTaskOpts.copy_tb)},
        {"shortest", ZC_FLAG(FTaskOpts.opt_shortest)},
        {"dts_delta_threshold", ZC_FLOAT(FTaskOpts.dts_delta_threshold)},
        {"programid", ZC_INT(FFileOpts.opt_programid)},
        {"xerror", ZC_FLAG(FTaskOpts.exit_on_error)},
        {"copyinkf", ZC_INT(FTaskOpts.copy_initial_nonkeyframes)},
        {"b", ZC_CALL(SetBitrate(n, v))},
        {"vb", ZC_CALL(SetBitrate(n, v))},
        {"vframes", ZC_INT(FFileOpts.max_frames[0])},
        {"r", ZC_CALL(SetFrameRate(v))},
        {"s", ZC_CALL(SetFrameSize(v))},
        {"aspect", ZC_CALL(SetAspectRatio(v))},
        {"pix_fmt", ZC_CALL(SetPixelFormat(v))},
        {"bits_per_raw_sample", ZC_INT(FFileOpts.frame_bits_per_raw_sample)},
        {"croptop", ZC_RAISE("Removed, use the crop filter instead")},
        {"cropbottom", ZC_RAISE("Removed, use the crop filter instead")},
        {"cropleft", ZC_RAISE("Removed, use the crop filter instead")},
        {"cropright", ZC_RAISE("Removed, use the crop filter instead")},
        {"padtop", ZC_RAISE("Removed, use the pad filter instead")},
        {"padbottom", ZC_RAISE("Removed, use the pad filter instead")},
        {"padleft", ZC_RAISE("Removed, use the pad filter instead")},
        {"padright", ZC_RAISE("Removed, use the pad filter instead")},
        {"padcolor", ZC_RAISE("Removed, use the pad filter instead")},
        {"intra", ZC_FLAG(FFileOpts.intra_only)},
        {"vn", ZC_FLAG(FFileOpts.video_disable)},
        {"vdt", ZC_INT(FFileOpts.video_discard)},
        {"qscale", ZC_CALL(SetQScale(v))},
        {"rc_override", ZC_TEXT(FFileOpts.video_rc_override_string)},
        {"vcodec", ZC_CALL(SetCodecName(n, v))},
        {"me_threshold", ZC_CALL(SetMeThreshold(v))},
        {"sameq", ZC_FLAG(FFileOpts.same_quality)},
        {"pass", ZC_CALL(SetPass(v))},
        {"passlogfile", ZC_CALL(SetPassLogFile(n, v))},
        {"deinterlace", ZC_FLAG(FFileOpts.do_deinterlace)},
        {"noautorotate",
         [](TCustomFFmpeg& e, const std::string&, const std::string& v) { e.FFileOpts.autorotate = !FlagValue(v); }},
        {"psnr", ZC_FLAG(FTaskOpts.do_psnr)},
        {"vstats", ZC_CALL(SetVStats(FlagValue(v)))},
        {"vstats_file", ZC_TEXT(FTaskOpts.vstats_filename)},
        {"vhook", ZC_CALL(AddVideoHook(v))},
        {"vfilters", ZC_CALL(SetVideoFilters(v))},
        {"vf", ZC_CALL(SetVideoFilters(v))},
        {"intra_matrix", ZC_CALL(SetIntraMatrix(v))},
        {"inter_matrix", ZC_CALL(SetInterMatrix(v))},
        {"top", ZC_CALL(SetTopFieldFirst(v))},
        {"dc", ZC_INT(FFileOpts.intra_dc_precision)},
        {"vtag", ZC_CALL(SetCodecTag(n, v))},
        {"newvideo", ZC_CALL(AddStreamToLastOutput(n))},
        {"vlang", ZC_TEXT(FFileOpts.video_language)},
        {"qphist", ZC_FLAG(FFileOpts.qp_hist)},
        {"force_fps", ZC_FLAG(FTaskOpts.force_fps)},
        {"streamid", ZC_CALL(SetStreamId(n, v))},
        {"force_key_frames", ZC_TEXT(FFileOpts.forced_key_frames)},
        {"ab", ZC_CALL(SetBitrate(n, v))},
        {"aframes", ZC_INT(FFileOpts.max_frames[1])},
        {"aq", ZC_FLOAT(FFileOpts.audio_qscale)},
        {"ar", ZC_CALL(SetAudioRate(StrToInt(v)))},
        {"ac", ZC_CALL(SetAudioChannels(StrToInt(v)))},
        {"an", ZC_FLAG(FFileOpts.audio_disable)},
        {"acodec", ZC_CALL(SetCodecName(n, v))},
        {"atag", ZC_CALL(SetCodecTag(n, v))},
        {"vol", ZC_INT(FTaskOpts.audio_volume)},
        {"newaudio", ZC_CALL(AddStreamToLastOutput(n))},
        {"alang", ZC_TEXT(FFileOpts.audio_language)},
        {"sample_fmt", ZC_CALL(SetSampleFormat(v))},
        {"sn", ZC_FLAG(FFileOpts.subtitle_disable)},
        {"scodec", ZC_CALL(SetCodecName(n, v))},
        {"newsubtitle", ZC_CALL(AddStreamToLastOutput(n))},
        {"slang", ZC_TEXT(FFileOpts.subtitle_language)},
        {"stag", ZC_CALL(SetCodecTag(n, v))},
        {"vc", ZC_INT(FFileOpts.video_channel)},
        {"tvstd", ZC_TEXT(FFileOpts.video_standard)},
        {"isync", ZC_FLAG(FTaskOpts.input_sync)},
        {"muxdelay", ZC_FLOAT(FFileOpts.mux_max_delay)},
        {"muxpreload", ZC_FLOAT(FFileOpts.mux_preload)},
        {"absf", ZC_CALL(AddBitstreamFilter(n, v))},
        {"vbsf", ZC_CALL(AddBitstreamFilter(n, v))},
        {"sbsf", ZC_CALL(AddBitstreamFilter(n, v))},
        {"apre", ZC_CALL(LoadPresetFile(n, v))},
        {"vpre", ZC_CALL(LoadPresetFile(n, v))},
        {"spre", ZC_CALL(LoadPresetFile(n, v))},
        {"fpre", ZC_CALL(LoadPresetFile(n, v))},
        {"dcodec", ZC_CALL(SetCodecName(n, v))},
    };
#undef ZC_FLAG
#undef ZC_INT
#undef ZC_FLOAT
#undef ZC_TEXT
#undef ZC_CALL
#undef ZC_NOTHING
#undef ZC_RAISE

    // Linear scan with exact, case-sensitive comparison; the first matching row wins and ends the
    // call, so only one handler ever runs per option.
    for (const TEntry& entry : table) {
        if (AName == entry.Name) {
            entry.Run(*this, AName, AValue);
            return;
        }
    }
    // Names not in the table go to the library option store. A rejection raises only when
    // FHaltOnInvalidOption is set; otherwise the option is dropped without any message.
    if (!SetLibOption(AName, AValue) && FHaltOnInvalidOption) {
        // The store refuses a blank name without a reason of its own.
        if (Trimmed(AName).empty()) RaiseFF("Unrecognized option \"%s\"", AName.c_str());
        // Raises with the store's own last error text, so the message reflects why the library
        // refused the name or value.
        throw FFmpegException(avhelpers::LastOptionError());
    }
}

// Reports whether an option is used without a value. Matching is exact and case-sensitive, and the
// list mirrors the table's do-nothing and flag rows plus the "new*" stream additions,
// "noautorotate" and "vstats". A name added to the table as a flag needs adding here too, or it
// will be reported as taking a value.
bool TCustomFFmpeg::IsValuelessOption(const std::string& name) {
    static const char* const names[] = {
        // Ignored options and stream additions take no value.
        "L", "h", "version", "formats", "codecs", "bsfs", "protocols", "filters", "i", "y", "benchmark",
        "newvideo", "newaudio", "newsubtitle",
        // Flags.
        "dump", "hex", "re", "loop_input", "copyts", "copytb", "shortest", "xerror", "intra", "vn", "sameq",
        "deinterlace", "noautorotate", "psnr", "qphist", "force_fps", "an", "sn", "isync", "vstats"};
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

void TCustomFFmpeg::LogDoNothing(const std::string& name) {
    // Info-level notice for options accepted only so they are not rejected.
    FFLogger().Log(this, llInfo, "Do nothing: option - " + name);
}

// ---- Typed setters ----

void TCustomFFmpeg::SetMeThreshold(const std::string& arg) {
    // The threshold is kept even though it has no effect.
    FFileOpts.me_threshold = StrToInt(arg);
    // Said once, wherever it is given (before an input or an output).
    if (FFileOpts.me_threshold != 0 && !FSaidNoMeThreshold) {
        FSaidNoMeThreshold = true;
        FFLogger().Log(this, llVerbose, "me_threshold has no effect with this library version");
    }
}

void TCustomFFmpeg::SetForcedFormat(const std::string& name) {
    // An empty name leaves any earlier forced format in place.
    if (!name.empty()) FFileOpts.last_asked_format = name;
}

bool TCustomFFmpeg::SetLibOption(const std::string& name, const std::string& value) {
    // Returns whether the library option store accepted the name and value; FOptions holds those
    // options.
    return avhelpers::SetDefaultOption(FOptions, name, value);
}

bool TCustomFFmpeg::SetLibOptionInt(const std::string& name, int value) {
    // Passes the decimal text of the number, e.g. 128000 becomes "128000", through the same store.
    return SetLibOption(name, std::to_string(value));
}

void TCustomFFmpeg::SetFrameRate(const std::string& value) {
    // An empty value keeps the previous rate.
    if (value.empty()) return;
    // av_parse_video_rate accepts forms such as "25", "30000/1001" or "ntsc"; a negative result
    // raises.
    if (avutil.av_parse_video_rate(&FFileOpts.frame_rate, value.c_str()) < 0) RaiseFF("Incorrect frame rate");
}

// Handles "b", "vb" and "ab". The option is first offered to the store; on success the "b" value
// is read back from the codec context picked by the first letter: "ab" reads the audio context,
// "b" and "vb" the video one.
bool TCustomFFmpeg::SetBitrate(const std::string& option, const std::string& value) {
    const bool accepted = SetLibOption(option, value);
    if (accepted) {
        AVCodecContext* holder =
            FOptions.avcodec_opts[option[0] == 'a' ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO].get();
        std::int64_t bitrate = 0;
        // A bitrate below 1000 only warns: "-b 128" reads back 128 and warns, while "-b 128000"
        // passes silently.
        if (avutil.av_opt_get_int(holder, "b", 0, &bitrate) >= 0 && bitrate < 1000)
            FFLogger().Log(this, llWarning,
                           "WARNING: The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s");
    } else if (FHaltOnInvalidOption) {
        // A rejection raises only when halting on invalid options; otherwise false is returned,
        // which the table's ZC_CALL rows discard.
        throw FFmpegException(avhelpers::LastOptionError());
    }
    return accepted;
}

void TCustomFFmpeg::SetFrameSize(const std::string& value) {
    // An empty value keeps the previous size.
    if (value.empty()) return;
    // av_parse_video_size fills width and height from "640x480" or a size abbreviation; a negative
    // result raises.
    if (avutil.av_parse_video_size(&FFileOpts.frame_width, &FFileOpts.frame_height, value.c_str()) < 0)
        RaiseFF("Incorrect frame size");
}

// Accepts "x:y" or a plain number. For example "16:9" gives about 1.778, "1.333" gives 1.333, and
// "4:0" gives 0 because the divisor must be positive.
void TCustomFFmpeg::SetAspectRatio(const std::string& value) {
    if (value.empty()) return;
    double ratio = 0;
    const std::size_t colon = value.find(':');
    if (colon != std::string::npos) {
        int x = 0, y = 0;
        // A half that is not an integer counts as 0, so "a:3" yields ratio 0 and raises below.
        if (!TryStrToInt(value.substr(0, colon), x)) x = 0;
        if (!TryStrToInt(value.substr(colon + 1), y)) y = 0;
        ratio = y > 0 ? static_cast<double>(x) / y : 0;
    } else {
        try {
            ratio = StrToFloat(value);
        } catch (const EConvertError&) {
            ratio = 0;
        }
    }
    // Zero marks every failure path, so an explicit "0" or "0:1" is rejected as well.
    if (ratio == 0) RaiseFF("Incorrect aspect ratio specification.");
    FFileOpts.frame_aspect_ratio = static_cast<float>(ratio);
}

void TCustomFFmpeg::SetPixelFormat(const std::string& value) {
    // "list" logs one line per pixel format and sets nothing. The loop starts at -1 because
    // libavutil writes a header line for a negative format; Trimmed strips the padding.
    if (value == "list") {
        char line[256];
        for (int fmt = -1; fmt < AV_PIX_FMT_NB; ++fmt) {
            avutil.av_get_pix_fmt_string(line, sizeof line, static_cast<AVPixelFormat>(fmt));
            FFLogger().Log(this, llInfo, Trimmed(line));
        }
        return;
    }
    // The field is assigned before the check, so an unknown name leaves AV_PIX_FMT_NONE stored
    // when the error is raised.
    FFileOpts.frame_pix_fmt = avutil.av_get_pix_fmt(value.c_str());
    if (FFileOpts.frame_pix_fmt == AV_PIX_FMT_NONE) RaiseFF("Unknown pixel format requested: %s", value.c_str());
}

void TCustomFFmpeg::SetSampleFormat(const std::string& value) {
    // Same listing scheme as pixel formats: -1 produces the header line, then each sample format
    // up to AV_SAMPLE_FMT_NB minus one.
    if (value == "list") {
        char line[256];
        for (int fmt = -1; fmt < AV_SAMPLE_FMT_NB; ++fmt) {
            avutil.av_get_sample_fmt_string(line, sizeof line, static_cast<AVSampleFormat>(fmt));
            FFLogger().Log(this, llInfo, Trimmed(line));
        }
        return;
    }
    // An unknown name leaves AV_SAMPLE_FMT_NONE stored before raising.
    FFileOpts.audio_sample_fmt = avutil.av_get_sample_fmt(value.c_str());
    if (FFileOpts.audio_sample_fmt == AV_SAMPLE_FMT_NONE) RaiseFF("Invalid sample format \"%s\"", value.c_str());
}

void TCustomFFmpeg::AddMetadata(const std::string& key, const std::string& value) {
    // Stores the pair in the file's pending metadata, passing flags 0.
    FFileOpts.metadata.Set(key.c_str(), value.c_str(), 0);
}

void TCustomFFmpeg::SetAudioRate(int value) {
    // Zero or negative rates, e.g. "-ar 0", keep the earlier value.
    if (value > 0) FFileOpts.audio_sample_rate = value;
}

void TCustomFFmpeg::SetAudioChannels(int value) {
    // Zero or negative channel counts keep the earlier value.
    if (value > 0) FFileOpts.audio_channels = value;
}

// An empty value leaves the tag unchanged. The option name selects the audio, video or subtitle
// tag field.
void TCustomFFmpeg::SetCodecTag(const std::string& option, const std::string& value) {
    if (value.empty()) return;
    unsigned* tag = option == "atag"   ? &FFileOpts.audio_codec_tag
                    : option == "vtag" ? &FFileOpts.video_codec_tag
                    : option == "stag" ? &FFileOpts.subtitle_codec_tag
                                       : nullptr;
    // Only "atag", "vtag" and "stag" are accepted; any other name raises.
    if (!tag) RaiseFF("Invalid tag parmeter %s", option.c_str());
    int number = 0;
    // The integer test runs first, so "1234" is stored as the number 1234, not as four characters.
    if (TryStrToInt(value, number)) {
        *tag = static_cast<unsigned>(number);
        return;
    }
    // Otherwise exactly four bytes are packed with the first character in the lowest byte: "abcd"
    // becomes 'a' | 'b'<<8 | 'c'<<16 | 'd'<<24. For example "xvi" raises.
    if (value.size() != 4) RaiseFF("tag parameter must be 4 chars or int value");
    const auto* b = reinterpret_cast<const unsigned char*>(value.data());
    *tag = static_cast<unsigned>(b[0]) | static_cast<unsigned>(b[1]) << 8 | static_cast<unsigned>(b[2]) << 16 |
           static_cast<unsigned>(b[3]) << 24;
}

// Handles "acodec", "vcodec", "scodec" and "dcodec", each with its own name field and stream-copy
// flag; an empty value changes neither.
void TCustomFFmpeg::SetCodecName(const std::string& option, const std::string& value) {
    if (value.empty()) return;
    std::string* name;
    int* copy;
    if (option == "acodec") {
        name = &FFileOpts.audio_codec_name;
        copy = &FFileOpts.audio_stream_copy;
    } else if (option == "vcodec") {
        name = &FFileOpts.video_codec_name;
        copy = &FFileOpts.video_stream_copy;
    } else if (option == "scodec") {
        name = &FFileOpts.subtitle_codec_name;
        copy = &FFileOpts.subtitle_stream_copy;
    } else if (option == "dcodec") {
        name = &FFileOpts.data_codec_name;
        copy = &FFileOpts.data_stream_copy;
    } else {
        RaiseFF("Invalid parameter \"%s\"", option.c_str());
    }
    // The name is cleared first, so "copy" leaves no stale codec name beside the copy flag. The
    // copy flag is only set here; ForgetAfterStream is what clears it.
    name->clear();
    if (value == "copy")
        *copy = 1;
    else
        *name = value;
}

void TCustomFFmpeg::SetVideoFilters(const std::string& value) {
    // An empty value keeps the earlier filter chain; "vf" and "vfilters" both land here.
    if (!value.empty()) FFileOpts.vfilters = value;
}

void TCustomFFmpeg::SetRecordingTime(std::int64_t value) {
    // AV_NOPTS_VALUE means no time was given. Otherwise the file's recording time and
    // FTotalOutputDuration are updated together.
    if (value == AV_NOPTS_VALUE) return;
    FFileOpts.recording_time = value;
    FTotalOutputDuration = value;
}

void TCustomFFmpeg::SetStartTime(std::int64_t value) {
    // AV_NOPTS_VALUE leaves the earlier start time in place.
    if (value != AV_NOPTS_VALUE) FFileOpts.start_time = value;
}

void TCustomFFmpeg::SetProgramId(int value) {
    // Negative program ids are ignored; 0 is accepted.
    if (value >= 0) FFileOpts.opt_programid = value;
}

void TCustomFFmpeg::SetAudioVolume(int value) {
    // Negative volumes are ignored; 0 is stored.
    if (value >= 0) FTaskOpts.audio_volume = value;
}

void TCustomFFmpeg::SetMuxMaxDelay(float value) {
    // Only positive delays replace the stored one; zero and negative values are ignored.
    if (value > 0) FFileOpts.mux_max_delay = value;
}

void TCustomFFmpeg::SetMuxPreload(float value) {
    // Only positive preload values replace the stored one.
    if (value > 0) FFileOpts.mux_preload = value;
}

void TCustomFFmpeg::SetHookBitsPixel(int value) {
    // The same bit depth goes to the input hook and to the output hook's converter, keeping both
    // sides in step.
    FInputVideoHook.SetBitsPixel(value);
    FOutputVideoHook.Converter->SetBitsPixel(value);
}

// ---- What files and streams consume ----

void TFileOptions::ForgetAfterFailedInput() {
    // After an input fails to open, drops its codec names, video channel and exact_name so they do
    // not carry over to the next file. Reset receives member pointers naming the fields to reset.
    Reset(&TFileOptions::video_codec_name, &TFileOptions::audio_codec_name, &TFileOptions::subtitle_codec_name,
          &TFileOptions::video_channel, &TFileOptions::exact_name);
}

void TFileOptions::ForgetAfterInput() {
    // A successful input forgets what a failed one does, then also autorotate, field order, frame
    // rate, pixel format, frame size and audio rate and channels.
    ForgetAfterFailedInput();
    Reset(&TFileOptions::autorotate, &TFileOptions::top_field_first, &TFileOptions::frame_rate,
          &TFileOptions::frame_pix_fmt, &TFileOptions::frame_width, &TFileOptions::frame_height,
          &TFileOptions::audio_sample_rate, &TFileOptions::audio_channels);
}

void TFileOptions::ForgetAfterOutput() {
    // After an output, frame rate and size, audio rate and channels and forced key frames are
    // reset. Codec names and pixel format are not in this list; they are reset per stream through
    // ForgetAfterStream.
    Reset(&TFileOptions::frame_rate, &TFileOptions::frame_width, &TFileOptions::frame_height,
          &TFileOptions::audio_sample_rate, &TFileOptions::audio_channels, &TFileOptions::forced_key_frames);
}

void TFileOptions::ForgetAfterStream(AVMediaType type) {
    // Each media type resets its disable flag, codec name and copy flag. Video also drops forced
    // key frames and pixel format, and any other type changes nothing.
    switch (type) {
    case AVMEDIA_TYPE_VIDEO:
        Reset(&TFileOptions::video_disable, &TFileOptions::video_codec_name, &TFileOptions::forced_key_frames,
              &TFileOptions::video_stream_copy, &TFileOptions::frame_pix_fmt);
        break;
    case AVMEDIA_TYPE_AUDIO:
        Reset(&TFileOptions::audio_disable, &TFileOptions::audio_codec_name, &TFileOptions::audio_stream_copy);
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        Reset(&TFileOptions::subtitle_disable, &TFileOptions::subtitle_codec_name,
              &TFileOptions::subtitle_stream_copy);
        break;
    case AVMEDIA_TYPE_DATA:
        Reset(&TFileOptions::data_disable, &TFileOptions::data_codec_name, &TFileOptions::data_stream_copy);
        break;
    default:
        break;
    }
}

} // namespace engine
