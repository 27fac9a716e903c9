#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/files.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::FileLock;

// A lock file made while its folder was writable still locks once the folder
// is read-only (a full or read-only program folder keeps its one running
// copy): a lock needs to read its file, not to write it. The folder is a
// read-only tmpfs where the test may mount one, else read-only by its mode.
TEST(FileLock, ALockFileAlreadyThereLocksInAFolderThatBecameReadOnly) {
    test_support::TempDir top("vantrel-lock");
    const std::string folder = top.file("folder");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    test_support::SmallDisk disk(folder, 1 << 20);
    if (!disk.mounted() && geteuid() == 0) GTEST_SKIP() << "needs a tmpfs of its own: " << disk.error();
    const std::string path = folder + "/.lock";
    test_support::write_text(path, "");
    if (disk.mounted()) {
        ASSERT_TRUE(disk.set_read_only(true));
    } else {
        ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    }
    {
        FileLock first(path, 0);
        EXPECT_TRUE(first.opened());
        EXPECT_TRUE(first.held());
        FileLock second(path, 50);  // another holder: not within the bound
        EXPECT_TRUE(second.opened());
        EXPECT_FALSE(second.held());
    }
    FileLock again(path, 0);  // the first went with its descriptor
    EXPECT_TRUE(again.held());
    FileLock none(folder + "/.new-lock", 0);  // no new file there
    EXPECT_FALSE(none.opened());
    if (disk.mounted()) {
        EXPECT_TRUE(disk.set_read_only(false));
    } else {
        chmod(folder.c_str(), 0755);
    }
}

}  // namespace
