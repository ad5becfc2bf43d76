/*
 * Runs conversions through TCustomFFmpeg on generated media and reads the results back with the
 * libraries to check sizes, rates, timing, key frames, volume and the video, audio and preview
 * hooks. ProbeFile, FirstPicture, PeakOfS16Wav and SoundTiming each open a finished file on their
 * own and reduce it to the numbers a test compares. The EngineOutputPaths fixture makes the
 * sources in a temporary directory. Its Convert helper sets input options, opens the inputs, sets
 * output options, opens the output, lets the test install hooks, then converts synchronously. The
 * drop and duplicate counts of that last run stay in FDrops and FDups.
 */
#include "engine/Engine.h"

#include "tests/engine/EngineTestSupport.h"
#include "tests/support/MediaFixtures.h"
#include "tests/support/TempDir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <tuple>

using namespace engine;
using avbind::avcodec;
using avbind::avformat;
using avbind::avutil;

namespace {

// Numbers read back from a file; when it has several video or audio streams, the last one of each
// kind in stream order supplies them.
struct TProbed {
    int Width = 0, Height = 0, SampleRate = 0, Channels = 0;
    // The stream's average frame rate; it stays 0/1 when there is no video stream.
    AVRational FrameRate{0, 1};
    // The span from the earliest timestamp to the latest timestamp plus packet duration, per kind
    // of stream; 0 when that stream had no timestamped packet.
    double VideoSeconds = 0, AudioSeconds = 0;
    int VideoPackets = 0;
    std::vector<double> KeyFrames;  // seconds
};

// Returns a default TProbed when the file cannot be opened. Sizes and rates come from the stream
// headers; lengths, packet counts and key frames come from reading every packet once.
TProbed ProbeFile(const std::string& path) {
    TProbed r;
    AVFormatContext* raw = nullptr;
    if (avformat.avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return r;
    avbind::TAVInputContextPtr ic(raw);
    avformat.avformat_find_stream_info(raw, nullptr);
    // Per stream, first starts at 1e9 so that the first timestamp read replaces it through
    // std::min, and end starts at 0 for std::max.
    std::vector<double> first(raw->nb_streams, 1e9), end(raw->nb_streams, 0);
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        const AVCodecParameters* par = raw->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            r.Width = par->width;
            r.Height = par->height;
            r.FrameRate = raw->streams[i]->avg_frame_rate;
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            r.SampleRate = par->sample_rate;
            r.Channels = par->ch_layout.nb_channels;
        }
    }
    avbind::TAVPacketPtr pkt(avcodec.av_packet_alloc());
    while (avformat.av_read_frame(raw, pkt.get()) >= 0) {
        const unsigned s = static_cast<unsigned>(pkt->stream_index);
        const AVStream* st = raw->streams[s];
        const double tb = av_q2d(st->time_base);
        // A packet without a presentation time falls back to its decoding time; with neither, it
        // still counts as a packet but adds no time and no key frame.
        const std::int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        if (ts != AV_NOPTS_VALUE) {
            first[s] = std::min(first[s], ts * tb);
            // End covers the packet's own duration: a picture at pts 24 with duration 1 in a 1/25
            // time base ends at (24 + 1) / 25 = 1.0 s.
            end[s] = std::max(end[s], (ts + pkt->duration) * tb);
        }
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            ++r.VideoPackets;
            // Only key packets with a known time go into KeyFrames, in read order.
            if ((pkt->flags & AV_PKT_FLAG_KEY) && ts != AV_NOPTS_VALUE) r.KeyFrames.push_back(ts * tb);
        }
        // Unreferencing after each read lets the same packet be refilled on the next
        // av_read_frame.
        avcodec.av_packet_unref(pkt.get());
    }
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        // Guards against the untouched sentinel pair (first 1e9, end 0), which would otherwise
        // give a negative length; such a stream reports 0.
        const double length = end[i] > first[i] ? end[i] - first[i] : 0;
        if (raw->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) r.VideoSeconds = length;
        if (raw->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) r.AudioSeconds = length;
    }
    return r;
}

