// tskill against real processes with names of their own. tskill ends only
// copies of the programs in its own folder, so each test puts it beside them.

#include "tests/launcher/support/stand_ins.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr auto END_LIMIT = std::chrono::seconds(10);
constexpr size_t KERNEL_NAME_MAX = 15;  // the length of /proc/PID/comm

std::string executable_of(const std::string& pid) {
    std::error_code unreadable;
    return std::filesystem::read_symlink("/proc/" + pid + "/exe", unreadable).string();
}

// A program that runs until killed (our child, reaped by the test): a copy of
// sleep, or a script that waits.
class Sleeper {
public:
    explicit Sleeper(const std::string& program, uid_t as_user = ::getuid(), const std::string& argument = "60")
        : name_(std::filesystem::path(program).filename().string().substr(0, KERNEL_NAME_MAX)) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (as_user != ::getuid() && ::setuid(as_user) != 0) ::_exit(126);
            ::execl(program.c_str(), program.c_str(), argument.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        started_ = wait_until_started();
    }
    ~Sleeper() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Sleeper(const Sleeper&) = delete;
    Sleeper& operator=(const Sleeper&) = delete;

    // True once the program runs under its own name, so tskill can see it.
    bool started() const { return started_; }
    // True when the process ended within the limit.
    bool ended() {
        const auto deadline = std::chrono::steady_clock::now() + END_LIMIT;
        while (!reaped_ && std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return reaped_;
    }
    bool running() { return !reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    // The exec done: the kernel shows the new program and its name.
    bool wait_until_started() const {
        const std::string pid = std::to_string(pid_);
        const std::string test_program = executable_of("self");
        const auto deadline = std::chrono::steady_clock::now() + END_LIMIT;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string comm;
            std::getline(std::ifstream("/proc/" + pid + "/comm"), comm);
            const std::string exe = executable_of(pid);
            if (comm == name_ && !exe.empty() && exe != test_program) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string name_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    bool started_ = false;
};

struct TskillRun {
    int status;
    std::string errors;  // its standard error
};

// Runs tskill with one argument.
TskillRun run_tskill(const std::string& program, const std::string& argument) {
    test_support::TempDir logs("tskill-log");
    const std::string log = logs.file("stderr");
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!std::freopen(log.c_str(), "w", stderr)) ::_exit(126);
        ::execl(program.c_str(), program.c_str(), argument.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {status, test_support::read_text(log)};
}

bool exited_with(const TskillRun& run, int code) { return WIFEXITED(run.status) && WEXITSTATUS(run.status) == code; }

// Outside: runs this test again in a PID namespace of its own (as PID 1, with
// its own /proc), where tskill sees only the test's processes, so programs may
// carry the real names; expects it to pass there. True inside.
bool InOwnPidNamespace() {
    if (::getpid() == 1) return true;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = executable_of("self");
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::vector<std::string> argv{"unshare"};
    if (::getuid() != 0) argv.insert(argv.end(), {"--user", "--map-root-user"});
    argv.insert(argv.end(), {"--pid", "--fork", "--mount-proc", self, filter});
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execvp(pointers[0], pointers.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "inside its PID namespace the test failed "
                                                                 "(its output is above), or unshare could not run";
    return false;
}

class TskillTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(folder_.path().c_str(), 0755);
        // Unique per test process, so parallel runs never meet.
        base_ = "tk" + std::to_string(::getpid() % 1000000);
    }
    // A copy of sleep under this name in the folder (the test's folder when none is given).
    std::string copy_of_sleep(const std::string& name, const std::string& folder = "") {
        return copy_program("/bin/sleep", name, folder);
    }
    std::string copy_program(const std::string& program, const std::string& name, const std::string& folder = "") {
        const std::string path = (folder.empty() ? folder_.path() : folder) + "/" + name;
        std::filesystem::copy_file(program, path);
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // A folder beside the test's own.
    std::string other_folder(const std::string& name) {
        const std::string path = folder_.file(name);
        std::filesystem::create_directories(path);
        return std::filesystem::canonical(path).string();
    }
    // A script that waits until killed.
    std::string waiting_script(const std::string& path) {
        const std::string fifo = folder_.file("never");
        if (!std::filesystem::exists(fifo)) ::mkfifo(fifo.c_str(), 0600);
        launcher_test::write_script(path, "read line < '" + fifo + "'\n");
        return path;
    }
    // tskill as installed: a copy in the test's folder.
    std::string tskill() {
        const std::string path = folder_.file("tskill");
        if (!std::filesystem::exists(path)) copy_program(TSKILL_PROGRAM, "tskill");
        return path;
    }

    test_support::TempDir folder_{"tskill"};
    std::string base_;
};

TEST_F(TskillTest, EndsEveryWholeNameMatchWithoutCaseOrExeAndLeavesTheRest) {
    Sleeper lower(copy_of_sleep(base_ + "a"));
    Sleeper upper(copy_of_sleep(base_ + "A"));
    Sleeper with_exe(copy_of_sleep(base_ + "a.exe"));
    Sleeper longer(copy_of_sleep(base_ + "a-helper"));
    Sleeper prefix(copy_of_sleep(base_));
    Sleeper other(copy_of_sleep(base_ + "b"));
    for (Sleeper* sleeper : {&lower, &upper, &with_exe, &longer, &prefix, &other}) ASSERT_TRUE(sleeper->started());

    EXPECT_TRUE(exited_with(run_tskill(tskill(), base_ + "A.EXE"), 0));
    EXPECT_TRUE(lower.ended());
    EXPECT_TRUE(upper.ended());
    EXPECT_TRUE(with_exe.ended());
    EXPECT_TRUE(longer.running()) << "not a whole-name match";
    EXPECT_TRUE(prefix.running());
    EXPECT_TRUE(other.running());
}

TEST_F(TskillTest, AScriptIsKnownByItsOwnName) {
    Sleeper waiting(waiting_script(folder_.file(base_ + "s")));
    ASSERT_TRUE(waiting.started());
    EXPECT_TRUE(exited_with(run_tskill(tskill(), base_ + "S"), 0));
    EXPECT_TRUE(waiting.ended());
}

TEST_F(TskillTest, NeverEndsItselfAndSaysWhenNothingMatched) {
    const std::string own = copy_program(TSKILL_PROGRAM, base_ + "k");
    const TskillRun itself = run_tskill(own, base_ + "k");
    ASSERT_TRUE(WIFEXITED(itself.status)) << "tskill ended itself";
    EXPECT_EQ(WEXITSTATUS(itself.status), 1);
    EXPECT_EQ(itself.errors, "Could not find process: " + base_ + "k\n");
    EXPECT_TRUE(exited_with(run_tskill(tskill(), ""), 2));
}

// The launcher's programs are ended, and only they: a server of the same name
// that the user started from another folder keeps streaming, whatever the
// letter case of its name, and so does a script elsewhere that merely names
// one of the launcher's programs in its arguments.
TEST_F(TskillTest, EndsOnlyTheProgramsOfItsOwnFolderBesideSameNamedOnes) {
    if (!InOwnPidNamespace()) return;
    const std::string files = other_folder("files");
    const std::string elsewhere = other_folder("by hand");
    const std::string own_tskill = copy_program(TSKILL_PROGRAM, "tskill", files);
    Sleeper server(copy_of_sleep("vantrel", files));
    Sleeper usb(waiting_script(files + "/usbhostfs"));
    Sleeper other_server(copy_of_sleep("vantrel", elsewhere));
    Sleeper other_server_exe(copy_of_sleep("Vantrel.exe", elsewhere));
    Sleeper other_usb(waiting_script(elsewhere + "/usbhostfs"), ::getuid(), files + "/usbhostfs");
    Sleeper other_controller(copy_of_sleep("sockettest", elsewhere));
    for (Sleeper* sleeper : {&server, &usb, &other_server, &other_server_exe, &other_usb, &other_controller})
        ASSERT_TRUE(sleeper->started());

    EXPECT_TRUE(exited_with(run_tskill(own_tskill, "vantrel"), 0));
    EXPECT_TRUE(exited_with(run_tskill(own_tskill, "usbhostfs"), 0));
    const TskillRun none_here = run_tskill(own_tskill, "sockettest");
    EXPECT_TRUE(exited_with(none_here, 1));
    EXPECT_EQ(none_here.errors, "Could not find process: sockettest\n");
    EXPECT_TRUE(server.ended());
    EXPECT_TRUE(usb.ended());
    EXPECT_TRUE(other_server.running());
    EXPECT_TRUE(other_server_exe.running());
    EXPECT_TRUE(other_usb.running());
    EXPECT_TRUE(other_controller.running());
}

TEST_F(TskillTest, NeverEndsAnotherUsersProcess) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    const uid_t nobody = 65534;
    // Another user must reach the program, whatever the build folder's parents allow.
    char open_folder[] = "/tmp/tskill-other-XXXXXX";
    ASSERT_NE(::mkdtemp(open_folder), nullptr);
    ::chmod(open_folder, 0755);
    {
        Sleeper theirs(copy_of_sleep(base_ + "n", open_folder), nobody);
        Sleeper ours(copy_of_sleep(base_ + "N", open_folder));
        ASSERT_TRUE(theirs.started()) << "the other user's process did not start";
        ASSERT_TRUE(ours.started());
        EXPECT_TRUE(exited_with(run_tskill(copy_program(TSKILL_PROGRAM, "tskill", open_folder), base_ + "n"), 0));
        EXPECT_TRUE(ours.ended());
        EXPECT_TRUE(theirs.running());
    }
    std::filesystem::remove_all(open_folder);
}

}  // namespace
