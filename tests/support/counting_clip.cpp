/*
 * Makes test clips with ffmpeg's lavfi sources. Their pictures show their own number as ten bars,
 * and their sound is either an odd-second tone or a beep each second pitched by that second.
 * MakeCountingClip assembles the arguments from the picture and sound expressions and passes them
 * to make_clip. The reading functions decode a received file through RunCommand into raw grey
 * pictures or 16-bit little-endian mono samples and measure the marks. The comparison functions
 * then check those readings against the timing the clip predicts.
 */
#include "tests/support/counting_clip.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/media_clips.h"
#include "tests/support/pmp_reader.h"

namespace test_support {

namespace {

// One decoded picture in grey, one byte a pixel, at the 480x272 size PictureNumbers scales to.
constexpr size_t GREY_PICTURE_SIZE = 480 * 272;

std::string picture_source(const CountingClip& clip) {
    // geq sets luma to 235 where bit floor(X*10/W) of N+first_number is set and to 16 otherwise,
    // so bar b covers the b-th tenth of the width. With first_number 5, the first picture (N 0)
    // shows 5, with bars 0 and 2 white. Neutral chroma keeps it grey, and nearest-neighbour
    // scaling keeps the bar edges sharp.
    std::string source = "color=c=black:size=160x90:rate=" + clip.rate +
                         ":duration=" + std::to_string(clip.video_seconds) +
                         ",geq=lum='if(bitand(N+" + std::to_string(clip.first_number) +
                         "\\,pow(2\\,floor(X*10/W)))\\,235\\,16)':cb=128:cr=128,"
                         "scale=320:180:flags=neighbor";
    // The select filter drops the pictures that keep rejects, leaving the rest at their own times.
    if (!clip.keep.empty())
        source += ",select='" + clip.keep + "'";
    return source;
}

// The sound's expression of its own time t; T is the input's time.
std::string sound_expression(const CountingClipFormat& format) {
    // Adding audio_start_s puts the sound's time on the pictures' clock, so a beep's pitch names
    // the picture second it falls in.
    const std::string input_time = "(t+" + std::to_string(format.audio_start_s) + ")";
    if (!format.beeps)
        return "sin(2*PI*440*t)*gte(mod(t\\,2)\\,1)*0.5";
    // A beep sounds at BEEP_BASE_HZ plus BEEP_STEP_HZ per whole input second, only in that
    // second's first BEEP_SECONDS. With audio_start_s 1.5 and t 0.6, the input time is 2.1, so the
    // beep is 400 Hz.
    return "0.5*sin(2*PI*(" + std::to_string(BEEP_BASE_HZ) + "+" + std::to_string(BEEP_STEP_HZ) + "*floor(" +
           input_time + "))*t)*lt(mod(" + input_time + "\\,1)\\," + std::to_string(BEEP_SECONDS) + ")";
}

std::vector<std::string> default_encoding() {
    return {"-c:v", "mpeg4", "-q:v", "3", "-g", "15", "-c:a", "libmp3lame"};
}

}  // namespace

bool MakeCountingClip(const CountingClip& clip, const std::string& path, const CountingClipFormat& format) {
    // -shortest is added only when sound and pictures are meant to start and end together.
    const bool same_length = clip.audio_seconds < 0 && format.audio_start_s == 0;
    // An unset length ends the sound with the pictures: 10 s of video with sound starting at 2 s
    // gives 8 s of sound.
    const double audio_seconds =
        clip.audio_seconds >= 0 ? clip.audio_seconds : clip.video_seconds - format.audio_start_s;
    std::vector<std::string> args = {"-f", "lavfi", "-i", picture_source(clip)};
    // -itsoffset comes before the second -i, so it shifts only the sound input's time stamps.
    if (format.audio_start_s != 0)
        args.insert(args.end(), {"-itsoffset", std::to_string(format.audio_start_s)});
    args.insert(args.end(), {"-f", "lavfi", "-i",
                             "aevalsrc=" + sound_expression(format) + ":s=44100:d=" + std::to_string(audio_seconds)});
    const std::vector<std::string> encoding = format.encoding.empty() ? default_encoding() : format.encoding;
    args.insert(args.end(), encoding.begin(), encoding.end());
    args.insert(args.end(), {"-ac", "2"});
    if (same_length)
        args.push_back("-shortest");
    // With a select, vfr keeps the dropped pictures from being duplicated back into a constant
    // rate.
    if (!clip.keep.empty()) {
        args.push_back("-fps_mode");
        args.push_back("vfr");
    }
    return make_clip(args, path);
}

std::vector<int> PictureNumbers(const std::string& path) {
    // Passthrough yields every decoded picture once. The fixed scale makes each picture
    // GREY_PICTURE_SIZE bytes so the output can be cut into pictures; a trailing partial picture
    // is left out.
    std::string bytes = RunCommand("ffmpeg -nostdin -v quiet -i '" + path +
                                   "' -fps_mode passthrough -vf scale=480:272 -f rawvideo -pix_fmt gray -");
    std::vector<int> numbers;
    for (size_t at = 0; at + GREY_PICTURE_SIZE <= bytes.size(); at += GREY_PICTURE_SIZE) {
        int number = 0;
        for (int bit = 0; bit < 10; ++bit) {
            // This is the centre of the bar: bar 0 is at x 24 and bar 9 at x 456.
            int x = (2 * bit + 1) * 480 / 20;
            long sum = 0;
            int count = 0;
            // Nine rows from 100 to 164, times five columns around the centre, give 45 samples.
            // Their mean must pass mid grey, so a few noisy pixels do not flip a bit.
            for (int y = 100; y < 172; y += 8)
                for (int dx = -8; dx <= 8; dx += 4, ++count)
                    sum += uint8_t(bytes[at + size_t(y) * 480 + size_t(x + dx)]);
            if (sum / count > 128)
                number |= 1 << bit;
        }
        numbers.push_back(number);
    }
    return numbers;
}

int CountFramesOutOfStep(const std::vector<int>& numbers, double fps, const std::function<int(double)>& shown_at) {
    int out_of_step = 0;
    for (size_t i = 0; i < numbers.size(); ++i) {
        const double t = double(i) / fps;
        // A frame one step early or late still counts as in step.
        const bool in_step = numbers[i] == shown_at(t) || numbers[i] == shown_at(t - 1 / fps) ||
                             numbers[i] == shown_at(t + 1 / fps);
        // The post-increment reports only the first three misses but counts them all.
        if (!in_step && out_of_step++ < 3)
            ADD_FAILURE() << "frame " << i << " at " << t << " s shows picture " << numbers[i] << ", expected "
                          << shown_at(t);
    }
    return out_of_step;
}

std::vector<bool> ToneByTenths(const std::string& path) {
    std::string bytes = RunCommand("ffmpeg -nostdin -v quiet -i '" + path + "' -map 0:a -ac 1 -f s16le -");
    // A tenth of a second at 44100 samples a second is 4410 two-byte samples, or 8820 bytes.
    const size_t step = size_t(44100 * LOUDNESS_STEP_S) * 2;
    std::vector<bool> tone;
    for (size_t at = 0; at + step <= bytes.size(); at += step) {
        int loudest = 0;
        for (size_t i = at; i < at + step; i += 2)
            loudest = std::max(loudest, std::abs(int(int16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8))));
        tone.push_back(loudest > 3000);
    }
    return tone;
}