// The first decoded picture (as given by the decoder) or the peak sample of
// a whole audio stream, read back through the libraries.
avbind::TAVFramePtr FirstPicture(const std::string& path) {
    // An empty pointer means no picture: an open failure, a file without a video stream and a
    // decoder that fails to open all return it. A frame is allocated only once the decoder is
    // open.
    avbind::TAVFramePtr result;
    AVFormatContext* raw = nullptr;
    if (avformat.avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return result;
    avbind::TAVInputContextPtr ic(raw);
    avformat.avformat_find_stream_info(raw, nullptr);
    const int index = avformat.av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return result;
    const AVCodec* codec = avcodec.avcodec_find_decoder(raw->streams[index]->codecpar->codec_id);
    avbind::TAVCodecContextPtr dec(avcodec.avcodec_alloc_context3(codec));
    avcodec.avcodec_parameters_to_context(dec.get(), raw->streams[index]->codecpar);
    if (avcodec.avcodec_open2(dec.get(), codec, nullptr) < 0) return result;
    avbind::TAVPacketPtr pkt(avcodec.av_packet_alloc());
    result.reset(avutil.av_frame_alloc());
    while (avformat.av_read_frame(raw, pkt.get()) >= 0) {
        // Packets of other streams are dropped, but a frame is still polled after every read, so
        // the first picture is returned as soon as the decoder yields it.
        if (pkt->stream_index == index) avcodec.avcodec_send_packet(dec.get(), pkt.get());
        avcodec.av_packet_unref(pkt.get());
        if (avcodec.avcodec_receive_frame(dec.get(), result.get()) >= 0) return result;
    }
    // At end of file, one null packet drains the decoder for pictures it held back, and a single
    // receive attempt follows.
    avcodec.avcodec_send_packet(dec.get(), nullptr);
    if (avcodec.avcodec_receive_frame(dec.get(), result.get()) >= 0) return result;
    return {};
}

// Returns the peak absolute value of the 16-bit little-endian samples after the first "data" tag,
// or 0 if there is no such tag. Every channel is scanned alike, so the result is the loudest
// sample of any channel.
double PeakOfS16Wav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The samples follow the "data" chunk header; other chunks may come before it.
    const std::string text(bytes.begin(), bytes.end());
    // Searching from byte 12 steps over the RIFF header ("RIFF", size, "WAVE"), whose bytes are
    // not chunk tags.
    const std::size_t data = text.find("data", 12);
    if (data == std::string::npos) return 0;
    double peak = 0;
    // data + 8 skips the four-byte tag and the four-byte chunk size; the i + 1 < size test leaves
    // out a trailing odd byte.
    for (std::size_t i = data + 8; i + 1 < bytes.size(); i += 2) {
        // The low byte comes first: the bytes 0x00 0x80 give 0x8000, which as int16 is -32768, so
        // the peak can reach 32768.
        const auto sample = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                                      static_cast<unsigned char>(bytes[i + 1]) << 8);
        peak = std::max(peak, std::fabs(static_cast<double>(sample)));
    }
    return peak;
}

// Where a file's sound stands as a reader reports it: the stream's start,
// the file's duration, the codec's declared priming, and the time
// of the first sample that is clearly not silence (from channel 0).
struct TSoundTiming {
    // All values are in seconds; Onset stays -1 when no sample crosses the threshold or the stream
    // cannot be decoded.
    double Start = 0, FileSeconds = 0, Priming = 0, Onset = -1;
};

