#include "vantrel_subtitles/core/subprocess_utils.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <thread>

#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/file_descriptor.h"
#include "vantrel_subtitles/core/interrupt_cleanup.h"
#include "vantrel_subtitles/core/process_tree.h"

extern char** environ;

namespace vantrel_subtitles::core {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    FileDescriptor read_end;
    FileDescriptor write_end;
};

// Close-on-exec on both ends: only the copies placed on 1 and 2 in the child
// survive the exec.
void open_pipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_os_error(errno);
    pipe.read_end.reset(fds[0]);
    pipe.write_end.reset(fds[1]);
}

class SpawnFileActions {
public:
    SpawnFileActions() {
        if (const int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0) throw_os_error(rc);
    }
    ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
public:
    SpawnAttributes() {
        if (const int rc = ::posix_spawnattr_init(&attributes_); rc != 0) throw_os_error(rc);
    }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
};

void check(int rc) {
    if (rc != 0) throw_os_error(rc);
}

// Owns a started child until it has been reaped; an exception on the way
// (a failed read, memory) kills and reaps it instead of leaving it running.
// The child is in the interrupt clean-up's registry from its start to its
// reaping, and both ends happen under the registry's lock.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (!reaped_) kill_and_reap();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // The child and whatever it started.
    void kill_and_reap() {
        CleanupRegistry registry;
        kill_process_tree(pid_);
        reap(registry);
    }

    // The exit code when the child has ended, none while it runs.
    std::optional<int> poll() {
        // Looked at without reaping: until it is reaped the id stays this
        // child's, so a clean-up that comes first still kills the right
        // process.
        siginfo_t info{};
        int rc;
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            const int error_number = errno;
            // A clean-up that has begun reaps the child itself, and this
            // look then finds no child. Waiting for the lock first means
            // waiting for the end of the process instead of reporting that.
            const CleanupRegistry registry;
            throw_os_error(error_number);
        }
        if (info.si_pid == 0) return std::nullopt;
        CleanupRegistry registry;
        return reap(registry);
    }

private:
    int reap(CleanupRegistry& registry) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        registry.remove_child(pid_);
        reaped_ = true;
        if (WIFSIGNALED(status)) return -WTERMSIG(status);
        return WEXITSTATUS(status);
    }

    pid_t pid_;
    bool reaped_ = false;
};

// Starts the child and registers it under one lock, so that no signal
// between the two finds a child that the clean-up does not know.
pid_t spawn_registered(const std::vector<std::string>& argv, const posix_spawn_file_actions_t* actions,
                       const posix_spawnattr_t* attributes, char* const* arguments) {
    CleanupRegistry registry;
    pid_t pid = -1;
    if (const int rc = ::posix_spawn(&pid, argv.front().c_str(), actions, attributes, arguments, environ); rc != 0) {
        throw_os_error(rc, argv.front());
    }
    try {
        registry.add_child(pid);
    } catch (...) {
        kill_process_tree(pid);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw;
    }
    return pid;
}

// The poll() wait: up to the deadline (rounded up, so that the wait does not
// end just before it), at most `longest` at a time; none waits without
// limit.
int wait_ms(std::optional<Clock::time_point> deadline, std::chrono::milliseconds longest) {
    if (!deadline) return -1;
    const long long left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    const long long cap = std::clamp<long long>(longest.count(), 1, std::numeric_limits<int>::max());
    return static_cast<int>(std::clamp<long long>(left, 0, cap));
}

// Keeps what a stream wrote, or only its last `keep` bytes. The front is
// cut only when twice the limit has gathered, so that every byte is moved
// a bounded number of times however much the child writes.
class OutputSink {
public:
    OutputSink(std::string& target, std::optional<std::size_t> keep) : target_(target), keep_(keep) {}

    void append(const char* data, std::size_t size) {
        if (keep_ && size >= *keep_) {
            target_.assign(data + (size - *keep_), *keep_);
            return;
        }
        target_.append(data, size);
        if (keep_ && target_.size() > 2 * *keep_) trim();
    }
    void trim() {
        if (keep_ && target_.size() > *keep_) target_.erase(0, target_.size() - *keep_);
    }

private:
    std::string& target_;
    std::optional<std::size_t> keep_;
};

[[noreturn]] void time_out(Child& child, const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    child.kill_and_reap();
    throw ProcessTimeout("Command '" + argv.front() + "' timed out after " + std::to_string(timeout.count()) + " ms",
                         child.pid());
}

