#pragma once

// An interactive bash on a pseudo-terminal, with job control, as a user at
// a terminal has it: what is typed goes through the terminal's line
// discipline, so Ctrl-Z and Ctrl-\ reach the foreground job as signals.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vantrel_test {

class Terminal {
public:
    // Starts bash (no start-up files, core dumps off) in `folder`, with this
    // process's environment. Throws std::runtime_error when it cannot.
    explicit Terminal(const std::filesystem::path& folder);
    // Hangs up the terminal and ends the shell and whatever it still runs.
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Keys as typed: "\x1a" is Ctrl-Z, "\x1c" Ctrl-\, "\n" Enter.
    void type(const std::string& keys);
    // Waits until what the terminal has shown so far satisfies `condition`,
    // up to `limit`; returns whether it did.
    bool wait_for(const std::function<bool(const std::string&)>& condition, std::chrono::milliseconds limit);
    // Waits for the terminal to show "status=" and a number (what typing
    // `echo "status=$?"` shows; the echo of that line itself holds no
    // digit) and returns the number; none when `limit` passed first.
    std::optional<int> wait_for_status(std::chrono::milliseconds limit);
    // Everything the terminal has shown.
    std::string screen() const;

private:
    void read_all();

    int master_ = -1;
    pid_t shell_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::string screen_;
    std::thread reader_;
};

// Quotes `text` for the shell.
std::string shell_quote(const std::string& text);

}  // namespace vantrel_test
