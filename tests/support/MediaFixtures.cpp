/*
 * Builds short synthetic media files for tests from a TMediaRecipe, using FFmpeg through the
 * avbind wrappers. WriteTestMedia runs a TWriter, which allocates the output context and adds
 * metadata, chapters, optional programs, one video and/or audio encoder per group and an optional
 * cover stream, then opens the file and writes the header. The writer then keeps picking the
 * unflushed stream with the earliest next timestamp, fills its frame with a moving ramp or a sine,
 * and encodes it into the interleaving muxer, draining each encoder once it reaches its end.
 * Failures leave a message in the caller's error string and the partial file is deleted.
 */
#include "tests/support/MediaFixtures.h"

#include <cstring>

#include "avbind/AVPtr.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <filesystem>
#include <memory>
#include <numbers>
#include <vector>

namespace zctest {

namespace {

using namespace avbind;

// Turns an FFmpeg error code into text; when av_strerror has no description, the buffer is
// overwritten with a plain "error N" instead.
std::string ErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (avutil.av_strerror(code, text, sizeof text) < 0) std::snprintf(text, sizeof text, "error %d", code);
    return text;
}

// The output file: its I/O context is closed before the format context goes.
struct TOutputDeleter {
    void operator()(AVFormatContext* oc) const noexcept {
        // Formats flagged AVFMT_NOFILE never get a pb opened by Write, so only real files are
        // closed; avio_closep also nulls the pointer before the context is freed.
        if (oc->pb && !(oc->oformat->flags & AVFMT_NOFILE)) avformat.avio_closep(&oc->pb);
        avformat.avformat_free_context(oc);
    }
};
using TOutputPtr = std::unique_ptr<AVFormatContext, TOutputDeleter>;

// One encoded stream and the state of its generator.
struct TEncStream {
    // Chooses FillPicture or FillSound in the main loop and enables the one-tick packet duration
    // in Encode.
    bool IsVideo = false;
    AVStream* Stream = nullptr;
    // Its time_base is the unit of NextPts, EndPts and Gap.
    TAVCodecContextPtr Codec;
    TAVFramePtr Frame;
    std::int64_t NextPts = 0;   // codec time base
    std::int64_t EndPts = 0;    // first pts not generated any more
    std::int64_t Gap = 0;       // pictures: ticks skipped after the first
    // Drives the picture pattern and the sine phase, independent of the start offset and gap in
    // NextPts.
    std::int64_t Generated = 0; // frames (video) or samples (audio) so far
    // Set once the encoder has been drained; the main loop stops when every stream has it.
    bool Flushed = false;
};

// Writes one output file from a recipe, owning the muxer context and one encoder state per stream,
// and reporting failures through the referenced error string.
class TWriter {
public:
    // Only references are kept, so the recipe and the error string must outlive the writer.
    TWriter(const TMediaRecipe& mediaRecipe, std::string& error) : FRecipe(mediaRecipe), FError(error) {}

