// The colours a source shows, in every range and matrix it may be coded in,
// come out as the PSP decodes MPEG-4: limited-range BT.601. Colour bars of
// known RGB values are coded losslessly as each source, streamed through the
// server, and the rebuilt pictures are decoded as the PSP decodes them.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "tests/server/probed_video.h"
#include "tests/server/served_clips.h"
#include "tests/support/media_clips.h"
#include "tests/support/pmp_reader.h"

namespace {

constexpr int WIDTH = 480;
constexpr int HEIGHT = 272;
constexpr int BARS = 8;
constexpr int BAR_WIDTH = WIDTH / BARS;
// The middle of each bar, clear of the ringing and the chroma blur at its edges.
constexpr int BAR_MARGIN = 16;
constexpr int TOP_MARGIN = 24;

using Rgb = std::array<double, 3>;

// White, the 75 % bars of the SMPTE pattern, and black: the levels' ends and
// colours far apart in every matrix.
const std::array<Rgb, BARS> BAR_COLOURS = {{
    {255, 255, 255}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
    {191, 0, 191}, {191, 0, 0}, {0, 0, 191}, {0, 0, 0},
}};

// The least luma PSNR (dB) and the largest colour difference (CIEDE2000)
// of a bar against the source.
constexpr double MIN_LUMA_PSNR_DB = 50;
constexpr double MAX_COLOUR_DIFFERENCE = 2;

// The bars as an RGB picture: each channel an expression of the bar X lies in.
std::string bars_source(const std::string& size) {
    std::string channels;
    const char* names[] = {"r", "g", "b"};
    for (int c = 0; c < 3; ++c) {
        std::string expression = "0";
        for (int bar = 0; bar < BARS; ++bar)
            expression += "+" + std::to_string(int(BAR_COLOURS[bar][c])) + "*eq(floor(X*" + std::to_string(BARS) +
                          "/W)\\," + std::to_string(bar) + ")";
        channels += std::string(c ? ":" : "") + names[c] + "='" + expression + "'";
    }
    // Made at one pixel a bar, then widened, as the expressions are slow.
    return "color=c=black:size=8x2:rate=25:duration=1,format=gbrp,geq=" + channels + ",scale=" + size +
           ":flags=neighbor";
}

// CIE L*a*b* of an sRGB colour (D65).
Rgb to_lab(const Rgb& rgb) {
    auto linear = [](double v) {
        v /= 255;
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    const double r = linear(rgb[0]), g = linear(rgb[1]), b = linear(rgb[2]);
    const double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    const double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
    auto f = [](double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; };
    return {116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
}

// The CIEDE2000 colour difference of two sRGB colours.
double ciede2000(const Rgb& first, const Rgb& second) {
    constexpr double PI = 3.14159265358979323846;
    auto degrees = [](double radians) { return radians * 180 / PI; };
    auto radians = [](double deg) { return deg * PI / 180; };
    const Rgb p = to_lab(first), q = to_lab(second);
    const double c_mean = (std::hypot(p[1], p[2]) + std::hypot(q[1], q[2])) / 2;
    const double g = 0.5 * (1 - std::sqrt(std::pow(c_mean, 7) / (std::pow(c_mean, 7) + std::pow(25.0, 7))));
    const double a1 = (1 + g) * p[1], a2 = (1 + g) * q[1];
    const double c1 = std::hypot(a1, p[2]), c2 = std::hypot(a2, q[2]);
    auto hue = [&](double a, double b) {
        const double h = a == 0 && b == 0 ? 0 : degrees(std::atan2(b, a));
        return h < 0 ? h + 360 : h;
    };
    const double h1 = hue(a1, p[2]), h2 = hue(a2, q[2]);
    double dh = c1 * c2 == 0 ? 0 : h2 - h1;
    if (dh > 180)
        dh -= 360;
    else if (dh < -180)
        dh += 360;
    const double dl = q[0] - p[0], dc = c2 - c1;
    const double d_hue = 2 * std::sqrt(c1 * c2) * std::sin(radians(dh / 2));
    const double l_mean = (p[0] + q[0]) / 2, c_prime_mean = (c1 + c2) / 2;
    double h_mean = h1 + h2;
    if (c1 * c2 != 0) {
        if (std::fabs(h1 - h2) <= 180)
            h_mean /= 2;
        else
            h_mean = h_mean < 360 ? (h_mean + 360) / 2 : (h_mean - 360) / 2;
    }
    const double t = 1 - 0.17 * std::cos(radians(h_mean - 30)) + 0.24 * std::cos(radians(2 * h_mean)) +
                     0.32 * std::cos(radians(3 * h_mean + 6)) - 0.20 * std::cos(radians(4 * h_mean - 63));
    const double sl = 1 + 0.015 * std::pow(l_mean - 50, 2) / std::sqrt(20 + std::pow(l_mean - 50, 2));
    const double sc = 1 + 0.045 * c_prime_mean, sh = 1 + 0.015 * c_prime_mean * t;
    const double rc = 2 * std::sqrt(std::pow(c_prime_mean, 7) / (std::pow(c_prime_mean, 7) + std::pow(25.0, 7)));
    const double rt = -std::sin(radians(2 * 30 * std::exp(-std::pow((h_mean - 275) / 25, 2)))) * rc;
    return std::sqrt(std::pow(dl / sl, 2) + std::pow(dc / sc, 2) + std::pow(d_hue / sh, 2) +
                     rt * (dc / sc) * (d_hue / sh));
}

// Limited-range BT.601 luma of an RGB colour.
double bt601_luma(const Rgb& rgb) {
    return 16 + 219 * (0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]) / 255;
}

// Visits the middle of each bar of a 480x272 picture of channels bytes a pixel.
template <typename Visit>
void for_each_bar_pixel(const std::string& picture, int channels, Visit visit) {
    for (int bar = 0; bar < BARS; ++bar)
        for (int y = TOP_MARGIN; y < HEIGHT - TOP_MARGIN; ++y)
            for (int x = bar * BAR_WIDTH + BAR_MARGIN; x < (bar + 1) * BAR_WIDTH - BAR_MARGIN; ++x)
                visit(bar, reinterpret_cast<const unsigned char*>(picture.data()) +
                               (size_t(y) * WIDTH + size_t(x)) * size_t(channels));
}

// Each bar's mean colour.
std::array<Rgb, BARS> bar_means(const std::string& rgb_picture) {
    std::array<Rgb, BARS> sums{};
    std::array<int, BARS> counts{};
    for_each_bar_pixel(rgb_picture, 3, [&](int bar, const unsigned char* pixel) {
        for (int c = 0; c < 3; ++c)
            sums[bar][c] += pixel[c];
        ++counts[bar];
    });
    for (int bar = 0; bar < BARS; ++bar)
        for (double& channel : sums[bar])
            channel /= std::max(1, counts[bar]);
    return sums;
}

// The luma PSNR of the bars' middles against the source's BT.601 luma.
double luma_psnr_db(const std::string& grey_picture) {
    double squares = 0;
    long count = 0;
    for_each_bar_pixel(grey_picture, 1, [&](int bar, const unsigned char* pixel) {
        squares += std::pow(pixel[0] - bt601_luma(BAR_COLOURS[bar]), 2);
        ++count;
    });
    const double mse = squares / double(std::max(1L, count));
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// The picture looked at, well after the first: the encoder has settled.
constexpr int PICTURE = 15;

class PictureColours : public ServedClips {
protected:
    // Streams the clip and checks the colours of one of its rebuilt pictures,
    // as the PSP decodes them, against the bars'.
    void expect_colours_shown(const std::string& name) {
        const test_support::ReceivedStream received = stream(name);
        ASSERT_GT(received.packets.size(), 10u);
        const Rebuilt files = rebuild(received);
        const std::string rgb = test_support::DecodedPicture(files.pictures, PICTURE, "rgb24",
                                                             "scale=in_color_matrix=bt601:in_range=tv");
        // The luma plane as coded, before any conversion.
        const std::string grey =
            test_support::DecodedPicture(files.pictures, PICTURE, "yuv420p").substr(0, size_t(WIDTH) * HEIGHT);
        ASSERT_EQ(rgb.size(), size_t(WIDTH) * HEIGHT * 3);
        ASSERT_EQ(grey.size(), size_t(WIDTH) * HEIGHT);

        const double psnr = luma_psnr_db(grey);
        EXPECT_GE(psnr, MIN_LUMA_PSNR_DB);
        const std::array<Rgb, BARS> shown = bar_means(rgb);
        double worst = 0;
        for (int bar = 0; bar < BARS; ++bar) {
            const double difference = ciede2000(BAR_COLOURS[bar], shown[bar]);
            worst = std::max(worst, difference);
            EXPECT_LT(difference, MAX_COLOUR_DIFFERENCE)
                << "bar " << bar << " shown as (" << shown[bar][0] << ", " << shown[bar][1] << ", " << shown[bar][2]
                << ")";
        }
        std::printf("%s: luma PSNR %.1f dB, largest colour difference %.2f\n", name.c_str(), psnr, worst);
    }
};

TEST_F(PictureColours, EverySourceIsShownInTheColoursItHas) {
    struct Case {
        const char* name;
        const char* size;
        const char* matrix;  // as the scale filter and the encoders name it
        const char* range;
        std::vector<std::string> coding;  // lossless
        const char* encoder;
        bool turned = false;  // stored on its side, with the display matrix that turns it back
    };
    const std::vector<std::string> x264 = {"-c:v", "libx264", "-qp", "0", "-pix_fmt", "yuv420p"};
    const std::vector<std::string> vp9 = {"-c:v", "libvpx-vp9", "-lossless", "1", "-pix_fmt", "yuv420p"};
    const std::vector<std::string> x265 = {"-c:v", "libx265", "-x265-params", "lossless=1:log-level=error",
                                           "-pix_fmt", "yuv420p10le"};
    const Case cases[] = {
        {"sd_bt601.mp4", "640x480", "bt601", "tv", x264, "libx264"},
        {"hd_bt709.mp4", "1280x720", "bt709", "tv", x264, "libx264"},
        // Full range in a pixel format that does not say so, at the
        // output's own size (the pictures need no scaling).
        {"full_range_vp9.webm", "480x272", "bt601", "pc", vp9, "libvpx-vp9"},
        {"full_range_hevc10.mp4", "640x360", "bt601", "pc", x265, "libx265"},
        {"hd_bt709_full_range_hevc10.mp4", "1280x720", "bt709", "pc", x265, "libx265"},
        {"hd_bt709_hevc10.mp4", "1280x720", "bt709", "tv", x265, "libx265"},
        // A phone's HD video: turned and converted by the same filters.
        {"phone_bt709_turned.mp4", "1280x720", "bt709", "tv", x264, "libx264", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!test_support::ffmpeg_has_encoder(c.encoder)) {
            std::printf("skipped %s: the ffmpeg tool has no %s\n", c.name, c.encoder);
            continue;
        }
        const std::string tag = std::string(c.matrix) == "bt601" ? "smpte170m" : c.matrix;
        std::vector<std::string> args = {"-f", "lavfi", "-i", bars_source(c.size), "-vf",
                                         std::string("scale=out_color_matrix=") + c.matrix + ":out_range=" + c.range +
                                             (c.turned ? ",transpose=cclock" : "")};
        args.insert(args.end(), c.coding.begin(), c.coding.end());
        args.insert(args.end(), {"-colorspace", tag, "-color_range", c.range});
        const std::string made = c.turned ? work_.file(c.name) : media_.file(c.name);
        ASSERT_TRUE(test_support::make_clip(args, made));
        // This release writes the tag as a display matrix only when it copies the stream.
        if (c.turned) {
            ASSERT_TRUE(test_support::make_clip({"-i", made, "-c", "copy", "-metadata:s:v", "rotate=270"},
                                                media_.file(c.name)));
        }
        expect_colours_shown(c.name);
        if (c.turned) {
            SCOPED_TRACE("scaled and filtered in line");
            transcoder_thread_count = 1;
            expect_colours_shown(c.name);
            transcoder_thread_count = 0;
        }
    }
}

}  // namespace
