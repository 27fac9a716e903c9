/*
 * Exercises the TCP wrapper over loopback: socket ownership, listening and rebinding, sending and
 * receiving with time limits, non-blocking accept with the peer's address, the poll waker, and
 * shutdown waking blocked calls. connect_pair builds a listener with a connected client and server
 * end, and receive_exactly gathers bytes on a second thread while the main thread sends. Tests
 * that cross threads first wait until the other thread sleeps in its blocking call, so they check
 * a real wake-up rather than a state that was already set.
 */
#include "platform/tcp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "tests/support/thread_state.h"
#include "tests/support/wait.h"

using namespace platform;

namespace {

// The listener stays open beside the two ends, so tests can read its port or shut it down.
struct Connected {
    Socket listener;
    Socket client;
    Socket server;
};

// Listens on port 0 to get any free port. The connect must come first, because accept_connection
// waits for a client. EXPECT rather than ASSERT lets the caller still get the sockets, and its own
// checks then fail.
Connected connect_pair() {
    Connected pair;
    ListenResult listening = listen_tcp(0, true);
    EXPECT_EQ(listening.error, ListenError::None);
    pair.listener = std::move(listening.socket);
    pair.client = connect_loopback(local_port(pair.listener));
    pair.server = accept_connection(pair.listener);
    EXPECT_TRUE(pair.client.valid());
    EXPECT_TRUE(pair.server.valid());
    return pair;
}

// Each receive_some waits up to 10 s; a timeout (-1) or the peer's close (0) ends the loop, so the
// result may be shorter than size and callers compare it whole.
std::string receive_exactly(const Socket& socket, size_t size) {
    std::string got;
    std::vector<char> buffer(65536);
    while (got.size() < size) {
        const long n = receive_some(socket, buffer.data(), buffer.size(), 10000);
        if (n <= 0) break;
        got.append(buffer.data(), static_cast<size_t>(n));
    }
    return got;
}

}  // namespace

// A move leaves the source invalid and the destination with the same descriptor; assigning a
// default Socket gives it up.
TEST(Tcp, SocketOwnsItsDescriptor) {
    Socket a = std::move(listen_tcp(0, true).socket);
    ASSERT_TRUE(a.valid());
    const int fd = a.fd();
    Socket b = std::move(a);
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.fd(), fd);
    b = Socket();
    EXPECT_FALSE(b.valid());
}

TEST(Tcp, ListenerRebindsAtOnceAfterAConnectionClosed) {
    uint16_t port = 0;
    {
        Connected pair = connect_pair();
        port = local_port(pair.listener);
        ASSERT_NE(port, 0);
        // The server side closes first, leaving its end in TIME_WAIT.
        pair.server.close();
    }
    ListenResult again = listen_tcp(port, true);
    EXPECT_EQ(again.error, ListenError::None);
}

// A second listener on a port already held reports Bind and returns no usable socket.
TEST(Tcp, PortInUseIsABindError) {
    ListenResult first = listen_tcp(0, true);
    ASSERT_EQ(first.error, ListenError::None);
    ListenResult second = listen_tcp(local_port(first.socket), true);
    EXPECT_EQ(second.error, ListenError::Bind);
    EXPECT_FALSE(second.socket.valid());
}

TEST(Tcp, SendAllDeliversALargeBufferWhole) {
    Connected pair = connect_pair();
    std::string data(4 * 1024 * 1024, '\0');
    // Bytes vary with position so a lost or reordered chunk shows up: for i = 2, 262 % 251 gives
    // 11.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
    std::string received;
    // 4 MiB exceeds what the socket buffers hold, so send_all can only finish while this thread
    // drains the client end.
    std::thread reader([&] { received = receive_exactly(pair.client, data.size()); });
    EXPECT_TRUE(send_all(pair.server, data.data(), data.size()));
    reader.join();
    EXPECT_TRUE(received == data);
}

