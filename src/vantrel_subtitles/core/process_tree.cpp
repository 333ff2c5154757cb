#include "vantrel_subtitles/core/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vantrel_subtitles::core {
namespace {

// What /proc/<pid>/stat says of a process: its state letter and its
// parent's id.
struct ProcessStat {
    char state = 0;
    pid_t parent = 0;
};

bool read_stat(pid_t pid, ProcessStat& stat) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[512];
    ssize_t size;
    do {
        size = ::read(fd, text, sizeof text - 1);
    } while (size < 0 && errno == EINTR);
    ::close(fd);
    if (size <= 0) return false;
    text[size] = '\0';
    // "pid (name) S ppid ...": the name may hold blanks and parentheses, so
    // the fields are counted from the last ')'.
    const char* close = nullptr;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == ')') close = p;
    }
    if (close == nullptr || close[1] != ' ' || close[2] == '\0' || close[3] != ' ') return false;
    stat.state = close[2];
    stat.parent = static_cast<pid_t>(std::strtol(close + 4, nullptr, 10));
    return true;
}

// Every process's parent, keyed by the parent.
std::unordered_multimap<pid_t, pid_t> children_by_parent() {
    std::unordered_multimap<pid_t, pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return children;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        ProcessStat stat;
        if (read_stat(static_cast<pid_t>(pid), stat)) children.emplace(stat.parent, static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return children;
}

// Whether the process no longer runs code of its own: stopped, ended or
// gone. A SIGSTOP takes effect only when the process next leaves the kernel,
// so a fork under way completes first, and its child must be looked for
// after that.
bool held(pid_t pid) {
    ProcessStat stat;
    if (!read_stat(pid, stat)) return true;
    return stat.state == 'T' || stat.state == 't' || stat.state == 'Z' || stat.state == 'X';
}

void wait_until_held(const std::vector<pid_t>& pids) {
    // A process in an uninterruptible wait (a slow disk) stops late; it
    // cannot fork meanwhile either, so the wait is bounded and then given
    // up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (const pid_t pid : pids) {
        while (!held(pid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

}  // namespace

void kill_process_tree(pid_t root) noexcept {
    try {
        std::vector<pid_t> found{root};
        ::kill(root, SIGSTOP);
        std::vector<pid_t> latest{root};
        while (!latest.empty()) {
            wait_until_held(latest);
            latest.clear();
            const auto children = children_by_parent();
            for (std::size_t i = 0; i < found.size(); ++i) {
                const auto [first, last] = children.equal_range(found[i]);
                for (auto it = first; it != last; ++it) {
                    if (std::find(found.begin(), found.end(), it->second) != found.end()) continue;
                    ::kill(it->second, SIGSTOP);
                    found.push_back(it->second);
                    latest.push_back(it->second);
                }
            }
        }
        for (const pid_t pid : found) ::kill(pid, SIGKILL);
    } catch (...) {
        // Out of memory while looking: the child itself still goes.
        ::kill(root, SIGKILL);
    }
}

}  // namespace vantrel_subtitles::core
