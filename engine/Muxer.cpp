// The output side of a run: encoder packets and copied packets through the
// bitstream filters into the containers, subtitles, metadata and chapter
// copies, and the container headers.
#include "engine/Engine.h"

#include "avbind/FFLoad.h"
#include "avhelpers/FFUtils.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/intreadwrite.h>
}

namespace engine {

using namespace avbind;
using avhelpers::GetMediaTypeName;

namespace {

char PictureTypeLetter(int type) {
    const char letter = avutil.av_get_picture_type_char(static_cast<AVPictureType>(type));
    return letter ? letter : '?';
}

} // namespace

// ---- Common encoder output ----

int TCustomFFmpeg::EncodeAndMux(TAVOutputStream& ost, AVFrame* frame) {
    // Sends one frame, or a null frame to drain, then takes every packet the encoder has ready and
    // hands each on to MuxPacket; the result is the total packet bytes for this call.
    AVCodecContext* enc = ost.enc_ctx.get();
    const bool video = enc->codec_type == AVMEDIA_TYPE_VIDEO;
    // The codec's own reason, when it gave one, ends the message.
    auto fail = [&] {
        const std::string why = TakeLastLibraryError();
        RaiseFF("%s%s%s", video ? "Video encoding failed" : "Audio encoding failed", why.empty() ? "" : ": ",
                why.c_str());
    };
    // Clears any library message left from an earlier call, so that fail reports only what this
    // send or receive produced.
    TakeLastLibraryError();
    int ret = avcodec.avcodec_send_frame(enc, frame);
    // AVERROR_EOF here means the encoder was drained before, so a second drain writes nothing and
    // reports 0 bytes.
    if (ret == AVERROR_EOF) return 0;  // already drained
    if (ret < 0) fail();
    AVPacket* pkt = FRun.OutPacket.get();
    int bytes = 0;
    for (;;) {
        ret = avcodec.avcodec_receive_packet(enc, pkt);
        // EAGAIN means the encoder wants more input; EOF comes once a drain is complete. Either
        // way the bytes gathered so far are returned.
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return bytes;
        if (ret < 0) fail();
        bytes += pkt->size;
        if (video) {
            Fvideo_size += pkt->size;
            std::size_t sideSize = 0;
            // The quality stats side data holds a little-endian 32-bit quality in bytes 0–3, the
            // picture type in byte 4, the count of error values in byte 5, and 64-bit error values
            // from byte 8. Hence at least 6 bytes are needed before any of it is read.
            if (const std::uint8_t* stats = avcodec.av_packet_get_side_data(pkt, AV_PKT_DATA_QUALITY_STATS, &sideSize);
                stats && sideSize >= 6) {
                ost.quality = static_cast<float>(static_cast<std::int32_t>(AV_RL32(stats)));  // signed: negative = unknown
                ost.pict_type = PictureTypeLetter(stats[4]);
                const int errors = stats[5];
                // Reads at most three error values, no more than byte 5 announces, and only while
                // the data is long enough. With sideSize 24, i = 0 needs 16 bytes and i = 1 needs
                // 24, so both are read; i = 2 would need 32, so it is not.
                for (int i = 0; i < 3 && i < errors && sideSize >= 8 + 8 * static_cast<std::size_t>(i + 1); ++i)
                    ost.psnr_error[i] = static_cast<std::int64_t>(AV_RL64(stats + 8 + 8 * i));
            }
            // Two-pass statistics from the encoder go to the stream's log file for each packet.
            if (ost.logfile && enc->stats_out) std::fputs(enc->stats_out, ost.logfile.get());
        } else {
            Faudio_size += pkt->size;
        }
        pkt->stream_index = ost.index;
        // Encoder time base to stream time base. For example, pts 3 at 1/25 becomes 1536 at
        // 1/12800.
        avcodec.av_packet_rescale_ts(pkt, enc->time_base, ost.st->time_base);
        pkt->time_base = ost.st->time_base;
        MuxPacket(ContextOf(ost), pkt, ost);
    }
}

// Does nothing for copied streams or encoders that never opened. Subtitle encoders are not drained
// here.
void TCustomFFmpeg::DrainEncoder(TAVOutputStream& ost) {
    if (!ost.encoding_needed || !ost.enc_ctx || !avcodec.avcodec_is_open(ost.enc_ctx.get())) return;
    AVCodecContext* enc = ost.enc_ctx.get();
    if (enc->codec_type == AVMEDIA_TYPE_AUDIO) {
        // What the resampler still holds, then the FIFO's rest as a last (short or padded) frame.
        if (ost.resample) ResampleIntoFifo(ost, nullptr);
        // The true flag sends the FIFO's remainder even when it is shorter than an encoder frame.
        // It must come before the null frame below, or those samples would arrive after the
        // encoder had closed its input.
        FlushAudioFifo(ost, true);
    }
    if (enc->codec_type == AVMEDIA_TYPE_AUDIO || enc->codec_type == AVMEDIA_TYPE_VIDEO) EncodeAndMux(ost, nullptr);
}

// ---- Stream copy and muxing ----

void TCustomFFmpeg::CopyPacket(TAVOutputStream& ost, TAVInputStream& ist, const AVPacket* pkt) {
    // The output start time in the stream's time base, subtracted from both pts and dts so the
    // copy starts near zero.
    const std::int64_t startOffset = avutil.av_rescale_q(FFileOpts.start_time, AV_TIME_BASE_Q, ost.st->time_base);
    const TAVInputFile& file = InputFileAt(ist.file_index);
    // av_compare_ts compares the packet's time in the input time base with the cut start in
    // microseconds. Packets shown before the cut are dropped.
    if (CutsStart(file)) {
        // Shown before the start: not copied (a copy's key frame was moved onto the start).
        const std::int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        if (ts != AV_NOPTS_VALUE &&
            avutil.av_compare_ts(ts, ist.st->time_base, CutStart(file), AV_TIME_BASE_Q) < 0)
            return;
    }
    // Until the first packet is written (frame_number 0), non-key packets are skipped unless the
    // options ask to keep them, so the copy opens on a decodable packet.
    if (ost.frame_number == 0 && !(pkt->flags & AV_PKT_FLAG_KEY) && !FTaskOpts.copy_initial_nonkeyframes) return;
    const AVMediaType type = ist.st->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_AUDIO) Faudio_size += pkt->size;
    if (type == AVMEDIA_TYPE_VIDEO) {
        Fvideo_size += pkt->size;
        // sync_opts counts copied pictures here. EndOfJoinedInput carries it from one group to the
        // next.
        ++ost.sync_opts;
    }
    AVPacket* opkt = FRun.OutPacket.get();
    // The output packet takes a new reference, and the caller's packet is left as it was.
    if (avcodec.av_packet_ref(opkt, pkt) < 0) throw std::runtime_error("Could not alloc buffer.");
    const AVRational itb = ist.st->time_base, otb = ost.st->time_base;
    opkt->stream_index = ost.index;
    opkt->pts = pkt->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : avutil.av_rescale_q(pkt->pts, itb, otb) - startOffset;
    // A missing dts falls back to the input stream's pts, which is in microseconds. For example,
    // dts 180000 at 1/90000 becomes 2000 at 1/1000; with start_time at 1 s the offset is 1000,
    // giving 1000.
    opkt->dts = (pkt->dts == AV_NOPTS_VALUE ? avutil.av_rescale_q(ist.pts, AV_TIME_BASE_Q, otb)
                                            : avutil.av_rescale_q(pkt->dts, itb, otb)) -
                startOffset;
    opkt->duration = avutil.av_rescale_q(pkt->duration, itb, otb);
    opkt->time_base = otb;
    MuxPacket(ContextOf(ost), opkt, ost);
    ++ost.frame_number;
}

