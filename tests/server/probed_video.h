#pragma once
// What FFmpeg's own tools say of the pictures a received stream rebuilds.

#include <string>

namespace test_support {

// What ffprobe says of one entry of the video stream ("stream=sample_aspect_ratio"),
// without the line's end; "" when it has none.
std::string ProbedVideoEntry(const std::string& path, const std::string& entry);

// A stream's sample aspect ("51:160").
inline std::string SampleAspect(const std::string& path) {
    return ProbedVideoEntry(path, "stream=sample_aspect_ratio");
}

// Picture number index (from 0) of a file, as raw bytes of pix_fmt after the
// filters (none when empty); "" when the file has no such picture.
std::string DecodedPicture(const std::string& path, int index, const std::string& pix_fmt,
                           const std::string& filters = "");

}  // namespace test_support
