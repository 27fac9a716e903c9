// The job's only output: every encoded packet goes into the next slot of the
// audio or video ring, and the transcode progress goes to the dialog.

#include "transcoder/packet_sink.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/vantrel_dlg.h"
#include "platform/byte_order.h"
#include "stream/transcoder_message.h"
#include "transcoder/run_records.h"

namespace {

using platform::store_le16;
using platform::store_le32;

// MP3 frames a second at 44100 Hz make this many audio-only frames (12 a second) in 39 of them.
constexpr int AUDIO_ONLY_FRAMES_PER_39_MP3_FRAMES = 12;
constexpr int MP3_FRAMES_PER_AUDIO_ONLY_STEP = 39;

// What the held packets may take at most: far more than the sound or the
// pictures one decoded unit gives, so only a stretch of thousands of repeated
// pictures reaches it. Past it a write waits for its slot as any other.
constexpr int64_t MAX_HELD_BYTES = 64 << 20;

using Clock = std::chrono::steady_clock;

int64_t ms_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max<int64_t>(0, left.count());
}

Clock::time_point free_wait_deadline() {
    return Clock::now() + std::chrono::milliseconds(slot_free_wait_ms.load());
}

// The bytes of the packet its slot takes: one larger than the slot's payload
// is sent empty, after the message.
int payload_length(const AVPacket* packet, int max_payload, const char* kind) {
    if (packet->size <= max_payload)
        return packet->size;
    post_transcoder_message("%s packet size is huge (%ld)", kind, long(packet->size));
    return 0;
}

}  // namespace

packet_sink::packet_sink(int frame_count, bool audio_only)
    : audio_{packet_ring::audio, audio_packets_written, AUDIO_RING_SLOTS, {}},
      video_{packet_ring::video, video_packets_written, VIDEO_RING_SLOTS, {}},
      frame_count_(frame_count),
      audio_only_(audio_only) {}

packet_sink::ring_writer& packet_sink::writer_of(packet_ring ring) {
    return ring == packet_ring::audio ? audio_ : video_;
}

packet_sink::ring_writer& packet_sink::other_than(const ring_writer& writer) {
    return &writer == &audio_ ? video_ : audio_;
}

int packet_sink::write_packet_to_rings(const AVFormatContext* output, const AVPacket* packet) {
    // A negative size is an encoder error, never a packet.
    if (!output || !packet || packet->stream_index < 0 ||
        unsigned(packet->stream_index) >= output->nb_streams || packet->size < 0)
        return 0;
    switch (output->streams[packet->stream_index]->codecpar->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        if (packet->size > 0)
            write(audio_, packet);
        break;
    case AVMEDIA_TYPE_VIDEO:
        write(video_, packet);
        break;
    default:
        break;
    }
    return 0;
}

bool packet_sink::holds_packets() const {
    return !audio_.held.empty() || !video_.held.empty();
}

// The packet takes the ring's next number at once; it goes to its slot once
// the sender has freed it, or waits behind the packets held before it. When
// stopped, or when a whole wait passed with no sender serving the stream, it
// is dropped and its number stays taken. While a sender serves the stream it
// waits for its slot however long the client pauses.
void packet_sink::write(ring_writer& writer, const AVPacket* packet) {
    const bool may_hold = held_bytes_ < MAX_HELD_BYTES;
    while (!writer.held.empty() && !may_hold)
        write_held_front(writer);
    const int number = writer.written.fetch_add(1);
    if (!writer.held.empty()) {
        hold(writer, number, packet);
        return;
    }
    switch (wait_for_slot(writer, number % writer.slots, may_hold)) {
    case slot_outcome::ready:
        store(writer, number % writer.slots, packet);
        break;
    case slot_outcome::starved:
        hold(writer, number, packet);
        break;
    case slot_outcome::dropped:
        break;
    }
}

void packet_sink::hold(ring_writer& writer, int number, const AVPacket* packet) {
    packet_ptr copy(av_packet_clone(packet));
    if (!copy)
        return;  // no memory: dropped, as a packet the writer cannot wait for
    held_bytes_ += copy->size;
    writer.held.push_back({number, std::move(copy)});
}

// Waits for the slot. Meanwhile the other ring's held packet goes to its
// slot as soon as the sender frees it; and when the sender waits for a packet
// of the other ring that nothing holds and is not written yet, the two would
// wait for each other: with may_hold the wait ends as starved.
packet_sink::slot_outcome packet_sink::wait_for_slot(ring_writer& writer, int slot, bool may_hold) {
    ring_writer& other = other_than(writer);
    Clock::time_point deadline = free_wait_deadline();
    for (;;) {
        const bool other_held = !other.held.empty();
        // The slot's event stands first: once the stop event is set, a slot
        // that is ready still wins the wait.
        const platform::Event* events[] = {
            &slot_free_event(writer.ring, slot), &transcode_stop_event, &sender_waiting_event,
            other_held ? &slot_free_event(other.ring, other.held.front().number % other.slots) : nullptr};
        switch (platform::wait_for_any(events, other_held ? 4 : 3, ms_until(deadline))) {
        case 0:
            return slot_outcome::ready;
        case 2:
            if (may_hold && other.held.empty() && sender_starved(other.ring)) {
                starved_ = other.ring;
                return slot_outcome::starved;
            }
            continue;
        case 3:
            store(other, other.held.front().number % other.slots, other.held.front().packet.get());
            held_bytes_ -= other.held.front().packet->size;
            other.held.pop_front();
            continue;
        case platform::WAIT_TIMED_OUT:
            if (!packet_sender_present)
                return slot_outcome::dropped;
            deadline = free_wait_deadline();
            continue;
        default:  // stopped, or a dead event
            return slot_outcome::dropped;
        }
    }
}

