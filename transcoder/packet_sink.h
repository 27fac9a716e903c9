#pragma once
// The job's only output: every encoded packet goes into the next slot of the
// audio or video ring, and the transcode progress goes to the dialog.
//
// A muxer may store one stream far from the other, or an input may have no
// more of one: then one ring fills while the sender waits for a packet of the
// other that is not written yet, and a writer that waited for its slot would
// wait for the sender, which waits for it. The sink then holds that ring's
// packets back and says which ring the sender starves on; the job's loop feeds
// that ring, and the held packets go to their slots as the sender frees them.

#include <cstdint>
#include <deque>
#include <optional>

#include "stream/stream_state.h"
#include "transcoder/ffmpeg_ptr.h"

class packet_sink {
public:
    // frame_count: the header's count, which the progress is counted against;
    // audio_only: sound alone moves the progress.
    packet_sink(int frame_count, bool audio_only);
    packet_sink(const packet_sink&) = delete;
    packet_sink& operator=(const packet_sink&) = delete;

    // One encoded packet into the next slot of its ring (the type of its
    // stream in output picks it), or held back behind the ring's packets held
    // before it. An empty audio packet, or one of no stream, takes no slot.
    // Always 0.
    int write_packet_to_rings(const AVFormatContext* output, const AVPacket* packet);

    // Whether packets are held back.
    bool holds_packets() const;
    // Writes the held packets, each as its slot frees (or drops it, as any
    // write that cannot go on). Stops with the ring the sender starves on
    // when that ring has to be fed before the held packets can go; nothing
    // once all are gone.
    std::optional<packet_ring> write_held_packets();

private:
    struct held_packet {
        int number;  // its place in its ring's order
        packet_ptr packet;
    };
    struct ring_writer {
        packet_ring ring;
        std::atomic<int>& written;
        int slots;
        std::deque<held_packet> held;
    };
    enum class slot_outcome { ready, dropped, starved };

    ring_writer& writer_of(packet_ring ring);
    ring_writer& other_than(const ring_writer& writer);
    void write(ring_writer& writer, const AVPacket* packet);
    void hold(ring_writer& writer, int number, const AVPacket* packet);
    slot_outcome wait_for_slot(ring_writer& writer, int slot, bool may_hold);
    void write_held_front(ring_writer& writer);
    void store(ring_writer& writer, int slot, const AVPacket* packet);
    void report_progress(const ring_writer& writer);

    ring_writer audio_;
    ring_writer video_;
    int frame_count_;
    bool audio_only_;
    int64_t held_bytes_ = 0;
    // The ring the sender starved on when the last packet was held back.
    std::optional<packet_ring> starved_;
};

// Transcode progress (0..PROGRESS_RANGE) after packets_written packets; the
// audio form counts MP3 frames against a frame count of 12 frames a second.
// A frame count of 0 or less gives 0; more packets than it counts, a full bar.
int video_transcode_progress(int packets_written, int frame_count);
int audio_transcode_progress(int packets_written, int frame_count);

// The first word of a video slot: length x 2 + the key-frame bit.
uint32_t video_slot_word(int length, int flags);