    // Steps run in a fixed order: streams and codecs must exist before the file is opened and the
    // header written, and the cover packet must go out before any encoded packet.
    bool Write(const std::string& path) {
        AVFormatContext* oc = nullptr;
        int ret = avformat.avformat_alloc_output_context2(&oc, nullptr, FRecipe.Format.c_str(), path.c_str());
        if (ret < 0 || !oc) return Fail("cannot create the \"" + FRecipe.Format + "\" output", ret);
        FOutput.reset(oc);
        for (const auto& [key, value] : FRecipe.Metadata)
            avutil.av_dict_set(&oc->metadata, key.c_str(), value.c_str(), 0);
        for (const auto& [start, end] : FRecipe.Chapters) {
            // The chapter is allocated before the array grows; if either fails, freeing the
            // possibly null chapter leaves the existing array intact in the context.
            auto* chapter = static_cast<AVChapter*>(avutil.av_mallocz(sizeof(AVChapter)));
            auto* grown = chapter ? static_cast<AVChapter**>(avutil.av_realloc(
                                        oc->chapters, sizeof(AVChapter*) * (oc->nb_chapters + 1)))
                                  : nullptr;
            if (!grown) {
                avutil.av_free(chapter);
                return Fail("cannot add a chapter");
            }
            oc->chapters = grown;
            // Chapter ids count from 1, and times are kept in milliseconds: start 1.5 s becomes
            // 1500 with time base 1/1000.
            chapter->id = oc->nb_chapters + 1;
            chapter->time_base = AVRational{1, 1000};
            chapter->start = static_cast<std::int64_t>(start * 1000);
            chapter->end = static_cast<std::int64_t>(end * 1000);
            avutil.av_dict_set(&chapter->metadata, "title", ("Chapter " + std::to_string(chapter->id)).c_str(), 0);
            oc->chapters[oc->nb_chapters++] = chapter;
        }

        // With no programs requested there is still one pass that adds streams but no program;
        // with Programs = 3 each program gets its own video and audio streams.
        const int groups = FRecipe.Programs > 0 ? FRecipe.Programs : 1;
        for (int g = 0; g < groups; ++g) {
            AVProgram* program = nullptr;
            if (FRecipe.Programs > 0) {
                program = avformat.av_new_program(oc, g + 1);
                if (!program) return Fail("cannot create program " + std::to_string(g + 1));
                avutil.av_dict_set(&program->metadata, "service_name",
                                   ("Service " + std::to_string(g + 1)).c_str(), 0);
            }
            for (int k = 0; k < 2; ++k) {
                // For VideoFirst true, k = 0 gives video and k = 1 audio; for VideoFirst false,
                // (true == false) makes k = 0 audio and k = 1 video.
                const bool video = (k == 0) == FRecipe.VideoFirst;
                if (video ? !FRecipe.Video : !FRecipe.Audio) continue;
                if (!(video ? AddVideo() : AddAudio())) return false;
                // Relies on the stream just added being the last entry of FStreams.
                if (program) avformat.av_program_add_stream_index(oc, program->id, FStreams.back().Stream->index);
            }
        }
        // Checked before the cover is added, so a cover alone is refused.
        if (FStreams.empty()) return Fail("no stream to write");
        AVStream* cover = nullptr;
        if (FRecipe.CoverPicture) {
            // A cover picture: one PNG shown with the sound, not a video.
            cover = avformat.avformat_new_stream(oc, nullptr);
            if (!cover) return Fail("cannot add the cover");
            cover->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
            cover->codecpar->codec_id = AV_CODEC_ID_PNG;
            cover->codecpar->width = cover->codecpar->height = 1;
            cover->disposition = AV_DISPOSITION_ATTACHED_PIC;
        }

        // Formats without a file do their own output and need no pb.
        if (!(oc->oformat->flags & AVFMT_NOFILE)) {
            ret = avformat.avio_open2(&oc->pb, path.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr);
            if (ret < 0) return Fail("cannot create " + path, ret);
            // An unseekable output keeps the muxer from going back to write a
            // duration or an index into the file.
            if (FRecipe.NoDuration) oc->pb->seekable = 0;
        }
        TAVDictionary options;
        if (FRecipe.NoDuration) options.Set("movflags", "frag_keyframe+empty_moov");
        for (const auto& [key, value] : FRecipe.MuxerOptions) options.Set(key.c_str(), value.c_str());
        // The dictionary's address is handed over so the muxer can take out the options it uses.
        ret = avformat.avformat_write_header(oc, options.Address());
        if (ret < 0) return Fail("cannot write the header", ret);
        if (cover) {
            // A 1x1 black PNG.
            static const std::uint8_t png[] = {
                0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
                0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x3A, 0x7E, 0x9B,
                0x55, 0x00, 0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x60, 0x00, 0x00, 0x00,
                0x02, 0x00, 0x01, 0xE2, 0x21, 0xBC, 0x33, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE,
                0x42, 0x60, 0x82};
            // The packet is sent after the header and before any encoded packet, as a single
            // keyframe on the cover stream.
            TAVPacketPtr packet(avcodec.av_packet_alloc());
            if (!packet || avcodec.av_new_packet(packet.get(), sizeof png) < 0) return Fail("cannot make the cover");
            std::memcpy(packet->data, png, sizeof png);
            packet->stream_index = cover->index;
            packet->flags |= AV_PKT_FLAG_KEY;
            ret = avformat.av_interleaved_write_frame(oc, packet.get());
            if (ret < 0) return Fail("cannot write the cover", ret);
        }

        // Always feed the stream that is furthest behind, so the muxer gets
        // the packets roughly in time order.
        for (;;) {
            TEncStream* next = nullptr;
            for (TEncStream& s : FStreams) {
                if (s.Flushed) continue;
                // Compares across time bases: video pts 2 at 1/25 (0.08 s) comes before audio pts
                // 4096 at 1/48000 (about 0.085 s); on a tie the strict less-than keeps the earlier
                // stream in FStreams.
                if (!next || avutil.av_compare_ts(s.NextPts, s.Codec->time_base, next->NextPts,
                                                  next->Codec->time_base) < 0)
                    next = &s;
            }
            if (!next) break;
            // A stream that reached EndPts gets one drain call with a null frame, and is never
            // chosen again after that.
            if (next->NextPts >= next->EndPts) {
                if (!Encode(*next, nullptr)) return false;
                next->Flushed = true;
                continue;
            }
            if (!(next->IsVideo ? FillPicture(*next) : FillSound(*next))) return false;
            if (!Encode(*next, next->Frame.get())) return false;
        }
        ret = avformat.av_write_trailer(oc);
        if (ret < 0) return Fail("cannot write the trailer", ret);
        return true;
    }

private:
    // Returns false so callers can write return Fail(...); the library's text is appended only for
    // negative codes, so the default 0 gives the bare message.
    bool Fail(const std::string& what, int code = 0) {
        FError = code < 0 ? what + ": " + ErrorText(code) : what;
        return false;
    }

