#include "vantrel_subtitles/core/interrupt_cleanup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/process_tree.h"

namespace vantrel_subtitles::core {
namespace {

namespace fs = std::filesystem;

constexpr std::array<int, 5> WATCHED_SIGNALS = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT};

struct Registry {
    std::mutex mutex;
    std::vector<pid_t> children;
    std::vector<fs::path> folders;
    std::vector<fs::path> files;
};

// Never destroyed: a signal may arrive while static objects are being torn
// down at exit, and the watcher must still find the registry.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

// The write end of the watcher's pipe. A signal handler can reach nothing
// but global state; this is set once, before the first handler is
// installed, and never changed.
volatile std::sig_atomic_t g_signal_pipe = -1;

// The first watched signal received, 0 before. It decides how the process
// ends, and once set nothing more is reported or started.
std::atomic<int> g_first_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

// Only async-signal-safe work here: the flag, then one byte into a
// non-blocking pipe for the first signal. The handler's mask holds every
// watched signal, so a second one cannot run its handler inside this one on
// the same thread; on another thread the exchange decides.
extern "C" void forward_signal(int signal_number) {
    const int saved_errno = errno;
    int none = 0;
    if (g_first_signal.compare_exchange_strong(none, signal_number)) {
        const unsigned char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(g_signal_pipe, &byte, 1);
    }
    errno = saved_errno;
}

[[noreturn]] void wait_for_the_end() {
    // The clean-up thread ends the process; a handler that runs on this
    // thread meanwhile returns here.
    while (true) ::pause();
}

// Gives the owner read, write and search permission on `folder` and on every
// folder below it. Links are not followed: only what lies inside is touched.
void open_up_folders(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        open_up_folders(it->path());
    }
}

template <typename T>
void erase_one(std::vector<T>& items, const T& item) {
    const auto found = std::find(items.begin(), items.end(), item);
    if (found != items.end()) items.erase(found);
}

// Ends every registered child with whatever it started, and removes every
// registered file and folder. The caller holds the registry's lock for good.
void undo_everything_registered(Registry& r) {
    for (const pid_t pid : r.children) kill_process_tree(pid);
    // Waiting for each child to be gone also means that none of them writes
    // into a folder after it has been removed.
    for (const pid_t pid : r.children) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    for (const fs::path& file : r.files) ::unlink(file.c_str());
    // A thread of this process may still be copying into a folder (a model
    // being staged) and add an entry while it is removed; once the folder
    // itself is gone nothing more can be added. Failures stay silent: the
    // process ends without a further word.
    for (const fs::path& folder : r.folders) {
        for (int attempt = 0; attempt < 10 && remove_tree(folder); ++attempt) {
        }
    }
}

[[noreturn]] void clean_up_and_end(int signal_number) {
    Registry& r = registry();
    // Taken for good: whoever asks for the lock from now on waits for the
    // end (see CleanupRegistry).
    r.mutex.lock();
    undo_everything_registered(r);

    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    ::sigaction(signal_number, &default_action, nullptr);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    ::raise(signal_number);
    // Not reached: the default action of every watched signal ends the
    // process.
    ::_exit(128 + signal_number);
}

// The process may also end through exit() while work is under way, as the
// desktop program does when its X display goes away (Qt then calls
// exit(1)). Nothing registered may outlive it then either.
extern "C" void clean_up_at_exit() {
    // A signal came first: its clean-up decides how the process ends.
    halt_if_interrupted();
    Registry& r = registry();
    // Held for good, as after a signal: a thread still at work waits here
    // until the process has ended instead of starting something new.
    r.mutex.lock();
    undo_everything_registered(r);
}

// The number of RunUnderWay objects alive.
std::atomic<int> g_runs_under_way{0};

