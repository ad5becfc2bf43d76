// zconv probe: what the media probe knows about one file, as text or JSON.
#include "cli/Commands.h"
#include "cli/Json.h"

#include "avbind/FFLog.h"
#include "avbind/Platform.h"
#include "avbind/Text.h"
#include "avhelpers/FFUtils.h"
#include "probe/Probe.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace cli {

namespace {

// Microseconds, or null for the -1 of "unknown".
std::string JsonTime(std::int64_t microseconds) {
    // Any negative value is written as null; everything else as decimal microseconds.
    return microseconds < 0 ? "null" : avbind::Format("%" PRId64, microseconds);
}

// A start time in microseconds, which may be below zero; null when unknown.
std::string JsonStart(std::int64_t start, AVRational timeBase) {
    // With no start time, or a zero denominator that cannot scale, the result is null. Otherwise
    // the start is rescaled to microseconds: 90000 in 1/90000 gives 1000000.
    if (start == AV_NOPTS_VALUE || timeBase.den == 0) return "null";
    return avbind::Format("%" PRId64, avbind::avutil.av_rescale_q(start, timeBase, AVRational{1, AV_TIME_BASE}));
}

std::string JsonMetadata(const AVDictionary* metadata) {
    std::string out = "{";
    const AVDictionaryEntry* e = nullptr;
    bool first = true;
    // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, and passing the previous entry
    // continues after it, so the loop visits each entry once.
    while ((e = avbind::avutil.av_dict_get(metadata, "", e, AV_DICT_IGNORE_SUFFIX))) {
        out += (first ? "" : ", ") + JsonString(e->key) + ": " + JsonString(e->value ? e->value : "");
        first = false;
    }
    return out + "}";
}

// Builds one stream object. Video and audio streams take their fields from the probe's stream
// info, subtitles only codec and language; every other type reads its codec text and language tag
// straight from the stream.
std::string JsonStream(probe::TFFDecoder& decoder, int index) {
    const AVStream* st = decoder.FileHandle()->streams[index];
    const AVMediaType type = st->codecpar->codec_type;
    std::string out = avbind::Format("{\"index\": %d, \"id\": %d, \"type\": %s", index, st->id,
                                     JsonString(avbind::LowerCase(avhelpers::GetMediaTypeName(type))).c_str());
    // Generic lambdas, because the three info types differ but share these field names.
    auto common = [&](const auto& info) {
        out += ", \"codec\": " + JsonString(info.CodecName) + ", \"language\": " + JsonString(info.Language);
    };
    auto times = [&](const auto& info) {
        // The time base is written as a "num/den" string, which keeps it exact.
        out += avbind::Format(", \"time_base\": \"%d/%d\"", st->time_base.num, st->time_base.den);
        out += ", \"start_time\": " + JsonStart(st->start_time, st->time_base) +
               ", \"duration\": " + JsonTime(info.DurationScaled);
        out += avbind::Format(", \"bit_rate\": %" PRId64, info.BitRate);
    };
    if (type == AVMEDIA_TYPE_VIDEO) {
        probe::TVideoStreamInfo info;
        decoder.GetVideoStreamInfo(index, info);
        common(info);
        times(info);
        // Names the library does not know come back as null and are written as JSON null.
        const char* pixFmt = avbind::avutil.av_get_pix_fmt_name(info.PixFmt);
        out += avbind::Format(", \"width\": %d, \"height\": %d, \"pixel_format\": %s, \"frame_rate\": \"%d/%d\", "
                              "\"aspect_ratio\": %.6g, \"rotation\": %g",
                              info.Width, info.Height, pixFmt ? JsonString(pixFmt).c_str() : "null",
                              info.FrameRate.num, info.FrameRate.den, static_cast<double>(info.AspectRatio),
                              info.Rotation);
    } else if (type == AVMEDIA_TYPE_AUDIO) {
        probe::TAudioStreamInfo info;
        decoder.GetAudioStreamInfo(index, info);
        common(info);
        times(info);
        const char* sampleFmt = avbind::avutil.av_get_sample_fmt_name(info.SampleFormat);
        out += avbind::Format(", \"channels\": %d, \"sample_rate\": %d, \"sample_format\": %s", info.Channels,
                              info.SampleRate, sampleFmt ? JsonString(sampleFmt).c_str() : "null");
    } else if (type == AVMEDIA_TYPE_SUBTITLE) {
        probe::TSubtitleStreamInfo info;
        decoder.GetSubtitleStreamInfo(index, info);
        common(info);
    } else {
        out += ", \"codec\": " + JsonString(avhelpers::GetCodecText(st->codecpar, false)) + ", \"language\": " +
               JsonString(avhelpers::GetMetadataValue(st->metadata, "language", ""));
    }
    return out + ", \"metadata\": " + JsonMetadata(st->metadata) + "}";
}

std::string Json(probe::TFFDecoder& decoder) {
    const probe::TFileStreamInfo info = decoder.FileStreamInfo();
    std::string out = "{\n";
    out += "  " + JsonName("file_name", decoder.FileName()) + ",\n";
    out += "  \"format_name\": " + JsonString(decoder.FormatName()) + ",\n";
    out += "  \"format_long_name\": " + JsonString(decoder.FormatLongName()) + ",\n";
    out += avbind::Format("  \"size\": %" PRId64 ",\n", decoder.FileSize());
    out += "  \"duration\": " + JsonTime(info.Duration) + ",\n";
    // The file's start time is already in AV_TIME_BASE units, so the rescale changes nothing;
    // JsonStart still maps AV_NOPTS_VALUE to null.
    out += "  \"start_time\": " + JsonStart(decoder.FileHandle()->start_time, AVRational{1, AV_TIME_BASE}) + ",\n";
    out += avbind::Format("  \"bit_rate\": %" PRId64 ",\n", info.BitRate);
    out += avbind::Format("  \"program_count\": %d,\n", decoder.ProgramCount());
    out += "  \"metadata\": " + JsonMetadata(decoder.FileHandle()->metadata) + ",\n";
    out += "  \"streams\": [";
    // A separator comes before each stream except the first.
    for (int i = 0; i < decoder.StreamCount(); ++i) out += (i ? ",\n    " : "\n    ") + JsonStream(decoder, i);
    // With no streams the list closes on the same line, as "[]".
    out += decoder.StreamCount() > 0 ? "\n  ]\n}\n" : "]\n}\n";
    return out;
}

} // namespace

