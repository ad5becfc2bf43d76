// The video output path: the input picture hooks and deinterlacing, frame
// rate keeping by dropping or duplicating pictures, scaling to the encoder,
// forced key frames, the output hooks, previews and the statistics file.
#include "engine/Engine.h"

#include "avbind/FFLoad.h"
#include "avhelpers/FFUtils.h"

#include <cmath>

namespace engine {

using namespace avbind;

namespace {

// Guards GPreviewerFactory: SetPreviewerFactory writes it and RunPostHooks reads it when a preview
// first needs a previewer.
std::mutex GPreviewerFactoryLock;
// Shared by every engine. While it is empty, no previewer is made and the phPreview hook paints
// nothing, but the hook stays in the set.
TPreviewerFactory GPreviewerFactory;

// An owned frame laid out for the given picture or sample shape, reusing its
// buffer while the shape stays and nobody else holds it.
bool EnsurePictureBuffer(TAVFramePtr& frame, int width, int height, int format) {
    // The frame is allocated on first use. If that fails, the caller gets false and the frame
    // stays empty.
    if (!frame) frame.reset(avutil.av_frame_alloc());
    if (!frame) return false;
    AVFrame* f = frame.get();
    // A new buffer is taken when the shape changes or the frame holds none. For example, a 640x480
    // frame asked for at 1280x720 is unreferenced and given a fresh buffer; the same shape keeps
    // the old one.
    if (f->width != width || f->height != height || f->format != format || !f->buf[0]) {
        avutil.av_frame_unref(f);
        f->width = width;
        f->height = height;
        f->format = format;
        if (avutil.av_frame_get_buffer(f, 0) < 0) return false;
    }
    // The result must be writable because hooks and sws_scale overwrite it. The library copies the
    // data into a buffer of its own when another reference still shares the old one.
    return avutil.av_frame_make_writable(f) >= 0;
}

} // namespace

// Only previewers made after this call come from the new factory. A hook context that already
// holds a Previewer keeps it.
void SetPreviewerFactory(TPreviewerFactory factory) {
    std::lock_guard lock(GPreviewerFactoryLock);
    GPreviewerFactory = std::move(factory);
}


// ---- Input pictures: deinterlacing and hooks ----

void TCustomFFmpeg::PrepareDecodedPicture(TAVInputStream& ist, AVFrame* frame) {
    // Counted for every decoded picture, hooked or not, so the numbers given to hooks match the
    // stream's picture count.
    ++ist.frame_number;
    const std::int64_t pts = ist.pts;
    // With no input hook set, the decoded picture goes on untouched and nothing is copied.
    if (!FOnInputFrameHook && !FOnInputVideoHook && !Fusing_vhook) return;
    // The hooks work on a private copy in FInputPicture, reused while the shape stays. If the copy
    // cannot be made, the picture goes on unhooked.
    if (!EnsurePictureBuffer(FInputPicture, frame->width, frame->height, frame->format)) {
        FFLogger().Log(this, llError, "hook buf malloc error.");
        return;
    }
    AVFrame* work = FInputPicture.get();
    if (avutil.av_frame_copy(work, frame) < 0) {
        FFLogger().Log(this, llError, "hook buf malloc error.");
        return;
    }
    // The properties (times, aspect) come along so that the frame that later takes the copy's
    // place keeps its timing.
    avutil.av_frame_copy_props(work, frame);
    const AVPixelFormat format = static_cast<AVPixelFormat>(frame->format);
    if (FOnInputFrameHook) FOnInputFrameHook(this, work, format, ist.frame_number, frame->width, frame->height, pts);
    // When an input video hook is set, the frame-hook chain in FFirstHook does not run for this
    // picture.
    if (FOnInputVideoHook) {
        RunVideoHook(FOnInputVideoHook, FInputVideoHook, pts, ist.frame_number, work);
    } else if (Fusing_vhook) {
        // The chain is handed the copy's own plane pointers, so its writes land in the picture
        // that goes downstream.
        ZcHookPicture picture{};
        for (int i = 0; i < 4; ++i) {
            picture.data[i] = work->data[i];
            picture.linesize[i] = work->linesize[i];
        }
        for (TFrameHookEntry& hook : FFirstHook)
            if (hook.Process) hook.Process(hook.ctx, &picture, format, frame->width, frame->height, pts);
    }
    // Everything downstream takes the hooked picture.
    avutil.av_frame_unref(frame);
    // Now frame and FInputPicture share one buffer. On the next picture, av_frame_make_writable
    // copies rather than overwrites while that reference is still held.
    avutil.av_frame_ref(frame, work);
}

// The picture is converted into the converter's bitmap, the handler runs, and its changes are
// written back. The return value says whether the bitmap still shows the picture; RunPostHooks
// uses it to skip a second conversion.
bool TCustomFFmpeg::RunVideoHook(TVideoHookEvent& event, avhelpers::TFormatConverter& converter, std::int64_t pts,
                                 int frameNumber, AVFrame* picture) {
    const AVPixelFormat format = static_cast<AVPixelFormat>(picture->format);
    bool converted = converter.PictureToRGB(picture->data, picture->linesize, format, picture->width,
                                            picture->height, true);
    // The handler may clear update to leave the picture as it was, or set stop to be detached.
    bool update = true, stop = false;
    if (!converted) {
        FFLogger().Log(this, llError, converter.LastErrMsg());
        stop = true;
    } else {
        try {
            event(this, &converter.Bitmap(), frameNumber, pts, update, stop);
        } catch (const std::exception& e) {
            FFLogger().Log(this, llError, std::string("Error occurs VideoHook event: ") + e.what());
            // An exception leaves the picture unchanged. It does not detach the hook unless the
            // handler set stop before throwing.
            update = false;
        }
        if (update) {
            converter.BitmapToRGB();
            // Written back unless the picture already is the bitmap's layout.
            if (converter.RGBPictureRef() == converter.RGBPicture() &&
                !converter.RGBToPicture(picture->data, picture->linesize, format, picture->width, picture->height)) {
                FFLogger().Log(this, llError, converter.LastErrMsg());
                stop = true;
            }
        } else if (!PostHooks().empty()) {
            // This makes RunPostHooks convert the picture afresh instead of reusing the bitmap.
            converted = false;  // the bitmap no longer shows the picture
        }
    }
    // event refers to the engine's own member, so clearing it detaches the hook for every later
    // picture.
    if (stop) event = nullptr;
    return converted;
}

// ---- Output pictures ----

void TCustomFFmpeg::EncodeDecodedVideo(TAVOutputStream& ost, TAVInputStream& ist, AVFrame* frame) {
    if (!ost.graph) {
        // With no graph, the picture is timed by the sync stream's time, and its duration is the
        // decoded one (next_pts - pts).
        const int size = EncodeVideoFrame(ost, ist, frame, ost.sync_ist->pts, ist.next_pts - ist.pts);
        if (!FTaskOpts.vstats_filename.empty() && size) WriteVideoStats(ost, size);
        return;
    }
    // Through the stream's filter graph: pictures enter in microseconds.
    if (!frame->sample_aspect_ratio.num) frame->sample_aspect_ratio = ist.st->sample_aspect_ratio;
    // graph_in_* hold the shape BuildVideoFilterGraph last built for. Any difference means the
    // graph is rebuilt.
    if (frame->width != ost.graph_in_width || frame->height != ost.graph_in_height ||
        frame->format != ost.graph_in_format) {
        // A picture of another shape: what the graph holds goes out, then a graph for the new shape.
        const char* oldName = avutil.av_get_pix_fmt_name(static_cast<AVPixelFormat>(ost.graph_in_format));
        const char* newName = avutil.av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format));
        FFLogger().Log(this, llInfo, "Input stream #%d.%d frame changed from size:%dx%d fmt:%s to size:%dx%d fmt:%s",
                       ist.file_index, ist.st->index, ost.graph_in_width, ost.graph_in_height,
                       oldName ? oldName : "none", frame->width, frame->height, newName ? newName : "none");
        // Pictures already inside the old graph are encoded before it is replaced. With a frame
        // given, BuildVideoFilterGraph also ends the new graph in the encoder's existing size.
        FlushVideoFilters(ost, ist);
        if (BuildVideoFilterGraph(ist, ost, frame) < 0) RaiseFF("Error opening filters!");
    }
    const std::int64_t savedPts = frame->pts;
    // The buffer source counts in microseconds, so ist.pts stands in while the frame is added.
    // KEEP_REF leaves the caller's frame intact, and its pts is restored afterwards.
    frame->pts = ist.pts;
    // Pictures enter the first in-program step's graph when there is one, otherwise the single
    // graph.
    AVFilterContext* entry = ost.filter_steps.empty() ? ost.input_video_filter : ost.filter_steps.front().src;
    const int ret = avfilter.av_buffersrc_add_frame_flags(entry, frame, AV_BUFFERSRC_FLAG_KEEP_REF);
    frame->pts = savedPts;
    if (ret < 0) RaiseFF("Video encoding failed");
    // Each step is drained in order, ending in PullFilteredPictures, which encodes what the last
    // graph delivers.
    RunFilterSteps(ost, ist, 0);
}

