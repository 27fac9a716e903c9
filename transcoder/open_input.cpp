// Opening one input into the slot table, its seek to the requested start, and
// the parameters of its picture and sound, kept with it for the job that plays it.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/pixdesc.h>
}

#include "core/text_to_number.h"
#include "stream/picture_rate.h"
#include "stream/stream_state.h"
#include "stream/transcoder_message.h"
#include "transcoder/ffmpeg_ptr.h"
#include "transcoder/input_guard.h"
#include "transcoder/input_length.h"
#include "transcoder/start_time.h"
#include "transcoder/transcode_options.h"
#include "transcoder/transcoder.h"
#include "transcoder/upright.h"

namespace {

// "-" reads standard input.
std::string input_name(const char* path) {
    return std::strcmp(path, "-") == 0 ? "pipe:" : path;
}

void set_option(AVDictionary** options, const char* key, const std::string& value) {
    av_dict_set(options, key, value.c_str(), 0);
}

// The demuxer hints of a fresh option record: the same for every open, so
// one input's open never depends on what was opened or played before it.
// Demuxers of ordinary files ignore them; raw and device inputs take them. A
// hint with no value (a zero size, no pixel format) is left out, as a demuxer
// would refuse it.
dictionary_ptr open_parameters() {
    const transcode_options_record o;
    AVDictionary* options = nullptr;
    if (o.frame_rate > 0 && o.frame_rate_base > 0) {
        set_option(&options, "framerate",
                   std::to_string(o.frame_rate) + "/" + std::to_string(o.frame_rate_base));
    }
    if (o.audio_sample_rate > 0) {
        set_option(&options, "sample_rate", std::to_string(o.audio_sample_rate));
    }
    if (o.audio_channels > 0) {
        set_option(&options, "channels", std::to_string(o.audio_channels));
    }
    const int width = o.frame_width + o.frame_pad_left + o.frame_pad_right;
    const int height = o.frame_height + o.frame_pad_top + o.frame_pad_bottom;
    if (width > 0 && height > 0) {
        set_option(&options, "video_size", std::to_string(width) + "x" + std::to_string(height));
    }
    if (const char* pix_fmt = av_get_pix_fmt_name(static_cast<AVPixelFormat>(o.frame_pix_fmt))) {
        set_option(&options, "pixel_format", pix_fmt);
    }
    set_option(&options, "standard", "ntsc");
    return dictionary_ptr(options);
}

// How much of the input the probe may read to learn each stream's parameters.
// A muxer may store a slow stream's first packets (a slide show's pictures,
// held back by the encoder) many seconds of the other streams after its start;
// without them the decoder would not know how long it holds its pictures back.
// The probe's byte limit still bounds the reading.
constexpr int64_t PROBE_SECONDS = 60;

input_ptr open_and_probe(const std::string& name) {
    input_ptr input = open_guarded_input(name, open_parameters().get());
    if (!input) {
        return nullptr;
    }
    input->max_analyze_duration = PROBE_SECONDS * AV_TIME_BASE;
    if (avformat_find_stream_info(input.get(), nullptr) < 0) {
        return nullptr;  // closed here: it never reaches the table
    }
    return input;
}

// How far before the input's start time its first packets may be decoded: a
// picture shown first is decoded ahead of its time when later ones are
// reordered before it.
constexpr int64_t DECODING_LEAD_US = AV_TIME_BASE;

// Back to the input's first packet. A demuxer that seeks by decoding times (a
// transport stream's) would land after the first key picture when sent to the
// start time, which counts presentation times; one that takes no time before
// its start (AVI, FLV) is sent to the start time itself.
bool rewind(AVFormatContext* input) {
    const int64_t first = input_start_us(*input);
    return av_seek_frame(input, -1, first - DECODING_LEAD_US, AVSEEK_FLAG_BACKWARD) >= 0 ||
           av_seek_frame(input, -1, first, AVSEEK_FLAG_BACKWARD) >= 0;
}

enum class seek_result { not_asked, sought, from_start, refused, lost };

// How far the check for the first key picture after a seek reads, and how
// often it steps further back (1 s, then 2, 4 ... before the position) before
// it reads from the input's start.
constexpr int KEY_PICTURE_SEARCH_PACKETS = 4096;
constexpr int EARLIER_SEEKS = 10;

// What the input gives from here on (times in microseconds): its first key
// picture, AV_NOPTS_VALUE where none comes before the pictures pass the
// position (or the input ends); and its first sound, AV_NOPTS_VALUE for an
// input without sound or whose sound does not come soon.
struct first_times {
    bool has_pictures = false;
    int64_t key_picture = AV_NOPTS_VALUE;
    int64_t sound = AV_NOPTS_VALUE;