    // The returned pointer points into FStreams and stays valid only until the next push_back;
    // callers use it only before adding another stream.
    TEncStream* NewStream(const std::string& codecName, const AVCodec*& codec) {
        codec = avcodec.avcodec_find_encoder_by_name(codecName.c_str());
        if (!codec) {
            Fail("no encoder \"" + codecName + "\"");
            return nullptr;
        }
        TEncStream s;
        s.Codec.reset(avcodec.avcodec_alloc_context3(codec));
        s.Frame.reset(avutil.av_frame_alloc());
        s.Stream = avformat.avformat_new_stream(FOutput.get(), nullptr);
        if (!s.Codec || !s.Frame || !s.Stream) {
            Fail("out of memory");
            return nullptr;
        }
        // Stream ids follow the stream order, so the stream just added gets nb_streams - 1.
        s.Stream->id = static_cast<int>(FOutput->nb_streams) - 1;
        // The flag has to be set before OpenCodec so the encoder puts its headers in extradata for
        // the container.
        if (FOutput->oformat->flags & AVFMT_GLOBALHEADER) s.Codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        FStreams.push_back(std::move(s));
        return &FStreams.back();
    }

    // Has to run after every codec field is set; the stream takes over the codec parameters and,
    // before the header is written, the codec time base.
    bool OpenCodec(TEncStream& s, const AVCodec* codec) {
        int ret = avcodec.avcodec_open2(s.Codec.get(), codec, nullptr);
        if (ret < 0) return Fail(std::string("cannot open the encoder ") + codec->name, ret);
        ret = avcodec.avcodec_parameters_from_context(s.Stream->codecpar, s.Codec.get());
        if (ret < 0) return Fail("cannot set the stream parameters", ret);
        s.Stream->time_base = s.Codec->time_base;
        return true;
    }