ToneAt ExpectedTone(double input_s) {
    // Times within 0.2 s of a whole second are unclear: 3.5 gives tone, 4.5 gives silence and 3.9
    // is unclear.
    double into_second = input_s - std::floor(input_s);
    if (into_second < 0.2 || into_second > 0.8)
        return ToneAt::unclear;
    return int(std::floor(input_s)) % 2 == 1 ? ToneAt::tone : ToneAt::silence;
}

namespace {

std::string decoded_mono_sound(const std::string& path) {
    return RunCommand("ffmpeg -nostdin -v quiet -i '" + path + "' -map 0:a -ac 1 -ar 44100 -f s16le -");
}

int16_t sample_at(const std::string& bytes, size_t i) {
    return int16_t(uint8_t(bytes[2 * i]) | uint8_t(bytes[2 * i + 1]) << 8);
}

// The pitch of the sound from sample first on, for length samples, from its
// sign changes.
double pitch_hz(const std::string& bytes, size_t first, size_t length) {
    int changes = 0;
    for (size_t i = first + 1; i < first + length; ++i)
        if ((sample_at(bytes, i - 1) < 0) != (sample_at(bytes, i) < 0))
            ++changes;
    // A sine crosses zero twice a cycle, so changes divided by twice the duration give its
    // frequency: 88 changes over 4410 samples (0.1 s) give 440 Hz.
    return changes / (2.0 * double(length) / 44100);
}

}  // namespace

