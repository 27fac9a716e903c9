// What a client on the network can reach of the disk, over real sockets: only
// what a listing shows opens, and links lead nowhere outside the media folders.
// The folders, files and links are made for each test in a temporary folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/media_clips.h"
#include "tests/support/protocol_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace fs = std::filesystem;
using test_support::clip_kind;
using Lines = std::vector<std::string>;

namespace {

const Lines ONLY_PARENT = {"dir:/.."};

// A user's notes: text that FFmpeg would show as pictures.
std::string PasswordNotes() {
    std::string notes;
    while (notes.size() < 7000) notes += "user=alice password=hunter2 bank=1234-5678\n";
    return notes;
}

// A home folder as the first media folder (with the notes, a scan of a
// passport, hidden folders as programs leave them, and Wine's link to the
// root), a second media folder, and a folder outside both.
class MediaCatalogueTest : public ::testing::Test {
protected:
    MediaCatalogueTest() {
        fs::create_directories(home_ + "/Sub");
        fs::create_directories(films_);
        fs::create_directories(elsewhere_ + "/inner");
        clip(home_ + "/clip.avi");
        clip(home_ + "/Sub/in.avi");
        clip(home_ + "/.hidden.avi");
        clip(home_ + "/.wine/drive_c/users/alice/secret.avi");
        clip(home_ + "/.cache/thumb.avi");
        clip(films_ + "/real.avi");
        clip(elsewhere_ + "/secret.avi");
        clip(elsewhere_ + "/inner/deep.avi");
        test_support::write_text(home_ + "/notes.txt", PasswordNotes());
        EXPECT_TRUE(test_support::make_clip({"-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1"},
                                            home_ + "/passport.png"));
        fs::create_directories(home_ + "/.wine/dosdevices");
        fs::create_directory_symlink("/", home_ + "/.wine/dosdevices/z:");
    }

    static void clip(const std::string& path) {
        fs::create_directories(fs::path(path).parent_path());
        fs::copy_file(test_support::test_clip(clip_kind::mpeg4_mp3_avi), path);
    }

    void start(std::vector<std::string> media_paths) {
        server_.emplace([&](CVantrelDlg& record) { record.m_moviePaths = media_paths; });
    }

    // The listing of a folder written as the client writes it (a leading "\"),
    // without its settings line.
    Lines list(const std::string& folder) {
        Lines lines = test_support::ListDir(server_->port(), test_support::ListDirRequest("\\" + folder, 65536)).lines;
        if (!lines.empty()) lines.pop_back();
        return lines;
    }

    int32_t open(const std::string& name) {
        return test_support::StreamOpen(server_->port(), "streamopen filename=" + name + ".pmp").value_or(-99);
    }

    static bool lists(const Lines& listing, const std::string& line) {
        return std::find(listing.begin(), listing.end(), line) != listing.end();
    }

    test_support::TempDir root_{"catalogue"};
    const std::string home_ = root_.file("home");
    const std::string films_ = root_.file("films");
    const std::string elsewhere_ = root_.file("elsewhere");
    std::optional<test_support::TestServer> server_;
};

TEST_F(MediaCatalogueTest, NotesPicturesAndHiddenFilesTheListingLeavesOutAnswerZero) {
    start({home_});
    EXPECT_EQ(list(home_), (Lines{"dir:/..", "dir:/Sub", "stream:/clip.avi.pmp"}));
    const char* unlisted[] = {"notes.txt", "passport.png", ".hidden.avi", ".wine\\drive_c\\users\\alice\\secret.avi",
                              ".wine/drive_c/users/alice/secret.avi", "Sub\\..\\.cache\\thumb.avi"};
    for (const char* name : unlisted) {
        EXPECT_EQ(0, open(name)) << name;
    }
    // Nor from inside the hidden folder itself.
    const std::string wine_user = home_ + "\\.wine\\drive_c\\users\\alice";
    EXPECT_EQ(list(wine_user), ONLY_PARENT);
    EXPECT_EQ(0, open("secret.avi"));

    // What the listing shows opens as before, from its folder and as a path below it.
    list(home_);
    EXPECT_GE(open("clip.avi"), 1);
    EXPECT_GE(open("Sub\\in.avi"), 1);
}

// One rule decides both: across names with and without a served extension,
// hidden names and folders, and links, a file opens exactly when the listing
// of its folder shows it.
TEST_F(MediaCatalogueTest, AFileOpensExactlyWhenTheListingOfItsFolderShowsIt) {
    for (const char* name : {"x.avi1", "x.avi12", "x.txt", "x.png", "x.AVI", "a&stime=30.avi", "Sub/.in2.avi",
                             ".hid/in.avi", "Sub/deeper/d.mp4"}) {
        clip(home_ + "/" + name);
    }
    fs::create_symlink(films_ + "/real.avi", home_ + "/film.avi");
    fs::create_symlink(elsewhere_ + "/secret.avi", home_ + "/outside.avi");
    fs::create_symlink(home_ + "/notes.txt", home_ + "/notes.avi");
    fs::create_symlink(home_ + "/.hidden.avi", home_ + "/peek.avi");
    fs::create_symlink(home_ + "/clip.avi", home_ + "/.alias.avi");
    start({home_, films_});

    int checked = 0;
    for (auto it = fs::recursive_directory_iterator(home_); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory()) continue;  // links to folders too: they are never followed here
        const std::string folder = it->path().parent_path().string();
        const std::string name = it->path().filename().string();
        const bool listed = lists(list(folder), "stream:/" + name + ".pmp");
        const int32_t handle = open(name);
        EXPECT_EQ(listed, handle >= 1 && handle <= 50) << folder << " | " << name << " answered " << handle;
        ++checked;
    }
    EXPECT_GE(checked, 20);
}

