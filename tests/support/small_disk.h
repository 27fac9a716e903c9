#pragma once
// A folder on a small tmpfs of its own, for writes that fail as they do on a
// full or read-only disk, for root too. The tmpfs is mounted in a mount
// namespace private to the calling thread and to the programs it starts after,
// so it never shows outside the test and goes with it. Mounting needs
// CAP_SYS_ADMIN (root); mounted() says whether it worked.

#include <cstddef>
#include <string>

namespace test_support {

class SmallDisk {
public:
    // Mounts a tmpfs of about `bytes` over folder, an existing empty folder.
    SmallDisk(const std::string& folder, size_t bytes);
    ~SmallDisk();  // frees and unmounts
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    // Why it is not mounted; "" when it is.
    const std::string& error() const { return error_; }

    // Takes every free byte with a filler file, so that the next new file
    // cannot get a byte (ENOSPC); free() gives them back.
    bool fill();
    void free();
    // Read-only (EROFS for every writer) or writable again. Fails with EBUSY
    // while a file on it is open for writing.
    bool set_read_only(bool read_only);

private:
    std::string folder_;
    std::string filler_;
    bool mounted_ = false;
    std::string error_;
};

}  // namespace test_support
