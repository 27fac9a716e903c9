// tskill NAME
//
// Ends the running copies of the program NAME that lies in tskill's own folder
// (the launcher's "files"): every process of the current user whose program
// file is a file of that folder named NAME, without regard to letter case and
// with ".exe" ignored on either side. Only whole names match: "tskill vantrel"
// leaves "vantrel-helper" alone. A program of the same name in another folder,
// processes of other users and tskill itself are never touched.
//
// A process's program file is its executable, or for a script started by its
// own path the script: the kernel names such a process after the script and
// hands the script's path to the interpreter as its first argument (second
// after an option of the interpreter line). Each match is asked to end
// (SIGTERM) and, when it has not ended after a short grace, killed.

#include "platform/ascii.h"
#include "platform/paths.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <set>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int GRACE_MS = 3000;
constexpr size_t KERNEL_NAME_MAX = 15;  // the length of /proc/PID/comm; longer names are cut

std::string image_key(std::string name) {
    name = platform::ToLowerAscii(std::move(name));
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    return name;
}

std::string proc_file(pid_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

bool owned_by_current_user(pid_t pid) {
    std::ifstream status(proc_file(pid, "status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 4, "Uid:") == 0) {
            unsigned long real = 0, effective = 0;
            if (std::sscanf(line.c_str() + 4, "%lu %lu", &real, &effective) != 2) return false;
            return real == ::getuid() && effective == ::getuid();
        }
    }
    return false;
}

// The files of tskill's folder that NAME names, each as the system resolves
// it: what /proc shows as a process's program file.
std::set<std::string> program_files_named(const std::string& wanted) {
    std::set<std::string> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(platform::program_folder(), error)) {
        std::error_code unusable;
        if (image_key(entry.path().filename().string()) != wanted || !entry.is_regular_file(unusable)) continue;
        const std::filesystem::path file = std::filesystem::canonical(entry.path(), unusable);
        if (!unusable) files.insert(file.string());
    }
    return files;
}

// The program file the process runs: its executable; a file replaced or
// removed since keeps its path.
std::string executable(pid_t pid) {
    char target[PATH_MAX];
    const ssize_t length = ::readlink(proc_file(pid, "exe").c_str(), target, sizeof target - 1);
    if (length <= 0) return "";
    std::string exe(target, static_cast<size_t>(length));
    const std::string deleted = " (deleted)";
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
        exe.resize(exe.size() - deleted.size());
    return exe;
}

// The script the process runs, resolved; "" when it runs none by a full path.
std::string script(pid_t pid) {
    std::ifstream cmdline_file(proc_file(pid, "cmdline"), std::ios::binary);
    std::vector<std::string> argv;
    std::string argument;
    while (argv.size() < 3 && std::getline(cmdline_file, argument, '\0')) argv.push_back(argument);
    size_t at = 1;
    if (at < argv.size() && argv[at].compare(0, 1, "-") == 0) ++at;
    if (at >= argv.size() || argv[at].compare(0, 1, "/") != 0) return "";
    const std::filesystem::path path(argv[at]);
    std::ifstream comm_file(proc_file(pid, "comm"));
    std::string comm;
    // The kernel gave the process the script's name, cut to its length.
    if (!std::getline(comm_file, comm) || path.filename().string().substr(0, KERNEL_NAME_MAX) != comm) return "";
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(path, error);
    return error ? "" : resolved.string();
}

bool matches(pid_t pid, const std::set<std::string>& program_files) {
    if (pid == ::getpid() || !owned_by_current_user(pid)) return false;
    return program_files.count(executable(pid)) > 0 || program_files.count(script(pid)) > 0;
}

std::vector<pid_t> all_processes() {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid > 0 && end && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return pids;
}

// A process held by a pidfd, so a signal can never reach a later process that
// was given the same number.
class HeldProcess {
public:
    explicit HeldProcess(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~HeldProcess() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldProcess(HeldProcess&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;
    HeldProcess& operator=(HeldProcess&&) = delete;

    bool held() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool signal(int number) const { return ::syscall(SYS_pidfd_send_signal, fd_, number, nullptr, 0) == 0; }

private:
    int fd_;
};

// Waits until every process has ended or the grace is over; true when all ended.
bool wait_for_ends(const std::vector<HeldProcess>& processes, int grace_ms) {
    std::vector<pollfd> fds;
    for (const HeldProcess& process : processes) fds.push_back(pollfd{process.fd(), POLLIN, 0});
    const int step_ms = 50;
    for (int waited = 0; waited <= grace_ms; waited += step_ms) {
        bool all_ended = true;
        if (::poll(fds.data(), fds.size(), 0) < 0 && errno != EINTR) return false;
        for (const pollfd& fd : fds) all_ended = all_ended && (fd.revents & POLLIN);
        if (all_ended) return true;
        ::usleep(step_ms * 1000);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] == '\0') {
        std::fprintf(stderr, "usage: tskill NAME\n");
        return 2;
    }
    const std::set<std::string> program_files = program_files_named(image_key(argv[1]));
    std::vector<HeldProcess> ending;
    for (pid_t pid : program_files.empty() ? std::vector<pid_t>() : all_processes()) {
        if (!matches(pid, program_files)) continue;
        HeldProcess process(pid);
        // Checked again once held: the number may have passed to another process.
        if (!process.held() || !matches(pid, program_files)) continue;
        if (process.signal(SIGTERM)) ending.push_back(std::move(process));
    }
    if (ending.empty()) {
        std::fprintf(stderr, "Could not find process: %s\n", argv[1]);
        return 1;
    }
    if (!wait_for_ends(ending, GRACE_MS)) {
        for (const HeldProcess& process : ending) process.signal(SIGKILL);
    }
    return 0;
}
