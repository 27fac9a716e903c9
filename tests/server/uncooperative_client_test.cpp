// Clients that stop cooperating, each beside another client's "listdir",
// over real sockets: connections that send nothing, a flood of them, a
// listing nobody reads, requests that stall queued up, a stream whose client
// neither reads nor acknowledges or barely does, one that closes its side.
// The one server thread answers the listing in time all the same, and ends
// the uncooperative connection as it does. The clients play distinct hosts,
// each connecting from its own loopback address.

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp.h"
#include "server/pending_requests.h"
#include "server/server_thread.h"
#include "server/stream_packets.h"
#include "stream/stream_state.h"
#include "tests/support/counting_clip.h"
#include "tests/support/files.h"
#include "tests/support/media_clips.h"
#include "tests/support/pmp_reader.h"
#include "tests/support/protocol_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"
#include "tests/support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using test_support::LoopbackHost;
using test_support::ProtocolConnection;
using Connections = std::vector<std::unique_ptr<ProtocolConnection>>;

// The hosts: one that stops cooperating, and the others.
constexpr platform::PeerAddress HOSTILE_HOST = LoopbackHost(2);
constexpr platform::PeerAddress OTHER_HOST = LoopbackHost(3);
// Hosts that fill the server's places between them: 127.0.0.10 and on.
constexpr uint8_t FIRST_FILLING_HOST = 10;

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
// A read limit or give-way limit no test reaches.
constexpr int LONG_LIMIT_MS = 120000;
// The short clip: its whole stream fits in the transcoder's ring.
constexpr double SHORT_CLIP_SECONDS = 2;
constexpr size_t SHORT_CLIP_FPS = 25;

// A client that reads nothing, with a small receive buffer.
platform::Socket ConnectNonReader(uint16_t port, platform::PeerAddress from = 0) {
    return platform::connect_loopback(port, from, SMALL_RECEIVE_BUFFER);
}

// Still open and silent on the server's side: nothing to read, no end.
bool StillOpen(ProtocolConnection& connection) {
    return !connection.receive_exact(1, 0) && !connection.closed();
}

// Connections from host that send nothing, opened one after another.
Connections SilentConnections(uint16_t port, platform::PeerAddress host, size_t count) {
    Connections silent;
    for (size_t i = 0; i < count; ++i) {
        silent.push_back(std::make_unique<ProtocolConnection>(port, host));
        EXPECT_TRUE(silent.back()->connected());
    }
    return silent;
}