// Runs a packet through the stream's bitstream filters in order and writes whatever comes out of
// the last one.
void TCustomFFmpeg::MuxPacket(AVFormatContext* oc, AVPacket* pkt, TAVOutputStream& ost) {
    // Each filter may turn one packet into none or several.
    std::function<void(std::size_t, AVPacket*)> run = [&](std::size_t i, AVPacket* p) {
        if (i == ost.bitstream_filters.size()) {
            WritePacket(oc, p, ost);
            return;
        }
        AVBSFContext* f = ost.bitstream_filters[i].get();
        int ret = avcodec.av_bsf_send_packet(f, p);
        // If a filter refuses the packet, exit_on_error releases it and throws. Otherwise the
        // error is logged and the packet is written as it is, skipping the remaining filters.
        if (ret < 0) {
            const std::string text =
                Format("%s failed for stream %d, codec %s", f->filter->name, p->stream_index,
                       ost.enc ? ost.enc->name : "copy") +
                ": " + avhelpers::GetErrorText("", ret).substr(2);
            if (FTaskOpts.exit_on_error) {
                avcodec.av_packet_unref(p);
                throw FFmpegException(text);
            }
            FFLogger().Log(this, llError, text);
            run(ost.bitstream_filters.size(), p);  // unchanged
            return;
        }
        // One output packet serves this filter level. Each packet received is passed down to the
        // next level before the next is taken, and the loop ends on EAGAIN or EOF.
        TAVPacketPtr out(avcodec.av_packet_alloc());
        while ((ret = avcodec.av_bsf_receive_packet(f, out.get())) >= 0) run(i + 1, out.get());
    };
    run(0, pkt);
}

