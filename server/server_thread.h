#pragma once
// The server thread: one listener on the "serverPort" setting, one request
// per connection, one request served at a time. While it serves one, it takes
// in the other connections and their requests, so that no client that stops
// cooperating holds every other one out.

#include <cstdint>

#include "platform/tcp.h"

class CVantrelDlg;

// Records the dialog, clears the slot table, creates the events, starts the
// server thread. StopServerThread (below) ends it.
void StartStreamServer(CVantrelDlg* dialog);

// A client that connects and sends nothing is dropped after this long. It
// delays no other client meanwhile: the requests of all connections are read
// together, and served in turns by host (server/pending_requests.h).
constexpr int REQUEST_READ_TIMEOUT_MS = 2000;
constexpr int SERVER_SEND_BUFFER_SIZE = 8192;

// The thread procedure; the argument is not read. Returns when accept fails or
// the server is stopped.
void ServerThreadProc(void* unused);

// Reads one request, hands it to its command handler (or answers "-1") and
// closes the connection.
void HandleClientRequest(platform::Socket connection);

// For a handler that waits on its own client: waits at most timeout_ms for
// the connection to be ready for events. On the server thread, the other
// connections and their requests are taken in meanwhile, to be served once
// the handler returns. Returns the connection's poll events, 0 when it was
// not ready in time.
short WaitOnClient(const platform::Socket& connection, short events, int timeout_ms);
// True when another client's whole request waits for the handler to end.
bool OtherRequestWaiting();
// How long a client has to send its request (REQUEST_READ_TIMEOUT_MS, or
// what a test set); also the limit of a handler's wait for a few bytes that
// are no stream.
int RequestReadLimit();

// Starts ServerThreadProc on its own thread (a running one is stopped first).
void StartServerThread();
// Closes the listener, ends the connection being served and joins the server
// thread, so the program (or a test) can end cleanly. Does nothing when no
// server thread runs.
void StopServerThread();
// The first half of StopServerThread: marks the server as stopping and shuts
// the listener and the connection down, without waiting for the thread.
void BeginStopServerThread();
// True from BeginStopServerThread until StopServerThread has joined the thread.
bool ServerThreadStopping();

// The port the listener bound, once it has; 0 when the listener failed or did
// not stand within timeout_ms. The setting 0 makes the listener take a free
// port (tests only; validation never lets 0 through).
uint16_t WaitForServerPort(int timeout_ms);

// Test hooks: listen on 127.0.0.1 only; a shorter request read limit.
void SetServerLoopbackOnly(bool loopback_only);
void SetRequestReadTimeout(int timeout_ms);