// Decides how many output slots this picture fills: none, one, or several copies. Returns the size
// of the last copy encoded, or 0 when it was dropped.
int TCustomFFmpeg::EncodeVideoFrame(TAVOutputStream& ost, TAVInputStream& ist, AVFrame* picture,
                                    std::int64_t syncPts, std::int64_t duration) {
    AVCodecContext* enc = ost.enc_ctx.get();
    AVFormatContext* oc = ContextOf(ost);
    int frameSize = 0;
    // The picture's time in encoder slots. For example, syncPts 2,000,000 µs with start 0 and time
    // base 1/25 gives 50.0.
    const double syncPosition =
        static_cast<double>(syncPts - FFileOpts.start_time) / 1000000.0 / av_q2d(enc->time_base);
    int n = 1;
    if (FTaskOpts.video_sync_method) {
        // A gap far beyond the picture rate (a paused recording, a damaged
        // time) is a discontinuity: the output jumps it instead of filling
        // it with copies of the last picture.
        const double gap = (syncPosition - static_cast<double>(ost.sync_opts)) * av_q2d(enc->time_base);
        // The first picture is never taken as a gap; the gap is measured in seconds from the next
        // free slot.
        if (ost.frame_number > 0 && gap > MaxFilledGapSeconds) {
            FFLogger().Log(this, llWarning,
                           "Output stream #%d:%d: a gap of %.0f s in the pictures is skipped, not filled",
                           ost.file_index, ost.index, gap);
            // Only MPEG-4 with a held picture is filled with repeats. For every stream, the output
            // clock then jumps to the picture's slot.
            RepeatAcrossGap(ost, std::llround(syncPosition));
            ost.sync_opts = std::llround(syncPosition);
        }
        const double delta = syncPosition - static_cast<double>(ost.sync_opts);
        // Variable rate means method 2, or a negative (automatic) method with a muxer that allows
        // variable frame rates.
        const bool variable = FTaskOpts.video_sync_method == 2 ||
                              (FTaskOpts.video_sync_method < 0 && (oc->oformat->flags & AVFMT_VARIABLE_FPS));
        if (!variable && duration > 0) {
            // A constant rate shows each picture for the output slots its own
            // time covers: none, one or several, and the output ends where the input does.
            const double end = syncPosition + static_cast<double>(duration) / 1000000.0 / av_q2d(enc->time_base);
            // The first picture starts in its own slot, not repeated back to the output's start.
            if (ost.frame_number == 0)
                ost.sync_opts = std::max<std::int64_t>(ost.sync_opts, std::llround(syncPosition));
            // Example: time base 1/25, syncPosition 50.0, duration 80,000 µs gives end 52.0. With
            // sync_opts at 50, n = 2, so one duplicate. With sync_opts at 53, n is clamped to 0
            // and the picture is dropped. The count is capped at 1000.
            n = static_cast<int>(std::clamp<std::int64_t>(std::llround(end) - ost.sync_opts, 0, 1000));
        } else if (delta < -1.1) {
            n = 0;
        } else if (variable) {
            // Variable rate drops a picture 0.6 or more slots behind. A picture more than 0.6
            // ahead moves the clock to it instead of being repeated.
            if (delta <= -0.6)
                n = 0;
            else if (delta > 0.6)
                ost.sync_opts = std::llround(syncPosition);
        } else if (delta > 1.1) {
            // Constant rate without a duration fills the gap with copies; for example, delta 3.4
            // gives 3.
            n = static_cast<int>(std::lround(delta));
        }
        if (n == 0) {
            // These counters and the flag feed the progress report.
            ++Fnb_frames_drop;
            FShowDupOrDrop = true;
            if (FTaskOpts.verbose > 2) FFLogger().Log(this, llVerbose, "*** drop!");
        } else if (n > 1) {
            Fnb_frames_dup += n - 1;
            FShowDupOrDrop = true;
            if (FTaskOpts.verbose > 2) FFLogger().Log(this, llVerbose, "*** %d dup!", n - 1);
        }
    } else {
        // With method 0, each picture takes its own slot, and nothing is dropped or duplicated.
        ost.sync_opts = std::llround(syncPosition);
    }
    // The copies are trimmed so the video frame limit is never passed; at the limit, nothing is
    // encoded.
    n = std::min(n, FFileOpts.max_frames[AVMEDIA_TYPE_VIDEO] - ost.frame_number);
    if (n <= 0) return 0;

    AVFrame* final = picture;
    // Without a graph, the scaling to the encoder's size and format happens here with swscale.
    if (!ost.graph) {  // a filter graph already delivers the encoder's size and format
        const bool changed = ost.resample_width != picture->width || ost.resample_height != picture->height ||
                             ost.resample_pix_fmt != picture->format;
        if (changed) {
            const char* oldName = avutil.av_get_pix_fmt_name(ost.resample_pix_fmt);
            const char* newName = avutil.av_get_pix_fmt_name(static_cast<AVPixelFormat>(picture->format));
            FFLogger().Log(this, llInfo,
                           "Input stream #%d.%d frame changed from size:%dx%d fmt:%s to size:%dx%d fmt:%s",
                           ist.file_index, ist.st->index, ost.resample_width, ost.resample_height,
                           oldName ? oldName : "none", picture->width, picture->height, newName ? newName : "none");
            ost.resample_width = picture->width;
            ost.resample_height = picture->height;
            ost.resample_pix_fmt = static_cast<AVPixelFormat>(picture->format);
            // A change of input shape discards the scaler, so one for the new shape is made below.
            ost.img_resample_ctx.reset();
        }
        ost.video_resample =
            picture->width != enc->width || picture->height != enc->height || picture->format != enc->pix_fmt;
        if (ost.video_resample) {
            if (!EnsurePictureBuffer(ost.resample_frame, enc->width, enc->height, enc->pix_fmt))
                RaiseFF("Cannot allocate temp picture, check pix fmt");
            if (!ost.img_resample_ctx) {
                ost.img_resample_ctx.reset(swscale.sws_getContext(
                    picture->width, picture->height, static_cast<AVPixelFormat>(picture->format), enc->width,
                    enc->height, enc->pix_fmt, ost.sws_flags ? ost.sws_flags : SWS_BICUBIC, nullptr, nullptr, nullptr));
                if (!ost.img_resample_ctx) RaiseFF("Cannot get resampling context");
            }
            final = ost.resample_frame.get();
            // resample_height equals picture->height after the update above, so every row is
            // scaled.
            swscale.sws_scale(ost.img_resample_ctx.get(), picture->data, picture->linesize, 0, ost.resample_height,
                              final->data, final->linesize);
        }
    }

    // The same picture is encoded n times, each in the next slot. A broken run stops between
    // copies.
    for (int copy = 0; copy < n && !FBroken; ++copy) {
        // Each extra copy also waits at the pause gate, so pausing holds a long run of duplicates.
        if (copy) PassPauseGate();
        const int hookFrame = ost.frame_number + 1;
        // This copy's slot in microseconds. It is handed to hooks and checked against the next
        // forced key-frame time.
        const std::int64_t hookPts = avutil.av_rescale_q(ost.sync_opts, enc->time_base, AV_TIME_BASE_Q);
        AVFrame* out = final;
        out->interlaced_frame = picture->interlaced_frame;
        if (enc->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME))
            out->top_field_first =
                FFileOpts.top_field_first != -1 ? FFileOpts.top_field_first : picture->top_field_first;
        out->quality = (enc->flags & AV_CODEC_FLAG_QSCALE) ? enc->global_quality : 0;
        if (FFileOpts.same_quality && ist.quality > 0) out->quality = static_cast<int>(ist.quality);
        // Reset for every copy, because an earlier copy of this same frame may have been forced to
        // I.
        out->pict_type = AV_PICTURE_TYPE_NONE;
        out->key_frame = 0;
        out->pts = ost.sync_opts;
        out->sample_aspect_ratio = enc->sample_aspect_ratio;
        if (ost.forced_kf_index < ost.forced_kf_count &&
            hookPts >= ost.forced_kf_pts[static_cast<std::size_t>(ost.forced_kf_index)]) {
            out->pict_type = AV_PICTURE_TYPE_I;
            // Only one forced time is used per picture. Times already passed force the following
            // pictures, one each.
            ++ost.forced_kf_index;
        }
        bool converted = false;
        // The output hooks work on a copy, and out may now point to it.
        if (FOnOutputVideoHook || FOnOutputFrameHook) out = RunOutputHooks(out, hookPts, hookFrame, converted);
        // converted tells the post hooks whether the converter's bitmap already shows out.
        if (!PostHooks().empty()) RunPostHooks(out, converted, hookPts, hookFrame);
        frameSize = EncodeAndMux(ost, out);
        ++ost.sync_opts;
        ++ost.frame_number;
        // For MPEG-4, the last picture is kept for RepeatAcrossGap. If it cannot be kept, no
        // picture is held and the next long gap is jumped, not filled.
        if (enc->codec_id == AV_CODEC_ID_MPEG4 &&
            (!EnsurePictureBuffer(ost.held_picture, out->width, out->height, out->format) ||
             avutil.av_frame_copy(ost.held_picture.get(), out) < 0))
            ost.held_picture.reset();
    }
    return frameSize;
}