    // The pictures from here show the position: a key picture at or before
    // it comes first. An input without pictures needs none.
    bool key_picture_by(int64_t position) const {
        return !has_pictures || (key_picture != AV_NOPTS_VALUE && key_picture <= position);
    }
};

int64_t packet_time_us(const AVPacket& packet, const AVStream& stream) {
    const int64_t time = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
    return time != AV_NOPTS_VALUE ? av_rescale_q(time, stream.time_base, AV_TIME_BASE_Q) : AV_NOPTS_VALUE;
}

// A key picture is shown after every picture decoded before it: once a
// picture later than the position comes before any key picture, no key
// picture at or before the position follows.
first_times read_first_times(AVFormatContext* input, int64_t position) {
    first_times first;
    const int video = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const int audio = av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    first.has_pictures = video >= 0;
    packet_ptr packet(av_packet_alloc());
    if (!packet)
        return first;
    bool key_done = video < 0;
    bool sound_found = audio < 0;
    for (int i = 0; i < KEY_PICTURE_SEARCH_PACKETS && !(key_done && sound_found) &&
                    av_read_frame(input, packet.get()) >= 0;
         ++i) {
        const int index = packet->stream_index;
        const int64_t time =
            index >= 0 && unsigned(index) < input->nb_streams ? packet_time_us(*packet, *input->streams[index]) : 0;
        if (!key_done && index == video && time != AV_NOPTS_VALUE) {
            if (packet->flags & AV_PKT_FLAG_KEY)
                first.key_picture = time;
            key_done = (packet->flags & AV_PKT_FLAG_KEY) || time > position;
        }
        if (!sound_found && index == audio && time != AV_NOPTS_VALUE) {
            first.sound = time;
            sound_found = true;
        }
        av_packet_unref(packet.get());
    }
    return first;
}

bool starts_by(int64_t time, int64_t position) {
    return time == AV_NOPTS_VALUE || time <= position;
}

enum class key_seek { refused, sound_later, sought };

// Seeks to the last key picture at or before the position. A demuxer that
// searches by byte position (a transport or program stream's) lands where the
// time stamps are near the position, key picture or not, and after the last
// key picture there is none to find: the seek then goes further back until
// the first key picture read is not after the position, up to the input's
// start. The sound read from there must not start after the position either:
// a muxer may store it far from the pictures of its time, where no seek by
// the pictures finds it (sound_later).
key_seek seek_to_key_picture_before(AVFormatContext* input, int64_t position) {
    const int64_t first = input->start_time != AV_NOPTS_VALUE ? input->start_time : INT64_MIN;
    int64_t target = position;
    for (int step = 0;; ++step) {
        if (step == EARLIER_SEEKS)
            target = first;  // no key picture near enough before the position: the start has one
        // Stepped back as far as the input's first time stamp: its start.
        const bool to_start = step > 0 && target <= first;
        auto seek_back = [&] {
            return to_start ? rewind(input) : av_seek_frame(input, -1, target, AVSEEK_FLAG_BACKWARD) >= 0;
        };
        if (!seek_back()) {
            // Further back than the input goes: its start.
            return step > 0 && rewind(input) ? key_seek::sought : key_seek::refused;
        }
        const first_times read = read_first_times(input, position);
        const bool sound_in_time = starts_by(read.sound, position);
        if ((read.key_picture_by(position) && sound_in_time) || target <= first) {
            if (!seek_back())
                return key_seek::refused;
            return sound_in_time ? key_seek::sought : key_seek::sound_later;
        }
        target = std::max(first, target - (int64_t(AV_TIME_BASE) << step));
    }
}

// Seeks to the requested start (plus the input's own first time stamp);
// position is where it was asked to go. A refused seek is reported and the
// input plays from its beginning. Lost when it can go back there neither:
// its position is then unknown, and it is not kept. From the
// start when no seek finds the sound of the position, or in a file of chained
// parts, where no time stamp names one place: the input is then read from its
// beginning up to the position.
seek_result seek_to_start(AVFormatContext* input, const std::string& name, bool chained, int64_t start,
                          int64_t& position) {
    if (start == 0) {
        return seek_result::not_asked;
    }
    if (input->duration != AV_NOPTS_VALUE && start >= input->duration) {
        return seek_result::not_asked;  // nothing left to play: the header counts no frames
    }
    // Saturated: a start time near the largest one would overflow.
    if (__builtin_add_overflow(start, input_start_us(*input), &position)) {
        position = start > 0 ? INT64_MAX : INT64_MIN;
    }
    if (chained)
        return seek_result::from_start;
    switch (seek_to_key_picture_before(input, position)) {
    case key_seek::sought:
        return seek_result::sought;
    case key_seek::sound_later:
        return seek_result::from_start;
    case key_seek::refused:
        break;
    }
    post_transcoder_message("%s: could not seek to position %0.3f\n", name.c_str(),
                            static_cast<double>(position) * 0.000001);
    // A refused seek may already have dropped what the probe had read.
    return rewind(input) ? seek_result::refused : seek_result::lost;
}

// The shape the picture is shown with (width over height); 0 for no picture size.
float display_aspect(const AVStream& stream) {
    const AVCodecParameters& video = *stream.codecpar;
    if (video.height == 0) {
        return 0.0f;
    }
    return static_cast<float>(av_q2d(shown_pixel_aspect(stream)) * video.width / video.height);
}

void copy_audio_parameters(const AVCodecParameters& audio, input_parameters& parameters) {
    parameters.audio_channels = audio.ch_layout.nb_channels;
    parameters.audio_sample_rate = audio.sample_rate;
}

void copy_video_parameters(const AVStream& stream, input_parameters& parameters) {
    const AVCodecParameters& video = *stream.codecpar;
    parameters.frame_height = video.height;
    parameters.frame_width = video.width;
    parameters.frame_aspect_ratio = display_aspect(stream);
    parameters.frame_pix_fmt = video.format;
    const AVRational rate = stream_picture_rate(stream);
    parameters.frame_rate = rate.num;
    parameters.frame_rate_base = rate.den;
}

// The played picture and sound are the only streams of their kind left (see
// set_aside_unplayed_streams). The decoder settings (thread count, bug
// workarounds) have no place on a stream in this FFmpeg; the transcoder
// applies them to the decoders it opens.
input_parameters stream_parameters(const AVFormatContext* input) {
    input_parameters parameters;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream& stream = *input->streams[i];
        switch (stream.codecpar->codec_type) {
        case AVMEDIA_TYPE_AUDIO:
            copy_audio_parameters(*stream.codecpar, parameters);
            break;
        case AVMEDIA_TYPE_VIDEO:
            copy_video_parameters(stream, parameters);
            break;
        default:
            break;
        }
    }
    return parameters;
}

