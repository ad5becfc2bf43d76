// What a file holds, stream by stream, read back through the libraries.
#pragma once

#include "avbind/FFLoad.h"
#include "avbind/AVPtr.h"

#include <string>
#include <vector>

namespace zctest {

// What a file holds, read back through the libraries.
struct TStreamSummary {
    // Type, codec and the size and rate fields come from the stream parameters, in the file's
    // stream order.
    AVMediaType Type = AVMEDIA_TYPE_UNKNOWN;
    AVCodecID Codec = AV_CODEC_ID_NONE;
    int Packets = 0;
    // In seconds of the stream's time base; both stay 0 when no packet has a timestamp.
    double FirstSeconds = 0, EndSeconds = 0;  // first timestamp, last timestamp + duration
    bool Monotonic = true;                     // decoding timestamps never go back
    int Width = 0, Height = 0, SampleRate = 0, Channels = 0;
};

// Empty when the file cannot be opened or its streams cannot be probed; otherwise one entry per
// stream, indexed like the file's streams.
inline std::vector<TStreamSummary> Summarize(const std::string& path) {
    std::vector<TStreamSummary> result;
    AVFormatContext* raw = nullptr;
    if (avbind::avformat.avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return result;
    avbind::TAVInputContextPtr ic(raw);
    if (avbind::avformat.avformat_find_stream_info(raw, nullptr) < 0) return result;
    result.resize(raw->nb_streams);
    std::vector<std::int64_t> lastDts(raw->nb_streams, AV_NOPTS_VALUE);
    // seen marks the first timestamped packet, because FirstSeconds starts at 0 and a minimum
    // taken against that 0 could never rise above it.
    std::vector<bool> seen(raw->nb_streams, false);
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        const AVCodecParameters* par = raw->streams[i]->codecpar;
        result[i].Type = par->codec_type;
        result[i].Codec = par->codec_id;
        result[i].Width = par->width;
        result[i].Height = par->height;
        result[i].SampleRate = par->sample_rate;
        result[i].Channels = par->ch_layout.nb_channels;
    }
    avbind::TAVPacketPtr pkt(avbind::avcodec.av_packet_alloc());
    while (avbind::avformat.av_read_frame(raw, pkt.get()) >= 0) {
        const unsigned s = static_cast<unsigned>(pkt->stream_index);
        TStreamSummary& summary = result[s];
        const double tb = av_q2d(raw->streams[s]->time_base);
        // The presentation time comes first, and the decoding time is used when it is missing.
        const std::int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        ++summary.Packets;
        if (ts != AV_NOPTS_VALUE) {
            if (!seen[s] || ts * tb < summary.FirstSeconds) summary.FirstSeconds = ts * tb;
            summary.EndSeconds = std::max(summary.EndSeconds, (ts + pkt->duration) * tb);
            seen[s] = true;
        }
        // Monotonic looks only at decoding times and skips packets without one; equal times in a
        // row still count as monotonic.
        if (pkt->dts != AV_NOPTS_VALUE) {
            if (lastDts[s] != AV_NOPTS_VALUE && pkt->dts < lastDts[s]) summary.Monotonic = false;
            lastDts[s] = pkt->dts;
        }
        avbind::avcodec.av_packet_unref(pkt.get());
    }
    return result;
}

} // namespace zctest
