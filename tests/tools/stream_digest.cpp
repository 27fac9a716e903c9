// Streams a fixed set of clips through a server program and prints one line
// per stream: its packet count and a digest of its header and of every packet
// as it came over the wire. Run against two builds, the same lines show that
// they send the same bytes for the same input and settings:
//
//   stream_digest --program BUILD/vantrel [--media FOLDER]
//
// The clips are made with the ffmpeg tool into the media folder once and then
// reused, so that both builds stream the very same files. The program runs as
// a copy in a folder of its own (it writes Vantrel.ini beside itself),
// offscreen and on loopback only, and ends at SIGTERM after the last stream.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/md5.h>
#include <libavutil/mem.h>
}

#include "platform/tcp.h"
#include "tests/support/counting_clip.h"
#include "tests/support/media_clips.h"
#include "tests/support/pmp_reader.h"
#include "tests/support/protocol_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using test_support::CountingClip;
using test_support::CountingClipFormat;

constexpr const char* USAGE = "usage: stream_digest --program VANTREL [--media FOLDER]\n";
constexpr int START_LIMIT_S = 30;
constexpr int END_LIMIT_S = 10;
constexpr auto POLL = std::chrono::milliseconds(50);
// Packets a stream may carry beyond its header's count before the client hangs up.
constexpr size_t EXTRA_PACKETS = 10;

// One clip of the set: made by the ffmpeg tool (one or two steps), or a clip
// that shows its own time.
struct Clip {
    std::string name;
    std::vector<std::vector<std::string>> steps;  // ffmpeg arguments; each step's output is the next one's input
    bool counting = false;
    CountingClip timing;
    CountingClipFormat format;
};

std::vector<std::string> lavfi_film(const std::string& size, const std::string& rate, int seconds,
                                    const std::string& sound) {
    const std::string length = std::to_string(seconds);
    return {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=" + rate + ":duration=" + length,
            "-f", "lavfi", "-i", sound + ":duration=" + length};
}

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Several containers and codecs, sound of other rates and layouts, sound only,
// no sound, slide shows (their pictures seconds apart, and one picture under
// a long sound), sound that ends before the pictures, and a phone's picture
// stored on its side.
Clip made(const std::string& name, std::vector<std::vector<std::string>> steps) {
    Clip clip;
    clip.name = name;
    clip.steps = std::move(steps);
    return clip;
}

Clip counting(const std::string& name, const CountingClip& timing, const CountingClipFormat& format = {}) {
    Clip clip;
    clip.name = name;
    clip.counting = true;
    clip.timing = timing;
    clip.format = format;
    return clip;
}

