#pragma once
// Chained files: recordings joined end to end, each part with its own headers
// and a clock that starts from zero again (internet radio rips: Ogg files
// written one after the other). FFmpeg reads such a file as one stream whose
// time stamps go back at each part, counted in the samples of the part's own
// rate while the stream's time base stays the first part's; the part's
// headers come as its first packets, and the decoder takes its new rate and
// layout from them. The clock carried over the parts makes one timeline of
// them, on which a length and a start time count.

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

// Whether a clock going back in the input is the start of a chained part:
// Ogg's, whose pages are checked, so a time stamp is never damaged.
bool has_chained_parts(const AVFormatContext& input);

// The time base a packet of the stream counts in. Sound counted in samples (a
// time base of one sample at the stream's rate) counts in samples of the rate
// its decoder last read from a part's header (0: none known).
AVRational part_time_base(const AVStream& stream, int part_sample_rate);

// One stream's clock, carried over the starts of chained parts: a key packet
// more than a second further back than the latest one starts a new part,
// whose times go on from where the part before ended.
class carried_clock {
public:
    carried_clock() = default;
    // parts: whether the input is one of chained parts; elsewhere the clock
    // is only followed, and no packet starts a part.
    explicit carried_clock(bool parts) : parts_(parts) {}

    // Counts a packet whose times are in time_base. True when it starts a
    // new part; a packet without a time (or with one out of range) is left out.
    bool add(const AVPacket& packet, AVRational time_base);
    // What the parts before the current one add to its own times (microseconds).
    int64_t offset() const { return offset_; }
    // Where the latest packet ends on the carried clock; AV_NOPTS_VALUE before any.
    int64_t end() const { return end_; }

private:
    bool parts_ = true;
    int64_t offset_ = 0;
    int64_t last_ = AV_NOPTS_VALUE;  // the latest packet's time on the carried clock
    int64_t end_ = AV_NOPTS_VALUE;
};