int RemainingMs(Clock::time_point deadline) {
    return int(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
}

// The connection is closed without a reply within limit_ms.
bool ClosedWithoutReply(ProtocolConnection& connection, int limit_ms) {
    return connection.receive_all(limit_ms).empty() && connection.closed();
}

// Everything the server still sends on the connection, until it closes.
test_support::RawReply ReplyOf(ProtocolConnection& connection) {
    test_support::RawReply reply;
    reply.connected = connection.connected();
    reply.bytes = connection.receive_all(MARGIN_MS);
    reply.closed = connection.closed();
    return reply;
}

// A host that keeps count connections open that send nothing, and opens a
// new one for each the server closes, until it is destroyed.
class SilentFlood {
public:
    SilentFlood(uint16_t port, platform::PeerAddress host, size_t count)
        : thread_([this, port, host, count] { Run(port, host, count); }) {}
    ~SilentFlood() {
        stop_ = true;
        thread_.join();
    }
    SilentFlood(const SilentFlood&) = delete;
    SilentFlood& operator=(const SilentFlood&) = delete;

    size_t opened() const { return opened_.load(); }

private:
    static constexpr int LOOK_MS = 10;

    void Run(uint16_t port, platform::PeerAddress host, size_t count) {
        std::vector<platform::Socket> open;
        while (!stop_) {
            while (open.size() < count && !stop_) {
                platform::Socket socket = platform::connect_loopback(port, host);
                if (!socket.valid())
                    break;
                open.push_back(std::move(socket));
                ++opened_;
            }
            std::vector<pollfd> polled;
            for (const platform::Socket& socket : open)
                polled.push_back({socket.fd(), POLLIN, 0});
            ::poll(polled.data(), polled.size(), LOOK_MS);
            // The server sends a silent client nothing: whatever it tells is its close.
            for (size_t i = polled.size(); i-- > 0;) {
                if (polled[i].revents != 0)
                    open.erase(open.begin() + long(i));
            }
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<size_t> opened_{0};
    std::thread thread_;
};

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
        ASSERT_TRUE(test_support::MakeCountingClip({std::to_string(SHORT_CLIP_FPS), SHORT_CLIP_SECONDS, -1, 0, ""},
                                                   media_.file("short.avi")));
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
    std::string Listing() const { return test_support::ListDirRequest(media_.path(), 4096); }

    // Another client's listing of the media folder, waited for at most limit_ms.
    TimedListing OtherClientsListing(int limit_ms, platform::PeerAddress from = OTHER_HOST) {
        const Clock::time_point start = Clock::now();
        const test_support::RawReply reply = test_support::SendRequest(port(), Listing(), limit_ms, from);
        TimedListing listing;
        listing.whole = test_support::ParseListDirReply(reply).well_formed;
        listing.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        return listing;
    }

    struct OpenedClip {
        int handle = 0;
        std::string header;
        uint32_t frames = 0;
        std::string request;  // its "streampackets"
    };
    // "listdir", "streamopen" and "stream2header" of the clip.
    OpenedClip OpenClip(const std::string& name = "clip.avi") {
        test_support::ListDir(port(), Listing());
        const std::optional<int32_t> handle = test_support::StreamOpen(port(), "streamopen filename=" + name + ".pmp");
        EXPECT_TRUE(handle && *handle >= 1 && *handle <= INPUT_SLOT_COUNT);
        OpenedClip clip;
        clip.handle = handle.value_or(0);
        clip.header = test_support::Stream2Header(port(), clip.handle).bytes;
        EXPECT_EQ(clip.header.size(), 56u);
        if (clip.header.size() == 56)
            clip.frames = test_support::PmpHeaderFrameCount(clip.header);
        clip.request = "streampackets fd=" + std::to_string(clip.handle) + "&packet=0";
        return clip;
    }

    test_support::TempDir media_{"uncooperative-media"};
    std::unique_ptr<test_support::TestServer> server_;
};

// Connections from one host that send nothing, all at once, up to the
// host's share of the server's places and far more: another host's listing
// asked for after them is answered while they are all still waiting for
// their limit, and then each is closed without a reply.
TEST_F(UncooperativeClientTest, SilentConnectionsAtOnceDelayNoListing) {
    for (const size_t count : {MAX_SILENT_PER_PEER, MAX_PENDING_CONNECTIONS + 16}) {
        SCOPED_TRACE(std::to_string(count) + " silent connections");
        const Connections silent = SilentConnections(port(), HOSTILE_HOST, count);
        const TimedListing listing = OtherClientsListing(REQUEST_READ_TIMEOUT_MS + MARGIN_MS);
        EXPECT_TRUE(listing.whole) << "after " << listing.ms << " ms";
        // The newest ones: a host past its share gives up its oldest first.
        for (size_t i = count - MAX_SILENT_PER_PEER; i < count; ++i)
            EXPECT_TRUE(StillOpen(*silent[i])) << "the listing waited for silent connection " << i;
        for (const auto& connection : silent)
            EXPECT_TRUE(ClosedWithoutReply(*connection, REQUEST_READ_TIMEOUT_MS + MARGIN_MS));
    }
}

// A host opens twice its share of silent connections, after another host
// opened two: the first host gives up its own oldest at once, long before
// their limit, and the other host keeps its places and is served.
TEST_F(UncooperativeClientTest, AHostPastItsShareGivesUpOnlyItsOwnConnections) {
    SetRequestReadTimeout(LONG_LIMIT_MS);
    const Connections other = SilentConnections(port(), OTHER_HOST, 2);
    const Connections flood = SilentConnections(port(), HOSTILE_HOST, 2 * MAX_SILENT_PER_PEER);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(MARGIN_MS);
    for (size_t i = 0; i < MAX_SILENT_PER_PEER; ++i)
        EXPECT_TRUE(ClosedWithoutReply(*flood[i], RemainingMs(deadline))) << "connection " << i;
    for (size_t i = MAX_SILENT_PER_PEER; i < flood.size(); ++i)
        EXPECT_TRUE(StillOpen(*flood[i])) << "connection " << i;
    for (const auto& connection : other) {
        ASSERT_TRUE(StillOpen(*connection)) << "a host lost a place to another";
        ASSERT_TRUE(connection->send("ping"));
        EXPECT_EQ(connection->receive_all(MARGIN_MS), "-1");
    }
}

// Hosts hold every place between them, a share each; a new host's
// connections take their places from the hosts holding the most, each from
// the one whose connection has been silent longest.
TEST_F(UncooperativeClientTest, AFullTableTakesItsPlacesFromTheHostsHoldingTheMost) {
    SetRequestReadTimeout(LONG_LIMIT_MS);
    constexpr size_t HOSTS = MAX_PENDING_CONNECTIONS / MAX_SILENT_PER_PEER;
    std::vector<Connections> held;
    for (size_t host = 0; host < HOSTS; ++host)
        held.push_back(SilentConnections(port(), LoopbackHost(uint8_t(FIRST_FILLING_HOST + host)), MAX_SILENT_PER_PEER));
    const Connections newcomers = SilentConnections(port(), OTHER_HOST, 2);

    // The first host gives up its oldest; then it holds fewer than the second.
    EXPECT_TRUE(ClosedWithoutReply(*held[0][0], MARGIN_MS));
    EXPECT_TRUE(ClosedWithoutReply(*held[1][0], MARGIN_MS));
    for (size_t host = 0; host < HOSTS; ++host) {
        for (size_t i = host < 2 ? 1 : 0; i < MAX_SILENT_PER_PEER; ++i)
            EXPECT_TRUE(StillOpen(*held[host][i])) << "host " << host << ", connection " << i;
    }
    for (const auto& connection : newcomers)
        EXPECT_TRUE(StillOpen(*connection));
}

// One host keeps twice the server's places of silent connections open,
// opening a new one for each the server closes. Another host's client
// connects and sends its listing a few milliseconds later, as a request
// comes a round trip after its connection over Wi-Fi: it is answered every
// time.
TEST_F(UncooperativeClientTest, AFloodOfSilentConnectionsLocksNoOtherHostOut) {
    constexpr int ROUNDS = 30;
    constexpr auto SEND_DELAY = std::chrono::milliseconds(5);
    constexpr size_t FLOOD = 2 * MAX_PENDING_CONNECTIONS;
    const SilentFlood flood(port(), HOSTILE_HOST, FLOOD);
    ASSERT_TRUE(test_support::eventually([&] { return flood.opened() >= FLOOD + MAX_SILENT_PER_PEER; }))
        << "the server does not close the flood's connections";
    int answered = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        ProtocolConnection honest(port(), OTHER_HOST);
        ASSERT_TRUE(honest.connected());
        std::this_thread::sleep_for(SEND_DELAY);
        honest.send(Listing());
        answered += test_support::ParseListDirReply(ReplyOf(honest)).well_formed;
    }
    EXPECT_EQ(answered, ROUNDS);
    EXPECT_GT(flood.opened(), FLOOD + ROUNDS) << "the flood stopped while the listings were asked for";
}

// One host queues requests that each stall the server for their limit: the
// downloading handle's reply whose client never sends its bytes, a listing
// of about 180 KB nobody reads. Another host's listing is answered within
// one stall, not after all of them.
TEST_F(UncooperativeClientTest, QueuedStallsOfOneHostCostAnotherHostOneStallAtMost) {
    constexpr size_t QUEUED_STALLS = 8;
    constexpr int DOWNLOADING_STALL_MS = 5000;
    // Only the read limit may end the downloading handle's wait.
    SetStreamGiveWayLimit(LONG_LIMIT_MS);
    SetRequestReadTimeout(DOWNLOADING_STALL_MS);
    const struct {
        const char* what;
        std::string request;
        int stall_ms;
    } cases[] = {
        {"the downloading handle, never acknowledged", "streampackets fd=51&packet=0", DOWNLOADING_STALL_MS},
        {"a big listing, never read", test_support::ListDirRequest(big_folder(), 1000000),
         platform::SEND_STALL_LIMIT_MS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<platform::Socket> stalls;
        for (size_t i = 0; i < QUEUED_STALLS; ++i) {
            stalls.push_back(ConnectNonReader(port(), HOSTILE_HOST));
            ASSERT_TRUE(platform::send_all(stalls.back(), c.request.data(), c.request.size()));
        }
        const TimedListing listing = OtherClientsListing(c.stall_ms + MARGIN_MS);
        EXPECT_TRUE(listing.whole) << "after " << listing.ms << " ms";
    }
}

// While one host's request stalls the server, another host sends more
// requests than a host's share of silent connections, each on its own
// connection: every one is answered, as a busy client's are.
TEST_F(UncooperativeClientTest, AHostsQueuedRequestsAreAllAnswered) {
    constexpr int STALL_MS = 2000;
    constexpr size_t QUEUED = 2 * MAX_SILENT_PER_PEER;
    SetRequestReadTimeout(STALL_MS);
    ProtocolConnection stall(port(), HOSTILE_HOST);
    ASSERT_TRUE(stall.send("streampackets fd=51&packet=0"));
    ASSERT_EQ(stall.receive_exact(4), std::string(4, '\0')) << "the stall is not being served";
    Connections queued;
    for (size_t i = 0; i < QUEUED; ++i) {
        queued.push_back(std::make_unique<ProtocolConnection>(port(), OTHER_HOST));
        ASSERT_TRUE(queued.back()->send(Listing()));
    }
    for (size_t i = 0; i < QUEUED; ++i)
        EXPECT_TRUE(test_support::ParseListDirReply(ReplyOf(*queued[i])).well_formed) << "request " << i;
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
// listing once the client has taken nothing for the limit; the listing frees
// the transcoder, and the next stream plays whole.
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
        const std::string request = OpenClip().request;
        platform::Socket non_reader;
        std::unique_ptr<ProtocolConnection> non_acknowledger;
        if (c.hostile == Hostile::NeverReads) {
            non_reader = ConnectNonReader(port());
            ASSERT_TRUE(platform::send_all(non_reader, request.data(), request.size()));
            // Served before the listing comes: requests that come together
            // are served by host, in an order of their own.
            ASSERT_TRUE(test_support::eventually([] { return transcode_running.load() != 0; }));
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

// A client that acknowledges a packet now and then, far less than a second
// of stream over the give-way limit, gives its stream up to another host's
// listing, long before the stream's end.
TEST_F(UncooperativeClientTest, AStreamItsClientBarelyTakesGivesWayToAnotherHost) {
    constexpr int SLOW_GIVE_WAY_MS = 2000;
    constexpr auto ACKNOWLEDGEMENT_PAUSE = std::chrono::milliseconds(300);
    SetStreamGiveWayLimit(SLOW_GIVE_WAY_MS);
    const OpenedClip clip = OpenClip("short.avi");
    ASSERT_GT(clip.frames, SHORT_CLIP_FPS);
    std::atomic<bool> streaming{false};
    struct Taken {
        size_t packets = 0;
        bool closed = false;
    };
    auto slow_client = std::async(std::launch::async, [&] {
        Taken taken;
        ProtocolConnection connection(port(), HOSTILE_HOST);
        if (!connection.send(clip.request))
            return taken;
        while (taken.packets < clip.frames && test_support::ReadPmpPacket(connection, false, MARGIN_MS)) {
            ++taken.packets;
            streaming = true;
            std::this_thread::sleep_for(ACKNOWLEDGEMENT_PAUSE);
            connection.send(std::string(1, '\x01'));
        }
        connection.receive_all(MARGIN_MS);
        taken.closed = connection.closed();
        return taken;
    });
    ASSERT_TRUE(test_support::eventually([&] { return streaming.load(); }));

    const TimedListing listing = OtherClientsListing(SLOW_GIVE_WAY_MS + MARGIN_MS);
    EXPECT_TRUE(listing.whole) << "after " << listing.ms << " ms";
    const Taken taken = slow_client.get();
    EXPECT_TRUE(taken.closed);
    EXPECT_LT(taken.packets, clip.frames - 1) << "the stream was sent whole to a client that barely took it";
}

// A client that takes its stream as fast as it plays keeps it while another
// host's listing waits: the whole clip is in the transcoder's ring when the
// listing comes, after the client has taken more than a second of it.
TEST_F(UncooperativeClientTest, AStreamItsClientTakesAsItPlaysKeepsTheServer) {
    constexpr size_t LISTING_AFTER = SHORT_CLIP_FPS + 5;
    const OpenedClip clip = OpenClip("short.avi");
    ASSERT_GT(clip.frames, LISTING_AFTER + 1);
    ASSERT_LE(clip.frames, size_t(VIDEO_RING_SLOTS));
    bool ring_filled = false;
    std::unique_ptr<ProtocolConnection> waiting;
    const test_support::ReceivedStream played =
        test_support::ReceiveStream(port(), clip.handle, clip.header, clip.frames + 10, [&](size_t taken) {
            if (taken == 1)
                ring_filled = test_support::eventually(
                    [&] { return video_packets_written.load() >= int(clip.frames) - 1; }, 120);
            if (taken == LISTING_AFTER) {
                waiting = std::make_unique<ProtocolConnection>(port(), OTHER_HOST);
                waiting->send(Listing());
            }
        });
    EXPECT_TRUE(ring_filled);
    EXPECT_TRUE(played.ended);
    EXPECT_EQ(played.packets.size(), clip.frames - 1) << "the stream gave way while its client played";
    ASSERT_TRUE(waiting);
    EXPECT_TRUE(test_support::ParseListDirReply(ReplyOf(*waiting)).well_formed);
}

// A client that closes its side of the stream's connection will never
// acknowledge: the stream ends at once, with no other request waiting and
// the give-way limit far off, and the server serves the next request.
TEST_F(UncooperativeClientTest, AClientThatClosesItsSideEndsItsStreamAtOnce) {
    SetStreamGiveWayLimit(LONG_LIMIT_MS);
    const OpenedClip clip = OpenClip();
    ProtocolConnection closing(port(), HOSTILE_HOST);
    ASSERT_TRUE(closing.send(clip.request));
    ASSERT_TRUE(test_support::ReadPmpPacket(closing, false).has_value());
    closing.finish_sending();
    EXPECT_TRUE(ClosedWithoutReply(closing, MARGIN_MS)) << "packets went on after the client closed its side";

    const TimedListing listing = OtherClientsListing(MARGIN_MS);
    EXPECT_TRUE(listing.whole) << "after " << listing.ms << " ms";
    EXPECT_TRUE(test_support::eventually([] { return transcode_running.load() == 0; }, 30));
}

// The program ends while connections wait to be heard, with the server idle
// or in a stream whose client pauses while a request waits behind it: the
// stop does not wait for any of them.
TEST_F(UncooperativeClientTest, AStopWithConnectionsPendingIsPrompt) {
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
            const std::string request = OpenClip().request;
            paused = std::make_unique<ProtocolConnection>(port());
            ASSERT_TRUE(paused->send(request));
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
