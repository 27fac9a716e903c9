/*
 * Mounts a size-limited tmpfs over a folder inside a mount namespace private to the calling
 * thread, then lets tests fill it to ENOSPC or remount it read-only. The constructor enters the
 * namespace and mounts, and on failure it records the errno text in error_. The destructor makes
 * the mount writable again, removes the filler and detaches the mount.
 */
#include "tests/support/small_disk.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace test_support {

namespace {

// Largest write size; fill halves it down to 1 byte, so when 64 KiB no longer fits, 32 KiB, 16 KiB
// and smaller take the remaining bytes.
constexpr size_t FILL_BLOCK = 64 * 1024;
// Bounded: the disk is small, a filler of more than this means it is not.
constexpr size_t MAX_FILL_BYTES = size_t{1} << 30;

std::string Reason(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// The calling thread leaves the shared mount namespace once; its mounts then
// stay its own (private), also for the programs it starts.
bool EnterPrivateMountNamespace(std::string& error) {
    // thread_local because unshare moves only the calling thread; a later SmallDisk on the same
    // thread reuses its namespace.
    static thread_local bool entered = false;
    if (entered) return true;
    if (::unshare(CLONE_NEWNS) != 0) {
        error = Reason("unshare(CLONE_NEWNS)");
        return false;
    }
    // Making / recursively private keeps the tmpfs mount from propagating back into the shared
    // namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        error = Reason("mount --make-rprivate /");
        return false;
    }
    entered = true;
    return true;
}

}  // namespace

SmallDisk::SmallDisk(const std::string& folder, size_t bytes) : folder_(folder), filler_(folder + "/filler") {
    if (!EnterPrivateMountNamespace(error_)) return;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        error_ = Reason("mount -t tmpfs");
        return;
    }
    mounted_ = true;
}

SmallDisk::~SmallDisk() {
    if (!mounted_) return;
    set_read_only(false);
    free();
    ::umount2(folder_.c_str(), MNT_DETACH);
}

bool SmallDisk::fill() {
    const int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> block(FILL_BLOCK, 'f');
    size_t written = 0;
    for (size_t size = FILL_BLOCK; size > 0 && written < MAX_FILL_BYTES; size /= 2) {
        ssize_t wrote = 0;
        while (written < MAX_FILL_BYTES && (wrote = ::write(fd, block.data(), size)) > 0) {
            written += static_cast<size_t>(wrote);
        }
    }
    // The result rests on errno as the loop left it: ENOSPC from the write that stopped the
    // filling means full.
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
}

void SmallDisk::free() {
    ::unlink(filler_.c_str());
}

bool SmallDisk::set_read_only(bool read_only) {
    // MS_REMOUNT changes only the flags; MS_NOSUID and MS_NODEV are given again so the remount
    // keeps them.
    const unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (read_only ? MS_RDONLY : 0);
    return ::mount(nullptr, folder_.c_str(), nullptr, flags, nullptr) == 0;
}

}  // namespace test_support