void TCustomFFmpeg::WritePacket(AVFormatContext* oc, AVPacket* pkt, TAVOutputStream& ost) {
    // A frame limit counts what reaches the file: encoders give out what they
    // hold back (and padding) when drained.
    const int type = ost.st->codecpar->codec_type;
    // max_frames is indexed by media type, and only types 0 to 3 are limited. Because packets are
    // counted here, those from a drained encoder count against the limit too.
    if (type >= 0 && type < 4 && ost.packets_muxed >= FFileOpts.max_frames[type]) {
        avcodec.av_packet_unref(pkt);
        return;
    }
    // Times must grow in every stream the muxer writes: a damaged input's
    // packet that goes back is dropped when copied and moved up when encoded,
    // never failing the file for it; said once per stream.
    if (pkt->dts != AV_NOPTS_VALUE && ost.last_mux_dts != AV_NOPTS_VALUE &&
        !(oc->oformat->flags & AVFMT_NOTIMESTAMPS)) {
        // Strict muxers need each dts above the last one; non-strict muxers accept an equal one.
        // For example, with last dts 100 under strict rules, least is 101. A copied packet at 100
        // is moved to 101, while one at 99 is dropped. An encoded packet at 99 gets dts 101, and
        // its pts is raised to 101 if it was lower.
        const std::int64_t least = ost.last_mux_dts + ((oc->oformat->flags & AVFMT_TS_NONSTRICT) ? 0 : 1);
        if (pkt->dts < least) {
            if (!ost.dts_mended)
                FFLogger().Log(this, llWarning,
                               "Output stream #%d:%d: times that go backwards in the input are mended (%s after %s)",
                               ost.file_index, ost.index, std::to_string(pkt->dts).c_str(),
                               std::to_string(ost.last_mux_dts).c_str());
            ost.dts_mended = true;
            if (ost.stream_copy && pkt->dts < ost.last_mux_dts) {
                avcodec.av_packet_unref(pkt);
                return;
            }
            if (pkt->pts != AV_NOPTS_VALUE && pkt->pts < least) pkt->pts = least;
            pkt->dts = least;
        }
    }
    // Holds the dts actually written, after any mending, so the next packet is checked against it.
    if (pkt->dts != AV_NOPTS_VALUE) ost.last_mux_dts = pkt->dts;
    ++ost.packets_muxed;
    const std::int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    // The furthest end reached (pts plus a non-negative duration). EndOfJoinedInput reads it to
    // place the next joined input.
    if (ts != AV_NOPTS_VALUE) ost.muxed_end = std::max(ost.muxed_end, ts + std::max<std::int64_t>(pkt->duration, 0));
    const int ret = avformat.av_interleaved_write_frame(oc, pkt);
    // A stop interrupts a write too: that is the stop, not a failure, and the
    // ending still closes the file properly.
    if (ret == AVERROR_EXIT && FBroken) return;
    // The library's text is shown without its first two characters.
    if (ret < 0) RaiseFF("%s", ("av_interleaved_write_frame(): " + avhelpers::GetErrorText("", ret).substr(2)).c_str());
}