    bool AddVideo() {
        const AVCodec* codec = nullptr;
        TEncStream* s = NewStream(FRecipe.VideoCodec, codec);
        if (!s) return false;
        // The frame rate is a divisor in the time base and the frame counts below, so zero or
        // negative values are refused.
        if (FRecipe.FrameRate.num <= 0 || FRecipe.FrameRate.den <= 0) return Fail("invalid frame rate");
        s->IsVideo = true;
        AVCodecContext* c = s->Codec.get();
        c->width = FRecipe.Width;
        c->height = FRecipe.Height;
        c->framerate = FRecipe.FrameRate;
        // One tick per frame: 25/1 fps gives a time base of 1/25.
        c->time_base = AVRational{FRecipe.FrameRate.den, FRecipe.FrameRate.num};
        c->gop_size = 12;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->sample_aspect_ratio = FRecipe.SampleAspect;
        s->Stream->sample_aspect_ratio = FRecipe.SampleAspect;
        if (FRecipe.Rotation) {
            auto* matrix = reinterpret_cast<std::int32_t*>(
                avformat.av_stream_new_side_data(s->Stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t)));
            if (!matrix) return Fail("out of memory");
            // The MP4 writer stores the matrix the other way round from how it reads it back.
            avutil.av_display_rotation_set(matrix, FRecipe.Rotation);
        }
        // The list ends with AV_PIX_FMT_NONE; if YUV420P is not in it, the encoder's first format
        // is used and FillPicture adapts to it.
        if (codec->pix_fmts) {
            bool found = false;
            for (const AVPixelFormat* f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; ++f) found = found || *f == c->pix_fmt;
            if (!found) c->pix_fmt = codec->pix_fmts[0];
        }
        if (!OpenCodec(*s, codec)) return false;
        AVFrame* frame = s->Frame.get();
        frame->format = c->pix_fmt;
        frame->width = c->width;
        frame->height = c->height;
        int ret = avutil.av_frame_get_buffer(frame, 0);
        if (ret < 0) return Fail("cannot allocate a picture", ret);
        // The start offset in microseconds becomes ticks rounded to nearest: 500000 at 1/25 is
        // 12.5, giving 13.
        s->NextPts = avutil.av_rescale_q(FRecipe.StartOffsetMicros, AVRational{1, AV_TIME_BASE}, c->time_base);
        // At 25 fps, 2 seconds gives 50 frames, so EndPts = NextPts + 50.
        s->EndPts = s->NextPts + std::llround(FRecipe.Seconds * FRecipe.FrameRate.num / FRecipe.FrameRate.den);
        s->Gap = std::llround(FRecipe.VideoGapSeconds * FRecipe.FrameRate.num / FRecipe.FrameRate.den);
        // With a 1 s gap at 25 fps, Gap is 25 and frames land at 0 and 26 to 74 against EndPts 75:
        // still 50 frames, with a hole after the first.
        s->EndPts += s->Gap;
        return true;
    }

    bool AddAudio() {
        const AVCodec* codec = nullptr;
        TEncStream* s = NewStream(FRecipe.AudioCodec, codec);
        if (!s) return false;
        if (FRecipe.SampleRate <= 0 || FRecipe.Channels <= 0) return Fail("invalid sample rate or channel count");
        AVCodecContext* c = s->Codec.get();
        c->sample_rate = FRecipe.SampleRate;
        c->time_base = AVRational{1, FRecipe.SampleRate};
        // 64 kbit/s per channel, so stereo asks for 128000.
        c->bit_rate = 64000 * FRecipe.Channels;
        // An explicit recipe format wins, then the encoder's first listed format, then packed
        // 16-bit.
        c->sample_fmt = FRecipe.AudioSampleFormat != AV_SAMPLE_FMT_NONE ? FRecipe.AudioSampleFormat
                        : codec->sample_fmts                            ? codec->sample_fmts[0]
                                                                        : AV_SAMPLE_FMT_S16;
        // Any layout already in the context is released before the default layout for the channel
        // count is set.
        avutil.av_channel_layout_uninit(&c->ch_layout);
        avutil.av_channel_layout_default(&c->ch_layout, FRecipe.Channels);
        if (!OpenCodec(*s, codec)) return false;
        AVFrame* frame = s->Frame.get();
        frame->format = c->sample_fmt;
        frame->sample_rate = c->sample_rate;
        // Encoders that report no fixed frame size get 1024-sample frames.
        frame->nb_samples = c->frame_size > 0 ? c->frame_size : 1024;
        int ret = avutil.av_channel_layout_copy(&frame->ch_layout, &c->ch_layout);
        if (ret >= 0) ret = avutil.av_frame_get_buffer(frame, 0);
        if (ret < 0) return Fail("cannot allocate a sound frame", ret);
        // The audio delay only shifts audio: a 20000 µs delay at 48000 Hz starts it at sample 960.
        s->NextPts = avutil.av_rescale_q(FRecipe.StartOffsetMicros + FRecipe.AudioDelayMicros, AVRational{1, AV_TIME_BASE}, c->time_base);
        // Counts samples: 2 s at 48000 Hz gives EndPts = NextPts + 96000.
        s->EndPts = s->NextPts + std::llround(FRecipe.Seconds * FRecipe.SampleRate);
        return true;
    }