// The first held packet of the ring to its slot, or dropped as a write is.
void packet_sink::write_held_front(ring_writer& writer) {
    held_packet front = std::move(writer.held.front());
    writer.held.pop_front();
    held_bytes_ -= front.packet->size;
    if (wait_for_slot(writer, front.number % writer.slots, false) == slot_outcome::ready)
        store(writer, front.number % writer.slots, front.packet.get());
}

std::optional<packet_ring> packet_sink::write_held_packets() {
    // The writer that held the first packet has seen the sender begin to wait.
    if (const std::optional<packet_ring> starved = std::exchange(starved_, std::nullopt);
        starved && writer_of(*starved).held.empty() && sender_starved(*starved))
        return starved;
    while (holds_packets()) {
        ring_writer& writer = audio_.held.empty() ? video_ : audio_;
        held_packet& front = writer.held.front();
        const int slot = front.number % writer.slots;
        switch (wait_for_slot(writer, slot, true)) {
        case slot_outcome::ready:
            store(writer, slot, front.packet.get());
            break;
        case slot_outcome::starved:
            starved_.reset();
            return other_than(writer).ring;
        case slot_outcome::dropped:
            break;
        }
        held_bytes_ -= front.packet->size;
        writer.held.pop_front();
    }
    return std::nullopt;
}

void packet_sink::store(ring_writer& writer, int slot, const AVPacket* packet) {
    if (writer.ring == packet_ring::audio) {
        const int length = payload_length(packet, MAX_AUDIO_PAYLOAD, "audio");
        uint8_t* slot_bytes = audio_packet_ring[slot];
        std::memcpy(slot_bytes + 2, packet->data, size_t(length));
        store_le16(slot_bytes, uint16_t(length));
    } else {
        const int length = payload_length(packet, MAX_VIDEO_PAYLOAD, "video");
        uint8_t* slot_bytes = video_packet_ring[slot];
        std::memcpy(slot_bytes + 4, packet->data, size_t(length));
        store_le32(slot_bytes, video_slot_word(length, packet->flags));
    }
    signal_slot_filled(writer.ring, slot);
    report_progress(writer);
}

// Video packets move the bar; sound only in a stream without pictures.
void packet_sink::report_progress(const ring_writer& writer) {
    if (!g_pMainDlg || (writer.ring == packet_ring::audio) != audio_only_)
        return;
    const int written = writer.written.load();
    g_pMainDlg->m_nTranscodeProgress = audio_only_ ? audio_transcode_progress(written, frame_count_)
                                                   : video_transcode_progress(written, frame_count_);
    g_pMainDlg->PostMessage(WM_PROGRESS_UPDATE);
}

int video_transcode_progress(int packets_written, int frame_count) {
    if (frame_count <= 0)
        return 0;
    return int(std::min<int64_t>(PROGRESS_RANGE, int64_t(packets_written) * PROGRESS_RANGE / frame_count));
}

int audio_transcode_progress(int packets_written, int frame_count) {
    if (frame_count <= 0)
        return 0;
    const int64_t progress = int64_t(packets_written) * PROGRESS_RANGE * AUDIO_ONLY_FRAMES_PER_39_MP3_FRAMES /
                             (int64_t(frame_count) * MP3_FRAMES_PER_AUDIO_ONLY_STEP);
    return int(std::min<int64_t>(PROGRESS_RANGE, progress));
}

uint32_t video_slot_word(int length, int flags) {
    return uint32_t(length) * 2 + uint32_t(flags & 1);
}

void drain_encoder(AVFormatContext* output, output_stream_state& stream, bool flush) {
    AVCodecContext* encoder = stream.encoder;
    if (flush && avcodec_send_frame(encoder, nullptr) < 0)
        return;
    if (!stream.encoded)
        stream.encoded.reset(av_packet_alloc());
    AVPacket* packet = stream.encoded.get();
    if (!packet)
        return;
    while (avcodec_receive_packet(encoder, packet) >= 0) {
        packet->stream_index = stream.stream_number;
        if (encoder->codec_type == AVMEDIA_TYPE_AUDIO)
            packet->flags |= AV_PKT_FLAG_KEY;
        stream.sink->write_packet_to_rings(output, packet);
        av_packet_unref(packet);
    }
}