// An open failure or a file without audio returns all defaults. A decoder that fails to open
// leaves the values taken from the headers filled in and Onset at -1.
TSoundTiming SoundTiming(const std::string& path) {
    TSoundTiming r;
    AVFormatContext* raw = nullptr;
    if (avformat.avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return r;
    avbind::TAVInputContextPtr ic(raw);
    avformat.avformat_find_stream_info(raw, nullptr);
    const int index = avformat.av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) return r;
    const AVStream* st = raw->streams[index];
    const AVCodecParameters* par = st->codecpar;
    const double tb = av_q2d(st->time_base);
    if (st->start_time != AV_NOPTS_VALUE) r.Start = st->start_time * tb;
    // The format duration is in AV_TIME_BASE units (microseconds), hence the division by 1e6.
    if (raw->duration != AV_NOPTS_VALUE) r.FileSeconds = raw->duration / 1e6;
    // initial_padding counts samples: 1024 of them at 44100 Hz give about 0.0232 s.
    if (par->sample_rate > 0) r.Priming = static_cast<double>(par->initial_padding) / par->sample_rate;
    const AVCodec* codec = avcodec.avcodec_find_decoder(par->codec_id);
    avbind::TAVCodecContextPtr dec(avcodec.avcodec_alloc_context3(codec));
    avcodec.avcodec_parameters_to_context(dec.get(), par);
    // The packet time base lets the decoder give each frame a best-effort timestamp in stream
    // units, which the onset multiplies by tb.
    dec->pkt_timebase = st->time_base;
    if (avcodec.avcodec_open2(dec.get(), codec, nullptr) < 0) return r;
    avbind::TAVPacketPtr pkt(avcodec.av_packet_alloc());
    avbind::TAVFramePtr frame(avutil.av_frame_alloc());
    // Drains every frame the decoder has ready and stops at the first channel-0 sample whose
    // magnitude is above 0.05 of full scale.
    auto search = [&] {
        while (r.Onset < 0 && avcodec.avcodec_receive_frame(dec.get(), frame.get()) >= 0) {
            const auto format = static_cast<AVSampleFormat>(frame->format);
            const int bytes = avutil.av_get_bytes_per_sample(format);
            // Planar formats hold channel 0 in extended_data[0], one sample after another. Packed
            // formats interleave the channels, so stepping by bytes times channels stays on
            // channel 0, for example 4 bytes for stereo s16.
            const int stride = avutil.av_sample_fmt_is_planar(format) ? bytes : bytes * frame->ch_layout.nb_channels;
            for (int i = 0; i < frame->nb_samples && r.Onset < 0; ++i) {
                const std::uint8_t* at = frame->extended_data[0] + static_cast<std::ptrdiff_t>(i) * stride;
                double v = 0;
                // Samples are mapped to -1..1 by format family. Any other format, such as unsigned
                // 8-bit, leaves v at 0 and can never set the onset.
                switch (avutil.av_get_packed_sample_fmt(format)) {
                case AV_SAMPLE_FMT_S16: v = *reinterpret_cast<const std::int16_t*>(at) / 32768.0; break;
                case AV_SAMPLE_FMT_S32: v = *reinterpret_cast<const std::int32_t*>(at) / 2147483648.0; break;
                case AV_SAMPLE_FMT_FLT: v = *reinterpret_cast<const float*>(at); break;
                case AV_SAMPLE_FMT_DBL: v = *reinterpret_cast<const double*>(at); break;
                default: break;
                }
                // A frame without a timestamp cannot place its samples, so it is passed over even
                // when loud. Otherwise the onset is the frame time plus the sample's offset:
                // sample 480 of a 48000 Hz frame at 1.0 s lies at 1.01 s.
                if (std::fabs(v) > 0.05 && frame->best_effort_timestamp != AV_NOPTS_VALUE)
                    r.Onset = frame->best_effort_timestamp * tb + static_cast<double>(i) / frame->sample_rate;
            }
            // The frame's buffers are released before the next receive refills it.
            avutil.av_frame_unref(frame.get());
        }
    };
    // Reading stops as soon as the onset is known; frames still queued in the decoder at end of
    // file are not drained.
    while (r.Onset < 0 && avformat.av_read_frame(raw, pkt.get()) >= 0) {
        if (pkt->stream_index == index) avcodec.avcodec_send_packet(dec.get(), pkt.get());
        avcodec.av_packet_unref(pkt.get());
        search();
    }
    return r;
}

// Shared by the tests below: files live in FDir, and FLog collects the engine's log lines so that
// the tests can look for messages.
class EngineOutputPaths : public testing::Test {
protected:
    zctest::TTempDir FDir;
    zctest::TLogCatcher FLog;

    std::string Source(const std::string& name, const zctest::TMediaRecipe& mediaRecipe) {
        return zctest::MakeTestMedia(FDir.File(name), mediaRecipe);
    }
    // The file name carries the length and the codec, so clips that differ in them get separate
    // files; std::to_string(1.0) gives "1.000000".
    std::string Clip(double seconds = 1, int sampleRate = 48000, const std::string& audioCodec = "pcm_s16le") {
        zctest::TMediaRecipe mediaRecipe;
        mediaRecipe.Format = "matroska";
        mediaRecipe.Seconds = seconds;
        mediaRecipe.SampleRate = sampleRate;
        mediaRecipe.AudioCodec = audioCodec;
        return Source("clip-" + std::to_string(seconds) + "-" + audioCodec + ".mkv", mediaRecipe);
    }
    // 2 s of small pictures with FLAC sound, in Matroska.
    std::string FlacInMatroska(const std::string& name) {
        return Source(name, {.Format = "matroska", .Width = 64, .Height = 48, .Seconds = 2, .AudioCodec = "flac"});
    }
    // Converts with the options (name, value) given before the output.
    std::string Convert(const std::vector<std::string>& inputs, const std::string& output,
                        const std::vector<std::pair<std::string, std::string>>& options,
                        const std::function<void(TCustomFFmpeg&)>& prepare = nullptr,
                        const std::vector<std::pair<std::string, std::string>>& inputOptions = {}) {
        // A fresh engine for each call, so no option or hook carries over between conversions.
        TCustomFFmpeg e(4);
        // These are set before any input opens so that they apply to the inputs, such as the
        // decoders' thread count.
        for (const auto& [name, value] : inputOptions) e.SetExtOption(name, value);
        for (const std::string& in : inputs)
            if (!e.OpenInputFile(in)) return e.LastErrMsg();
        // Output options come after every input and before the output opens.
        for (const auto& [name, value] : options) e.SetExtOption(name, value);
        if (e.OpenOutputFile(output, false) < 0) return e.LastErrMsg();
        // Runs once the output is open; this is where the tests install hooks and preview
        // settings.
        if (prepare) prepare(e);
        e.StartConvert(false);
        // The counts of this run, read by the frame-rate test. A setup failure that returns early
        // leaves the previous run's values in place.
        FDrops = e.DroppedFrames();
        FDups = e.DuplicatedFrames();
        // An empty string means success; otherwise the engine's fatal message, which ASSERT_EQ
        // shows when a test fails.
        return e.Finished() ? "" : e.FatalMessage();
    }
    int FDrops = 0, FDups = 0;
};