void TCustomFFmpeg::EncodeSubtitle(AVFormatContext* oc, TAVOutputStream& ost, TAVInputStream& ist, AVSubtitle* sub,
                                   std::int64_t pts) {
    // Without a pts the cue cannot be placed. exit_on_error raises; otherwise the cue is logged
    // and dropped.
    if (pts == AV_NOPTS_VALUE) {
        if (FTaskOpts.exit_on_error) RaiseFF("Subtitle packets must have a pts");
        FFLogger().Log(this, llError, "Subtitle packets must have a pts");
        return;
    }
    // Room for the cue's own text however long it is (the encoders add
    // markup around it), and at least 1 MiB for pictures.
    std::size_t textBytes = 0;
    for (unsigned r = 0; r < sub->num_rects; ++r) {
        if (sub->rects[r]->text) textBytes += std::strlen(sub->rects[r]->text);
        if (sub->rects[r]->ass) textBytes += std::strlen(sub->rects[r]->ass);
    }
    // For example, 10000 text bytes give 2·10000+4096 = 24096, so the 1 MiB floor applies; 1000000
    // bytes give 2004096. The cap at INT_MAX/2 keeps the int cast in range.
    const int bufferSize = static_cast<int>(std::min<std::size_t>(std::max<std::size_t>(1 << 20, 2 * textBytes + 4096),
                                                                  INT_MAX / 2));
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(bufferSize));
    AVCodecContext* enc = ost.enc_ctx.get();
    // DVB subtitles are written as two packets: one that shows the cue and one that clears it.
    const int packets = enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE ? 2 : 1;
    for (int i = 0; i < packets; ++i) {
        // The cue's time in microseconds is the input pts, less the output start, plus
        // start_display_time given in milliseconds.
        sub->pts = avutil.av_rescale_q(pts, ist.st->time_base, AV_TIME_BASE_Q) - FFileOpts.start_time +
                   avutil.av_rescale_q(sub->start_display_time, AVRational{1, 1000}, AV_TIME_BASE_Q);
        // Makes the end relative to a start of 0. On DVB's second pass start_display_time is
        // already 0, so nothing changes.
        sub->end_display_time -= sub->start_display_time;
        sub->start_display_time = 0;
        const int size = avcodec.avcodec_encode_subtitle(enc, buffer.data(), bufferSize, sub);
        if (size < 0) {
            // One cue the format cannot hold (mov_text stores at most 64 KiB
            // of text) is left out rather than the whole conversion.
            if (FTaskOpts.exit_on_error) RaiseFF("Subtitle encoding failed");
            FFLogger().Log(this, llWarning, "Subtitle encoding failed: the cue at %.3f s is left out (%s)",
                           static_cast<double>(sub->pts) / AV_TIME_BASE, avhelpers::GetErrorText("", size).substr(2).c_str());
            return;
        }
        AVPacket* opkt = FRun.OutPacket.get();
        // A packet of exactly the encoded size receives a copy of the buffer.
        if (avcodec.av_new_packet(opkt, size) < 0) throw std::runtime_error("Could not alloc buffer.");
        std::memcpy(opkt->data, buffer.data(), static_cast<std::size_t>(size));
        opkt->stream_index = ost.index;
        opkt->pts = opkt->dts = avutil.av_rescale_q(sub->pts, AV_TIME_BASE_Q, ost.st->time_base);
        // A text subtitle shows for its display time; DVB clears with a second packet.
        if (enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE)
            opkt->pts = opkt->dts += 90 * (i == 0 ? sub->start_display_time : sub->end_display_time);
        else if (sub->end_display_time != UINT32_MAX)
            opkt->duration = avutil.av_rescale_q(sub->end_display_time, AVRational{1, 1000}, ost.st->time_base);
        MuxPacket(oc, opkt, ost);
    }
}


// ---- Metadata, chapters, headers ----

