/*
 * Finds and bridges the clock restarts of chained Ogg parts. has_chained_parts picks the inputs by
 * their demuxer's name, and part_time_base gives the time base each packet counts in.
 * carried_clock::add, fed every packet of a stream in order, shifts each new part's times by
 * offset() so they go on from where the part before ended.
 */
#include "transcoder/chained_parts.h"

#include <algorithm>
#include <cstring>

namespace {

// How far a stream's clock must go back to start a new part: further than
// any picture reordering sends it back.
constexpr int64_t PART_RESTART_US = AV_TIME_BASE;

}  // namespace

bool has_chained_parts(const AVFormatContext& input) {
    return input.iformat != nullptr && std::strcmp(input.iformat->name, "ogg") == 0;
}

AVRational part_time_base(const AVStream& stream, int part_sample_rate) {
    const AVCodecParameters& parameters = *stream.codecpar;
    const bool in_samples = parameters.codec_type == AVMEDIA_TYPE_AUDIO && stream.time_base.num == 1 &&
                            stream.time_base.den == parameters.sample_rate;
    // Example: a stream with a time base of 1/44100 and a rate of 44100, whose current part is
    // read at 48000, counts in 1/48000; a part_sample_rate of 0 keeps 1/44100.
    return in_samples && part_sample_rate > 0 ? AVRational{1, part_sample_rate} : stream.time_base;
}

bool carried_clock::add(const AVPacket& packet, AVRational time_base) {
    const int64_t shown = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    const int64_t decoded = packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
    int64_t shown_end = 0;
    if (shown == AV_NOPTS_VALUE || __builtin_add_overflow(shown, std::max<int64_t>(packet.duration, 0), &shown_end))
        return false;
    const int64_t time = av_rescale_q(decoded, time_base, AV_TIME_BASE_Q);
    const int64_t end = av_rescale_q(shown_end, time_base, AV_TIME_BASE_Q);
    // Compared on the current part's own clock, since last_ - offset_ undoes the carry. Example:
    // last_ at 300 s with offset 0, then a key packet at 0 restarts, and offset_ becomes end_,
    // e.g. 300.02 s.
    const bool restarts = parts_ && (packet.flags & AV_PKT_FLAG_KEY) && last_ != AV_NOPTS_VALUE &&
                          time < last_ - offset_ - PART_RESTART_US;
    if (restarts)
        offset_ = end_ - time;
    last_ = time + offset_;
    // The largest end is kept, so a reordered packet never pulls end_ back.
    end_ = end_ == AV_NOPTS_VALUE ? end + offset_ : std::max(end_, end + offset_);
    return restarts;
}