// True only when every named encoder is present in the loaded libraries; the tests use it to skip
// cases instead of failing them.
bool HaveEncoders(std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (!avcodec.avcodec_find_encoder_by_name(name)) return false;
    return true;
}

} // namespace

// Each case asks for codecs, a size, 25 fps, a sample rate, two channels and bitrates. The probed
// file must match them, and its audio must span the video length within 0.05 s.
TEST_F(EngineOutputPaths, DevicePresetsProduceWhatWasAsked) {
    const std::string source = Clip(1);
    struct TCase {
        const char* File;
        const char* Video;
        const char* Audio;
        const char* Size;
        int Width, Height;
    };
    const TCase cases[] = {
        {"x264.mp4", "libx264", "aac", "320x240", 320, 240},
        {"mpeg4.mp4", "mpeg4", "aac", "320x240", 320, 240},
        {"mp3.avi", "mpeg4", "libmp3lame", "320x240", 320, 240},
        {"default.mkv", "mpeg4", "mp2", "320x240", 320, 240},
        {"vp8.webm", "libvpx", "libopus", "320x240", 320, 240},
        {"phone.3gp", "h263", "aac", "176x144", 176, 144},
        {"stream.ts", "mpeg2video", "mp2", "320x240", 320, 240},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.File);
        // A case whose encoder is absent is skipped without a message, so the loop may check fewer
        // files.
        if (!HaveEncoders({c.Video, c.Audio})) continue;
        const std::string out = FDir.File(c.File);
        // Opus encoders take 48000 Hz but not 44100, so that case asks for 48 kHz.
        const std::string rate = std::string(c.Audio) == "libopus" ? "48000" : "44100";
        ASSERT_EQ(Convert({source}, out,
                          {{"vcodec", c.Video}, {"acodec", c.Audio}, {"s", c.Size}, {"r", "25"}, {"ar", rate},
                           {"ac", "2"}, {"b", "400k"}, {"ab", "96k"}}),
                  "");
        const TProbed p = ProbeFile(out);
        EXPECT_EQ(p.Width, c.Width);
        EXPECT_EQ(p.Height, c.Height);
        EXPECT_NEAR(av_q2d(p.FrameRate), 25, 0.5);
        EXPECT_EQ(p.SampleRate, std::stoi(rate));
        EXPECT_EQ(p.Channels, 2);
        // The source is one second long; 0.08 s is two pictures at 25 fps.
        EXPECT_NEAR(p.VideoSeconds, 1.0, 0.08);
        EXPECT_NEAR(p.AudioSeconds, p.VideoSeconds, 0.05);
    }
}

// Only the H.264 profile is read back from the output; aac_coder is passed but its effect is not
// checked.
TEST_F(EngineOutputPaths, EncoderPrivateOptionsReachTheEncoder) {
    // Private options of the encoders are kept aside while tasks wait and
    // given to the encoder when it opens; "profile" also names a public one.
    if (!HaveEncoders({"libx264", "aac"})) GTEST_SKIP() << "no H.264 encoder";
    const std::string source = Clip(1);
    const std::string out = FDir.File("main.mp4");
    ASSERT_EQ(Convert({source}, out,
                      {{"vcodec", "libx264"}, {"profile", "baseline"}, {"acodec", "aac"},
                       {"aac_coder", "fast"}, {"s", "160x120"}}),
              "");
    AVFormatContext* raw = nullptr;
    ASSERT_GE(avbind::avformat.avformat_open_input(&raw, out.c_str(), nullptr, nullptr), 0);
    avbind::TAVInputContextPtr ic(raw);
    ASSERT_GE(avbind::avformat.avformat_find_stream_info(raw, nullptr), 0);
    bool sawVideo = false;
    for (unsigned i = 0; i < raw->nb_streams; ++i)
        if (raw->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            // Without the option this encoder writes High.
            EXPECT_EQ(raw->streams[i]->codecpar->profile, FF_PROFILE_H264_CONSTRAINED_BASELINE);
            sawVideo = true;
        }
    EXPECT_TRUE(sawVideo);
}