// A peer that reads nothing is given up after the stall limit; one that
// keeps reading, with pauses shorter than the limit, gets every byte.
TEST(Tcp, SendAllGivesUpOnlyOnAPeerThatStopsReading) {
    constexpr int STALL_LIMIT_MS = 1000;
    constexpr int READER_PAUSE_MS = 50;
    // A fixed send buffer, as the server's, which the kernel does not grow.
    constexpr int SEND_BUFFER = 8192;
    Connected pair = connect_pair();
    // Without a reader, the first connection's send stalls once the small buffer fills, and
    // send_all must report false no sooner than the stall limit.
    set_int_option(pair.server, SOL_SOCKET, SO_SNDBUF, SEND_BUFFER);
    const std::string data(1024 * 1024, 'x');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(send_all(pair.server, data.data(), data.size(), STALL_LIMIT_MS));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(STALL_LIMIT_MS));

    Connected slow = connect_pair();
    set_int_option(slow.server, SOL_SOCKET, SO_SNDBUF, SEND_BUFFER);
    size_t received = 0;
    std::thread reader([&] {
        std::vector<char> buffer(64 * 1024);
        long n;
        // Each 50 ms pause is far under the 1000 ms limit, so the sender never stalls long enough
        // to give up.
        while ((n = receive_some(slow.client, buffer.data(), buffer.size(), 10000)) > 0) {
            received += static_cast<size_t>(n);
            // The reader's pause is what this case is about, not a wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(READER_PAUSE_MS));
        }
    });
    EXPECT_TRUE(send_all(slow.server, data.data(), data.size(), STALL_LIMIT_MS));
    // Closing the server end makes receive_some return 0 and ends the reader loop.
    slow.server.close();
    reader.join();
    EXPECT_EQ(received, data.size());
}

TEST(Tcp, AcceptWaitingNeverBlocks) {
    ListenResult listening = listen_tcp(0, true);
    ASSERT_EQ(listening.error, ListenError::None);
    const Socket& listener = listening.socket;
    // Only a non-blocking listener lets accept_waiting answer NoneWaiting instead of blocking.
    ASSERT_TRUE(set_nonblocking(listener));
    EXPECT_EQ(accept_waiting(listener).status, AcceptStatus::NoneWaiting);

    const Socket client = connect_loopback(local_port(listener));
    ASSERT_TRUE(client.valid());
    AcceptOutcome taken = accept_waiting(listener);
    ASSERT_EQ(taken.status, AcceptStatus::Accepted);
    EXPECT_TRUE(taken.socket.valid());
    EXPECT_EQ(::fcntl(taken.socket.fd(), F_GETFL) & O_NONBLOCK, 0) << "a connection blocks as accept_connection's";
    EXPECT_EQ(accept_waiting(listener).status, AcceptStatus::NoneWaiting);

    // After shutdown the listener can no longer accept, which accept_waiting reports as
    // ListenerUnusable.
    listening.socket.shutdown();
    EXPECT_EQ(accept_waiting(listener).status, AcceptStatus::ListenerUnusable);
}

// A client may connect from any loopback address, and the accept tells the
// host each connection came from.
TEST(Tcp, AcceptTellsTheHostAConnectionCameFrom) {
    constexpr PeerAddress LOOPBACK = 0x7f000001;
    constexpr PeerAddress OTHER_LOOPBACK = 0x7f000005;
    ListenResult listening = listen_tcp(0, true);
    ASSERT_EQ(listening.error, ListenError::None);
    ASSERT_TRUE(set_nonblocking(listening.socket));
    const uint16_t port = local_port(listening.socket);
    for (const PeerAddress from : {PeerAddress(0), OTHER_LOOPBACK, LOOPBACK}) {
        const Socket client = connect_loopback(port, from);
        ASSERT_TRUE(client.valid()) << std::hex << from;
        const AcceptOutcome taken = accept_waiting(listening.socket);
        ASSERT_EQ(taken.status, AcceptStatus::Accepted);
        EXPECT_EQ(taken.peer, from == 0 ? LOOPBACK : from);
    }
}