void TCustomFFmpeg::RepeatAcrossGap(TAVOutputStream& ost, std::int64_t next) {
    // MPEG-4 video stores the time from one picture to the next in at most
    // an hour: across a longer gap the last picture is shown again in steps
    // that fit, so the gap keeps its length and the sound stays in step.
    AVCodecContext* enc = ost.enc_ctx.get();
    if (enc->codec_id != AV_CODEC_ID_MPEG4 || !ost.held_picture) return;
    // Steps of 3000 seconds in slots. Example: time base 1/25 gives 75,000. From last 1,000 to
    // next 200,000, repeats go at 76,000 and 151,000; the remaining 49,000 fits.
    const std::int64_t step = static_cast<std::int64_t>(3000 / av_q2d(enc->time_base));
    std::int64_t last = ost.sync_opts - 1;  // the last picture's slot
    while (next - last > step && !FBroken) {
        last += step;
        ost.held_picture->pts = last;
        ost.held_picture->pict_type = AV_PICTURE_TYPE_NONE;
        EncodeAndMux(ost, ost.held_picture.get());
        ++ost.frame_number;
        // Repeats are counted as duplicates in the progress report.
        ++Fnb_frames_dup;
        ost.sync_opts = last + 1;
    }
}

// Returns the hooked copy in FOutputPicture, so hook changes reach the encoder without touching
// the scaler's or graph's frame. On failure, the original goes out unhooked.
AVFrame* TCustomFFmpeg::RunOutputHooks(AVFrame* picture, std::int64_t pts, int frameNumber, bool& converted) {
    if (!EnsurePictureBuffer(FOutputPicture, picture->width, picture->height, picture->format) ||
        avutil.av_frame_copy(FOutputPicture.get(), picture) < 0) {
        FFLogger().Log(this, llError, "hook buf malloc error.");
        return picture;
    }
    AVFrame* copy = FOutputPicture.get();
    avutil.av_frame_copy_props(copy, picture);
    if (FOnOutputVideoHook)
        converted = RunVideoHook(FOnOutputVideoHook, *FOutputVideoHook.Converter, pts, frameNumber, copy);
    if (FOnOutputFrameHook)
        FOnOutputFrameHook(this, copy, static_cast<AVPixelFormat>(copy->format), frameNumber, copy->width,
                           copy->height, pts);
    return copy;
}

