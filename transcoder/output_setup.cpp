// The option record turned into the job's output context and encoder settings.

#include "transcoder/output_setup.h"

#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
}

#include "stream/transcoder_message.h"
#include "transcoder/upright.h"

namespace {

// Longest name copied into the context's url: av_strndup keeps at most this many characters, so a
// longer output name is cut there.
constexpr size_t MAX_OUTPUT_NAME = 1023;

std::string text_of(int value) { return std::to_string(value); }

// The %g form keeps the text short, so 0.5f gives "0.5" and 2.0f gives "2"; either fits the
// 32-byte buffer easily.
std::string text_of(float value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

codec_context_ptr new_encoder_context(AVCodecID id) {
    // The context is made for the encoder find_output_encoder prefers, so the named-encoder choice
    // carries into the context. codec_id is set only when the allocation succeeded, and a null
    // result is returned as it is.
    codec_context_ptr encoder(avcodec_alloc_context3(find_output_encoder(id)));
    if (encoder)
        encoder->codec_id = id;
    return encoder;
}

// A new stream with its encoder context, or null after "Could not alloc stream\n".
AVCodecContext* new_output_stream(output_file& output, AVCodecID id) {
    // The stream comes first, and an encoder context is allocated only when a stream was made.
    AVStream* stream = avformat_new_stream(output.context.get(), nullptr);
    codec_context_ptr encoder = stream ? new_encoder_context(id) : nullptr;
    // Resized even on failure, so encoders keeps one entry per stream and encoders[i] stays
    // matched to stream i. A stream whose encoder failed keeps a null entry.
    output.encoders.resize(output.context->nb_streams);
    if (!encoder) {
        post_transcoder_message("Could not alloc stream\n");
        return nullptr;
    }
    // Formats that want global headers get the encoder flag that moves them into extradata.
    if (output.context->oformat->flags & AVFMT_GLOBALHEADER)
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The packet sink picks the ring by the stream's type.
    stream->codecpar->codec_type = avcodec_get_type(id);
    stream->codecpar->codec_id = id;
    output.encoders[stream->index] = std::move(encoder);
    return output.encoders[stream->index].get();
}

AVCodecID chosen_codec(const AVOutputFormat* format, const char* name, AVMediaType type,
                       int selected_id) {
    // A nonzero selection wins; 0 lets av_guess_codec pick from the format and the output name.
    if (selected_id != 0)
        return static_cast<AVCodecID>(selected_id);
    return av_guess_codec(format, nullptr, name, nullptr, type);
}

// A stream of this type with the selected codec (0: the format's own for the
// name), or null after the message. The selection is used up once the stream
// stands.
AVCodecContext* add_stream_of_type(output_file& output, AVMediaType type, int& selected_id) {
    const AVFormatContext* context = output.context.get();
    AVCodecContext* encoder =
        new_output_stream(output, chosen_codec(context->oformat, context->url, type, selected_id));
    if (!encoder)
        return nullptr;
    encoder->codec_type = type;
    // The selection is reset so that a later stream of the same type falls back to the format's
    // guess.
    selected_id = 0;
    return encoder;
}

AVRational abs_q(AVRational q) {
    // Both parts are made non-negative so that av_cmp_q compares the distances by size only.
    return AVRational{q.num < 0 ? -q.num : q.num, q.den < 0 ? -q.den : q.den};
}

// The listed rate nearest to rate; ties keep the earlier entry.
AVRational nearest_supported_rate(const AVRational* rates, AVRational rate) {
    // Needs a non-empty list that ends with a zero den; the caller checks the first entry.
    // Example: rates 24, 25, 30 and rate 30000/1001 (29.97) give distances 5.97, 4.97 and 0.03, so
    // 30 wins.
    AVRational best = rates[0];
    AVRational best_distance = abs_q(av_sub_q(rates[0], rate));
    for (const AVRational* r = rates + 1; r->den != 0; ++r) {
        AVRational distance = abs_q(av_sub_q(*r, rate));
        if (av_cmp_q(distance, best_distance) < 0) {
            best = *r;
            best_distance = distance;
        }
    }
    return best;
}

AVPixelFormat supported_pixel_format(const AVCodec* codec, int wanted) {
    auto format = static_cast<AVPixelFormat>(wanted);
    // With no codec or no format list, the wanted format stays as it is; otherwise it is kept only
    // when listed, else the codec's first listed format is used.
    if (!codec || !codec->pix_fmts)
        return format;
    for (const AVPixelFormat* p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
        if (*p == format)
            return format;
    return codec->pix_fmts[0];
}

// 16-bit samples when the encoder takes them, else its first format.
AVSampleFormat supported_sample_format(const AVCodec* codec) {
    if (!codec || !codec->sample_fmts)
        return AV_SAMPLE_FMT_S16;
    // Planar S16P or packed S16 is taken, whichever the encoder lists first.
    for (const AVSampleFormat* f = codec->sample_fmts; *f != AV_SAMPLE_FMT_NONE; ++f)
        if (*f == AV_SAMPLE_FMT_S16P || *f == AV_SAMPLE_FMT_S16)
            return *f;
    return codec->sample_fmts[0];
}

void apply_video_tuning(AVCodecContext* encoder, const transcode_options_record& options) {
    for (const encoder_option& option : video_tuning_options(options)) {
        // Settings this release no longer has are left out.
        int result = av_opt_set(encoder, option.name, option.value.c_str(), AV_OPT_SEARCH_CHILDREN);
        // A failed option is only logged at debug level, and the remaining options are still
        // tried.
        if (result < 0)
            av_log(encoder, AV_LOG_DEBUG, "video option %s not set\n", option.name);
    }
    encoder->workaround_bugs = options.video_workaround_bugs;
    encoder->rc_override_count = 0;
}

// The file is created (or truncated) and never written: the packets go to the
// rings. So the stream does not need it, and a folder it cannot be made in (an
// install owned by another user) is only worth a note to the developer.
void open_side_file(AVFormatContext* context, const char* name) {
    // Formats marked AVFMT_NOFILE have no file to open.
    if (context->oformat->flags & AVFMT_NOFILE)
        return;
    const int result = avio_open(&context->pb, name, AVIO_FLAG_WRITE);
    if (result < 0) {
        char reason[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(result, reason, sizeof reason);
        std::fprintf(stderr, "vantrel: side file %s not made (%s); the stream goes on without it\n", name, reason);
    }
}

bool find_stream_of_type(const AVFormatContext* input, AVMediaType type) {
    for (unsigned i = 0; i < input->nb_streams; ++i)
        if (input->streams[i]->codecpar->codec_type == type)
            return true;
    return false;
}

// The video stream of the job's input, the one the run plays (the input's
// others were set aside when it was opened).
const AVStream* played_video_stream(const AVFormatContext* input) {
    // A null input yields null, as does an input with no video stream.
    for (unsigned i = 0; input && i < input->nb_streams; ++i)
        if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            return input->streams[i];
    return nullptr;
}

// The display aspect the output carries: the input's, or for pictures shown
// on their side the one they are shown with.
float shown_aspect(const transcode_options_record& options, const AVFormatContext* input) {
    const AVStream* video = played_video_stream(input);
    if (!video || !shown_sideways(*video))
        return options.frame_aspect_ratio;
    const AVCodecParameters& stored = *video->codecpar;
    if (stored.width <= 0 || stored.height <= 0)
        return options.frame_aspect_ratio;
    // Example: a stored 1920x1080 picture with pixel aspect 1 gives 1080 / (1 × 1920) = 0.5625.
    return static_cast<float>(stored.height / (av_q2d(shown_pixel_aspect(*video)) * stored.width));
}

}  // namespace

const AVCodec* find_output_encoder(AVCodecID id) {
    // MP3 and MPEG-4 are looked up by encoder name first; when that encoder is absent, or for any
    // other id, avcodec_find_encoder picks the default for the id.
    const char* preferred = id == AV_CODEC_ID_MP3 ? "libmp3lame" : id == AV_CODEC_ID_MPEG4 ? "mpeg4" : nullptr;
    const AVCodec* codec = preferred ? avcodec_find_encoder_by_name(preferred) : nullptr;
    return codec ? codec : avcodec_find_encoder(id);
}

std::vector<encoder_option> video_tuning_options(const transcode_options_record& o) {
    // The settings are applied in this order. "dc" is stored relative to 8, so a precision of 8
    // gives "0". A video_me_method of 5 selects "epzs" and any other value "zero".
    return {
        {"bt", text_of(o.video_bit_rate_tolerance)},
        {"g", text_of(o.video_gop_size)},
        {"mepre", "0"},
        {"qmin", text_of(o.video_qmin)},
        {"qmax", text_of(o.video_qmax)},
        {"lmin", text_of(o.video_lmin)},
        {"lmax", text_of(o.video_lmax)},
        {"qsquish", "0"},
        {"mblmin", text_of(o.video_mb_lmin)},
        {"mblmax", text_of(o.video_mb_lmax)},
        {"qdiff", text_of(o.video_qdiff)},
        {"qblur", text_of(o.video_qblur)},
        {"qcomp", text_of(o.video_qcomp)},
        {"rc_eq", o.video_rc_eq},
        {"threads", text_of(o.codec_thread_count)},
        {"maxrate", "0"},
        {"minrate", "0"},
        {"bufsize", "0"},
        {"rc_init_occupancy", "0"},
        {"rc_buf_aggressivity", text_of(o.video_rc_buffer_aggressivity)},
        {"rc_init_cplx", "0"},
        {"i_qfactor", text_of(o.video_i_qfactor)},
        {"b_qfactor", text_of(o.video_b_qfactor)},
        {"i_qoffset", text_of(o.video_i_qoffset)},
        {"b_qoffset", text_of(o.video_b_qoffset)},
        {"dc", text_of(o.video_intra_dc_precision - 8)},
        {"strict", "0"},
        {"error_rate", "0"},
        {"sc_threshold", "0"},
        {"me_range", "0"},
        {"mepc", text_of(o.video_me_penalty_compensation)},
        {"skip_threshold", "0"},
        {"skip_factor", "0"},
        {"skip_exp", "0"},
        {"motion_est", o.video_me_method == 5 ? "epzs" : "zero"},
    };
}

void set_frame_size(transcode_options_record& options, const char* text) {
    // When parsing fails, the message is posted and the size check below is skipped.
    if (av_parse_video_size(&options.frame_width, &options.frame_height, text) < 0) {
        post_transcoder_message("Incorrect frame size\n");
        return;
    }
    // An odd size is only reported and stays stored; for example, 481x272 is kept but posts the
    // message.
    if ((options.frame_width % 2) != 0 || (options.frame_height % 2) != 0)
        post_transcoder_message("Frame size must be a multiple of 2\n");
}

bool select_codec(int* codec_id, AVMediaType type, const char* name) {
    void* iterator = nullptr;
    // Scans every registered codec; the first one that matches both the type and the name exactly
    // is taken.
    while (const AVCodec* codec = av_codec_iterate(&iterator)) {
        if (codec->type == type && std::strcmp(codec->name, name) == 0) {
            *codec_id = codec->id;
            return true;
        }
    }
    post_transcoder_message("Unknown codec '%s'\n", name);
    return false;
}

void check_input_streams(const AVFormatContext* input, int* has_video, int* has_audio) {
    *has_video = find_stream_of_type(input, AVMEDIA_TYPE_VIDEO) ? 1 : 0;
    *has_audio = find_stream_of_type(input, AVMEDIA_TYPE_AUDIO) ? 1 : 0;
}

void add_video_stream(output_file& output, transcode_options_record& o, const AVFormatContext* input) {
    AVCodecContext* encoder = add_stream_of_type(output, AVMEDIA_TYPE_VIDEO, o.video_codec_id);
    if (!encoder)
        return;
    // This may be null, and every use below copes with a null codec.
    const AVCodec* codec = find_output_encoder(encoder->codec_id);

    encoder->bit_rate = o.video_bit_rate;
    // Example: frame_rate 30000 and base 1001 give 29.97, snapped only when the codec lists rates
    // and the list is not empty.
    AVRational rate{o.frame_rate, o.frame_rate_base};
    if (codec && codec->supported_framerates && codec->supported_framerates[0].den != 0)
        rate = nearest_supported_rate(codec->supported_framerates, rate);
    // The time base is the inverse rate, so 30000/1001 becomes 1001/30000.
    encoder->time_base = av_inv_q(rate);
    encoder->framerate = rate;
    // Padding enlarges the coded picture: 480x272 with 8 rows of padding at top and at bottom
    // gives 480x288.
    encoder->width = o.frame_width + o.frame_pad_right + o.frame_pad_left;
    encoder->height = o.frame_height + o.frame_pad_top + o.frame_pad_bottom;
    // This is the unpadded frame's height over width; a zero width gives 0 and so a zero sample
    // aspect instead of a division by zero.
    double shape = o.frame_width != 0 ? double(o.frame_height) / o.frame_width : 0.0;
    // Sample aspect is display aspect times height/width: 16/9 with 480x272 gives about 1.778 ×
    // 0.567 ≈ 1.007, turned into a fraction with terms up to 255.
    encoder->sample_aspect_ratio = av_d2q(shown_aspect(o, input) * shape, 255);
    encoder->pix_fmt = supported_pixel_format(codec, o.frame_pix_fmt);
    // The colours the player decodes, which the video path converts to.
    encoder->color_range = AVCOL_RANGE_MPEG;
    encoder->colorspace = AVCOL_SPC_SMPTE170M;
    apply_video_tuning(encoder, o);

    // The stream just added is the last one, because add_stream_of_type appends it.
    AVStream* stream = output.context->streams[output.context->nb_streams - 1];
    stream->time_base = encoder->time_base;
    stream->sample_aspect_ratio = encoder->sample_aspect_ratio;
}

void add_audio_stream(output_file& output, transcode_options_record& o) {
    AVCodecContext* encoder = add_stream_of_type(output, AVMEDIA_TYPE_AUDIO, o.audio_codec_id);
    if (!encoder)
        return;
    const AVCodecID id = encoder->codec_id;

    encoder->bit_rate = o.audio_bit_rate;
    encoder->strict_std_compliance = 0;
    encoder->thread_count = o.codec_thread_count;
    int channels = o.audio_channels;
    // More than two channels are kept only for AC3 and DTS; for example, 6 channels for MP3 become
    // 2.
    if (channels > 2 && id != AV_CODEC_ID_AC3 && id != AV_CODEC_ID_DTS)
        channels = 2;
    // The old layout is released before the default for the channel count is filled in.
    av_channel_layout_uninit(&encoder->ch_layout);
    av_channel_layout_default(&encoder->ch_layout, channels);
    encoder->sample_rate = o.audio_sample_rate;
    // One tick per sample, so 44100 Hz gives a time base of 1/44100.
    encoder->time_base = AVRational{1, o.audio_sample_rate};
    encoder->sample_fmt = supported_sample_format(find_output_encoder(id));

    output.context->streams[output.context->nb_streams - 1]->time_base = encoder->time_base;
}

bool open_output_file(const char* name, transcode_options_record& o, const AVFormatContext* input,
                      std::unique_ptr<output_file>& result) {
    auto output = std::make_unique<output_file>();
    output->context.reset(avformat_alloc_context());
    // On this failure result is left untouched and true is returned, as with the other non-fatal
    // failures below.
    if (!output->context) {
        // Said, so the viewer is not left waiting for a stream that never starts.
        post_transcoder_message("Could not alloc output context\n");
        return true;
    }
    // The format is guessed from the name alone.
    const AVOutputFormat* format = av_guess_format(nullptr, name, nullptr);
    if (!format) {
        post_transcoder_message("Unable for find a suitable output format for '%s'\n", name);
        return false;
    }
    AVFormatContext* context = output->context.get();
    context->oformat = format;
    context->url = av_strndup(name, MAX_OUTPUT_NAME);
    if (!context->url) {
        post_transcoder_message("Could not alloc output context\n");
        return true;
    }

    // A stream type is wanted when the format has a default codec for it or a codec was selected.
    int use_video = context->oformat->video_codec != AV_CODEC_ID_NONE || o.video_codec_id != 0;
    int use_audio = context->oformat->audio_codec != AV_CODEC_ID_NONE || o.audio_codec_id != 0;
    // With a null input, the format and the selection alone decide which streams are added.
    if (input) {
        int has_video = 0, has_audio = 0;
        check_input_streams(input, &has_video, &has_audio);
        use_video = use_video && has_video;
        // The player needs sound in every packet: an input without it is
        // given silence that follows its video (see encode_silence_output).
        use_audio = use_audio && (has_audio || has_video);
    }
    // Video is added before audio, so when both stand, video is stream 0.
    if (use_video)
        add_video_stream(*output, o, input);
    if (use_audio)
        add_audio_stream(*output, o);
    // This case also covers stream additions that failed after posting their own message.
    if (context->nb_streams == 0) {
        post_transcoder_message("No audio or video streams available\n");
        return true;
    }
    // The side file is tried only once streams stand, and its outcome does not change the result.
    open_side_file(context, name);
    // result is set only here, so every earlier return leaves it as the caller passed it.
    result = std::move(output);
    return true;
}
