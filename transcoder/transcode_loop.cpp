// The job's loop: stream pairing, encoder and decoder set-up, the read loop
// with its stop test at every pass, the rings the sender starves on fed at
// the top of the loop, and the drains at the end of the input.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

extern "C" {
#include <libavutil/opt.h>
}

#include "stream/picture_rate.h"
#include "stream/stream_state.h"
#include "stream/transcoder_message.h"
#include "transcoder/chained_parts.h"
#include "transcoder/output_setup.h"
#include "transcoder/packet_sink.h"
#include "transcoder/read_ahead.h"
#include "transcoder/run_records.h"
#include "transcoder/start_time.h"

namespace {

// How long a demuxer that has no packet yet is given before it is asked again.
constexpr auto READ_RETRY_DELAY = std::chrono::milliseconds(10);

void build_input_records(transcode_run& run, const AVFormatContext& input) {
    for (unsigned s = 0; s < input.nb_streams; ++s) {
        auto stream = std::make_unique<input_stream_state>();
        stream->stream_number = int(s);
        stream->stream = input.streams[s];
        stream->chained = has_chained_parts(input);
        run.input_streams.push_back(std::move(stream));
    }
}

void build_output_records(transcode_run& run, output_file& output, packet_sink& sink) {
    for (unsigned s = 0; s < output.context->nb_streams; ++s) {
        auto stream = std::make_unique<output_stream_state>();
        stream->stream_number = int(s);
        stream->stream = output.context->streams[s];
        stream->context = output.context.get();
        stream->encoder = s < output.encoders.size() ? output.encoders[s].get() : nullptr;
        stream->sink = &sink;
        run.output_streams.push_back(std::move(stream));
    }
}

// The first input stream of the output's type that no output has taken yet.
int find_source(const transcode_run& run, AVMediaType type) {
    for (size_t i = 0; i < run.input_streams.size(); ++i) {
        const input_stream_state& input = *run.input_streams[i];
        if (input.ignored && input.stream->codecpar->codec_type == type)
            return int(i);
    }
    return -1;
}

// Frame threads hand a picture out only once later pictures are in; for a slow
// input that is seconds after the sound of its time, more than the rings hold.
bool slow_pictures(const AVStream* stream) {
    if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
        return false;
    AVRational rate = stream_picture_rate(*stream);
    if (rate.num <= 0 || rate.den <= 0)
        rate = stream->avg_frame_rate;
    return rate.num > 0 && rate.den > 0 && av_q2d(rate) < MIN_PICTURE_RATE;
}

// A decoder context filled from the stream's parameters; opened later.
bool make_decoder(input_stream_state& input, const transcode_options_record& options) {
    const AVCodec* codec = avcodec_find_decoder(input.stream->codecpar->codec_id);
    input.decoder.reset(avcodec_alloc_context3(codec));
    input.decoded.reset(av_frame_alloc());
    if (!input.decoder || !input.decoded ||
        avcodec_parameters_to_context(input.decoder.get(), input.stream->codecpar) < 0)
        return false;
    input.decoder->pkt_timebase = input.stream->time_base;
    input.decoder->framerate = stream_picture_rate(*input.stream);
    // Threads decode the same pictures; only the moment they come out differs,
    // which decoding takes into account.
    input.decoder->thread_count = options.thread_count;
    input.decoder->thread_type = slow_pictures(input.stream) ? FF_THREAD_SLICE : FF_THREAD_FRAME | FF_THREAD_SLICE;
    input.decoder->workaround_bugs = options.workaround_bugs;
    return true;
}

// An input without sound: the audio output rides on the video output's source,
// so it is read, timed and drained with it, and is fed silence in step with it.
bool pair_with_silence(transcode_run& run, output_stream_state& audio) {
    for (auto& output : run.output_streams) {
        if (output->sync_source && output->encoder->codec_type == AVMEDIA_TYPE_VIDEO) {
            audio.silence_clock = output.get();
            audio.source = output->source;
            audio.sync_source = output->sync_source;
            return true;
        }
    }
    return false;
}

output_stream_state* find_output(transcode_run& run, AVMediaType type) {
    for (auto& output : run.output_streams)
        if (output->encoder && output->encoder->codec_type == type)
            return output.get();
    return nullptr;
}

// The pictures tell a gap from a break in their time stamps by the input's sound.
void link_sound_to_pictures(transcode_run& run) {
    output_stream_state* video = find_output(run, AVMEDIA_TYPE_VIDEO);
    output_stream_state* audio = find_output(run, AVMEDIA_TYPE_AUDIO);
    if (video && audio && !audio->silence_clock)
        video->sound = audio;
}

// Each output stream gets its source. False after a message or a failed allocation.
bool pair_streams(transcode_run& run, const transcode_options_record& options) {
    for (auto& output : run.output_streams) {
        AVMediaType type = output->stream->codecpar->codec_type;
        int source = output->encoder ? find_source(run, type) : -1;
        if (source < 0 && output->encoder && type == AVMEDIA_TYPE_AUDIO && pair_with_silence(run, *output))
            continue;
        if (source < 0) {
            post_transcoder_message("Could not find input stream matching output stream #%d.%d\n",
                                    JOB_OUTPUT_FILE, output->stream_number);
            return false;
        }
        input_stream_state& input = *run.input_streams[source];
        input.ignored = 0;
        output->source = source;
        output->sync_source = &input;
        if (!input.decoder && !make_decoder(input, options))
            return false;
    }
    link_sound_to_pictures(run);
    return true;
}

// Asks a many-channel AC-3 or DTS decoder for the encoder's channels itself.
// False when the layout cannot be copied.
bool request_decoder_downmix(AVCodecContext* decoder, const AVCodecContext* encoder) {
    if (decoder->ch_layout.nb_channels == encoder->ch_layout.nb_channels)
        return true;
    if (decoder->codec_id != AV_CODEC_ID_AC3 && decoder->codec_id != AV_CODEC_ID_DTS)
        return true;
    if (av_opt_set_chlayout(decoder, "downmix", &encoder->ch_layout, AV_OPT_SEARCH_CHILDREN) < 0)
        return true;  // the resampler mixes down instead
    AVChannelLayout downmixed{};
    if (av_channel_layout_copy(&downmixed, &encoder->ch_layout) < 0)
        return false;
    av_channel_layout_uninit(&decoder->ch_layout);
    decoder->ch_layout = downmixed;
    return true;
}

// Scaling and resampling per pair. False on a failed allocation, or when the
// audio cannot be resampled (after its message).
bool prepare_output_streams(transcode_run& run, const transcode_options_record& options) {
    for (auto& output : run.output_streams) {
        input_stream_state& input = *run.input_streams[output->source];
        if (output->encoder->codec_type == AVMEDIA_TYPE_VIDEO) {
            if (!open_video_path(*output, options.thread_count))
                return false;
        } else if (output->encoder->codec_type == AVMEDIA_TYPE_AUDIO && !output->silence_clock) {
            if (!request_decoder_downmix(input.decoder.get(), output->encoder)) {
                post_transcoder_message("Can't resample.  Aborting.\n");
                return false;
            }
            if (!open_audio_path(*output, input.decoder.get()))
                return false;
        }
        input.needs_decoding = 1;
    }
    return true;
}

// What the viewer is told when an encoder will not take its settings. False.
bool encoder_settings_refused(const output_stream_state& output) {
    post_transcoder_message("Error while opening codec for output stream #%d.%d - maybe incorrect parameters "
                            "such as bit_rate, rate, width or height\n",
                            JOB_OUTPUT_FILE, output.stream_number);
    return false;
}

// The output stream's parameters from its encoder. False after the message.
bool copy_encoder_parameters(const output_stream_state& output) {
    return avcodec_parameters_from_context(output.stream->codecpar, output.encoder) >= 0 ||
           encoder_settings_refused(output);
}

bool open_encoders(transcode_run& run) {
    for (auto& output : run.output_streams) {
        const AVCodec* codec = find_output_encoder(output->encoder->codec_id);
        if (!codec) {
            post_transcoder_message("Unsupported codec for output stream #%d.%d\n", JOB_OUTPUT_FILE,
                                    output->stream_number);
            return false;
        }
        if (avcodec_open2(output->encoder, codec, nullptr) < 0)
            return encoder_settings_refused(*output);
        output->encoder_open = 1;
        if (!copy_encoder_parameters(*output))
            return false;
    }
    return true;
}

bool open_decoders(transcode_run& run) {
    for (auto& input : run.input_streams) {
        if (!input->needs_decoding)
            continue;
        const AVCodec* codec = avcodec_find_decoder(input->decoder->codec_id);
        if (!codec) {
            post_transcoder_message("Unsupported codec (id=%d) for input stream #%d.%d\n",
                                    int(input->decoder->codec_id), JOB_INPUT_FILE, input->stream_number);
            return false;
        }
        if (avcodec_open2(input->decoder.get(), codec, nullptr) < 0) {
            post_transcoder_message("Error while opening codec for input stream #%d.%d\n", JOB_INPUT_FILE,
                                    input->stream_number);
            return false;
        }
    }
    return true;
}

void set_initial_times(transcode_run& run) {
    for (auto& input : run.input_streams) {
        input->current_time = 0;
        input->next_time = stream_start_us(*input->stream);
    }
}

// Where the input's clock starts: the earliest start of the streams played,
// so sound and pictures keep the distance they have in the file (a recording's
// clock may start anywhere). The input's own start when none tells.
int64_t first_time_played(const transcode_run& run, const AVFormatContext& input) {
    int64_t first = AV_NOPTS_VALUE;
    for (const auto& stream : run.input_streams) {
        if (!stream->needs_decoding || stream->stream->start_time == AV_NOPTS_VALUE)
            continue;
        const int64_t start = stream_start_us(*stream->stream);
        if (first == AV_NOPTS_VALUE || start < first)
            first = start;
    }
    return first != AV_NOPTS_VALUE ? first : input_start_us(input);
}

// The input time the output starts at: where the input was sought to for the
// start time asked for, else where its clock starts. With a start time, what
// comes before it is decoded but not played.
void set_clock_origins(transcode_run& run, const opened_input& input) {
    const bool sought = input.sought_position != AV_NOPTS_VALUE;
    const int64_t origin = sought ? input.sought_position : first_time_played(run, *input.context);
    for (auto& stream : run.input_streams) {
        stream->clock_origin = origin;
        stream->drops_before_origin = sought;
    }
}

// The sound ends with the pictures: the shorter of the two is made as long
// as the other, with the latest picture again or with silence.
void pad_to_common_end(output_stream_state& video, output_stream_state& audio) {
    if (!audio.silence_clock) {
        const double frame_seconds = av_q2d(video.encoder->time_base);
        const double sound_seconds = double(audio.samples_out) / audio.encoder->sample_rate;
        const int64_t frames = int64_t(std::ceil(sound_seconds / frame_seconds - 1e-6));
        if (frames > video.frames_out)
            repeat_video_output(video.context, video, int(frames - video.frames_out));
    }
    encode_silence_until(audio.context, audio,
                         av_rescale_q(video.frames_out, video.encoder->time_base, {1, audio.encoder->sample_rate}));
}

// The last picture is shown for as long as the input shows it: to the input
// clock's end, one picture's time after it (seconds, in a slide show).
void pad_to_input_end(output_stream_state& video) {
    const double frame_seconds = av_q2d(video.encoder->time_base);
    const int64_t frames = std::llround(get_input_end_time(video) / frame_seconds - video.clock_shift);
    if (frames > video.frames_out)
        repeat_video_output(video.context, video, int(frames - video.frames_out));
}

// At the end of the input: the picture still waiting is encoded, sound and
// pictures are made to end together, and the encoders give what they hold.
void finish_outputs(transcode_run& run) {
    output_stream_state* video = find_output(run, AVMEDIA_TYPE_VIDEO);
    output_stream_state* audio = find_output(run, AVMEDIA_TYPE_AUDIO);
    if (video && video->encoder_open) {
        finish_video_output(video->context, *video);
        pad_to_input_end(*video);
    }
    if (video && audio && video->encoder_open && audio->encoder_open)
        pad_to_common_end(*video, *audio);
    for (auto& output : run.output_streams)
        if (output->encoder_open)
            drain_encoder(output->context, *output, true);
}

// The input's packets in the order of their time.
read_ahead make_read_ahead(const transcode_run& run) {
    std::vector<bool> played(run.input_streams.size());
    for (size_t s = 0; s < played.size(); ++s)
        played[s] = !run.input_streams[s]->ignored;
    return read_ahead(std::move(played));
}

// The input packets a run reads: its input, with its packets read ahead.
struct run_input {
    AVFormatContext* context;
    read_ahead packets;
};

// A packet through its stream's decoder. One the decoder refuses (a damaged
// stretch of the file) is skipped: the packets after it decode on, as in any
// player.
void decode_packet(transcode_run& run, int index, const AVPacket* packet) {
    if (process_input_packet(run, index, packet) < 0)
        ++run.input_streams[index]->undecodable_packets;
}

// The decoder of a picture stream whose pictures are held back until later
// pictures are in (slides seconds apart, with B-frames) gets its next packet
// ahead of its turn. False when there is none.
bool feed_ahead(transcode_run& run, run_input& input, int input_index) {
    packet_ptr packet(av_packet_alloc());
    if (!packet ||
        input.packets.next_of(input.context, run.input_streams[input_index]->stream_number, packet.get()) < 0)
        return false;
    decode_packet(run, input_index, packet.get());
    return true;
}

// One packet's worth for the ring the sender starves on: the next packets of
// the pictures, then the pictures the decoder still holds, else the latest
// picture again; or one frame of silence. False when there is nothing to give.
bool feed_starved_ring_once(transcode_run& run, run_input& input, packet_ring starved) {
    const AVMediaType type = starved == packet_ring::video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
    output_stream_state* output = find_output(run, type);
    if (!output || !output->encoder_open)
        return false;
    if (type == AVMEDIA_TYPE_VIDEO) {
        if (feed_ahead(run, input, output->source))
            return true;
        if (release_held_units(run, output->source) && !sender_starved(starved))
            return true;
        return repeat_video_output(output->context, *output, 1);
    }
    return encode_silence_until(output->context, *output, output->samples_out + output->encoder->frame_size);
}

// Packets one turn gives the starved ring at most.
constexpr int STARVED_FEED_LIMIT = 64;

// The held packets go to their slots as the sender frees them. When the
// sender waits meanwhile for a packet of the other ring that is not written
// yet, that ring is fed first, until the sender has it.
void write_held_packets(transcode_run& run, run_input& input, packet_sink& sink) {
    const std::optional<packet_ring> starved = sink.write_held_packets();
    if (!starved)
        return;
    for (int i = 0; i < STARVED_FEED_LIMIT && sender_starved(*starved); ++i)
        if (!feed_starved_ring_once(run, input, *starved))
            break;
}

void handle_packet(transcode_run& run, const AVPacket* packet) {
    if (packet->stream_index < 0 || size_t(packet->stream_index) >= run.input_streams.size())
        return;  // a stream that appeared after the run began
    if (run.input_streams[packet->stream_index]->ignored)
        return;
    decode_packet(run, packet->stream_index, packet);
}

// At the end of the input (or where it cannot be read on): every decoder
// gives what it holds, then the outputs are finished.
void drain_run(transcode_run& run) {
    for (size_t i = 0; i < run.input_streams.size(); ++i)
        if (run.input_streams[i]->needs_decoding)
            decode_packet(run, int(i), nullptr);
    finish_outputs(run);
}

// What the developer is told of the packets skipped.
void report_undecodable_packets(const transcode_run& run) {
    for (const auto& input : run.input_streams)
        if (input->undecodable_packets > 0)
            std::fprintf(stderr, "vantrel: input stream #%d.%d: %d packets could not be decoded and were skipped\n",
                         JOB_INPUT_FILE, input->stream_number, input->undecodable_packets);
}

// Reads the input to its end, each packet into its decoder, unless the stop
// event ends it first (the encoders are then not drained). No packet is read
// while the sink holds packets back: they go first.
void read_loop(transcode_run& run, run_input& input, packet_sink& sink) {
    packet_ptr packet(av_packet_alloc());
    if (!packet)
        return;
    bool unreadable = false;
    for (;;) {
        if (transcode_stop_requested()) {
            sink.write_held_packets();  // each into its slot if free now, as a write after the stop
            return;
        }
        if (sink.holds_packets()) {
            write_held_packets(run, input, sink);
            continue;
        }
        if (run.output_streams.empty() || run.input_at_end)
            break;
        const int read = input.packets.next(input.context, packet.get());
        if (read == AVERROR(EAGAIN)) {
            std::this_thread::sleep_for(READ_RETRY_DELAY);
            continue;
        }
        if (read < 0) {
            // A read error ends the input as its end does: what was read before it plays.
            run.input_at_end = true;
            unreadable = read != AVERROR_EOF;
            continue;
        }
        handle_packet(run, packet.get());
        av_packet_unref(packet.get());
    }
    drain_run(run);
    while (sink.holds_packets() && !transcode_stop_requested())
        write_held_packets(run, input, sink);
    sink.write_held_packets();
    report_undecodable_packets(run);
    if (unreadable) {
        // Once everything is in the rings: the viewer is told why the stream stops short.
        std::fprintf(stderr, "vantrel: input #%d could not be read to its end\n", JOB_INPUT_FILE);
        post_transcoder_message("Error while reading input #%d\n", JOB_INPUT_FILE);
    }
}

}  // namespace

void run_transcode(output_file& output, const opened_input& input, const transcode_options_record& options,
                   packet_sink& sink) {
    transcode_run run;
    build_input_records(run, *input.context);
    build_output_records(run, output, sink);
    if (!pair_streams(run, options) || !prepare_output_streams(run, options))
        return;
    for (auto& stream : run.output_streams)
        if (!copy_encoder_parameters(*stream))
            return;
    av_dump_format(output.context.get(), JOB_OUTPUT_FILE, output.context->url, 1);
    if (!open_encoders(run) || !open_decoders(run))
        return;
    set_initial_times(run);
    set_clock_origins(run, input);
    run_input read{input.context.get(), make_read_ahead(run)};
    read_loop(run, read, sink);
}

bool transcode_stop_requested() {
    // Set, or closed under the job because the program is ending.
    return platform::wait_for_one(transcode_stop_event, 0) != platform::WAIT_TIMED_OUT;
}
