// Clients that stop cooperating, each beside another client's "listdir",
// over real sockets: connections that send nothing, a listing nobody reads,
// a stream whose client neither reads nor acknowledges. The one server thread
// answers the listing in time all the same, and ends the uncooperative
// connection as it does.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/tcp.h"
#include "server/pending_requests.h"
#include "server/server_thread.h"
#include "server/stream_packets.h"
#include "stream/stream_state.h"
#include "tests/support/files.h"
#include "tests/support/media_clips.h"
#include "tests/support/pmp_reader.h"
#include "tests/support/protocol_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"
#include "tests/support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using test_support::ProtocolConnection;

// The stream's give-way limit, shortened.
constexpr int GIVE_WAY_MS = 1000;
// What a loaded machine or a sanitizer build may add to a limit.
constexpr int MARGIN_MS = 20000;
// A folder of this many files, each entry about 100 bytes: a listing of
// about 180 KB.
constexpr int BIG_FOLDER_FILES = 1800;
constexpr size_t BIG_FOLDER_NAME_LENGTH = 80;
// Set before connecting, so that a reply the client does not read fills it
// after a few kilobytes.
constexpr int SMALL_RECEIVE_BUFFER = 4096;

// A client that reads nothing, with a small receive buffer.
platform::Socket ConnectNonReader(uint16_t port) {
    platform::Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    platform::set_int_option(socket, SOL_SOCKET, SO_RCVBUF, SMALL_RECEIVE_BUFFER);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return platform::Socket();
    return socket;
}

// Still open and silent on the server's side: nothing to read, no end.
bool StillOpen(ProtocolConnection& connection) {
    return !connection.receive_exact(1, 0) && !connection.closed();
}

// Everything the server still sends, until it closes.
std::string RestOfReply(const platform::Socket& socket, bool& closed) {
    std::string bytes;
    char block[65536];
    long got;
    while ((got = platform::receive_some(socket, block, sizeof block, MARGIN_MS)) > 0)
        bytes.append(block, size_t(got));
    closed = got == 0;
    return bytes;
}

class UncooperativeClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::copy_file(test_support::test_clip(test_support::clip_kind::mpeg4_mp3_avi),
                                   media_.file("clip.avi"));
        std::filesystem::create_directory(big_folder());
        for (int i = 0; i < BIG_FOLDER_FILES; ++i) {
            std::string name = std::to_string(i);
            name.insert(0, BIG_FOLDER_NAME_LENGTH - name.size(), 'n');
            test_support::write_text(big_folder() + "/" + name + ".avi", "");
        }
        SetStreamGiveWayLimit(GIVE_WAY_MS);
        StartServer();
    }

    void StartServer() {
        server_ = std::make_unique<test_support::TestServer>(
            [&](CVantrelDlg& record) { record.m_moviePaths = {media_.path()}; });
    }

    void TearDown() override {
        server_.reset();
        SetStreamGiveWayLimit(STREAM_GIVE_WAY_MS);
        SetRequestReadTimeout(REQUEST_READ_TIMEOUT_MS);
        EXPECT_EQ(transcode_running.load(), 0);
    }

    std::string big_folder() const { return media_.file("many"); }
    uint16_t port() const { return server_->port(); }

    struct TimedListing {
        bool whole = false;
        long long ms = 0;
    };
    // Another client's listing of the media folder, waited for at most limit_ms.
    TimedListing OtherClientsListing(int limit_ms) {
        const Clock::time_point start = Clock::now();
        const test_support::RawReply reply =
            test_support::SendRequest(port(), test_support::ListDirRequest(media_.path(), 4096), limit_ms);
        TimedListing listing;
        listing.whole = test_support::ParseListDirReply(reply).well_formed;
        listing.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        return listing;
    }

    // "listdir", "streamopen" and "stream2header" of the clip: its handle.
    int OpenClip() {
        test_support::ListDir(port(), test_support::ListDirRequest(media_.path(), 4096));
        const std::optional<int32_t> handle = test_support::StreamOpen(port(), "streamopen filename=clip.avi.pmp");
        EXPECT_TRUE(handle && *handle >= 1 && *handle <= INPUT_SLOT_COUNT);
        EXPECT_EQ(test_support::Stream2Header(port(), handle.value_or(0)).bytes.size(), 56u);
        return handle.value_or(0);
    }

    test_support::TempDir media_{"uncooperative-media"};
    std::unique_ptr<test_support::TestServer> server_;
};

// Connections that send nothing, all at once, and more than the server takes
// in together: a listing asked for after them is answered while they are all
// still waiting for their limit, and then each is closed without a reply.
TEST_F(UncooperativeClientTest, SilentConnectionsAtOnceDelayNoListing) {
    constexpr size_t STILL_OPEN_CHECKED = 24;
    for (const size_t count : {STILL_OPEN_CHECKED, MAX_PENDING_CONNECTIONS + 16}) {
        SCOPED_TRACE(std::to_string(count) + " silent connections");
        std::vector<std::unique_ptr<ProtocolConnection>> silent;
        for (size_t i = 0; i < count; ++i) {
            silent.push_back(std::make_unique<ProtocolConnection>(port()));
            ASSERT_TRUE(silent.back()->connected());
        }
        const TimedListing listing = OtherClientsListing(REQUEST_READ_TIMEOUT_MS + MARGIN_MS);
        EXPECT_TRUE(listing.whole) << "after " << listing.ms << " ms";
        // The newest ones: a flood beyond the server's places closes the oldest first.
        for (size_t i = count - STILL_OPEN_CHECKED; i < count; ++i)
            EXPECT_TRUE(StillOpen(*silent[i])) << "the listing waited for silent connection " << i;
        for (const auto& connection : silent) {
            EXPECT_EQ(connection->receive_all(REQUEST_READ_TIMEOUT_MS + MARGIN_MS), "");
            EXPECT_TRUE(connection->closed());
        }
    }
}