// The 2 s clip holds 50 pictures at 25 fps; the three conversions halve that rate, double it and
// keep it.
TEST_F(EngineOutputPaths, FrameRateKeepingDropsAndDuplicates) {
    const std::string source = Clip(2);
    ASSERT_EQ(Convert({source}, FDir.File("half.avi"), {{"vcodec", "mpeg4"}, {"an", ""}, {"r", "12.5"}}), "");
    // Every second picture goes; the clock settles within a picture of the start.
    EXPECT_NEAR(FDrops, 25, 1);
    // Packets written must equal the pictures read minus those dropped, whatever the exact drop
    // count is.
    EXPECT_EQ(ProbeFile(FDir.File("half.avi")).VideoPackets, 50 - FDrops);

    // v 3 raises the log level so that each duplication is logged, which the check for "*** 1
    // dup!" needs.
    ASSERT_EQ(Convert({source}, FDir.File("double.avi"),
                      {{"vcodec", "mpeg4"}, {"an", ""}, {"r", "50"}, {"v", "3"}}),
              "");
    // Doubling to 50 fps repeats about every picture: roughly 50 duplicates and 100 packets.
    EXPECT_NEAR(FDups, 50, 2);
    EXPECT_EQ(ProbeFile(FDir.File("double.avi")).VideoPackets, 50 + FDups);
    EXPECT_TRUE(FLog.Contains("*** 1 dup!"));

    // vsync 0 passes the timestamps through, so no picture is dropped or repeated.
    ASSERT_EQ(Convert({source}, FDir.File("same.avi"), {{"vcodec", "mpeg4"}, {"an", ""}, {"vsync", "0"}}), "");
    EXPECT_EQ(FDrops + FDups, 0);
    EXPECT_EQ(ProbeFile(FDir.File("same.avi")).VideoPackets, 50);
}

// 48 kHz stereo goes in and 44.1 kHz mono MP2 comes out; the length must stay 1 s within 0.05 s.
TEST_F(EngineOutputPaths, ResamplingAndDownmixing) {
    const std::string source = Clip(1, 48000);
    ASSERT_EQ(Convert({source}, FDir.File("mono.mka"), {{"vn", ""}, {"acodec", "mp2"}, {"ar", "44100"}, {"ac", "1"}}),
              "");
    const TProbed p = ProbeFile(FDir.File("mono.mka"));
    EXPECT_EQ(p.SampleRate, 44100);
    EXPECT_EQ(p.Channels, 1);
    EXPECT_NEAR(p.AudioSeconds, 1.0, 0.05);
}

TEST_F(EngineOutputPaths, AudioSyncInsertsSilenceForLateAudio) {
    zctest::TMediaRecipe mediaRecipe;
    mediaRecipe.Format = "matroska";
    mediaRecipe.Seconds = 1;
    mediaRecipe.Width = 64;
    mediaRecipe.Height = 48;
    mediaRecipe.AudioCodec = "pcm_s16le";
    // The source's audio starts 0.5 s (500000 µs) after its video.
    mediaRecipe.AudioDelayMicros = 500000;
    const std::string late = Source("late.mkv", mediaRecipe);

    ASSERT_EQ(
        Convert({late}, FDir.File("synced.wav"), {{"vn", ""}, {"acodec", "pcm_s16le"}, {"async", "1"}, {"v", "3"}}),
        "");
    const auto lines = FLog.Lines();
    // rfind at position 0 tests that the message begins with "adding ".
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& l) {
        return l.Msg.rfind("adding ", 0) == 0 && l.Msg.find("audio samples of silence") != std::string::npos;
    }));
    EXPECT_NEAR(ProbeFile(FDir.File("synced.wav")).AudioSeconds, 1.5, 0.03);  // 0.5 s of silence, then the sound

    // Without audio sync the samples are only placed on the clock: nothing is added.
    ASSERT_EQ(Convert({late}, FDir.File("plain.wav"), {{"vn", ""}, {"acodec", "pcm_s16le"}}), "");
    EXPECT_NEAR(ProbeFile(FDir.File("plain.wav")).AudioSeconds, 1.0, 0.03);
}

