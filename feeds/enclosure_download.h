#pragma once
// The download of a feed item's enclosure into the MOVIES folder beside the
// program. "streamopen" sets the item's state to 1 and starts it; the thread
// ends with the local path set and state 2, or, when anything failed, with a
// message, no file and state 3: the item then answers 0 until the retry delay
// has passed. Only a whole body with a success status that is not a web page
// is kept: the length the host announces, or where it announces none, no
// shorter than the feed's length; and only within the bounds below.

#include <chrono>
#include <cstdint>

#include "core/feed.h"

// Blocks of the copy; the time a connection may take.
constexpr long ENCLOSURE_BLOCK_SIZE = 20000;
constexpr long ENCLOSURE_CONNECT_TIMEOUT_S = 30;

// Bounds against a host that sends without end, compresses a small answer
// into a huge one, trickles, or fills the disk; past any of them the download
// fails as any other does. The stored body may pass the length announced (the
// host's where it gives one, else the feed's) twice over plus
// ENCLOSURE_LENGTH_SLACK_BYTES, or ENCLOSURE_MAX_BYTES where neither gives
// one; no block may leave less than ENCLOSURE_DISK_MARGIN_BYTES free on the
// disk; and fewer than ENCLOSURE_MIN_BYTES_PER_S arriving over
// ENCLOSURE_RATE_WINDOW (a stall among them) fail the transfer.
constexpr uint64_t ENCLOSURE_LENGTH_SLACK_BYTES = 16ull << 20;
constexpr uint64_t ENCLOSURE_MAX_BYTES = 4ull << 30;
constexpr uint64_t ENCLOSURE_DISK_MARGIN_BYTES = 256ull << 20;
constexpr long ENCLOSURE_MIN_BYTES_PER_S = 1024;
constexpr std::chrono::seconds ENCLOSURE_RATE_WINDOW{60};

struct EnclosureDownloadLimits {
    std::chrono::seconds rateWindow = ENCLOSURE_RATE_WINDOW;
    uint64_t maxBytes = ENCLOSURE_MAX_BYTES;
    uint64_t diskMarginBytes = ENCLOSURE_DISK_MARGIN_BYTES;
};
// The limits of the downloads that start from now on; only tests change them.
void SetEnclosureDownloadLimits(const EnclosureDownloadLimits& limits);

// After a failed download the item answers 0, and its host is asked again
// only once this long has passed since the failure.
constexpr std::chrono::milliseconds ENCLOSURE_RETRY_DELAY{60000};
void SetEnclosureRetryDelay(std::chrono::milliseconds delay);

// A failure posts WM_SERVER_MESSAGE with a nonzero wParam naming its box.
// Until the dialog hands that wParam back here (the box was dismissed),
// further failures of the same download post nothing.
void EnclosureFailureDismissed(uintptr_t box);

// What "streamopen" makes of an item with no file on disk, under the record
// lock: a download starts (the state is now 1), one runs already, or the last
// one failed less than the retry delay ago.
enum class EnclosureClaim { started, running, failed };
EnclosureClaim ClaimEnclosureDownload(CFeedItem& item);

// Thread procedure: copies the item's enclosure and records the result in it.
void DownloadEnclosureThread(CFeedItemPtr item);

// Starts DownloadEnclosureThread detached. The item's state must already be 1.
void StartEnclosureDownload(CFeedItemPtr item);

// Asks every running download to give up and waits until all have ended, so
// the dialog (and what they reach through it) can go. Later downloads run normally.
void StopEnclosureDownloads();

// Waits at most timeout_ms for every running download to end; true when none runs.
bool WaitForEnclosureDownloads(int64_t timeout_ms);