// A client asks for a listing of about 180 KB and reads none of it: the reply
// is cut once the client has taken nothing for the send limit, and the other
// client's listing is answered.
TEST_F(UncooperativeClientTest, AListingNobodyReadsIsCutAndTheNextOneAnswered) {
    const platform::Socket hostile = ConnectNonReader(port());
    ASSERT_TRUE(hostile.valid());
    const std::string request = test_support::ListDirRequest(big_folder(), 1000000);
    ASSERT_TRUE(platform::send_all(hostile, request.data(), request.size()));

    const TimedListing listing = OtherClientsListing(platform::SEND_STALL_LIMIT_MS + MARGIN_MS);
    EXPECT_TRUE(listing.whole) << "after " << listing.ms << " ms";

    bool closed = false;
    const std::string reply = RestOfReply(hostile, closed);
    EXPECT_TRUE(closed);
    ASSERT_GE(reply.size(), 4u);
    const uint32_t announced = test_support::ReadLittleEndian32(reply, 0);
    EXPECT_GT(announced, uint32_t(BIG_FOLDER_FILES * BIG_FOLDER_NAME_LENGTH));
    EXPECT_LT(reply.size(), 4 + size_t(announced)) << "the listing was sent whole to a client that did not read";
}

// A stream whose client stops taking part gives way to the other client's
// listing once the client has neither read nor acknowledged for the limit;
// the listing frees the transcoder, and the next stream plays whole.
TEST_F(UncooperativeClientTest, AStalledStreamGivesWayToAListing) {
    enum class Hostile { ReadsOnePacketNeverAcknowledges, NeverReads };
    const struct {
        const char* what;
        Hostile hostile;
    } cases[] = {
        {"reads one packet, never acknowledges", Hostile::ReadsOnePacketNeverAcknowledges},
        {"never reads", Hostile::NeverReads},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int handle = OpenClip();
        const std::string request = "streampackets fd=" + std::to_string(handle) + "&packet=0";
        platform::Socket non_reader;
        std::unique_ptr<ProtocolConnection> non_acknowledger;
        if (c.hostile == Hostile::NeverReads) {
            non_reader = ConnectNonReader(port());
            ASSERT_TRUE(platform::send_all(non_reader, request.data(), request.size()));
        } else {
            non_acknowledger = std::make_unique<ProtocolConnection>(port());
            ASSERT_TRUE(non_acknowledger->send(request));
            ASSERT_TRUE(test_support::ReadPmpPacket(*non_acknowledger, false).has_value());
        }

        const TimedListing listing = OtherClientsListing(GIVE_WAY_MS + MARGIN_MS);
        EXPECT_TRUE(listing.whole) << "after " << listing.ms << " ms";
        bool closed = false;
        if (c.hostile == Hostile::NeverReads) {
            RestOfReply(non_reader, closed);
        } else {
            non_acknowledger->receive_all(MARGIN_MS);
            closed = non_acknowledger->closed();
        }
        EXPECT_TRUE(closed) << "the stalled stream was not ended";
        EXPECT_TRUE(test_support::eventually([] { return transcode_running.load() == 0; }, 30));
    }
    const test_support::ReceivedStream next =
        test_support::OpenAndReceiveStream(port(), media_.path(), "clip.avi");
    EXPECT_TRUE(next.ended);
    EXPECT_EQ(next.packets.size(), test_support::PmpHeaderFrameCount(next.header) - 1);
}

// The program ends while connections wait to be heard, with the server idle
// or in a stream whose client pauses while a request waits behind it: the
// stop does not wait for any of them.
TEST_F(UncooperativeClientTest, AStopWithConnectionsPendingIsPrompt) {
    constexpr int LONG_LIMIT_MS = 120000;
    constexpr int SILENT_COUNT = 8;
    constexpr auto PROMPT = std::chrono::seconds(10);
    SetRequestReadTimeout(LONG_LIMIT_MS);
    SetStreamGiveWayLimit(LONG_LIMIT_MS);
    for (const bool streaming : {false, true}) {
        SCOPED_TRACE(streaming ? "in a paused stream" : "idle");
        if (!server_)
            StartServer();
        std::unique_ptr<ProtocolConnection> paused;
        std::unique_ptr<ProtocolConnection> waiting;
        if (streaming) {
            const int handle = OpenClip();
            paused = std::make_unique<ProtocolConnection>(port());
            ASSERT_TRUE(paused->send("streampackets fd=" + std::to_string(handle) + "&packet=0"));
            ASSERT_TRUE(test_support::ReadPmpPacket(*paused, false).has_value());
            waiting = std::make_unique<ProtocolConnection>(port());
            ASSERT_TRUE(waiting->send(test_support::ListDirRequest(media_.path(), 4096)));
        }
        std::vector<std::unique_ptr<ProtocolConnection>> silent;
        for (int i = 0; i < SILENT_COUNT; ++i) {
            silent.push_back(std::make_unique<ProtocolConnection>(port()));
            ASSERT_TRUE(silent.back()->connected());
        }
        const uint16_t stopped_port = port();
        const Clock::time_point start = Clock::now();
        server_.reset();
        EXPECT_LT(Clock::now() - start, PROMPT);
        for (const auto& connection : silent) {
            EXPECT_EQ(connection->receive_all(MARGIN_MS), "");
            EXPECT_TRUE(connection->closed());
        }
        if (waiting) {
            waiting->receive_all(MARGIN_MS);
            EXPECT_TRUE(waiting->closed());
        }
        EXPECT_FALSE(ProtocolConnection(stopped_port).connected());
    }
}

}  // namespace