// Decoders that work on several blocks at once (FLAC, WavPack with two
// threads) hand a block out only after later packets were read.
TEST_F(EngineOutputPaths, FlacFromThreadedDecoderStartsAtZeroAndKeepsItsLength) {
    // Both sources, 44.1 kHz FLAC in Matroska and 96 kHz 32-bit FLAC on its own, go to AAC and to
    // Opus with two decoder threads. The start, the onset and the length must each hold within one
    // encoder frame.
    if (!HaveEncoders({"flac", "aac", "libopus"})) GTEST_SKIP() << "no FLAC, AAC or Opus encoder";
    const std::string cd = FlacInMatroska("flac44.mkv");
    const std::string studio = Source(
        "flac96.flac",
        {.Format = "flac", .Video = false, .SampleRate = 96000, .Seconds = 2, .AudioCodec = "flac",
         .AudioSampleFormat = AV_SAMPLE_FMT_S32});

    for (const std::string& source : {cd, studio}) {
        // (output, encoder, rate, the encoder's frame in seconds)
        for (const auto& [name, codec, rate, frame] : {std::tuple{"aac.m4a", "aac", "44100", 1024 / 44100.0},
                                                       std::tuple{"opus.webm", "libopus", "48000", 0.02}}) {
            const std::string out = FDir.File(std::string(name));
            // threads is passed as an input option, so it is the decoder that runs two threads.
            ASSERT_EQ(Convert({source}, out, {{"vn", ""}, {"acodec", codec}, {"ar", rate}, {"ac", "2"}}, nullptr,
                              {{"threads", "2"}}),
                      "");
            const TSoundTiming t = SoundTiming(out);
            const std::string what = source + " -> " + name;
            // The tolerance is one encoder frame: 1024 / 44100 ≈ 0.0232 s for AAC and 0.02 s for
            // Opus.
            EXPECT_NEAR(t.Start, 0, frame) << what;
            EXPECT_NEAR(t.Onset, 0, frame) << what;
            // The file's length includes the encoder's priming, so 2 s of sound must read as 2 +
            // Priming, within 0.025 s.
            EXPECT_NEAR(t.FileSeconds, 2 + t.Priming, 0.025) << what;
        }
    }
}

// The AVI device profile: sound lined up by audio sync, two decoder threads
// as when a file is converted alone, one as when many are.
TEST_F(EngineOutputPaths, AudioSyncAddsNoSilenceWhateverTheDecoderThreads) {
    // FLAC and WavPack sources go to MPEG-4 video and MP3 sound in AVI with audio sync, once with
    // one decoder thread and once with two.
    if (!HaveEncoders({"flac", "wavpack", "libmp3lame"})) GTEST_SKIP() << "no FLAC, WavPack or MP3 encoder";
    const std::string flac = FlacInMatroska("sync.mkv");
    const std::string wavpack =
        Source("sync.wv", {.Format = "wv", .Video = false, .Seconds = 2, .AudioCodec = "wavpack",
                           .AudioSampleFormat = AV_SAMPLE_FMT_S16P});

    for (const std::string& source : {flac, wavpack}) {
        // onset[0] holds the result for one thread and onset[1] for two; -1 marks a run in which
        // no sound was found.
        double onset[2] = {-1, -1};
        for (int threads : {1, 2}) {
            const std::string out = FDir.File("sync" + std::to_string(threads) + ".avi");
            ASSERT_EQ(Convert({source}, out,
                              {{"vcodec", "mpeg4"}, {"acodec", "libmp3lame"}, {"ar", "44100"}, {"ac", "2"},
                               {"async", "1"}},
                              nullptr, {{"threads", std::to_string(threads)}}),
                      "");
            onset[threads - 1] = SoundTiming(out).Onset;
        }
        EXPECT_GE(onset[0], 0) << source;
        // The thread count must not move the sound by more than 5 ms.
        EXPECT_NEAR(onset[1], onset[0], 0.005) << source;
        EXPECT_LT(onset[1], 0.05) << source;  // the MP3 codec's own delay only
    }
}