TEST_F(MediaCatalogueTest, LinksToFoldersOutsideListAndOpenNothing) {
    fs::create_directory_symlink("/", home_ + "/z:");
    fs::create_directory_symlink(elsewhere_ + "/inner", home_ + "/linkdir");
    start({home_});
    const std::string z = home_ + "\\z:";
    const std::string outside_through_root = z + elsewhere_;  // elsewhere_ is absolute: "\z:/.../elsewhere"
    const std::string refused[] = {
        z,
        z + "\\etc",
        outside_through_root,
        home_ + "\\linkdir",
        home_ + "\\linkdir\\..",  // the parent of the link's target, as the file system takes ".."
        home_ + "\\linkdir\\..\\inner",
        home_ + "\\.wine\\dosdevices\\z:\\etc",
        home_ + "\\Sub\\..\\linkdir\\..",
    };
    for (const std::string& folder : refused) {
        EXPECT_EQ(list(folder), ONLY_PARENT) << folder;
        EXPECT_EQ(0, open("secret.avi")) << folder;
        EXPECT_EQ(0, open("deep.avi")) << folder;
    }
    // Neither link is offered, and neither is a way through from the media folder.
    EXPECT_EQ(list(home_), (Lines{"dir:/..", "dir:/Sub", "stream:/clip.avi.pmp"}));
    EXPECT_EQ(0, open("linkdir\\deep.avi"));
    EXPECT_EQ(0, open("linkdir\\..\\secret.avi"));
    EXPECT_EQ(0, open("z:" + elsewhere_ + "\\secret.avi"));
}

TEST_F(MediaCatalogueTest, LinksBetweenMediaFoldersAndToMediaFilesStillWork) {
    const std::string films_link = root_.file("films-link");
    fs::create_directory_symlink(films_, films_link);  // a media folder named through a link
    fs::create_directory_symlink(films_, home_ + "/films");
    fs::create_directory_symlink(home_, home_ + "/Sub/home");  // back up into the same media folder
    fs::create_symlink(films_ + "/real.avi", home_ + "/movie.avi");
    fs::create_symlink("clip.avi", home_ + "/again.avi");  // a relative link
    fs::create_symlink(elsewhere_ + "/secret.avi", home_ + "/outside.avi");
    fs::create_symlink(home_ + "/notes.txt", home_ + "/notes.avi");
    fs::create_symlink(home_ + "/.hidden.avi", home_ + "/peek.avi");
    fs::create_directory_symlink(home_ + "/.wine", home_ + "/wine");
    start({home_, films_link});

    EXPECT_EQ(list(home_), (Lines{"dir:/..", "dir:/Sub", "dir:/films", "stream:/again.avi.pmp",
                                  "stream:/clip.avi.pmp", "stream:/movie.avi.pmp"}));
    EXPECT_GE(open("movie.avi"), 1);
    EXPECT_GE(open("again.avi"), 1);
    for (const char* name : {"outside.avi", "notes.avi", "peek.avi", "wine\\drive_c\\users\\alice\\secret.avi"}) {
        EXPECT_EQ(0, open(name)) << name;
    }

    EXPECT_EQ(list(home_ + "\\films"), (Lines{"dir:/..", "stream:/real.avi.pmp"}));
    const int32_t handle = open("real.avi");
    ASSERT_GE(handle, 1);
    const test_support::RawReply header = test_support::Stream2Header(server_->port(), handle);
    ASSERT_EQ(header.bytes.size(), 56u);
    EXPECT_GT(test_support::ReadLittleEndian32(header.bytes, 12), 0u) << "the linked clip has frames";

    EXPECT_EQ(list(films_link), (Lines{"dir:/..", "stream:/real.avi.pmp"}));
    EXPECT_EQ(list(home_ + "\\Sub\\home\\Sub"), (Lines{"dir:/..", "dir:/home", "stream:/in.avi.pmp"}));
    // ".." after a link goes where the file system takes it: from films to the
    // folder holding both media folders, which no media folder holds.
    EXPECT_EQ(list(home_ + "\\films\\.."), ONLY_PARENT);
    EXPECT_EQ(list(home_ + "\\Sub\\home\\.."), ONLY_PARENT);
    EXPECT_EQ(list(home_ + "\\Sub\\.."), list(home_));
}

}  // namespace