void TCustomFFmpeg::RunPostHooks(AVFrame* picture, bool converted, std::int64_t pts, int frameNumber) {
    // The set is read and stored under the lock, but the work runs outside it:
    // the preview handlers may wait for the main thread, which may be waiting
    // for this lock to change the set.
    TPostHooks hooks;
    // Set when the hook set was changed. It forces a fresh conversion even if the output hook just
    // converted.
    bool changed;
    {
        std::lock_guard lock(PostHookLock());
        hooks = FPostHooks;
        changed = FPostHooksChanged;
    }
    // The snapshot that shows, at the end, whether this call or the owner changed the set.
    const TPostHooks before = hooks;
    TPostHookContext& context = FOutputVideoHook;
    avhelpers::TFormatConverter& converter = *context.Converter;
    const std::int64_t now = avutil.av_gettime_relative();
    auto convert = [&] {
        if (converted && !changed) return true;
        if (converter.PictureToRGB(picture->data, picture->linesize, static_cast<AVPixelFormat>(picture->format),
                                   picture->width, picture->height, true))
            return true;
        FFLogger().Log(this, llError, converter.LastErrMsg());
        return false;
    };
    // A bitmap handler with phBitmap takes precedence; phPreview runs only without it.
    if (hooks.count(TPostHook::phBitmap) && FOnPreviewBitmap) {
        if (now - context.preview_last_time > FPreviewInterval) {
            if (convert())
                FOnPreviewBitmap(this, &converter.Bitmap(), frameNumber, pts);
            else
                hooks.erase(TPostHook::phBitmap);
            // Both times are reset even when conversion failed, so the next try waits a full
            // interval.
            context.preview_last_time = context.preview_cur_time = now;
        }
    } else if (hooks.count(TPostHook::phPreview)) {
        if (now - context.preview_last_time > FPreviewInterval) {
            if (!convert()) {
                hooks.erase(TPostHook::phPreview);
            } else {
                // The previewer is made on the first preview painted, not when the hook is added.
                if (!context.Previewer) {
                    std::lock_guard lock(GPreviewerFactoryLock);
                    if (GPreviewerFactory) context.Previewer = GPreviewerFactory();
                }
                // A paint that fails removes phPreview.
                if (context.Previewer && !context.Previewer->PaintFrame(converter.Bitmap(), frameNumber, pts))
                    hooks.erase(TPostHook::phPreview);
            }
            context.preview_last_time = context.preview_cur_time = now;
        }
    }
    std::lock_guard lock(PostHookLock());
    // An owner's change made meanwhile wins over this step's removals.
    if (hooks != before && FPostHooks == before) {
        // Removing phPreview also frees the previewer.
        if (FPostHooks.count(TPostHook::phPreview) && !hooks.count(TPostHook::phPreview)) context.Previewer.reset();
        FPostHooks = hooks;
    }
    // The flag is cleared only when the set was not changed meanwhile, so a later change still
    // forces a conversion.
    if (FPostHooks == before) FPostHooksChanged = false;
}

