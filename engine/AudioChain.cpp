// The audio output path: the audio hook and volume, resampling into the
// encoder's format, audio sync and the sample FIFO in front of the encoder.
#include "engine/Engine.h"

#include "avbind/FFLoad.h"
#include "avhelpers/FFUtils.h"

#include <algorithm>
#include <cmath>

namespace engine {

using namespace avbind;

namespace {

// Gain on samples of any format: integers are clamped, floats are not.
template <class T>
void ScaleSamples(T* samples, std::size_t count, int volume, long long low, long long high, long long bias) {
    // The shift by 8 makes 256 unity gain, and the +128 rounds to nearest. Bias moves unsigned
    // samples around zero first. For example, with U8 sample 200 and volume 512: 200-128=72,
    // (72*512+128)>>8=144, clamped to 127, plus 128 gives 255.
    for (std::size_t i = 0; i < count; ++i) {
        const long long v = ((static_cast<long long>(samples[i]) - bias) * volume + 128) >> 8;
        samples[i] = static_cast<T>(std::clamp(v, low, high) + bias);
    }
}
template <class T>
void ScaleFloats(T* samples, std::size_t count, int volume) {
    // Same 256-is-unity scale as the integer path, with no clamp: float samples may go past ±1.0.
    const T gain = static_cast<T>(volume) / 256;
    for (std::size_t i = 0; i < count; ++i) samples[i] *= gain;
}

} // namespace

// ---- Audio ----

void TCustomFFmpeg::SliceAudioFrame(TAVFramePtr& out, const AVFrame* in, int skip, int count) {
    // The slice frame is allocated once and reused on later calls; unref drops whatever it
    // referenced from the last call.
    if (!out) out.reset(avutil.av_frame_alloc());
    AVFrame* slice = out.get();
    if (!slice) throw std::runtime_error("Could not alloc buffer.");
    avutil.av_frame_unref(slice);
    // av_frame_ref shares the input's buffers, so the slice costs no copy. It stays valid only
    // while those buffers live, and writing to it writes to them.
    if (avutil.av_frame_ref(slice, in) < 0) throw std::runtime_error("Could not alloc buffer.");
    const AVSampleFormat format = static_cast<AVSampleFormat>(in->format);
    const int channels = in->ch_layout.nb_channels;
    const bool planar = avutil.av_sample_fmt_is_planar(format);
    // Bytes from one sample time to the next within a plane. Planar data has one channel per
    // plane. Packed data has all channels interleaved in data[0], so the step is bytes per sample
    // times channels.
    const int step = avutil.av_get_bytes_per_sample(format) * (planar ? 1 : channels);
    const int planes = planar ? channels : 1;
    // data holds at most AV_NUM_DATA_POINTERS planes. With more channels the remaining planes
    // exist only in extended_data, which then is a separate array and is moved by the loop below.
    for (int p = 0; p < planes && p < AV_NUM_DATA_POINTERS; ++p) slice->data[p] += skip * step;
    if (slice->extended_data != slice->data)
        for (int p = 0; p < planes; ++p) slice->extended_data[p] += skip * step;
    // Only nb_samples changes: the slice covers skip..skip+count of the input, with its format,
    // layout and rate kept.
    slice->nb_samples = count;
}

AVFrame* TCustomFFmpeg::AudioHookAndVolume(TAVInputStream& ist, AVFrame* frame) {
    AVFrame* chunk = frame;
    // Without a hook, the decoded frame itself goes on to the volume step.
    if (FOnAudioHook) {
        // The handler sees interleaved samples; what it leaves is what is encoded.
        const AVSampleFormat packed = avutil.av_get_packed_sample_fmt(static_cast<AVSampleFormat>(frame->format));
        // FAudioChunk is reused across calls. After the unref it gets a fresh buffer sized to this
        // frame, in the packed form of the input format.
        if (!FAudioChunk) FAudioChunk.reset(avutil.av_frame_alloc());
        AVFrame* out = FAudioChunk.get();
        avutil.av_frame_unref(out);
        out->format = packed;
        out->nb_samples = frame->nb_samples;
        out->sample_rate = frame->sample_rate;
        avutil.av_channel_layout_copy(&out->ch_layout, &frame->ch_layout);
        if (avutil.av_frame_get_buffer(out, 0) < 0) throw std::runtime_error("Could not alloc buffer.");
        avutil.av_frame_copy_props(out, frame);
        const int channels = frame->ch_layout.nb_channels;
        const int bps = avutil.av_get_bytes_per_sample(packed);
        // Planar input is interleaved sample by sample: channel c of sample s lands at
        // (s*channels+c)*bps in the single packed plane.
        if (avutil.av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format))) {
            for (int s = 0; s < frame->nb_samples; ++s)
                for (int c = 0; c < channels; ++c)
                    std::memcpy(out->data[0] + (s * channels + c) * bps, frame->extended_data[c] + s * bps,
                                static_cast<std::size_t>(bps));
        } else {
            std::memcpy(out->data[0], frame->data[0], static_cast<std::size_t>(frame->nb_samples * channels * bps));
        }
        // The handler may change the bytes in place; the size it gets is the whole packed buffer
        // in bytes.
        FOnAudioHook(this, ist.pts, out->data[0], frame->nb_samples * channels * bps, frame->sample_rate, channels,
                     packed);
        chunk = out;
    }
    // 256 means unity gain, so the volume step is skipped entirely then.
    if (FTaskOpts.audio_volume != 256) {
        // A frame whose buffers are shared (the decoder's frame, a slice, the hook copy) gets its
        // own copy here. Scaling then cannot change data another holder still reads.
        if (avutil.av_frame_make_writable(chunk) < 0) throw std::runtime_error("Could not alloc buffer.");
        const AVSampleFormat format = static_cast<AVSampleFormat>(chunk->format);
        const bool planar = avutil.av_sample_fmt_is_planar(format);
        // Planar frames are scaled plane by plane with nb_samples values each; packed frames as
        // one plane of nb_samples*channels values.
        const int planes = planar ? chunk->ch_layout.nb_channels : 1;
        const std::size_t count =
            static_cast<std::size_t>(chunk->nb_samples) * (planar ? 1 : chunk->ch_layout.nb_channels);
        for (int p = 0; p < planes; ++p) {
            std::uint8_t* data = chunk->extended_data[p];
            // Planar and packed variants share one case through their packed format, since each
            // plane holds plain samples of that type.
            switch (avutil.av_get_packed_sample_fmt(format)) {
            case AV_SAMPLE_FMT_U8: ScaleSamples(data, count, FTaskOpts.audio_volume, -128, 127, 128); break;
            case AV_SAMPLE_FMT_S16:
                ScaleSamples(reinterpret_cast<std::int16_t*>(data), count, FTaskOpts.audio_volume, INT16_MIN, INT16_MAX,
                             0);
                break;
            case AV_SAMPLE_FMT_S32:
                ScaleSamples(reinterpret_cast<std::int32_t*>(data), count, FTaskOpts.audio_volume, INT32_MIN, INT32_MAX,
                             0);
                break;
            case AV_SAMPLE_FMT_FLT: ScaleFloats(reinterpret_cast<float*>(data), count, FTaskOpts.audio_volume); break;
            case AV_SAMPLE_FMT_DBL: ScaleFloats(reinterpret_cast<double*>(data), count, FTaskOpts.audio_volume); break;
            default: break;  // 64-bit integers: no decoder produces them
            }
        }
    }
    return chunk;
}