// Each source sample type is written three times as 16-bit WAV: plain, at vol 512 and at vol 64.
// The expected peaks treat 512 as twice and 64 as a quarter of the plain level.
TEST_F(EngineOutputPaths, VolumeScalesIntegerAndFloatSamplesAlike) {
    for (const char* codec : {"pcm_s16le", "pcm_f32le"}) {
        SCOPED_TRACE(codec);
        const std::string source = Clip(1, 48000, codec);
        const std::string plain = FDir.File(std::string("plain-") + codec + ".wav");
        const std::string loud = FDir.File(std::string("loud-") + codec + ".wav");
        const std::string quiet = FDir.File(std::string("quiet-") + codec + ".wav");
        ASSERT_EQ(Convert({source}, plain, {{"vn", ""}, {"acodec", "pcm_s16le"}}), "");
        ASSERT_EQ(Convert({source}, loud, {{"vn", ""}, {"acodec", "pcm_s16le"}, {"vol", "512"}}), "");
        ASSERT_EQ(Convert({source}, quiet, {{"vn", ""}, {"acodec", "pcm_s16le"}, {"vol", "64"}}), "");
        const double base = PeakOfS16Wav(plain);
        // The source must be loud, over 10000 of 32767, for the 2 % tolerances to mean something.
        ASSERT_GT(base, 10000);
        EXPECT_NEAR(PeakOfS16Wav(loud), std::min(2 * base, 32768.0), 0.02 * base);  // doubled, clamped at full scale
        // A plain peak of 16000 should read 4000 ± 320 at vol 64.
        EXPECT_NEAR(PeakOfS16Wav(quiet), base / 4, 0.02 * base);
    }
}

// g 1000 keeps the encoder from placing key frames of its own within the 75 pictures, so the only
// key frames are the ones forced at 0, 1 and 2 s.
TEST_F(EngineOutputPaths, ForcedKeyFramesAndVideoStatistics) {
    const std::string source = Clip(3);
    const std::string stats = FDir.File("vstats.log");
    ASSERT_EQ(Convert({source}, FDir.File("keys.avi"),
                      {{"vcodec", "mpeg4"}, {"an", ""}, {"g", "1000"}, {"force_key_frames", "0,1,2"},
                       {"vstats_file", stats}}),
              "");
    const TProbed p = ProbeFile(FDir.File("keys.avi"));
    ASSERT_EQ(p.KeyFrames.size(), 3u);
    EXPECT_NEAR(p.KeyFrames[0], 0, 0.01);
    EXPECT_NEAR(p.KeyFrames[1], 1, 0.05);
    EXPECT_NEAR(p.KeyFrames[2], 2, 0.05);

    std::ifstream in(stats);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // One vstats line per encoded picture: 3 s × 25 fps = 75.
    ASSERT_EQ(lines.size(), 75u);
    // The first line is picture 1, an intra picture at a time just above zero.
    EXPECT_THAT(lines[0], testing::MatchesRegex("frame= +1 q= [0-9.]+ f_size= +[0-9]+ s_size= +[0-9]+kB time= "
                                                "0\\.0[0-9]+ br= +[0-9.]+kbits/s avg_br= +[0-9.]+kbits/s type= I"));
}

// Raw BGR24 at 64x48 is asked for, so the painted pixels reach the file unchanged and can be read
// back byte for byte.
TEST_F(EngineOutputPaths, OutputVideoHookPaintsIntoTheEncodedPicture) {
    const std::string source = Clip(1);
    const std::string out = FDir.File("painted.nut");
    int calls = 0;
    ASSERT_EQ(Convert({source}, out, {{"vcodec", "rawvideo"}, {"pix_fmt", "bgr24"}, {"an", ""}, {"s", "64x48"}},
                      [&](TCustomFFmpeg& e) {
                          e.SetOnOutputVideoHook([&](TCustomFFmpeg*, avhelpers::TBitmap* bitmap, int, std::int64_t,
                                                     bool& update, bool&) {
                              ++calls;
                              // The square covers rows 8 to 23 and columns 8 to 23; at 3 bytes per
                              // pixel each row of it starts at byte 24 and spans 48 bytes.
                              for (int y = 8; y < 24; ++y)
                                  std::memset(bitmap->ScanLine(y) + 8 * 3, 0xFF, 16 * 3);  // a white square
                              // Set so that the change is taken into the picture, as the check on
                              // the output expects.
                              update = true;
                          });
                      }),
              "");
    // The hook is called once per picture: 1 s at 25 fps.
    EXPECT_EQ(calls, 25);
    const auto picture = FirstPicture(out);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->format, AV_PIX_FMT_BGR24);
    // Pixel (16, 16) lies inside the square: row 16 at linesize bytes per row, column 16 at 3
    // bytes per pixel.
    const std::uint8_t* inside = picture->data[0] + 16 * picture->linesize[0] + 16 * 3;
    EXPECT_EQ(inside[0], 0xFF);
    EXPECT_EQ(inside[1], 0xFF);
    EXPECT_EQ(inside[2], 0xFF);
}