    // A diagonal ramp that moves with every frame, in every plane.
    bool FillPicture(TEncStream& s) {
        AVFrame* frame = s.Frame.get();
        int ret = avutil.av_frame_make_writable(frame);
        if (ret < 0) return Fail("cannot write a picture", ret);
        const AVPixFmtDescriptor* desc = avutil.av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
        // The frame count, not the pts, moves the pattern, so a gap does not skip a step.
        const int t = static_cast<int>(s.Generated);
        for (int p = 0; p < AV_NUM_DATA_POINTERS && frame->data[p]; ++p) {
            // Paletted formats keep their colour table in plane 1, which is left as allocated.
            if (p == 1 && desc && (desc->flags & AV_PIX_FMT_FLAG_PAL)) continue;  // the palette
            const bool chroma = desc && (p == 1 || p == 2);
            // Rounds up: a height of 5 with log2_chroma_h 1 gives -((-5) >> 1) = 3 chroma rows.
            const int rows = chroma ? -((-frame->height) >> desc->log2_chroma_h) : frame->height;
            for (int y = 0; y < rows; ++y) {
                std::uint8_t* row = frame->data[p] + static_cast<std::ptrdiff_t>(y) * frame->linesize[p];
                for (int x = 0; x < frame->linesize[p]; ++x)
                    row[x] = static_cast<std::uint8_t>(p == 0 ? x + y + 3 * t : 128 + ((x + t) & 63) - 32 * p + 48);
            }
        }
        frame->pts = s.NextPts;
        ++s.NextPts;
        // The gap is added once, after the first picture only.
        if (s.Generated == 0) s.NextPts += s.Gap;
        ++s.Generated;
        return true;
    }