std::vector<BeepHeard> BeepsHeard(const std::string& path) {
    constexpr int LOUD = 5000;  // a beep's peak is about 16000
    constexpr double RATE = 44100;
    const std::string bytes = decoded_mono_sound(path);
    const size_t samples = bytes.size() / 2;
    const size_t quiet_before = size_t(0.4 * RATE);
    const size_t margin = size_t(0.02 * RATE);
    const size_t measured = size_t((BEEP_SECONDS - 0.04) * RATE);
    std::vector<BeepHeard> beeps;
    size_t last_loud = 0;
    bool any_loud = false;
    for (size_t i = 0; i < samples; ++i) {
        if (std::abs(int(sample_at(bytes, i))) <= LOUD)
            continue;
        // A loud sample starts a beep only if it is the first loud one or comes more than 0.4 s
        // after the last. Every loud sample moves last_loud, so a beep's later peaks never start
        // another.
        const bool starts = !any_loud || i - last_loud > quiet_before;
        any_loud = true;
        last_loud = i;
        if (!starts || i + margin + measured > samples)
            continue;
        // Measuring from 20 ms after the onset, for 0.16 s, avoids the beep's edges. A pitch of
        // 400 Hz rounds to (400-300)/50, which is second 2.
        const double hz = pitch_hz(bytes, i + margin, measured);
        beeps.push_back({int(std::lround((hz - BEEP_BASE_HZ) / BEEP_STEP_HZ)), double(i) / RATE});
    }
    return beeps;
}

double SoundPitchHz(const std::string& path, double from_s, double seconds) {
    constexpr double RATE = 44100;
    const std::string bytes = decoded_mono_sound(path);
    const size_t first = size_t(from_s * RATE);
    const size_t length = size_t(seconds * RATE);
    // Returns 0 when the window is under two samples or runs past the end of the sound.
    return length > 1 && first + length <= bytes.size() / 2 ? pitch_hz(bytes, first, length) : 0;
}

bool WriteElementaryStreams(const ReceivedStream& stream, const std::string& video_path,
                            const std::string& audio_path) {
    // Both files are truncated. A file that fails to open leaves its stream failed, so the result
    // is false.
    std::ofstream video(video_path, std::ios::binary | std::ios::trunc);
    std::ofstream audio(audio_path, std::ios::binary | std::ios::trunc);
    for (const PmpPacket& packet : stream.packets) {
        video.write(packet.video.data(), std::streamsize(packet.video.size()));
        for (const std::string& frame : packet.audio_frames)
            audio.write(frame.data(), std::streamsize(frame.size()));
    }
    return bool(video) && bool(audio);
}

std::vector<double> SoundAfterPicturesMs(const std::vector<int>& numbers, double frame_s, double picture_rate,
                                         const std::vector<BeepHeard>& beeps) {
    std::vector<double> offsets;
    if (numbers.empty())
        return offsets;
    for (const BeepHeard& beep : beeps) {
        // This is the first picture of the beep's second: at 25 pictures a second, second 3 is
        // picture 75.
        const int picture = int(std::lround(beep.second * picture_rate));
        if (picture < numbers.front())
            continue;
        // The first frame showing that picture or a later one marks when the second is seen. At
        // 0.04 s a frame, frame 70 is seen at 2.8 s, and a beep at 2.85 s gives 50 ms.
        auto seen = std::find_if(numbers.begin(), numbers.end(), [&](int n) { return n >= picture; });
        if (seen == numbers.end())
            continue;
        offsets.push_back((beep.at_s - double(seen - numbers.begin()) * frame_s) * 1000);
    }
    return offsets;
}

}  // namespace test_support