// A stream that is not played is set aside like any attachment: neither read
// nor seen as picture or sound by what comes after.
void set_aside(AVStream& stream) {
    stream.codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
    stream.discard = AVDISCARD_ALL;
}

// Cover art in an audio file's tags comes as a one-picture "video" stream. It
// is no picture to play: seen as video it would make a song a silent film with
// one frame.
void set_aside_attached_pictures(AVFormatContext* input) {
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVStream& stream = *input->streams[i];
        if (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) {
            set_aside(stream);
        }
    }
}

// A video stream of the first programme that has one; -1 for an input
// without programmes (or none with pictures).
int first_programme_picture(const AVFormatContext* input) {
    for (unsigned p = 0; p < input->nb_programs; ++p) {
        const AVProgram& programme = *input->programs[p];
        for (unsigned i = 0; i < programme.nb_stream_indexes; ++i) {
            const unsigned index = programme.stream_index[i];
            if (index < input->nb_streams && input->streams[index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
                return int(index);
            }
        }
    }
    return -1;
}

// The indexes of the streams played; -1 for none.
struct played_pair {
    int video = -1;
    int audio = -1;
};

// The streams FFmpeg ranks first (by the default flag, then by how much of
// them the probe saw): the picture of the first programme, and the sound of
// the picture's programme, else any sound.
played_pair choose_played_streams(AVFormatContext* input) {
    played_pair played;
    played.video = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, first_programme_picture(input), nullptr, 0);
    played.audio = av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, played.video, nullptr, 0);
    if (played.audio < 0 && played.video >= 0) {
        played.audio = av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    }
    return played;
}