std::vector<Clip> clip_set() {
    const std::string tone = "sine=frequency=440:sample_rate=44100";
    const std::vector<std::string> x264 = {"-c:v", "libx264", "-pix_fmt", "yuv420p"};
    return {
        made("film.avi", {joined(lavfi_film("640x360", "25", 12, tone), {"-c:v", "mpeg4", "-c:a", "libmp3lame"})}),
        made("film.mp4", {joined(lavfi_film("1280x720", "30000/1001", 10, "sine=frequency=300:sample_rate=48000"),
                                 joined(x264, {"-c:a", "aac"}))}),
        made("film.mkv", {joined(lavfi_film("854x480", "24", 8, "sine=frequency=500:sample_rate=22050"),
                                 joined(x264, {"-c:a", "libvorbis", "-ac", "1"}))}),
        made("film.ts", {joined(lavfi_film("720x576", "25", 8, tone), {"-c:v", "mpeg2video", "-c:a", "mp2"})}),
        made("song.mp3", {{"-f", "lavfi", "-i", tone + ":duration=20", "-c:a", "libmp3lame"}}),
        made("voice.wav", {{"-f", "lavfi", "-i", "sine=frequency=200:sample_rate=22050:duration=15", "-ac", "1"}}),
        made("silent.avi", {{"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=8", "-an", "-c:v", "mpeg4"}}),
        made("upright.mp4",
             {joined({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=6,transpose=cclock"}, x264),
              {"-c", "copy", "-metadata:s:v", "rotate=270"}}),
        counting("slides.mkv", {"1/4", 40, -1, 0, ""},
                 {true, 0, {"-c:v", "libx264", "-x264-params", "b-adapt=0", "-c:a", "aac"}}),
        counting("still.mp4", {"25", 0.04, 20, 5, ""}),
        counting("shortsound.avi", {"25", 30, 10, 0, ""}),
    };
}

bool make(const Clip& clip, const std::string& folder) {
    const std::string path = folder + "/" + clip.name;
    if (fs::exists(path))
        return true;
    if (clip.counting)
        return test_support::MakeCountingClip(clip.timing, path, clip.format);
    std::string input;
    for (size_t i = 0; i < clip.steps.size(); ++i) {
        const bool last = i + 1 == clip.steps.size();
        const std::string out = last ? path : folder + "/step" + std::to_string(i) + "-" + clip.name;
        std::vector<std::string> args = clip.steps[i];
        if (!input.empty())
            args.insert(args.begin(), {"-i", input});
        if (!test_support::make_clip(args, out))
            return false;
        input = out;
    }
    for (size_t i = 0; i + 1 < clip.steps.size(); ++i)
        fs::remove(folder + "/step" + std::to_string(i) + "-" + clip.name);
    return true;
}

// One stream of the set: a clip with a start time ("stime=", "" for none)
// and a frame-rate divider (as "listdir" sets it).
struct Case {
    std::string clip;
    std::string stime;
    std::string divider = "1";
};

std::vector<Case> case_set() {
    return {
        {"film.avi", "", "1"},
        {"film.avi", "4.5", "1"},
        {"film.avi", "", "2"},
        {"film.avi", "6", "1.5"},
        {"film.mp4", "", "1"},
        {"film.mp4", "3", "1"},
        {"film.mp4", "", "1.25"},
        {"film.mkv", "", "1"},
        {"film.mkv", "2.5", "1"},
        {"film.ts", "", "1"},
        {"film.ts", "4", "1"},
        {"song.mp3", "", "1"},
        {"song.mp3", "7", "1"},
        {"voice.wav", "", "1"},
        {"silent.avi", "", "1"},
        {"upright.mp4", "", "1"},
        {"slides.mkv", "", "1"},
        {"slides.mkv", "13.5", "1"},
        {"still.mp4", "", "1"},
        {"shortsound.avi", "", "1"},
        {"shortsound.avi", "", "1.75"},
    };
}

// A copy of the program in a folder of its own, serving the media folder on
// port; ended with SIGTERM (or killed after a bound) when the object goes.
class ServerProgram {
public:
    ServerProgram(const std::string& original, const std::string& folder, const std::string& media, uint16_t port)
        : folder_(folder), port_(port) {
        fs::remove_all(folder);
        fs::create_directories(folder);
        const std::string program = folder + "/vantrel";
        fs::copy_file(original, program);
        std::ofstream(folder + "/Vantrel.ini")
            << "[StreamSettings]\nnmoviepaths=1\nmoviepath_1=" << media << "\nmovieBitrate=600\naudioBitrate=128\n"
            << "serverPort=" << port << "\nextensionList=AVI,MP4,MKV,TS,MP3,WAV\n";
        std::vector<std::string> variables = {"QT_QPA_PLATFORM=offscreen", "VANTREL_LISTEN_LOOPBACK=1"};
        for (char** variable = environ; *variable; ++variable)
            variables.emplace_back(*variable);
        std::vector<char*> envp;
        for (std::string& variable : variables)
            envp.push_back(&variable[0]);
        envp.push_back(nullptr);
        std::string path = program;
        char* argv[] = {&path[0], nullptr};
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
            pid_ = -1;
    }
    ~ServerProgram() {
        if (pid_ > 0)
            end();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    ServerProgram(const ServerProgram&) = delete;
    ServerProgram& operator=(const ServerProgram&) = delete;

    bool listening() const {
        for (int i = 0; pid_ > 0 && i < START_LIMIT_S * 20; ++i) {
            if (test_support::ProtocolConnection(port_).connected())
                return true;
            std::this_thread::sleep_for(POLL);
        }
        return false;
    }

private:
    void end() {
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < END_LIMIT_S * 20; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
                return;
            std::this_thread::sleep_for(POLL);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    std::string folder_;
    uint16_t port_;
    pid_t pid_ = -1;
};

uint16_t unused_port() {
    const platform::ListenResult probe = platform::listen_tcp(0, true);
    return platform::local_port(probe.socket);
}

class Md5 {
public:
    Md5() : context_(av_md5_alloc()) { av_md5_init(context_); }
    ~Md5() { av_free(context_); }
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;
    void add(const std::string& bytes) {
        av_md5_update(context_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    std::string hex() {
        uint8_t sum[16];
        av_md5_final(context_, sum);
        char text[33];
        for (int i = 0; i < 16; ++i)
            std::snprintf(text + 2 * i, 3, "%02x", sum[i]);
        return text;
    }

private:
    AVMD5* context_;
};

std::string le32(uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[size_t(i)] = char(uint8_t(value >> (8 * i)));
    return bytes;
}

// The line of one stream: what the client received, digested.
std::string stream_line(uint16_t port, const std::string& media, const Case& c) {
    test_support::ListDir(port, test_support::ListDirRequest(media, 65536, "&framediv=" + c.divider));
    std::string open = "streamopen filename=" + c.clip + ".pmp";
    if (!c.stime.empty())
        open += "&stime=" + c.stime;
    const std::optional<int32_t> handle = test_support::StreamOpen(port, open);
    std::string label = c.clip + (c.stime.empty() ? "" : " stime=" + c.stime) + " div=" + c.divider;
    if (!handle || *handle < 1)
        return label + ": no handle";
    const test_support::RawReply header = test_support::Stream2Header(port, *handle);
    if (header.bytes.size() != 56)
        return label + ": no header";
    const test_support::ReceivedStream received = test_support::ReceiveStream(
        port, *handle, header.bytes, test_support::PmpHeaderFrameCount(header.bytes) + EXTRA_PACKETS);
    Md5 header_sum, packets_sum;
    header_sum.add(header.bytes);
    for (const test_support::PmpPacket& packet : received.packets) {
        packets_sum.add(le32(packet.size_word));
        packets_sum.add(test_support::PacketBody(packet));
    }
    char line[256];
    std::snprintf(line, sizeof line, "%-36s %6zu packets  header %s  packets %s", label.c_str(),
                  received.packets.size(), header_sum.hex().substr(0, 12).c_str(), packets_sum.hex().c_str());
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    std::string program, media = (fs::temp_directory_path() / "vantrel-stream-digest-media").string();
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if ((option == "--program" || option == "--media") && i + 1 < argc) {
            (option == "--program" ? program : media) = argv[++i];
        } else {
            std::fputs(USAGE, stderr);
            return 2;
        }
    }
    if (program.empty()) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    program = fs::absolute(program).string();
    media = fs::absolute(media).string();
    fs::create_directories(media);
    for (const Clip& clip : clip_set()) {
        if (!make(clip, media)) {
            std::fprintf(stderr, "stream_digest: ffmpeg could not make %s\n", clip.name.c_str());
            return 1;
        }
    }
    const uint16_t port = unused_port();
    const ServerProgram server(program, media + "-server-" + std::to_string(::getpid()), media, port);
    if (!server.listening()) {
        std::fprintf(stderr, "stream_digest: %s did not listen on port %u\n", program.c_str(), unsigned(port));
        return 1;
    }
    for (const Case& c : case_set()) {
        std::printf("%s\n", stream_line(port, media, c).c_str());
        std::fflush(stdout);
    }
    return 0;
}
