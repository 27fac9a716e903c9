#pragma once
// The job's output: the option record turned into one output context whose
// streams carry the encoder settings. Nothing is ever muxed into it; the
// encoders' packets go to the rings.

#include <memory>
#include <string>
#include <vector>

#include "transcoder/ffmpeg_ptr.h"
#include "transcoder/transcode_options.h"

// One output context and the encoders of its streams (encoders[i] feeds stream i).
struct output_file {
    output_context_ptr context;
    std::vector<codec_context_ptr> encoders;
};

// The encoder a codec id is encoded with here: "mp3" is LAME, "mpeg4" the native one.
const AVCodec* find_output_encoder(AVCodecID id);

// Parses "480x272" into the options' frame_width and frame_height; messages on failure.
void set_frame_size(transcode_options_record& options, const char* text);

// Stores the id of the first registered codec of that name and type. False
// (after "Unknown codec '%s'\n") when there is none: a fatal set-up error.
bool select_codec(int* codec_id, AVMediaType type, const char* name);

// Whether the job's input has a video and an audio stream.
void check_input_streams(const AVFormatContext* input, int* has_video, int* has_audio);
void add_video_stream(output_file& output, transcode_options_record& options, const AVFormatContext* input);
void add_audio_stream(output_file& output, transcode_options_record& options);

// Builds the job's output context for name, with the streams the input (null:
// none) gets, into output. False (after its message) only for the fatal case
// of no output format. Where no context stands at the end (after its message)
// output stays empty. The file of that name is created or truncated where it
// can be, never written, and not needed: without it the stream goes on.
bool open_output_file(const char* name, transcode_options_record& options, const AVFormatContext* input,
                      std::unique_ptr<output_file>& output);

// The tuning applied to every video encoder, as the AVOption names of today's
// encoder. Exposed for tests and the bench, which give the tool the same.
struct encoder_option {
    const char* name;
    std::string value;
};
std::vector<encoder_option> video_tuning_options(const transcode_options_record& options = {});
