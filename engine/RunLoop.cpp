// The transcode run: the packet loop, the dispatch of decoded units and
// copied packets to the output streams, draining, the ending and the
// progress report.
#include "engine/Engine.h"

#include "avbind/FFLoad.h"
#include "avhelpers/FFUtils.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace engine {

using namespace avbind;
using avhelpers::GetMediaTypeName;

namespace {

// The quantizer histogram of the progress line, shared by all engines.
int GQpHistogram[52];

// |a - b|, the largest value when it does not fit: damaged files carry
// times near the 64-bit limits.
std::int64_t Distance(std::int64_t a, std::int64_t b) {
    std::int64_t d = 0;
    // __builtin_sub_overflow reports a difference that does not fit in 64 bits, and INT64_MIN is
    // also mapped to INT64_MAX because negating it would overflow. For example, a = INT64_MAX and
    // b = -1 give INT64_MAX.
    if (__builtin_sub_overflow(a, b, &d) || d == INT64_MIN) return INT64_MAX;
    return d < 0 ? -d : d;
}

// Gets the current byte offset of the output's I/O context with a zero-length seek from the
// current position. Gives 0 when there is no context or no I/O context.
std::int64_t WritePosition(AVFormatContext* oc) {
    if (!oc || !oc->pb) return 0;
    return avformat.avio_seek(oc->pb, 0, SEEK_CUR);
}

} // namespace

// Runs a transcode in a fixed order: reset the run state, allocate the working packet and frame
// buffers, build the stream table, open codecs, map metadata, write headers, run the loop, then
// end the run. CleanupRun follows on both the normal path and the failing path, and failures are
// rethrown to the caller.
void TCustomFFmpeg::RunTranscode() {
    // Starts every run from a default-constructed state, so nothing from an earlier run leaks into
    // this one.
    FRun = TRunState{};
    FRun.Packet.reset(avcodec.av_packet_alloc());
    FRun.OutPacket.reset(avcodec.av_packet_alloc());
    FRun.Frame.reset(avutil.av_frame_alloc());
    bool headersWritten = false;
    try {
        // An allocation failure lands in the catch block with headersWritten still false, so every
        // output is marked unreadable.
        if (!FRun.Packet || !FRun.OutPacket || !FRun.Frame) throw std::runtime_error("Could not alloc buffer.");
        SetupStreamTable();
        OpenRunCodecs();
        ApplyMetadataMaps();
        WriteHeaders();
        // Set only once WriteHeaders has returned. The catch block relies on it to decide whether
        // trailers may be written at all.
        headersWritten = true;
        DumpStreamMapping();
        RunLoop();
        // The ending writes to the outputs: a stop must not interrupt that.
        if (FRun.StopCheckRegistered) {
            // Removes the stop check that RunLoop registers when running off the main thread. This
            // must happen before EndRun, so its trailer writes are not interrupted.
            InterruptCB().Remove(CurrentThreadID(), this, StopCheck);
            FRun.StopCheckRegistered = false;
        }
        EndRun();
    } catch (...) {
        // A run that fails after its headers still closes its outputs properly,
        // so what was written so far stays readable.
        if (headersWritten && !FRun.TrailersWritten) {
            // EndRun sets this flag before writing its own trailers, so an exception raised from
            // EndRun never writes trailers a second time here.
            FRun.TrailersWritten = true;
            // In join mode only output 0 is closed (none when there are no outputs), matching
            // EndRun.
            const int outputs = FJoinMode ? std::min(Fnb_output_files, 1) : Fnb_output_files;
            for (int i = 0; i < outputs; ++i) {
                avformat.av_write_trailer(OutputFileAt(i).get());
                // A header alone is no readable file.
                if (!OutputGotPackets(i)) FUnreadableOutputs.insert(i);
            }
        }
        // Without their headers the files cannot be read: they go at the clean-up.
        if (!headersWritten)
            for (int i = 0; i < Fnb_output_files; ++i) FUnreadableOutputs.insert(i);
        // Cleans up before rethrowing, so the caller sees the original exception with the run
        // already released.
        CleanupRun();
        throw;
    }
    CleanupRun();
}

// True when any stream of the given output has muxed at least one packet. In join mode every
// stream in the table counts, whatever its file index.
bool TCustomFFmpeg::OutputGotPackets(int output) const {
    for (const TAVOutputStream* ost : FRun.Table)
        if ((FJoinMode || ost->file_index == output) && ost->packets_muxed > 0) return true;
    return false;
}

// Converts a stream's muxed end time to microseconds. For example, 90000 in a 1/90000 time base
// gives 1000000.
std::int64_t TCustomFFmpeg::OutputTimeMicros(const TAVOutputStream& ost) const {
    return avutil.av_rescale_q(ost.muxed_end, ost.st->time_base, AV_TIME_BASE_Q);
}

// ---- The loop ----