// Whether the caller ignores SIGINT, SIGQUIT or SIGTERM. A program started
// so (in the background of a script, which ignores SIGINT and SIGQUIT for
// it, or after trap '' INT) means such a signal to its process group not to
// end its work. ffmpeg catches all three whatever it inherits, so a child
// in the caller's group would end on it and fail the file; such a caller
// starts its children in a process group of their own. Ctrl-Z then pauses
// the program but not the decoder, which finishes its file meanwhile.
// SIGHUP and SIGPIPE do not count: ffmpeg keeps an ignored SIGHUP ignored
// and ignores SIGPIPE itself.
bool shielded_from_group_signals() {
    return signal_ignored(SIGINT) || signal_ignored(SIGQUIT) || signal_ignored(SIGTERM);
}

}  // namespace

Json no_console_subprocess_kwargs() { return Json::object(); }

ProcessResult run_captured(const std::vector<std::string>& argv, const RunOptions& options) {
    if (argv.empty()) throw std::invalid_argument("run_captured needs the program as the first argument");
    if (!options.platform_options.is_object() || !options.platform_options.empty()) {
        throw std::invalid_argument("child-process options " + options.platform_options.dump() +
                                    " are not supported on this platform");
    }

    Pipe out;
    Pipe err;
    open_pipe(out);
    open_pipe(err);

    SpawnFileActions actions;
    check(::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    check(::posix_spawn_file_actions_adddup2(actions.get(), out.write_end.get(), STDOUT_FILENO));
    check(::posix_spawn_file_actions_adddup2(actions.get(), err.write_end.get(), STDERR_FILENO));
    check(::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1));

    // The caller may run on a thread with blocked signals, or in a program
    // that ignores SIGPIPE; the child starts with the defaults. The signals
    // the interrupt clean-up catches return to their defaults by themselves
    // at the exec; one the program was started with ignored (nohup) stays
    // ignored, so that the child outlives a hang-up as its parent does.
    SpawnAttributes attributes;
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    check(::posix_spawnattr_setsigmask(attributes.get(), &no_signals));
    check(::posix_spawnattr_setsigdefault(attributes.get(), &defaults));
    // The child stays in the caller's process group: the terminal's job
    // control (Ctrl-Z, fg, a SIGKILL to the job) must reach the decoder as
    // it reaches the program. Not so when the caller ignores an interrupt:
    // see shielded_from_group_signals().
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (shielded_from_group_signals()) {
        flags |= POSIX_SPAWN_SETPGROUP;
        check(::posix_spawnattr_setpgroup(attributes.get(), 0));
    }
    check(::posix_spawnattr_setflags(attributes.get(), flags));

    std::vector<char*> arguments;
    arguments.reserve(argv.size() + 1);
    for (const std::string& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    const std::optional<Clock::time_point> deadline =
        options.timeout ? std::optional<Clock::time_point>(Clock::now() + *options.timeout) : std::nullopt;

    Child child(spawn_registered(argv, actions.get(), attributes.get(), arguments.data()));
    out.write_end.reset();
    err.write_end.reset();

    ProcessResult result;
    OutputSink stdout_sink(result.stdout_bytes, options.keep_stdout_bytes);
    OutputSink stderr_sink(result.stderr_bytes, options.keep_stderr_bytes);
    std::array<char, 65536> buffer{};
    while (out.read_end.is_open() || err.read_end.is_open()) {
        std::array<pollfd, 2> fds{};
        nfds_t count = 0;
        FileDescriptor* owners[2] = {nullptr, nullptr};
        OutputSink* sinks[2] = {nullptr, nullptr};
        if (out.read_end.is_open()) {
            fds[count] = {out.read_end.get(), POLLIN, 0};
            owners[count] = &out.read_end;
            sinks[count++] = &stdout_sink;
        }
        if (err.read_end.is_open()) {
            fds[count] = {err.read_end.get(), POLLIN, 0};
            owners[count] = &err.read_end;
            sinks[count++] = &stderr_sink;
        }
        const int ready = ::poll(fds.data(), count, wait_ms(deadline, options.longest_wait));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno);
        }
        // Only the clock decides: a child that writes without pause keeps
        // poll() ready, and a silent one outlasts a single capped wait.
        if (deadline && Clock::now() >= *deadline) time_out(child, argv, *options.timeout);
        if (ready == 0) continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                owners[i]->reset();
            }
        }
    }

    stdout_sink.trim();
    stderr_sink.trim();

    // The output is closed; the child normally ends at the same moment, but
    // one that closed its output and kept running still meets the limit.
    auto delay = std::chrono::microseconds(500);
    while (true) {
        if (const auto code = child.poll()) {
            result.returncode = *code;
            return result;
        }
        if (deadline && Clock::now() >= *deadline) time_out(child, argv, *options.timeout);
        auto pause = std::chrono::duration_cast<std::chrono::microseconds>(delay);
        if (deadline) pause = std::min(pause, std::chrono::ceil<std::chrono::microseconds>(*deadline - Clock::now()));
        std::this_thread::sleep_for(pause);
        delay = std::min(delay * 2, std::chrono::microseconds(50'000));
    }
}

}  // namespace vantrel_subtitles::core