// An exit() with a run under way: the clean-up, then the end, before any
// other exit handler or static destructor runs. Output that exit() would
// have flushed is flushed first.
extern "C" void end_run_at_exit(int status, void*) {
    if (g_runs_under_way.load() == 0) return;
    clean_up_at_exit();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

// Destroyed when the thread that made it calls exit(), before any exit
// handler runs: a thread's own thread_local objects go before anything of
// static storage. An exit handler registered only then is the newest one,
// so it runs first, and it is told exit()'s status. A handler registered
// ahead of time would run after the exit handlers and static destructors
// registered since, and a shared library such as the recogniser's registers
// its destructors as late as its first use.
struct ExitSentinel {
    ExitSentinel() = default;
    ExitSentinel(const ExitSentinel&) = delete;
    ExitSentinel& operator=(const ExitSentinel&) = delete;
    ~ExitSentinel() {
        if (g_runs_under_way.load() == 0) return;
        if (::on_exit(end_run_at_exit, nullptr) != 0) end_run_at_exit(1, nullptr);
    }
};

void arm_exit_sentinel() { thread_local const ExitSentinel sentinel; }

// Runs with every signal blocked (see start_watching): the handlers run on
// the other threads.
void watch(int read_end) {
    while (true) {
        unsigned char byte = 0;
        const ssize_t n = ::read(read_end, &byte, 1);
        if (n == 1) clean_up_and_end(g_first_signal.load());
        if (n < 0 && errno == EINTR) continue;
        return;  // the write end is never closed
    }
}

// Moves a descriptor of the pipe above the standard streams. A program
// started with one of them closed would otherwise get the pipe there and
// write its own output into it, which the watcher would read as a signal.
int above_standard_streams(int fd) {
    if (fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error_number = errno;
    ::close(fd);
    if (moved < 0) throw_os_error(error_number);
    return moved;
}

void start_watching() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_os_error(errno);
    fds[0] = above_standard_streams(fds[0]);
    fds[1] = above_standard_streams(fds[1]);
    if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) throw_os_error(errno);
    g_signal_pipe = fds[1];
    // Started with every signal blocked, so that no handler runs on it even
    // in its first moments: a signal the program sends itself then runs
    // its handler before kill() returns.
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
        std::thread(watch, fds[0]).detach();
    } catch (const std::system_error& error) {
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw_os_error(error.code().value());
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (std::atexit(clean_up_at_exit) != 0) throw_os_error(ENOMEM);
    arm_exit_sentinel();
    std::vector<int> caught;
    for (const int signal_number : WATCHED_SIGNALS) {
        if (!signal_ignored(signal_number)) caught.push_back(signal_number);
    }
    for (const int signal_number : caught) {
        struct sigaction action {};
        action.sa_handler = forward_signal;
        sigemptyset(&action.sa_mask);
        for (const int other : caught) sigaddset(&action.sa_mask, other);
        // Interrupted reads, writes and waits carry on, so that no thread
        // reports a failure in the moment before the process ends.
        action.sa_flags = SA_RESTART;
        if (::sigaction(signal_number, &action, nullptr) != 0) throw_os_error(errno);
    }
}

}  // namespace

void install_interrupt_cleanup() {
    static std::once_flag once;
    std::call_once(once, start_watching);
}

bool interrupt_arrived() { return g_first_signal.load() != 0; }

bool signal_ignored(int signal_number) {
    struct sigaction current {};
    if (::sigaction(signal_number, nullptr, &current) != 0) throw_os_error(errno);
    return !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN;
}

RunUnderWay::RunUnderWay() { g_runs_under_way.fetch_add(1); }

RunUnderWay::~RunUnderWay() { g_runs_under_way.fetch_sub(1); }

void halt_if_interrupted() {
    if (interrupt_arrived()) wait_for_the_end();
}

std::error_code remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (!ec) return ec;
    open_up_folders(path);
    ec.clear();
    fs::remove_all(path, ec);
    return ec;
}

CleanupRegistry::CleanupRegistry() : lock_(registry().mutex) {
    // Whoever comes for the lock after a signal is let in no more: the
    // clean-up may be waiting for it.
    if (interrupt_arrived()) {
        lock_.unlock();
        wait_for_the_end();
    }
}

void CleanupRegistry::add_child(pid_t pid) { registry().children.push_back(pid); }
void CleanupRegistry::remove_child(pid_t pid) { erase_one(registry().children, pid); }
void CleanupRegistry::add_folder(const fs::path& path) { registry().folders.push_back(path); }
void CleanupRegistry::remove_folder(const fs::path& path) { erase_one(registry().folders, path); }
void CleanupRegistry::add_file(const fs::path& path) { registry().files.push_back(path); }
void CleanupRegistry::remove_file(const fs::path& path) { erase_one(registry().files, path); }

std::vector<pid_t> CleanupRegistry::children() const { return registry().children; }
std::vector<fs::path> CleanupRegistry::folders() const { return registry().folders; }
std::vector<fs::path> CleanupRegistry::files() const { return registry().files; }

}  // namespace vantrel_subtitles::core