void TCustomFFmpeg::RunLoop() {
    // All loop state lives in FRun, so ReportProgress and EndRun see the same file index and
    // flags.
    TRunState& run = FRun;
    // The start time is kept for the frames-per-second figure in ReportProgress.
    Ftimer_start = avutil.av_gettime_relative();
    run.LastReport = Ftimer_start;
    run.FileIndex = 0;
    // NoPacket marks, per input file index, files that answered EAGAIN since the last packet
    // actually read; NoPacketCount counts those marks.
    std::fill(run.NoPacket.begin(), run.NoPacket.end(), 0);
    run.NoPacketCount = 0;
    if (!IsMainThread()) {
        // A blocking read returns at once after Stop.
        InterruptCB().Add(CurrentThreadID(), this, StopCheck);
        run.StopCheckRegistered = true;
    }
    AVPacket* pkt = run.Packet.get();
    StartHolding();

    // The loop ends on FBroken, when no file can be chosen, at the size limit, at the end of the
    // first input with opt_shortest, or when a joined input has no successor.
    while (!FBroken) {
        // FBroken is tested again after the gate, so a stop set while passing it ends the loop
        // before another read.
        PassPauseGate();
        if (FBroken) break;

        int fileIndex = -1;
        if (!FJoinMode) {
            // Chooses the input file to read next. With input_sync it is the file whose stream
            // clock (ist.pts) is smallest; otherwise it is the file feeding the output stream with
            // the smallest muxed end time in seconds. For example, outputs at 2.0 s and 1.5 s make
            // the loop read from the input feeding the 1.5 s stream. Files at their end are never
            // chosen.
            double smallestInput = 1e100, smallestOutput = 1e100;
            for (const TAVOutputStream* ost : run.Table) {
                const TAVInputStream& ist = *InputStreamAt(ost->source_index);
                // Streams past their recording time, and files currently marked as having no
                // packet, take no part in the choice.
                if (ist.is_past_recording_time || run.NoPacket[static_cast<std::size_t>(ist.file_index)]) continue;
                const double outputTime = static_cast<double>(ost->muxed_end) * av_q2d(ost->st->time_base);
                const double inputTime = static_cast<double>(ist.pts);
                if (!InputFileAt(ist.file_index).eof_reached) {
                    if (inputTime < smallestInput) {
                        smallestInput = inputTime;
                        if (FTaskOpts.input_sync) fileIndex = ist.file_index;
                    }
                    if (outputTime < smallestOutput) {
                        smallestOutput = outputTime;
                        if (!FTaskOpts.input_sync) fileIndex = ist.file_index;
                    }
                }
                // Types 0 to 3 index max_frames. Once any stream has reached its frame limit, no
                // file is chosen, which ends the loop.
                const int type = ost->enc_ctx->codec_type;
                if (type >= 0 && type < 4 && ost->frame_number >= FFileOpts.max_frames[type]) {
                    fileIndex = -1;
                    break;
                }
            }
            // Stored so ReportProgress and the join branch know the current file.
            run.FileIndex = fileIndex;
        } else {
            // In join mode the table holds GroupSize entries per input, and the current input's
            // group starts at fileIndex * GroupSize. For example, GroupSize 2 and file 1 check
            // positions 2 and 3. The pos >= 0 test keeps a negative index from reading the table.
            fileIndex = run.FileIndex;
            const int first = fileIndex * run.GroupSize;
            for (int pos = first; pos >= 0 && pos < first + run.GroupSize; ++pos) {
                const TAVOutputStream* ost = run.Table[static_cast<std::size_t>(pos)];
                const int type = ost->enc_ctx->codec_type;
                if (type >= 0 && type < 4 && ost->frame_number >= FFileOpts.max_frames[type]) fileIndex = -1;
            }
        }

        // With nothing to read, the loop ends in join mode or when no file answered EAGAIN.
        // Otherwise the marks are cleared and every file is retried after 10 ms.
        if (fileIndex < 0) {
            if (FJoinMode || run.NoPacketCount == 0) break;
            std::fill(run.NoPacket.begin(), run.NoPacket.end(), 0);
            run.NoPacketCount = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // The size limit is checked against output 0's write position before each read.
        if (FTaskOpts.limit_filesize && WritePosition(OutputFileAt(0).get()) >= FTaskOpts.limit_filesize) break;

        TAVInputFile& file = InputFileAt(fileIndex);
        AVFormatContext* ic = file.ctx.get();
        const int ret = avformat.av_read_frame(ic, pkt);
        // EAGAIN only marks the file, so the next choice passes over it until a packet arrives
        // from any file.
        if (ret == AVERROR(EAGAIN)) {
            run.NoPacket[static_cast<std::size_t>(fileIndex)] = 1;
            ++run.NoPacketCount;
            continue;
        }
        // Any other failure counts as the file's end, and its held packets are released. Without
        // join mode, opt_shortest stops the whole run; otherwise the other files go on. In join
        // mode EndOfJoinedInput decides whether the loop continues.
        if (ret < 0) {
            file.eof_reached = 1;
            ReleaseHeld(fileIndex);
            if (!FJoinMode) {
                if (FTaskOpts.opt_shortest) break;
                continue;
            }
            if (!EndOfJoinedInput(fileIndex)) break;
            continue;
        }
        // A packet was read, so every file becomes eligible again.
        std::fill(run.NoPacket.begin(), run.NoPacket.end(), 0);
        run.NoPacketCount = 0;

        if (FTaskOpts.do_pkt_dump)
            avformat.av_pkt_dump_log2(nullptr, AV_LOG_DEBUG, pkt, FTaskOpts.do_hex_dump,
                                      ic->streams[pkt->stream_index]);
        // Packets from streams beyond the count recorded for the file are dropped.
        if (pkt->stream_index >= file.nb_streams) {
            avcodec.av_packet_unref(pkt);
            continue;
        }
        // An input stream's global index is its file's first stream index plus the packet's stream
        // index.
        const int index = file.ist_index + pkt->stream_index;
        TAVInputStream& ist = *InputStreamAt(index);
        if (ist.discard) {
            avcodec.av_packet_unref(pkt);
            continue;
        }
        const AVRational tb = ist.st->time_base;
        // A reference, so an offset moved by a discontinuity below applies to every later packet
        // of this file.
        std::int64_t& offset = InputFileAt(fileIndex).ts_offset;
        // The offset is kept in microseconds and converted to the stream's time base. For example,
        // 1000000 µs in a 1/90000 time base adds 90000 to dts and pts.
        const std::int64_t offsetTb = avutil.av_rescale_q(offset, AV_TIME_BASE_Q, tb);
        if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += offsetTb;
        if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += offsetTb;

        // The per-stream scale is applied after the offset. For example, pts 1000 with scale 1.5
        // becomes 1500.
        if (const double scale = TsScale(fileIndex, pkt->stream_index); scale != 1.0) {
            if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = std::llround(static_cast<double>(pkt->pts) * scale);
            if (pkt->dts != AV_NOPTS_VALUE) pkt->dts = std::llround(static_cast<double>(pkt->dts) * scale);
        }

        // Only for formats flagged AVFMT_TS_DISCONT, and only when copy_ts is off. A dts farther
        // than dts_delta_threshold seconds from the expected next_pts, or more than 1 µs behind
        // ist.pts, moves the file offset by the jump and shifts the packet back. For example, with
        // threshold 10 s, expected time 5 s and dts 100 s, delta is 95 s, the offset drops by 95 s
        // and the packet lands near 5 s.
        if (pkt->dts != AV_NOPTS_VALUE && ist.next_pts != AV_NOPTS_VALUE && (ic->iformat->flags & AVFMT_TS_DISCONT)) {
            const std::int64_t dtsMicros = avutil.av_rescale_q(pkt->dts, tb, AV_TIME_BASE_Q);
            // Times too far apart to subtract (damaged files) are left as they are.
            std::int64_t delta = 0, moved = 0;
            const bool fits = !__builtin_sub_overflow(dtsMicros, ist.next_pts, &delta) && delta != INT64_MIN &&
                              !__builtin_sub_overflow(offset, delta, &moved);
            // The threshold option is in seconds, while delta is in microseconds.
            const std::int64_t threshold = static_cast<std::int64_t>(FTaskOpts.dts_delta_threshold * 1000000.0);
            if (fits && !FTaskOpts.copy_ts &&
                (std::abs(delta) > threshold || (dtsMicros < INT64_MAX && dtsMicros + 1 < ist.pts))) {
                // Later packets of this file get the new offset when it is added to their
                // timestamps.
                offset = moved;
                if (FTaskOpts.verbose > 2)
                    FFLogger().Log(this, llVerbose, "timestamp discontinuity %lld, new offset= %lld",
                                   static_cast<long long>(delta), static_cast<long long>(offset));
                // The jump is shifted out of this packet in its own time base; pts is left alone
                // when it is unset.
                const std::int64_t deltaTb = avutil.av_rescale_q(delta, AV_TIME_BASE_Q, tb);
                pkt->dts -= deltaTb;
                if (pkt->pts != AV_NOPTS_VALUE) pkt->pts -= deltaTb;
            }
        }

        // Packets of a holding file go to HoldPacket; ReleaseHeld hands them on at the file's end
        // and again in EndRun.
        if (file.holding) {
            HoldPacket(fileIndex, index, pkt);
        } else {
            ProcessPacket(fileIndex, index, pkt);
        }
        // Progress is reported at most once per FReportInterval, measured in microseconds of
        // av_gettime_relative.
        const std::int64_t now = avutil.av_gettime_relative();
        if (now - run.LastReport > FReportInterval) {
            run.LastReport = now;
            ReportProgress(false);
        }
    }
}

// Drops packets of streams past their recording time, drops the first packet at or past the end
// cut and marks its stream, then dispatches the rest. The packet is unreferenced on every path.
void TCustomFFmpeg::ProcessPacket(int fileIndex, int index, AVPacket* pkt) {
    TAVInputStream& ist = *InputStreamAt(index);
    const TAVInputFile& file = InputFileAt(fileIndex);
    const AVRational tb = ist.st->time_base;
    if (ist.is_past_recording_time) {
        avcodec.av_packet_unref(pkt);
        return;
    }
    // CutEnd gives INT64_MAX when the file has no end cut.
    if (const std::int64_t limit = CutEnd(file); limit != INT64_MAX) {
        // Decoding order decides: once a packet is decoded at or after the
        // end, every later one shows later too. Pictures decoded earlier
        // that show after the end are cut where they are decoded.
        int past = -1;
        // past stays -1 when the packet and the stream carry no time at all, and such a packet
        // goes on.
        if (pkt->dts != AV_NOPTS_VALUE)
            past = avutil.av_compare_ts(pkt->dts, tb, limit, AV_TIME_BASE_Q) >= 0;
        else if (pkt->pts != AV_NOPTS_VALUE)
            past = avutil.av_compare_ts(pkt->pts, tb, limit, AV_TIME_BASE_Q) >= 0;
        else if (ist.pts != AV_NOPTS_VALUE)
            past = ist.pts >= limit;
        else
            FFLogger().Log(this, llDebug, "no timestamp information to check whether recording time exhausted or not.");
        // From now on this stream's packets are dropped on entry, and the file choice in RunLoop
        // passes over it.
        if (past == 1) {
            ist.is_past_recording_time = 1;
            avcodec.av_packet_unref(pkt);
            return;
        }
    }

    // The packet is unreferenced before the throw, so an exit_on_error failure does not keep it.
    // Without exit_on_error the error is only logged and the run goes on.
    if (DispatchInputPacket(ist, index, pkt) < 0) {
        const std::string text = Format("Error while decoding stream #%d.%d (%s)", fileIndex, pkt->stream_index,
                                        GetMediaTypeName(ist.st->codecpar->codec_type).c_str());
        avcodec.av_packet_unref(pkt);
        if (FTaskOpts.exit_on_error) throw FFmpegException(text);
        if (FTaskOpts.verbose >= 0) FFLogger().Log(this, llVerbose, text);
        return;
    }
    avcodec.av_packet_unref(pkt);
}

// Ends a run in order: release held packets, flush each decoder with a null packet (which also
// drains its encoders outside join mode), drain the shared encoders in join mode, write trailers,
// fail outputs that received nothing, send the final report, and free codec contexts under the
// codec locks.
void TCustomFFmpeg::EndRun() {
    TRunState& run = FRun;
    for (int i = 0; i < Fnb_input_files; ++i) ReleaseHeld(i);
    for (std::size_t i = 0; i < Finput_streams.size(); ++i) {
        TAVInputStream& ist = *Finput_streams[i];
        // Decoders already marked flushed are not flushed again.
        if (ist.decoding_needed && ist.decoder_flushed != 1) DispatchInputPacket(ist, static_cast<int>(i), nullptr);
    }
    // Encoders fed by several inputs (join mode) are drained once, here,
    // through the last group, which holds the current positions.
    if (FJoinMode && !run.Table.empty())
        for (std::size_t pos = run.Table.size() - static_cast<std::size_t>(run.GroupSize); pos < run.Table.size();
             ++pos)
            DrainEncoder(*run.Table[pos]);
    const int outputs = FJoinMode ? std::min(Fnb_output_files, 1) : Fnb_output_files;
    // Set before the writes, so the catch block in RunTranscode never writes trailers again after
    // a failure raised here.
    run.TrailersWritten = true;
    std::string trailerError;
    for (int i = 0; i < outputs; ++i) {
        AVFormatContext* oc = OutputFileAt(i).get();
        // A failing trailer does not stop the loop: every output is still closed, and only the
        // first error text is kept.
        const int ret = avformat.av_write_trailer(oc);
        if (ret >= 0) continue;
        // A file whose index comes last (MP4, MOV) cannot be read without it.
        static const char* const indexLast[] = {"mp4", "mov", "3gp", "3g2", "ipod", "psp", "ismv", "f4v"};
        // Compares against the muxer's short name; a match marks the output unreadable.
        for (const char* name : indexLast)
            if (std::strcmp(oc->oformat->name, name) == 0) FUnreadableOutputs.insert(i);
        if (trailerError.empty()) trailerError = avhelpers::GetErrorText(oc->url, ret);
    }
    // An output that got no packet at all is no conversion (a start past the
    // end, nothing decodable): it fails, and its file goes.
    for (int i = 0; i < outputs && !FBroken; ++i) {
        // The enclosing loop stops when FBroken is set, so a stopped run raises no "nothing was
        // written" error.
        if (OutputGotPackets(i)) continue;
        FUnreadableOutputs.insert(i);
        if (trailerError.empty())
            trailerError = Format("%s: nothing was written (no picture or sound where asked for)",
                                  OutputFileAt(i)->url);
    }
    // Raising here skips the final report and the freeing below; RunTranscode's catch then runs
    // CleanupRun.
    if (!trailerError.empty()) RaiseFF("%s", trailerError.c_str());
    ReportProgress(true);
    // In join mode only the first GroupSize entries are walked.
    const std::size_t entries = FJoinMode ? static_cast<std::size_t>(run.GroupSize) : run.Table.size();
    {
        // CodecListLock is held around the whole release, with CodecMutex taken inside it for each
        // context reset, so the nesting is the same for encoders and decoders.
        std::lock_guard lists(CodecListLock());
        for (std::size_t pos = 0; pos < entries; ++pos) {
            TAVOutputStream& ost = *run.Table[pos];
            if (ost.encoding_needed) {
                // stats_in belongs to the encoder context and is freed before the context is
                // reset.
                avutil.av_freep(&ost.enc_ctx->stats_in);
                std::lock_guard codecs(CodecMutex());
                ost.enc_ctx.reset();
                // Removes every encoder list entry that points at this stream once its context is
                // gone.
                std::erase_if(FEncoderList, [&](const TCodecItem& item) { return item.ost == &ost; });
            }
            ost.graph.reset();
            ost.filter_steps.clear();
        }
        for (auto& ist : Finput_streams) {
            if (!ist->decoding_needed) continue;
            {
                std::lock_guard codecs(CodecMutex());
                ist->dec_ctx.reset();
            }
            // Decoder entries are erased under CodecListLock only, after CodecMutex is released.
            std::erase_if(FDecoderList, [&](const TCodecItem& item) { return item.ist == ist.get(); });
        }
    }
    // A stopped run ends here without being marked finished.
    FFinished = !FBroken;
}

// ---- Dispatch ----

float TCustomFFmpeg::PictureQuality(const AVFrame* frame) {
    // Reads the frame's encoding-parameter side data and gives 0 when it is missing or smaller
    // than its header.
    const AVFrameSideData* data = avutil.av_frame_get_side_data(frame, AV_FRAME_DATA_VIDEO_ENC_PARAMS);
    if (!data || data->size < sizeof(AVVideoEncParams)) return 0;
    const auto* params = reinterpret_cast<const AVVideoEncParams*>(data->data);
    // The picture's quantizer: its blocks' average, weighted by their area.
    double sum = 0, area = 0;
    // (The header's block accessor asserts through the library log, which is
    // only reached through the entry-point tables.)
    if (params->nb_blocks && (params->blocks_offset + static_cast<std::size_t>(params->nb_blocks) * params->block_size >
                                  data->size ||
                              params->block_size < sizeof(AVVideoBlockParams)))
        return 0;
    // Each block's quantizer is the frame's qp plus its delta, weighted by the block's area. For
    // example, with base qp 20 and two 16x16 blocks at deltas 0 and +4, the result is (20·256 +
    // 24·256) / 512 = 22.
    for (unsigned i = 0; i < params->nb_blocks; ++i) {
        const auto* block = reinterpret_cast<const AVVideoBlockParams*>(data->data + params->blocks_offset +
                                                                        i * params->block_size);
        sum += static_cast<double>(params->qp + block->delta_qp) * block->w * block->h;
        area += static_cast<double>(block->w) * block->h;
    }
    // With no blocks, or blocks of zero area, the frame's own qp is used.
    double q = area > 0 ? sum / area : params->qp;
    // On the MPEG quantizer scale the encoders take.
    if (params->type == AV_VIDEO_ENC_PARAMS_H264) q = 0.85 * std::pow(2.0, (q - 12) / 6);  // logarithmic scale
    else if (params->type == AV_VIDEO_ENC_PARAMS_VP9) q /= 8;                            // 0..255 index
    else if (params->type == AV_VIDEO_ENC_PARAMS_MPEG2) q /= 2;                          // given in half steps
    // Non-positive results give 0. Others are clamped to 1 to 31 and scaled by FF_QP2LAMBDA. For
    // example, H.264 qp 24 gives 0.85·2² = 3.4, VP9 index 80 gives 10, and MPEG-2 value 10 gives
    // 5, each then multiplied by FF_QP2LAMBDA.
    if (q <= 0) return 0;
    return static_cast<float>(std::clamp(q, 1.0, 31.0) * FF_QP2LAMBDA);
}

// Moves one packet, or the end of input when pkt is null, through copies and the decoder. It keeps
// ist.pts and ist.next_pts in microseconds and gives -1 when the decoder refused the packet or the
// type cannot be decoded.
int TCustomFFmpeg::DispatchInputPacket(TAVInputStream& ist, int index, AVPacket* pkt) {
    (void)index;
    // The first call seeds the expected time from the stream clock.
    if (ist.next_pts == AV_NOPTS_VALUE) ist.next_pts = ist.pts;
    const AVRational tb = ist.st->time_base;
    const AVMediaType type = ist.st->codecpar->codec_type;
    if (pkt && pkt->dts != AV_NOPTS_VALUE) {
        const std::int64_t dts = avutil.av_rescale_q(pkt->dts, tb, AV_TIME_BASE_Q);
        // Decoded sound keeps the time its samples count out while the
        // container's (often rounded) times agree with it; a container's
        // millisecond steps would otherwise leave gaps and overlaps.
        const std::int64_t step = std::max<std::int64_t>(avutil.av_rescale_q(1, tb, AV_TIME_BASE_Q), 500);
        const bool counted = type == AVMEDIA_TYPE_AUDIO && ist.decoding_needed && ist.next_pts != AV_NOPTS_VALUE &&
                             Distance(dts, ist.next_pts) <= 2 * step;
        // A time beyond what microseconds can hold (damaged files) is no time.
        if (!counted && dts != AV_NOPTS_VALUE) ist.next_pts = ist.pts = dts;
    }

    // Copy-only streams advance their clock by the packet duration, else by frame_size /
    // sample_rate for sound, else by one frame at the average frame rate. For example, 1024
    // samples at 48000 Hz add 21333 µs. The end of input needs no work here.
    if (!ist.decoding_needed) {
        if (!pkt) return 0;
        ist.pts = ist.next_pts;
        const AVCodecParameters* par = ist.st->codecpar;
        if (pkt->duration > 0)
            ist.next_pts += avutil.av_rescale_q(pkt->duration, tb, AV_TIME_BASE_Q);
        else if (type == AVMEDIA_TYPE_AUDIO && par->frame_size && par->sample_rate)
            ist.next_pts += static_cast<std::int64_t>(1000000) * par->frame_size / par->sample_rate;
        else if (type == AVMEDIA_TYPE_VIDEO && ist.st->avg_frame_rate.num)
            ist.next_pts += avutil.av_rescale_q(1, av_inv_q(ist.st->avg_frame_rate), AV_TIME_BASE_Q);
        // Called with neither frame nor subtitle, so only the copying outputs take this packet.
        ServeOutputs(ist, pkt, nullptr, nullptr);
        return 0;
    }

    // A stream both decoded and copied: the copies take the packet first.
    if (pkt) ServeOutputs(ist, pkt, nullptr, nullptr);
    AVCodecContext* dec = ist.dec_ctx.get();
    // Subtitles are decoded packet by packet and are not flushed at the end. A decoded subtitle is
    // freed right after the outputs have taken it.
    if (type == AVMEDIA_TYPE_SUBTITLE) {
        if (!pkt) return 0;
        AVSubtitle sub{};
        int got = 0;
        ist.pts = ist.next_pts;
        if (avcodec.avcodec_decode_subtitle2(dec, &sub, &got, pkt) < 0) return -1;
        if (got) {
            ServeOutputs(ist, pkt, nullptr, &sub);
            avcodec.avsubtitle_free(&sub);
        }
        return 0;
    }
    // Types other than sound and pictures cannot be decoded here.
    if (type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_VIDEO) return -1;

    // A packet the decoder refuses still leaves what was decoded before it
    // to be taken out: decoders working on several pictures at once hand
    // them out later, and report an earlier packet's error at the next call
    // (the end of the input included, which is then asked again).
    int ret = avcodec.avcodec_send_packet(dec, pkt);
    // AVERROR_EOF from a repeated end-of-input send is not counted as a refusal.
    const bool refused = ret < 0 && ret != AVERROR_EOF;
    if (refused && !pkt) avcodec.avcodec_send_packet(dec, nullptr);
    AVFrame* frame = FRun.Frame.get();
    // Frames are taken out until the decoder wants input or is empty. A failing frame ends the
    // call while a packet is being fed, but at the end of input up to 64 failures are skipped.
    for (int failures = 0;;) {
        ret = avcodec.avcodec_receive_frame(dec, frame);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
        if (ret < 0) {
            // At the end every picture still inside is wanted, past a damaged one.
            if (pkt || ++failures > 64) return -1;
            continue;
        }
        // The stream clock moves to the expected time; the per-type code below may move it again.
        ist.pts = ist.next_pts;
        AVFrame* served = frame;
        const TAVInputFile& file = InputFileAt(ist.file_index);
        const bool cutStart = CutsStart(file);
        const std::int64_t cutAt = CutStart(file);
        const std::int64_t cutEnd = CutEnd(file);
        if (type == AVMEDIA_TYPE_AUDIO) {
            // A block is placed by its own time: a decoder working on several
            // blocks at once hands one out only after later packets were read,
            // when the stream's clock already stands at their times. The
            // samples are counted on while the blocks' times agree with them.
            const bool counting = ist.decoded_origin != AV_NOPTS_VALUE && ist.decoded_rate > 0 &&
                                  ist.decoded_rate == frame->sample_rate;
            const std::int64_t counted =
                counting ? ist.decoded_origin + avutil.av_rescale(ist.decoded_samples, AV_TIME_BASE, ist.decoded_rate)
                         : ist.pts;
            std::int64_t at = counted;
            if (frame->best_effort_timestamp != AV_NOPTS_VALUE) {
                const std::int64_t own = avutil.av_rescale_q(frame->best_effort_timestamp, tb, AV_TIME_BASE_Q);
                const std::int64_t step = std::max<std::int64_t>(avutil.av_rescale_q(1, tb, AV_TIME_BASE_Q), 500);
                // The block's own time replaces the counted one when counting is off, or when the
                // two differ by more than two ticks.
                if (own != AV_NOPTS_VALUE && (!counting || Distance(own, counted) > 2 * step)) at = own;
            }
            // A new origin starts whenever counting was off or the time moved; the sample count
            // restarts at zero.
            if (!counting || at != counted) {
                ist.decoded_origin = at;
                ist.decoded_samples = 0;
                ist.decoded_rate = frame->sample_rate;
            }
            ist.pts = at;
            ist.next_pts = at;
            // next_pts is computed from the total sample count rather than summed per block, so
            // rounding does not accumulate.
            if (frame->sample_rate > 0) {
                ist.decoded_samples += frame->nb_samples;
                ist.next_pts =
                    ist.decoded_origin + avutil.av_rescale(ist.decoded_samples, AV_TIME_BASE, frame->sample_rate);
            }
            // Cut to the sample: what lies before the start or after the end goes.
            int skip = 0, keep = frame->nb_samples;
            if (frame->sample_rate > 0) {
                // The samples to skip are (cutAt − pts)·rate / 1000000, capped at the frame's
                // length. For example, a block at 0.99 s with a cut at 1.0 s skips 480 samples at
                // 48000 Hz. keep is the sample count up to the end cut, clamped to the range 0 to
                // nb_samples.
                if (cutStart && ist.pts < cutAt)
                    skip = static_cast<int>(std::min<std::int64_t>(
                        keep, avutil.av_rescale(cutAt - ist.pts, frame->sample_rate, AV_TIME_BASE)));
                if (cutEnd != INT64_MAX)
                    keep = static_cast<int>(std::clamp<std::int64_t>(
                        avutil.av_rescale(cutEnd - ist.pts, frame->sample_rate, AV_TIME_BASE), 0, keep));
            }
            // A block lying wholly outside the cut is dropped, with the clock already advanced
            // past it.
            if (keep - skip <= 0) {
                avutil.av_frame_unref(frame);
                continue;
            }
            if (skip || keep < frame->nb_samples) {
                // The slice frame is allocated once and reused; move_ref puts the slice in place
                // of the decoded frame. When the start is trimmed, the clock is set to the cut
                // point.
                if (!FAudioSlice) FAudioSlice.reset(avutil.av_frame_alloc());
                SliceAudioFrame(FAudioSlice, frame, skip, keep - skip);
                avutil.av_frame_unref(frame);
                avutil.av_frame_move_ref(frame, FAudioSlice.get());
                if (skip) ist.pts = cutAt;
            }
            // The frame served to the outputs may differ from the decoded one; the decoded frame
            // is still unreferenced after serving.
            served = AudioHookAndVolume(ist, frame);
        } else {
            // The picture clock follows the best-effort timestamp. The expected time then adds the
            // packet duration, or one frame at the average frame rate.
            if (frame->best_effort_timestamp != AV_NOPTS_VALUE)
                ist.pts = ist.next_pts = avutil.av_rescale_q(frame->best_effort_timestamp, tb, AV_TIME_BASE_Q);
            if (frame->pkt_duration > 0)
                ist.next_pts += avutil.av_rescale_q(frame->pkt_duration, tb, AV_TIME_BASE_Q);
            else if (ist.st->avg_frame_rate.num)
                ist.next_pts += avutil.av_rescale_q(1, av_inv_q(ist.st->avg_frame_rate), AV_TIME_BASE_Q);
            // Pictures before the start (decoded only as references) and after the end go.
            if ((cutStart && ist.pts < cutAt) || ist.pts >= cutEnd) {
                avutil.av_frame_unref(frame);
                continue;
            }
            // With same_quality, the picture's quantizer from its side data is kept on the stream.
            if (FFileOpts.same_quality) ist.quality = PictureQuality(frame);
            PrepareDecodedPicture(ist, frame);
        }
        // Passing a frame keeps copying outputs from taking the packet a second time.
        ServeOutputs(ist, pkt, served, nullptr);
        avutil.av_frame_unref(frame);
    }
    // At the end of input, the filters and encoders fed by this stream are drained as well.
    if (!pkt) DrainEncoders(ist);
    // A refused packet still gives -1 after its earlier pictures have been served.
    return refused ? -1 : 0;
}

// Hands a packet, decoded frame or subtitle to every output stream whose source is this input
// stream. The call's arguments decide which kind of output acts.
void TCustomFFmpeg::ServeOutputs(TAVInputStream& ist, AVPacket* pkt, AVFrame* frame, AVSubtitle* subtitle) {
    // With rate_emu, waits until the wall time since ist.start reaches the stream clock. For
    // example, 50000 µs ahead sleeps 50 ms.
    if (FTaskOpts.rate_emu) {
        const std::int64_t ahead = ist.pts - (avutil.av_gettime_relative() - ist.start);
        if (ahead > 1000) std::this_thread::sleep_for(std::chrono::milliseconds(ahead / 1000));
    }
    // Decoded units were cut where they were decoded; copied packets are cut
    // by their own times.
    if (subtitle && CutsStart(InputFileAt(ist.file_index)) && ist.pts < CutStart(InputFileAt(ist.file_index))) return;
    for (TAVOutputStream* ost : FRun.Table) {
        if (InputStreamAt(ost->source_index).get() != &ist) continue;
        if (!ost->encoding_needed) {
            // Copies take each packet once, as it comes, not per decoded unit.
            if (pkt && !frame && !subtitle) CopyPacket(*ost, ist, pkt);
            continue;
        }
        // An encoding stream without an encoder context counts as unknown and raises.
        switch (ost->enc_ctx ? ost->enc_ctx->codec_type : AVMEDIA_TYPE_UNKNOWN) {
        case AVMEDIA_TYPE_AUDIO:
            if (frame) EncodeDecodedAudio(*ost, ist, frame);
            break;
        case AVMEDIA_TYPE_VIDEO:
            if (frame) EncodeDecodedVideo(*ost, ist, frame);
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            if (subtitle)
                EncodeSubtitle(ContextOf(*ost), *ost, ist, subtitle, pkt ? pkt->pts : AV_NOPTS_VALUE);
            break;
        default:
            RaiseFF("invalid codec_type");
        }
    }
}

// ---- Draining ----

void TCustomFFmpeg::DrainEncoders(TAVInputStream& ist) {
    // For every output fed by this stream, flushes the video filters and then drains the encoder;
    // join mode leaves the draining to EndRun.
    for (TAVOutputStream* ost : FRun.Table) {
        if (InputStreamAt(ost->source_index).get() != &ist) continue;
        // Filters that hold pictures back (deinterlacing, frame rates) give them out now.
        if (ost->graph && ost->input_video_filter) FlushVideoFilters(*ost, ist);
        // In join mode the shared encoders are drained once, at the end of the run.
        if (!FJoinMode) DrainEncoder(*ost);
    }
}

// ---- Progress ----

void TCustomFFmpeg::ReportProgress(bool isLast) {
    // Builds the progress line and reports it through FOnProgress or the log. Nothing is reported
    // when the table is empty.
    TRunState& run = FRun;
    if (run.Table.empty()) return;
    AVFormatContext* oc = OutputFileAt(0).get();
    std::int64_t size = 0;
    if (oc && oc->pb) {
        // avio_size fails on outputs without a known size, and the write position is used instead.
        size = avformat.avio_size(oc->pb);
        if (size < 0) size = WritePosition(oc);
    }
    std::size_t first = 0, count = run.Table.size();
    // In join mode only the current group is reported, and the count is clamped so the walk stays
    // inside the table.
    if (FJoinMode && run.FileIndex >= 0) {
        first = static_cast<std::size_t>(run.FileIndex * run.GroupSize);
        count = std::min(static_cast<std::size_t>(run.GroupSize), run.Table.size() - std::min(first, run.Table.size()));
    }
    int frameNumber = -1, fps = -1;
    float q = -1;
    std::int64_t earliest = INT64_MAX, lastPosition = 0;
    bool videoSeen = false;
    std::string line;
    for (std::size_t pos = first; pos < first + count; ++pos) {
        const TAVOutputStream& ost = *run.Table[pos];
        const AVCodecContext* enc = ost.enc_ctx.get();
        // Shown as -1 for copies and for unknown quality; otherwise the lambda is turned back into
        // a quantizer.
        q = !ost.encoding_needed || ost.quality < 0 ? -1.0f : ost.quality / FF_QP2LAMBDA;
        const bool video = ost.st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
        // Only the first video stream showing fps gives the frame and fps figures; later video
        // streams add just their q.
        if (video && videoSeen) line += Format("q=%2.1f ", q);
        if (video && !videoSeen && ost.show_fps) {
            videoSeen = true;
            const double t = static_cast<double>(avutil.av_gettime_relative() - Ftimer_start) / 1000000.0;
            // When that stream has produced no frame yet, the whole report is skipped, the last
            // one included.
            if (ost.frame_number < 1) return;
            frameNumber = ost.frame_number;
            // Rounded to the nearest integer and 0 during the first second. For example, 250
            // frames in 10 s give 25.
            fps = t > 1 ? static_cast<int>(frameNumber / t + 0.5) : 0;
            line += Format("frame=%5d fps=%3d q=%3.1f ", frameNumber, fps, q);
            if (isLast) line += "L";
            // The bucket for the rounded q (0 to 51) grows by one, and the first 32 buckets print
            // as the hex value of round(log2(count + 1)). For example, a count of 15 prints 4.
            if (FFileOpts.qp_hist) {
                const int qp = static_cast<int>(std::lround(q));
                if (qp >= 0 && qp < 52) ++GQpHistogram[qp];
                for (int j = 0; j < 32; ++j)
                    line += Format("%X", static_cast<int>(std::lround(std::log2(GQpHistogram[j] + 1))));
            }
            // PSNR per plane is −10·log10(error / (w·h·255²)), with the chroma planes at a quarter
            // of the area. The last report uses the encoder's totals, scaled by the frame count.
            if (enc && (enc->flags & AV_CODEC_FLAG_PSNR)) {
                line += "PSNR=";
                double errorSum = 0, scaleSum = 0;
                const char planes[3] = {'Y', 'U', 'V'};
                for (int j = 0; j < 3; ++j) {
                    const double error = static_cast<double>(isLast ? enc->error[j] : ost.psnr_error[j]);
                    double scale = static_cast<double>(enc->width) * enc->height * 255.0 * 255.0;
                    if (isLast) scale *= frameNumber;
                    if (j) scale /= 4;
                    errorSum += error;
                    scaleSum += scale;
                    line += Format("%c:%2.2f ", planes[j], -10.0 * std::log10(error / scale));
                }
                line += Format("*:%2.2f ", -10.0 * std::log10(errorSum / scaleSum));
            }
        }
        // The line's time is the earliest muxed end among the reported streams; the callback gets
        // the last stream's time.
        lastPosition = OutputTimeMicros(ost);
        earliest = std::min(earliest, lastPosition);
    }
    if (earliest == INT64_MAX) earliest = 0;
    // The line is built only for a callback, for verbose output, or for the last report.
    if (FOnProgress || FTaskOpts.verbose > 0 || isLast) {
        const std::int64_t seconds = earliest / 1000000;
        // Gives kbit/s as bits over milliseconds. For example, 1250000 bytes over 10000000 µs give
        // 10000000 bits / 10000 ms = 1000 kbit/s.
        const double bitrate = earliest ? static_cast<double>(size) * 8 / (static_cast<double>(earliest) / 1000.0) : 0;
        // For example, 3725500000 µs gives 3725 s and prints 01:02:05.50.
        line += Format("size=%8.0fkB time=%02d:%02d:%02d.%02d bitrate=%6.1fkbits/s", static_cast<double>(size) / 1024,
                       static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                       static_cast<int>(seconds % 60), static_cast<int>(earliest % 1000000 * 100 / 1000000), bitrate);
        if (Fnb_frames_dup || Fnb_frames_drop) {
            line += Format(" dup=%d drop=%d", Fnb_frames_dup, Fnb_frames_drop);
            // With a callback set, the first line showing duplicates or drops is also logged once.
            if (FShowDupOrDrop && FTaskOpts.verbose >= 0 && FOnProgress) {
                FShowDupOrDrop = false;
                FFLogger().Log(this, llVerbose, line);
            }
        }
        if (FOnProgress)
            FOnProgress(this, isLast ? -1 : run.FileIndex, frameNumber, fps, q, bitrate, size, lastPosition,
                        FTotalOutputDuration);
        else if (FTaskOpts.verbose >= 0)
            FFLogger().Log(this, llVerbose, line);
    }
    if (isLast && FTaskOpts.verbose >= 0) {
        // The overhead is the output size beyond the raw stream bytes, as a percentage of them,
        // and 0 when there are no raw bytes.
        const double raw = static_cast<double>(Fvideo_size + Faudio_size + Fextra_size);
        FFLogger().Log(this, llVerbose,
                       "video:%1.0fkB audio:%1.0fkB global headers:%1.0fkB muxing overhead %f%%\r\n",
                       static_cast<double>(Fvideo_size) / 1024, static_cast<double>(Faudio_size) / 1024,
                       static_cast<double>(Fextra_size) / 1024,
                       raw > 0 ? 100.0 * (static_cast<double>(size) - raw) / raw : 0.0);
    }
}

} // namespace engine
