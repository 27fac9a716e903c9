/*
 * Runs FFmpeg's command-line tools on a file and returns what they print: ffprobe's value for one
 * video-stream entry, trimmed of line ends, or ffmpeg's raw bytes for one picture, picked by its
 * number and passed through optional filters.
 */
#include "tests/server/probed_video.h"

#include "tests/support/pmp_reader.h"

namespace test_support {

std::string ProbedVideoEntry(const std::string& path, const std::string& entry) {
    std::string text = RunCommand("ffprobe -v error -select_streams v -show_entries " + entry +
                                  " -of default=nw=1:nk=1 '" + path + "'");
    // Strips every trailing newline or carriage return, so a probed "4:3" compares equal to the
    // literal.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

std::string DecodedPicture(const std::string& path, int index, const std::string& pix_fmt,
                           const std::string& filters) {
    // The comma is escaped so the filter graph does not split inside eq; index 15 with no filters
    // gives "select=eq(n\,15)".
    const std::string chain = "select=eq(n\\," + std::to_string(index) + ")" + (filters.empty() ? "" : "," + filters);
    return RunCommand("ffmpeg -nostdin -v quiet -i '" + path + "' -vf '" + chain +
                      "' -frames:v 1 -f rawvideo -pix_fmt " + pix_fmt + " -");
}

}  // namespace test_support
