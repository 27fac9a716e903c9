#pragma once
// The length of an opened input as a stream of it plays: FFmpeg's duration,
// mended where a container's own figures mislead it.

#include <cstdint>

extern "C" {
#include <libavutil/avutil.h>
}

struct AVFormatContext;

struct input_length {
    // Microseconds from the input's first time stamp to its end; AV_NOPTS_VALUE when unknown.
    int64_t length = AV_NOPTS_VALUE;
    // Made of chained parts whose clocks each start from zero: a time stamp
    // names no one place in it.
    bool chained = false;
};

// Reads the file again (through a context of its own) where FFmpeg's length
// is a guess, or came from the first and last time stamps.
input_length measure_input_length(const AVFormatContext& input);