// The input hook asks to stop after its first call, and the output hook throws on every call.
TEST_F(EngineOutputPaths, HooksThatStopOrThrow) {
    const std::string source = Clip(1);
    int stopping = 0, throwing = 0;
    ASSERT_EQ(Convert({source}, FDir.File("hooked.avi"), {{"vcodec", "mpeg4"}, {"an", ""}},
                      [&](TCustomFFmpeg& e) {
                          e.SetOnInputVideoHook([&](TCustomFFmpeg*, avhelpers::TBitmap*, int, std::int64_t, bool&,
                                                    bool& stop) {
                              ++stopping;
                              stop = true;
                          });
                          e.SetOnOutputVideoHook([&](TCustomFFmpeg*, avhelpers::TBitmap*, int, std::int64_t, bool&,
                                                     bool&) {
                              ++throwing;
                              throw std::runtime_error("brush broke");
                          });
                      }),
              "");
    // stop ends only that hook's calls: it ran once, while the conversion went on through all 25
    // pictures.
    EXPECT_EQ(stopping, 1);
    EXPECT_EQ(throwing, 25);  // the hook stays active; every picture is still encoded
    // An exception from the hook is logged with its message instead of ending the run.
    EXPECT_TRUE(FLog.Contains("Error occurs VideoHook event: brush broke"));
    EXPECT_EQ(ProbeFile(FDir.File("hooked.avi")).VideoPackets, 25);
}

// re paces the reading at the source's own speed, so the 2 s clip takes about 2 s and the interval
// limit can act.
TEST_F(EngineOutputPaths, PreviewBitmapsAreRateLimited) {
    const std::string source = Clip(2);
    int previews = 0;
    ASSERT_EQ(Convert({source}, FDir.File("preview.avi"), {{"vcodec", "mpeg4"}, {"an", ""}, {"re", ""}},
                      [&](TCustomFFmpeg& e) {
                          // Together with phBitmap in the post hooks, this asks for bitmap
                          // previews no more often than every 0.4 s.
                          e.SetPreviewInterval(400000);
                          e.SetPostHooks({TPostHook::phBitmap});
                          e.SetOnPreviewBitmap([&](TCustomFFmpeg*, avhelpers::TBitmap* bitmap, int, std::int64_t) {
                              EXPECT_EQ(bitmap->Width(), 320);
                              ++previews;
                          });
                      }),
              "");
    // Two seconds of paced conversion with one preview per 0.4 s at most.
    EXPECT_GE(previews, 3);
    // 2 / 0.4 gives 5; the bounds allow for how the pacing starts and ends.
    EXPECT_LE(previews, 6);
}

// All 25 pictures of the 1 s clip must come through, and the deinterlacer must not log a failure.
TEST_F(EngineOutputPaths, DeinterlacingKeepsEveryPicture) {
    const std::string source = Clip(1);
    ASSERT_EQ(Convert({source}, FDir.File("progressive.avi"), {{"vcodec", "mpeg4"}, {"an", ""}, {"deinterlace", ""}}),
              "");
    EXPECT_EQ(ProbeFile(FDir.File("progressive.avi")).VideoPackets, 25);
    EXPECT_FALSE(FLog.Contains("Deinterlacing failed."));
}

TEST_F(EngineOutputPaths, AudioHookSeesInterleavedSamplesAndItsChangesAreEncoded) {
    const std::string source = Clip(1, 48000, "mp2");  // decodes to planar samples
    AVSampleFormat seen = AV_SAMPLE_FMT_NONE;
    int channels = 0;
    ASSERT_EQ(Convert({source}, FDir.File("muted.wav"), {{"vn", ""}, {"acodec", "pcm_s16le"}},
                      [&](TCustomFFmpeg& e) {
                          e.SetOnAudioHook([&](TCustomFFmpeg*, std::int64_t, std::uint8_t* samples, int size, int,
                                               int ch, AVSampleFormat format) {
                              seen = format;
                              channels = ch;
                              // Zeroing size bytes silences the whole buffer; an output peak of 0
                              // shows that the hook's buffer is what gets encoded.
                              std::memset(samples, 0, static_cast<std::size_t>(size));  // silence it
                          });
                      }),
              "");
    EXPECT_EQ(seen, AV_SAMPLE_FMT_S16);  // the packed form of the decoder's s16p
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(PeakOfS16Wav(FDir.File("muted.wav")), 0);
}