void TCustomFFmpeg::ApplyMetadataMaps() {
    // Chooses a stream, chapter or program dictionary by type letter, or the file's global
    // dictionary for any other letter. The index is checked against the count before it is used.
    auto select = [this](AVFormatContext* ctx, const TAVMetaDataMap& m) -> AVDictionary** {
        auto check = [this](int index, unsigned count, const char* word) {
            if (index < 0 || static_cast<unsigned>(index) >= count)
                SetupError(Format("Invalid %s index %d while processing metadata maps", word, index));
        };
        switch (m.type_) {
        case 's': check(m.index, ctx->nb_streams, "stream"); return &ctx->streams[m.index]->metadata;
        case 'c': check(m.index, ctx->nb_chapters, "chapter"); return &ctx->chapters[m.index]->metadata;
        case 'p': check(m.index, ctx->nb_programs, "program"); return &ctx->programs[m.index]->metadata;
        default: return &ctx->metadata;
        }
    };
    for (const TAVMetaDataMapPair& pair : FTaskOpts.meta_data_maps) {
        const int out = pair[0].file_idx, in = pair[1].file_idx;
        // A negative file index on either side skips the pair.
        if (out < 0 || in < 0) continue;
        if (out >= Fnb_output_files)
            SetupError(Format("Invalid %s index %d while processing metadata maps", "output file", out));
        if (in >= Fnb_input_files)
            SetupError(Format("Invalid %s index %d while processing metadata maps", "input file", in));
        AVDictionary** target = select(OutputFileAt(out).get(), pair[0]);
        AVDictionary** source = select(InputFileAt(in).ctx.get(), pair[1]);
        // Keys already in the target are kept, so for the same key an earlier map wins over a
        // later one.
        avutil.av_dict_copy(target, *source, AV_DICT_DONT_OVERWRITE);
    }
    // Runs after the explicit maps, so the first input's global metadata only fills keys they left
    // empty.
    if (FTaskOpts.metadata_global_autocopy && Fnb_input_files > 0)
        for (int i = 0; i < Fnb_output_files; ++i)
            avutil.av_dict_copy(&OutputFileAt(i)->metadata,
                                Finput_files[0].ctx->metadata, AV_DICT_DONT_OVERWRITE);

    for (const TAVChapterMap& m : FTaskOpts.chapter_maps) {
        if (m.in_file < 0 || m.out_file < 0) continue;
        if (m.in_file >= Fnb_input_files)
            SetupError(Format("Invalid input file index %d in chapter mapping.", m.in_file));
        if (m.out_file >= Fnb_output_files)
            SetupError(Format("Invalid output file index %d in chapter mapping.", m.out_file));
        CopyChapters(m.in_file, m.out_file);
    }
    // With no chapter maps, chapters come from the first input that has any. In join mode they go
    // only to output 0.
    if (FTaskOpts.chapter_maps.empty()) {
        for (int i = 0; i < Fnb_input_files; ++i) {
            if (!InputFileAt(i).ctx->nb_chapters) continue;
            const int outputs = FJoinMode ? std::min(Fnb_output_files, 1) : Fnb_output_files;
            for (int o = 0; o < outputs; ++o) CopyChapters(i, o);
            break;
        }
    }
}