void set_aside_others_of_type(AVFormatContext* input, AVMediaType type, int played) {
    if (played < 0) {
        return;  // none FFmpeg would play: the streams stay as they are
    }
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        AVStream& stream = *input->streams[i];
        if (int(i) != played && stream.codecpar->codec_type == type) {
            set_aside(stream);
        }
    }
}

// One picture and one sound are played, and they alone give the rate, the
// size, the shape and the length: a second video stream (a chapter-picture
// track, another programme) or another sound track would otherwise set them.
void set_aside_unplayed_streams(AVFormatContext* input) {
    set_aside_attached_pictures(input);
    const played_pair played = choose_played_streams(input);
    set_aside_others_of_type(input, AVMEDIA_TYPE_VIDEO, played.video);
    set_aside_others_of_type(input, AVMEDIA_TYPE_AUDIO, played.audio);
}

// The input probed, the streams it does not play set aside and its length known.
struct playable_input {
    input_ptr context;
    bool chained = false;  // made of chained parts
};

playable_input open_playable(const std::string& name) {
    playable_input playable{open_and_probe(name)};
    if (playable.context) {
        set_aside_unplayed_streams(playable.context.get());
        const input_length measured = measure_input_length(*playable.context);
        playable.context->duration = measured.length;
        playable.chained = measured.chained;
    }
    return playable;
}

}  // namespace

void open_input_slot(int slot, const char* path, int64_t start_time) {
    if (slot < 0 || slot >= INPUT_SLOT_COUNT || path == nullptr) {
        return;
    }
    const std::string name = input_name(path);
    // What a call cut short left is incomplete: nothing of it is kept.
    const input_watch watch = input_watch::for_open();
    playable_input playable = open_playable(name);
    if (!playable.context || watch.cut_short()) {
        return;
    }
    int64_t position = 0;
    const seek_result sought = seek_to_start(playable.context.get(), name, playable.chained, start_time, position);
    if (sought == seek_result::lost) {
        return;
    }
    if (sought == seek_result::from_start) {
        playable = open_playable(name);  // opened anew, it reads from its beginning
        if (!playable.context) {
            return;
        }
    }
    if (watch.cut_short()) {
        return;
    }
    input_ptr input = std::move(playable.context);
    const input_parameters parameters = stream_parameters(input.get());
    auto opened = std::make_shared<opened_input>(std::move(input));
    opened->parameters = parameters;
    opened->stream_start_offset = start_time;
    if (sought == seek_result::sought || sought == seek_result::from_start) {
        // The transcoder starts the output at exactly this time.
        opened->sought_position = position;
    }
    input_slot_table[slot] = std::move(opened);
}