TEST(Tcp, PollWakerWakesAPollOnAnotherThreadForGood) {
    PollWaker waker;
    ASSERT_TRUE(waker.valid());
    auto readable = [&](int timeout_ms) {
        pollfd entry{waker.fd(), POLLIN, 0};
        return ::poll(&entry, 1, timeout_ms) == 1;
    };
    // Before any wake, a zero-timeout poll finds nothing to read.
    EXPECT_FALSE(readable(0));
    const test_support::thread_id poller = test_support::this_thread_id();
    std::thread waking([&] {
        // Woken once the poll waits.
        test_support::eventually([&] { return test_support::thread_sleeps(poller); });
        waker.wake();
    });
    EXPECT_TRUE(readable(10000));
    waking.join();
    // Polling does not consume the wake, so the descriptor stays readable afterwards.
    EXPECT_TRUE(readable(0)) << "it stays readable";
}

TEST(Tcp, ReceiveTimesOutAndSeesThePeerClose) {
    Connected pair = connect_pair();
    char byte = 0;
    const auto start = std::chrono::steady_clock::now();
    // With no data the receive returns -1 after its timeout; the check allows 5 ms below the 50 ms
    // asked.
    EXPECT_EQ(receive_some(pair.server, &byte, 1, 50), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    pair.client.close();
    EXPECT_EQ(receive_some(pair.server, &byte, 1, 5000), 0);
}

TEST(Tcp, SendToAVanishedPeerFailsWithoutSigpipe) {
    Connected pair = connect_pair();
    pair.client.close();
    const std::string chunk(65536, 'x');
    bool failed = false;
    // The first sends may still be accepted; a reset follows soon.
    for (int i = 0; i < 200 && !failed; ++i) failed = !send_all(pair.server, chunk.data(), chunk.size());
    EXPECT_TRUE(failed);
}

TEST(Tcp, ShutdownWakesABlockedReceiveAndAccept) {
    Connected pair = connect_pair();
    // Starts at 1 so that a result of 0 shows the receive actually returned because of the
    // shutdown.
    long got = 1;
    std::atomic<test_support::thread_id> reading{0}, accepting{0};
    std::thread reader([&] {
        reading = test_support::this_thread_id();
        char byte;
        got = receive_some(pair.server, &byte, 1);
    });
    Socket accepted(-2);
    std::thread acceptor([&] {
        accepting = test_support::this_thread_id();
        accepted = accept_connection(pair.listener);
    });
    // Both threads must be blocked before the shutdowns, or the test would not show that shutdown
    // wakes them.
    EXPECT_TRUE(test_support::eventually_sleeps(reading)) << "the receive never blocked";
    EXPECT_TRUE(test_support::eventually_sleeps(accepting)) << "the accept never blocked";
    pair.server.shutdown();
    pair.listener.shutdown();
    reader.join();
    acceptor.join();
    EXPECT_EQ(got, 0);
    EXPECT_FALSE(accepted.valid());
    // shutdown ends the connection's traffic but keeps the descriptor until close().
    EXPECT_TRUE(pair.server.valid());  // still open until close()
}

TEST(Tcp, DeadSocketsFailQuietly) {
    Socket none;
    char byte;
    // A default Socket makes receive return -1 and send_all return false, rather than touching a
    // descriptor.
    EXPECT_EQ(receive_some(none, &byte, 1, 10), -1);
    EXPECT_FALSE(send_all(none, "x", 1));
    uint16_t closed_port = 0;
    {
        ListenResult gone = listen_tcp(0, true);
        closed_port = local_port(gone.socket);
    }
    // The listener closed at the end of its scope, so nothing accepts on that port and the connect
    // fails.
    EXPECT_FALSE(connect_loopback(closed_port).valid());
}
