/*
 * Drives an interactive bash through the master side of a pseudo-terminal. The constructor forks
 * the shell and then starts a reader thread, which appends the terminal's output to screen_ under
 * mutex_. type() writes keys to the same master, while wait_for() and wait_for_status() poll
 * copies of the screen. The destructor stops the reader before it closes the master and reaps the
 * shell.
 */
#include "support/terminal.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace vantrel_test {

Terminal::Terminal(const std::filesystem::path& folder) {
    // Everything the child needs is made before the fork: after it, in a
    // process with threads, only async-signal-safe calls may run.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // These entries are dropped so that the fixed PS1 and TERM below have no inherited rival,
        // and no inherited PROMPT_COMMAND runs before a prompt.
        if (text.starts_with("PS1=") || text.starts_with("TERM=") || text.starts_with("PROMPT_COMMAND=")) continue;
        environment.push_back(text);
    }
    environment.push_back("PS1=vt$ ");
    environment.push_back("TERM=dumb");
    environment.push_back("HISTFILE=");
    // The pointers are taken after the last push_back: a later one could move the strings and
    // leave them dangling.
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string directory = folder.string();
    const char* const argv[] = {"bash", "--norc", "--noprofile", "--noediting", "-i", nullptr};

    // In the child the slave side is now the controlling terminal and standard input, output and
    // error; the parent keeps the master.
    shell_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (shell_ < 0) throw std::runtime_error(std::string("forkpty: ") + std::strerror(errno));
    if (shell_ == 0) {
        // The test runner may block or ignore signals; a user's shell
        // starts with none of that.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // SIGKILL and SIGSTOP cannot be changed; signal() just fails for them, which does no harm.
        for (int signal_number = 1; signal_number < NSIG; ++signal_number) ::signal(signal_number, SIG_DFL);
        // _exit skips the exit handlers and stream buffers copied from the parent, which must not
        // run twice.
        if (::chdir(directory.c_str()) != 0) ::_exit(126);
        ::execve("/bin/bash", const_cast<char* const*>(argv), envp.data());
        ::_exit(127);
    }
    // Started last, once master_ is set. Reading all the time also keeps the shell from blocking
    // on a full terminal buffer.
    reader_ = std::thread([this] { read_all(); });
}

Terminal::~Terminal() {
    // The reader sees the flag within about one 50 ms poll. It must be joined before the master is
    // closed, or it could read from a closed or reused descriptor.
    stop_ = true;
    reader_.join();
    // Closing the master hangs the terminal up: the shell and its jobs get
    // SIGHUP, stopped ones a SIGCONT too.
    ::close(master_);
    ::kill(shell_, SIGKILL);
    while (::waitpid(shell_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

void Terminal::type(const std::string& keys) {
    std::size_t done = 0;
    while (done < keys.size()) {
        // A write may take just part of the keys, so the loop goes on from what was accepted.
        const ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("typing into the terminal: ") + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
}

void Terminal::read_all() {
    char buffer[4096];
    while (!stop_) {
        pollfd fd{master_, POLLIN, 0};
        const int ready = ::poll(&fd, 1, 50);
        if (ready <= 0) continue;
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) {
            // The lock covers the append alone, not the poll or read, so screen() never waits for
            // output to arrive.
            const std::lock_guard lock(mutex_);
            screen_.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            // EIO: nothing holds the terminal open any more.
            return;
        }
    }
}

bool Terminal::wait_for(const std::function<bool(const std::string&)>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition(screen())) {
        if (std::chrono::steady_clock::now() >= deadline) return condition(screen());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::optional<int> Terminal::wait_for_status(std::chrono::milliseconds limit) {
    static const std::regex status(R"(status=(\d+))");
    std::optional<int> found;
    wait_for(
        [&](const std::string& text) {
            std::smatch match;
            // The search covers the whole screen and takes the first match, so a status shown
            // earlier wins over a later one.
            if (!std::regex_search(text, match, status)) return false;
            found = std::stoi(match[1].str());
            return true;
        },
        limit);
    return found;
}

std::string Terminal::screen() const {
    const std::lock_guard lock(mutex_);
    return screen_;
}

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        // Nothing is special inside single quotes, so a quote has to close them, stand escaped and
        // open them again: it's becomes 'it'\''s'.
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace vantrel_test
