#pragma once
// Where an input's or a stream's time stamps start, in microseconds: 0 when
// it states no start.

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

inline int64_t input_start_us(const AVFormatContext& input) {
    return input.start_time != AV_NOPTS_VALUE ? input.start_time : 0;
}

inline int64_t stream_start_us(const AVStream& stream) {
    return stream.start_time != AV_NOPTS_VALUE ? av_rescale_q(stream.start_time, stream.time_base, AV_TIME_BASE_Q)
                                               : 0;
}