void TCustomFFmpeg::ResampleIntoFifo(TAVOutputStream& ost, const AVFrame* frame) {
    AVCodecContext* enc = ost.enc_ctx.get();
    // Without a resampler the decoded format already matches the encoder, so samples go straight
    // into the FIFO. A null frame (end of input) then has nothing to add.
    if (!ost.resample) {
        if (frame && avutil.av_audio_fifo_write(
                         ost.fifo.get(), reinterpret_cast<void**>(const_cast<std::uint8_t**>(frame->extended_data)),
                         frame->nb_samples) < frame->nb_samples)
            throw std::runtime_error("Could not alloc buffer.");
        return;
    }
    // A null frame drains the resampler: zero input samples, a null input pointer, and swr_convert
    // gives out what it still holds.
    const int inSamples = frame ? frame->nb_samples : 0;
    // swr_get_out_samples gives an upper bound for this input plus buffered samples, so the buffer
    // below is never too small for swr_convert.
    const int outSamples = swresample.swr_get_out_samples(ost.resample.get(), inSamples);
    if (outSamples <= 0) return;
    std::uint8_t** buffer = nullptr;
    int lineSize = 0;
    if (avutil.av_samples_alloc_array_and_samples(&buffer, &lineSize, enc->ch_layout.nb_channels, outSamples,
                                                  enc->sample_fmt, 0) < 0)
        throw std::runtime_error("Could not alloc buffer.");
    const int converted =
        swresample.swr_convert(ost.resample.get(), buffer, outSamples,
                               frame ? const_cast<const std::uint8_t**>(frame->extended_data) : nullptr, inSamples);
    // Only the samples actually converted enter the FIFO, which may be fewer than outSamples.
    if (converted > 0) avutil.av_audio_fifo_write(ost.fifo.get(), reinterpret_cast<void**>(buffer), converted);
    // The sample data of all planes is one allocation that buffer[0] points at; the pointer array
    // is freed after it. Both are freed before a conversion error is raised.
    avutil.av_freep(&buffer[0]);
    avutil.av_freep(&buffer);
    if (converted < 0) RaiseFF("Audio encoding failed");
}