    // A 440 Hz sine; the last frame is padded with silence past the end.
    bool FillSound(TEncStream& s) {
        AVFrame* frame = s.Frame.get();
        const std::int64_t left = s.EndPts - s.NextPts;
        // With 96000 samples and 1024-sample frames, 93 frames cover 95232 samples and 768 are
        // left: codecs that accept a short last frame get 768 samples, others get a full frame
        // padded with zeros.
        if (left < frame->nb_samples &&
            (s.Codec->codec->capabilities & (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE)))
            frame->nb_samples = static_cast<int>(left);
        int ret = avutil.av_frame_make_writable(frame);
        if (ret < 0) return Fail("cannot write a sound frame", ret);
        const auto format = static_cast<AVSampleFormat>(frame->format);
        const bool planar = avutil.av_sample_fmt_is_planar(format) != 0;
        const int bytes = avutil.av_get_bytes_per_sample(format);
        const int channels = frame->ch_layout.nb_channels;
        for (int i = 0; i < frame->nb_samples; ++i) {
            // The phase comes from the running sample count, so the sine continues without a jump
            // across frame boundaries.
            const double v = i < left ? 0.5 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(s.Generated + i) /
                                                       frame->sample_rate)
                                      : 0.0;
            for (int ch = 0; ch < channels; ++ch) {
                // Planar formats keep one buffer per channel; packed formats interleave channels
                // in buffer 0.
                std::uint8_t* at = planar ? frame->extended_data[ch] + i * bytes
                                          : frame->extended_data[0] + (i * channels + ch) * bytes;
                // Mapping to the packed format lets one switch handle both the planar and packed
                // variants.
                switch (avutil.av_get_packed_sample_fmt(format)) {
                case AV_SAMPLE_FMT_U8: *at = static_cast<std::uint8_t>(128 + std::lround(v * 127)); break;
                case AV_SAMPLE_FMT_S16: *reinterpret_cast<std::int16_t*>(at) = static_cast<std::int16_t>(std::lround(v * 32767)); break;
                case AV_SAMPLE_FMT_S32: *reinterpret_cast<std::int32_t*>(at) = static_cast<std::int32_t>(std::lround(v * 2147483647.0)); break;
                case AV_SAMPLE_FMT_S64: *reinterpret_cast<std::int64_t*>(at) = std::llround(v * 9.2e18); break;
                case AV_SAMPLE_FMT_FLT: *reinterpret_cast<float*>(at) = static_cast<float>(v); break;
                case AV_SAMPLE_FMT_DBL: *reinterpret_cast<double*>(at) = v; break;
                default: return Fail("unsupported sample format");
                }
            }
        }
        frame->pts = s.NextPts;
        s.NextPts += frame->nb_samples;
        s.Generated += frame->nb_samples;
        return true;
    }

    // Sends a frame (null: drain) and writes every packet the encoder returns.
    bool Encode(TEncStream& s, AVFrame* frame) {
        // A null frame starts draining, after which the receive loop runs until AVERROR_EOF.
        int ret = avcodec.avcodec_send_frame(s.Codec.get(), frame);
        if (ret < 0) return Fail("cannot encode", ret);
        TAVPacketPtr packet(avcodec.av_packet_alloc());
        if (!packet) return Fail("out of memory");
        for (;;) {
            ret = avcodec.avcodec_receive_packet(s.Codec.get(), packet.get());
            // EAGAIN means the encoder wants more input and EOF means draining is done; both end
            // this call successfully.
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return true;
            if (ret < 0) return Fail("cannot encode", ret);
            // A picture lasts one frame; muxers that store durations need it.
            if (s.IsVideo && packet->duration <= 0) packet->duration = 1;
            // The muxer may change the stream time base when the header is written, so packets are
            // converted from the codec's.
            avcodec.av_packet_rescale_ts(packet.get(), s.Codec->time_base, s.Stream->time_base);
            packet->stream_index = s.Stream->index;
            ret = avformat.av_interleaved_write_frame(FOutput.get(), packet.get());
            if (ret < 0) return Fail("cannot write a packet", ret);
        }
    }

    const TMediaRecipe& FRecipe;
    std::string& FError;
    TOutputPtr FOutput;
    // Members are destroyed in reverse order, so the encoders are freed before the output context
    // is closed.
    std::vector<TEncStream> FStreams;  // after FOutput: the encoders go first
};

} // namespace

bool WriteTestMedia(const std::string& path, const TMediaRecipe& mediaRecipe, std::string& error) {
    bool ok = false;
    {
        TWriter writer(mediaRecipe, error);
        ok = writer.Write(path);
    }
    if (!ok) {
        std::error_code ec;
        // The error_code overload keeps a failed or pointless removal, such as of a file never
        // created, from throwing.
        std::filesystem::remove(path, ec);
    }
    return ok;
}

std::string MakeTestMedia(const std::string& path, const TMediaRecipe& mediaRecipe) {
    std::string error;
    // The recipe's error text goes into the exception; on success the path is returned so the call
    // can be used in place.
    if (!WriteTestMedia(path, mediaRecipe, error)) throw std::runtime_error("cannot write test media " + path + ": " + error);
    return path;
}

} // namespace zctest