// offset is the output start on the input's timeline, in the chapter's time base, and limit is the
// recording length. For example, at 1/1000 with start 10 s, ts_offset 0 and length 30 s, a chapter
// from 5000 to 15000 becomes 0 to 5000; one starting past 40000 ends the loop.
void TCustomFFmpeg::CopyChapters(int inFile, int outFile) {
    const AVFormatContext* is = InputFileAt(inFile).ctx.get();
    AVFormatContext* os = OutputFileAt(outFile).get();
    for (unsigned i = 0; i < is->nb_chapters; ++i) {
        const AVChapter* in = is->chapters[i];
        const std::int64_t offset = avutil.av_rescale_q(
            FFileOpts.start_time - InputFileAt(inFile).ts_offset, AV_TIME_BASE_Q, in->time_base);
        const std::int64_t limit = FFileOpts.recording_time == INT64_MAX
                                       ? INT64_MAX
                                       : avutil.av_rescale_q(FFileOpts.recording_time, AV_TIME_BASE_Q, in->time_base);
        if (in->end < offset) continue;
        // The break stops the loop, so no later chapter is copied either.
        if (limit != INT64_MAX && in->start > limit + offset) break;
        auto* out = static_cast<AVChapter*>(avutil.av_mallocz(sizeof(AVChapter)));
        if (!out) throw FFmpegException("av_mallocz fail");
        out->id = in->id;
        out->time_base = in->time_base;
        out->start = std::max<std::int64_t>(0, in->start - offset);
        out->end = std::min(limit, in->end - offset);
        if (FTaskOpts.metadata_chapters_autocopy) avutil.av_dict_copy(&out->metadata, in->metadata, 0);
        auto* grown = static_cast<AVChapter**>(
            avutil.av_realloc(os->chapters, sizeof(AVChapter*) * (os->nb_chapters + 1)));
        // If growing the array fails, the new chapter is freed and os->chapters stays as it was.
        if (!grown) {
            avutil.av_dict_free(&out->metadata);
            avutil.av_free(out);
            throw FFmpegException("av_realloc fail");
        }
        os->chapters = grown;
        os->chapters[os->nb_chapters++] = out;
    }
}

// Initialises the stream's filter chain in order, passing each filter's output parameters and time
// base to the next.
void TCustomFFmpeg::InitBitstreamFilters(TAVOutputStream& ost) {
    // Each filter takes its input parameters from the one before it; the
    // last one's output parameters are what the muxer sees.
    const AVCodecParameters* par = ost.st->codecpar;
    AVRational tb = ost.st->time_base;
    for (TAVBSFContextPtr& f : ost.bitstream_filters) {
        int ret = avcodec.avcodec_parameters_copy(f->par_in, par);
        f->time_base_in = tb;
        if (ret >= 0) ret = avcodec.av_bsf_init(f.get());
        if (ret < 0) RaiseFF("%s", avhelpers::GetErrorText(f->filter->name, ret).c_str());
        par = f->par_out;
        tb = f->time_base_out;
    }
    // With no filters, the stream's parameters are left untouched.
    if (!ost.bitstream_filters.empty()) avcodec.avcodec_parameters_copy(ost.st->codecpar, par);
}

void TCustomFFmpeg::WriteHeaders() {
    // Filters are set up first because they may change the stream parameters that the headers
    // record.
    for (TAVOutputStream* ost : FRun.Table) InitBitstreamFilters(*ost);
    const int outputs = FJoinMode ? std::min(Fnb_output_files, 1) : Fnb_output_files;
    bool allRtp = outputs > 0;
    for (int i = 0; i < outputs; ++i) {
        AVFormatContext* oc = OutputFileAt(i).get();
        if (const int ret = avformat.avformat_write_header(oc, nullptr); ret < 0) {
            // A write that failed (a full disk, a lost folder) is named as
            // such, not blamed on the codec parameters.
            const int ioError = oc->pb && oc->pb->error < 0 ? oc->pb->error : ret;
            if (ioError == AVERROR(ENOSPC) || ioError == AVERROR(EIO) || ioError == AVERROR(EDQUOT))
                SetupError(
                    Format("Could not write header for output file #%d: %s", i, std::strerror(AVUNERROR(ioError))));
            SetupError(Format("Could not write header for output file #%d (incorrect codec parameters ?)", i));
        }
        // An SDP is produced only when there is at least one output and every output uses the rtp
        // format.
        allRtp = allRtp && std::strcmp(oc->oformat->name, "rtp") == 0;
    }
    if (allRtp) {
        std::vector<AVFormatContext*> contexts;
        for (int i = 0; i < outputs; ++i) contexts.push_back(OutputFileAt(i).get());
        char sdp[2048] = {};
        // The SDP for all outputs goes into a 2048-byte buffer, and trailing whitespace is trimmed
        // before it is logged.
        avformat.av_sdp_create(contexts.data(), outputs, sdp, sizeof sdp);
        std::string text(sdp);
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
        FFLogger().Log(this, llInfo, "SDP:\r\n" + text);
    }
}

} // namespace engine
