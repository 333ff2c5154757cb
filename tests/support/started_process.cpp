/*
 * Runs a program as a background child with its output captured in files, and watches processes by
 * polling. The constructor spawns the child into its own process group; after that either wait()
 * collects its end and sets reaped_, or the destructor kills and collects it. The timed waits all
 * rest on wait_until. process_status reads /proc instead of calling waitpid, so it also works for
 * processes that are not children of the caller.
 */
#include "support/started_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/files.h"

extern char** environ;

namespace vantrel_test {

namespace fs = std::filesystem;

StartedProcess::StartedProcess(const std::vector<std::string>& argv, const fs::path& streams_folder)
    : streams_folder_(streams_folder) {
    fs::create_directories(streams_folder);
    const std::string out = (streams_folder / "stdout").string();
    const std::string err = (streams_folder / "stderr").string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, so clearing the mask alone would not be enough.
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, signal_number);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Group 0 means a new group whose id is the child's own pid, which is what lets
    // send_to_group() address it as -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
    // Without these flags posix_spawn ignores the mask, defaults and group set above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> arguments;
    for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);
    // The path is used as given, without a search of PATH, and a failure comes back as the return
    // value, not in errno.
    const int rc = ::posix_spawn(&pid_, argv.front().c_str(), &actions, &attributes, arguments.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv.front() + ": " + std::strerror(rc));
}

StartedProcess::~StartedProcess() {
    // Once reaped, the pid may belong to another process, so it must not be signalled.
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void StartedProcess::send(int signal_number) const { ::kill(pid_, signal_number); }
void StartedProcess::send_to_group(int signal_number) const { ::kill(-pid_, signal_number); }

std::optional<int> StartedProcess::wait(std::chrono::milliseconds limit) {
    std::optional<int> result;
    wait_until(
        [&] {
            int status = 0;
            // WNOHANG gives 0 while the child still runs and -1 on failure; both count as not
            // ended yet.
            if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
            reaped_ = true;
            result = status;
            return true;
        },
        limit);
    return result;
}

std::string StartedProcess::standard_output() const { return read_file(streams_folder_ / "stdout"); }
std::string StartedProcess::standard_error() const { return read_file(streams_folder_ / "stderr"); }

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // One last look after the deadline, so a condition that came true during the final sleep
        // still counts.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::optional<ProcessStatus> process_status(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return std::nullopt;
    // "pid (name) S ppid ...": the name may hold blanks and parentheses, so
    // the fields are counted from the last one.
    const std::size_t close = text.rfind(')');
    // For "42 (a) b) S 7" the last parenthesis is at 8, the state at 10 and the parent's id from
    // 12 on; a line too short to hold that id gives none.
    if (close == std::string::npos || close + 4 >= text.size()) return std::nullopt;
    return ProcessStatus{text[close + 2], static_cast<pid_t>(std::stol(text.substr(close + 4)))};
}

bool process_running(pid_t pid) {
    const std::optional<ProcessStatus> status = process_status(pid);
    // A zombie keeps its /proc entry until its parent reaps it, so the entry alone does not prove
    // that the process runs.
    return status && status->state != 'Z';
}

bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit) {
    return wait_until([&] { return !process_running(pid); }, limit);
}

std::optional<pid_t> read_pid_file(const fs::path& path) {
    std::ifstream in(path);
    long pid = 0;
    if (!(in >> pid) || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

}  // namespace vantrel_test