void TCustomFFmpeg::WriteVideoStats(TAVOutputStream& ost, int frameSize) {
    if (!Fvstats_file) {
        // Opened on the first call; "w" empties an existing file. A failure to open is fatal.
        Fvstats_file.reset(std::fopen(FTaskOpts.vstats_filename.c_str(), "w"));
        if (!Fvstats_file) RaiseFF("fopen fail: %s", FTaskOpts.vstats_filename.c_str());
    }
    const AVCodecContext* enc = ost.enc_ctx.get();
    if (enc->codec_type != AVMEDIA_TYPE_VIDEO) return;
    std::FILE* f = Fvstats_file.get();
    // The quality is held in lambda units; dividing by FF_QP2LAMBDA gives the quantizer.
    std::fprintf(f, "frame= %5d q= %2.1f ", ost.frame_number, ost.quality / FF_QP2LAMBDA);
    if (enc->flags & AV_CODEC_FLAG_PSNR)
        std::fprintf(f, "PSNR= %6.2f ",
                     -10.0 * std::log10(static_cast<double>(ost.psnr_error[0]) /
                                        (enc->width * enc->height * 255.0 * 255.0)));
    std::fprintf(f, "f_size= %6d ", frameSize);
    // The time is floored at 0.01 s, so the average below never divides by zero at the start.
    const double t = std::max(0.01, static_cast<double>(ost.sync_opts) * av_q2d(enc->time_base));
    // The bits of this one picture over one slot. For example, 5,000 bytes at 1/25 gives 5000 × 8
    // × 25 / 1000 = 1000 kbit/s.
    const double bitrate = frameSize * 8 / av_q2d(enc->time_base) / 1000.0;
    // The average uses the total video bytes written so far over the time reached.
    const double average = static_cast<double>(Fvideo_size) * 8 / t / 1000.0;
    std::fprintf(f, "s_size= %8.0fkB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
                 static_cast<double>(Fvideo_size) / 1024, t, bitrate, average);
    std::fprintf(f, "type= %c\n", ost.pict_type);
}

} // namespace engine