int CommandProbe(int argc, char** argv) {
    std::string libDir = avbind::ProgramFolder() + "/lib";
    std::string fileName;
    bool json = false;
    for (int i = 2; i < argc; ++i) {
        // "--lib-dir" given as the last argument has no value and is rejected by the dash check
        // below as unexpected.
        if (std::strcmp(argv[i], "--lib-dir") == 0 && i + 1 < argc) {
            libDir = argv[++i];
        } else if (std::strcmp(argv[i], "--json") == 0) {
            json = true;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            std::fprintf(stderr, "zconv probe: unexpected argument \"%s\"\n", argv[i]);
            return 2;
        } else if (fileName.empty()) {
            fileName = argv[i];
        } else {
            std::fprintf(stderr, "zconv probe: only one file, not also \"%s\"\n", argv[i]);
            return 2;
        }
    }
    if (fileName.empty()) {
        std::fprintf(stderr, "usage: zconv probe [--lib-dir DIR] [--json] FILE\n");
        return 2;
    }
    if (!LoadLibraries(libDir)) return 1;

    probe::TFFDecoder decoder;
    // The probe's own messages are printed once, below; library lines still pass.
    const void* self = &decoder;
    // Messages sent by this decoder are dropped here, because a failed LoadFile prints its error
    // once from LastErrMsg; messages from any other sender are printed.
    avbind::FFLogger().SetOnLog([self](const void* sender, std::uint32_t, avbind::TLogLevel, const std::string& msg) {
        if (sender != self) std::fprintf(stderr, "%s\n", msg.c_str());
    });
    if (!decoder.LoadFile(fileName)) {
        std::fprintf(stderr, "%s\n", decoder.LastErrMsg().c_str());
        return 1;
    }
    // Text output is the probe's own description; JSON is built here from the same decoder.
    const std::string text = json ? Json(decoder) : decoder.FileInfoText();
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

} // namespace cli