void TCustomFFmpeg::FlushAudioFifo(TAVOutputStream& ost, bool last) {
    AVCodecContext* enc = ost.enc_ctx.get();
    AVAudioFifo* fifo = ost.fifo.get();
    // Sample-based codecs (frame size 0 or 1) take whatever is there. An
    // encoder that states a frame size gets frames of that size even when it
    // accepts others: some size their packet buffer from it.
    const bool anySize = enc->frame_size <= 1;
    // With anySize one frame takes everything queued (at least 1), and the break below ends the
    // loop after it.
    const int frameSize = anySize ? std::max(avutil.av_audio_fifo_size(fifo), 1) : enc->frame_size;
    // Full frames go out while enough is queued. With last, the remainder goes too. For example,
    // frame size 1152, 3000 queued and last: 1152, 1152, then 696. Without last, 696 stay queued.
    while (avutil.av_audio_fifo_size(fifo) >= frameSize || (last && avutil.av_audio_fifo_size(fifo) > 0)) {
        const int take = std::min(avutil.av_audio_fifo_size(fifo), frameSize);
        // A short last frame where the encoder allows it, else padded with silence.
        const bool shortAllowed =
            anySize || (ost.enc->capabilities & (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE));
        // In that example, without a short-frame capability the 696 become a 1152 frame with 456
        // samples of silence.
        int samples = take < frameSize && !shortAllowed ? frameSize : take;
        // ADPCM encoders pack two samples a byte and overrun their packet on
        // a short odd frame: one sample of silence more ends the stream
        // safely. (Full frames keep the size the encoder asks, odd or not.)
        if (samples % 2 && samples < frameSize && enc->codec_id >= AV_CODEC_ID_ADPCM_IMA_QT &&
            enc->codec_id < AV_CODEC_ID_AMR_NB)
            ++samples;
        TAVFramePtr frame(avutil.av_frame_alloc());
        frame->nb_samples = samples;
        frame->format = enc->sample_fmt;
        frame->sample_rate = enc->sample_rate;
        avutil.av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout);
        if (avutil.av_frame_get_buffer(frame.get(), 0) < 0) throw std::runtime_error("Could not alloc buffer.");
        // The silence fills the tail after the samples the FIFO read fills.
        if (samples > take)
            avutil.av_samples_set_silence(frame->extended_data, take, samples - take, enc->ch_layout.nb_channels,
                                          enc->sample_fmt);
        avutil.av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->extended_data), take);
        // pts counts encoder samples. sync_opts also advances by padding samples, so later
        // timestamps include the added silence.
        frame->pts = ost.sync_opts;
        ost.sync_opts += samples;
        EncodeAndMux(ost, frame.get());
        ++ost.frame_number;
        if (anySize) break;
    }
}

void TCustomFFmpeg::EncodeDecodedAudio(TAVOutputStream& ost, TAVInputStream& ist, AVFrame* frame) {
    AVCodecContext* enc = ost.enc_ctx.get();
    const int inChannels = frame->ch_layout.nb_channels;
    // A channel-count change between input and encoder always forces a resampler.
    if (enc->ch_layout.nb_channels != inChannels) ost.audio_resample = 1;
    const bool changed = ost.resample_sample_fmt != frame->format || ost.resample_channels != inChannels ||
                         ost.resample_sample_rate != frame->sample_rate;
    const bool sameShape = frame->format == enc->sample_fmt && frame->sample_rate == enc->sample_rate &&
                           avutil.av_channel_layout_compare(&frame->ch_layout, &enc->ch_layout) == 0;
    // Any change of the input's format, channel count or rate is logged and remembered. The old
    // resampler is dropped so the next step builds one for the new shape.
    if (changed) {
        const char* oldName = avutil.av_get_sample_fmt_name(ost.resample_sample_fmt);
        const char* newName = avutil.av_get_sample_fmt_name(static_cast<AVSampleFormat>(frame->format));
        FFLogger().Log(this, llInfo,
                       "Input stream #%d.%d frame changed from rate:%d fmt:%s ch:%d to rate:%d fmt:%s ch:%d",
                       ist.file_index, ist.st->index, ost.resample_sample_rate, oldName ? oldName : "none",
                       ost.resample_channels, frame->sample_rate, newName ? newName : "none", inChannels);
        ost.resample_sample_fmt = static_cast<AVSampleFormat>(frame->format);
        ost.resample_channels = inChannels;
        ost.resample_sample_rate = frame->sample_rate;
        ost.resample.reset();
    }
    if (!ost.resample && (changed || ost.audio_resample || !sameShape || ost.reformat_pair == -6)) {
        ost.reformat_pair = enc->sample_fmt + 5 * frame->format;
        // Without drift compensation (sync method 0 or 1) and with identical shapes, no resampler
        // is needed. The samples pass into the FIFO unchanged.
        if (FTaskOpts.audio_sync_method <= 1 && sameShape) {
            ost.audio_resample = 0;
        } else {
            // One resampler converts rate, layout and format together.
            SwrContext* swr = nullptr;
            // Output parameters are the encoder's and input parameters the frame's. On failure the
            // half-built context is freed before raising.
            if (swresample.swr_alloc_set_opts2(&swr, &enc->ch_layout, enc->sample_fmt, enc->sample_rate,
                                               &frame->ch_layout, static_cast<AVSampleFormat>(frame->format),
                                               frame->sample_rate, 0, nullptr) < 0 ||
                swresample.swr_init(swr) < 0) {
                swresample.swr_free(&swr);
                RaiseFF("Can not resample %d channels @ %d Hz to %d channels @ %d Hz", inChannels, frame->sample_rate,
                        enc->ch_layout.nb_channels, enc->sample_rate);
            }
            ost.resample.reset(swr);
        }
    }

    AVFrame* chunk = frame;
    TAVFramePtr adjusted;  // the chunk after a sync correction, for this output only
    // The sync stream's time in seconds from the task start (pts and start time in microseconds).
    const double syncSeconds = static_cast<double>(ost.sync_ist->pts - FFileOpts.start_time) / 1000000.0;
    const int fifoSamples = avutil.av_audio_fifo_size(ost.fifo.get());
    if (FTaskOpts.audio_sync_method) {
        // Encoder samples the clock expects minus those already stamped and still queued. For
        // example, 2.0 s at 48000 Hz is 96000; with sync_opts 94000 and 1000 queued, delta is 1000
        // (audio behind).
        const double delta = syncSeconds * enc->sample_rate - static_cast<double>(ost.sync_opts) - fifoSamples;
        // The correction is applied to the input chunk, so it is rescaled to the input rate. In
        // that example, at 44100 Hz input: 1000*44100/48000 = 918.75, truncated to 918.
        const double inputDelta = delta * frame->sample_rate / enc->sample_rate;
        const long long sampleDelta = static_cast<long long>(inputDelta);
        // Drift of 50 samples or less is left alone.
        if (std::fabs(delta) > 50) {
            // A hard cut or pad happens only at the stream's start or past the drift threshold
            // (seconds times rate). Smaller drift is compensated gradually by the resampler.
            if (ist.is_start || std::fabs(delta) > FTaskOpts.audio_drift_threshold * enc->sample_rate) {
                const AVSampleFormat format = static_cast<AVSampleFormat>(frame->format);
                if (sampleDelta < 0) {
                    // Audio ahead of its clock: the start of the chunk goes.
                    const int skip = static_cast<int>(std::min<long long>(-sampleDelta, frame->nb_samples));
                    if (FTaskOpts.verbose > 2)
                        FFLogger().Log(this, llVerbose, "discarding %d audio samples", static_cast<int>(-delta));
                    ist.is_start = 0;
                    // The whole chunk is ahead of the clock: nothing of it is encoded.
                    if (skip >= frame->nb_samples) return;
                    SliceAudioFrame(adjusted, frame, skip, frame->nb_samples - skip);
                    chunk = adjusted.get();
                } else if (sampleDelta > 0) {
                    // Audio behind its clock: silence first.
                    TAVFramePtr padded(avutil.av_frame_alloc());
                    padded->format = frame->format;
                    padded->sample_rate = frame->sample_rate;
                    // The padded frame holds sampleDelta samples of silence followed by the whole
                    // chunk.
                    padded->nb_samples = frame->nb_samples + static_cast<int>(sampleDelta);
                    avutil.av_channel_layout_copy(&padded->ch_layout, &frame->ch_layout);
                    if (avutil.av_frame_get_buffer(padded.get(), 0) < 0)
                        throw std::runtime_error("Could not alloc buffer.");
                    avutil.av_samples_set_silence(padded->extended_data, 0, static_cast<int>(sampleDelta), inChannels,
                                                  format);
                    avutil.av_samples_copy(padded->extended_data, frame->extended_data, static_cast<int>(sampleDelta),
                                           0, frame->nb_samples, inChannels, format);
                    if (FTaskOpts.verbose > 2)
                        FFLogger().Log(this, llVerbose, "adding %d audio samples of silence", static_cast<int>(delta));
                    ist.is_start = 0;
                    adjusted = std::move(padded);
                    chunk = adjusted.get();
                }
            } else if (FTaskOpts.audio_sync_method > 1 && ost.resample) {
                // At most audio_sync_method samples are added or removed, spread over one second
                // of output samples.
                const int compensation = static_cast<int>(
                    std::clamp<double>(delta, -FTaskOpts.audio_sync_method, FTaskOpts.audio_sync_method));
                if (FTaskOpts.verbose > 2)
                    FFLogger().Log(this, llVerbose, "compensating audio timestamp drift:%f compensation:%d in:%d",
                                   delta, compensation, enc->sample_rate);
                swresample.swr_set_compensation(ost.resample.get(), compensation, enc->sample_rate);
            }
        }
    } else {
        // The chunk's own time, unless that would go back over samples already
        // taken (inputs joined end to end): the overlap goes instead.
        // (Samples the resampler still holds come before this chunk too.)
        const std::int64_t held = ost.resample ? swresample.swr_get_delay(ost.resample.get(), enc->sample_rate) : 0;
        // The encoder sample position this chunk should start at. Samples queued in the FIFO or
        // held in the resampler still precede it.
        const std::int64_t wanted = std::llround(syncSeconds * enc->sample_rate) - fifoSamples - held;
        // The first frame has no earlier samples to overlap, so its overlap is 0 and it takes the
        // branch that sets sync_opts.
        const std::int64_t overlap = ost.frame_number > 0 ? ost.sync_opts - wanted : 0;
        // Only an overlap up to an encoder frame (padding) is dropped; a bigger
        // jump back (a time reset) keeps its samples and counts on.
        const std::int64_t padding = std::max(enc->frame_size, enc->sample_rate / 10);
        if (overlap > 2 && overlap <= padding) {
            // The overlap is in encoder samples; the skip is in the chunk's own rate.
            const std::int64_t skip = avutil.av_rescale(overlap, frame->sample_rate, enc->sample_rate);
            if (skip >= frame->nb_samples) return;
            if (skip > 0) {
                SliceAudioFrame(adjusted, frame, static_cast<int>(skip), frame->nb_samples - static_cast<int>(skip));
                chunk = adjusted.get();
            }
        } else if (overlap < -2 || ost.frame_number == 0) {
            ost.sync_opts = wanted;
        }
    }
    ResampleIntoFifo(ost, chunk);
    // Only full frames are encoded here; a short remainder waits in the FIFO for more samples or
    // for the last flush.
    FlushAudioFifo(ost, false);
}

} // namespace engine
