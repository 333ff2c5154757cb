#pragma once

// Starting external programs (ffmpeg) as child processes: always from an
// argument list, never through a shell, so no file name can change what runs.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantrel_subtitles/core/loose_values.h"

namespace vantrel_subtitles::core {

// Extra child-process options that would keep a console window from
// flashing up when a windowed program starts a console program. Only Windows
// has such windows, and this build targets Linux alone, so the mapping is
// always empty, which run_captured accepts. A new mapping at every call.
Json no_console_subprocess_kwargs();

struct ProcessResult {
    // The exit status, or the negated signal number when a signal ended it.
    int returncode = 0;
    // What the child wrote, or its last RunOptions::keep_*_bytes bytes.
    std::string stdout_bytes;
    std::string stderr_bytes;
};

struct RunOptions {
    // The whole run, output capture included, must end within this time;
    // none waits without limit.
    std::optional<std::chrono::milliseconds> timeout;
    // Merged into the start-up of the child (no_console_subprocess_kwargs()).
    Json platform_options = Json::object();
    // The longest single wait for the child's output. poll() counts in int
    // milliseconds, so a long limit is waited out in several waits; a wait
    // that ends without output is not a time-out by itself. A field only so
    // that tests can show that with short waits.
    std::chrono::milliseconds longest_wait{1'000'000};
    // How much of each stream to keep: its last bytes, up to this many; none
    // keeps all. A child may write without end, and what a caller does not
    // use must not fill the memory.
    std::optional<std::size_t> keep_stdout_bytes;
    std::optional<std::size_t> keep_stderr_bytes;
};

// The time limit passed; the child has been killed and reaped.
class ProcessTimeout : public std::runtime_error {
public:
    ProcessTimeout(const std::string& message, pid_t pid) : std::runtime_error(message), pid_(pid) {}
    // The process id the child had (for diagnostics; it no longer exists).
    pid_t pid() const noexcept { return pid_; }

private:
    pid_t pid_;
};

// Runs argv[0] with the whole list as its arguments and waits for it to end.
// The child reads an empty standard input (/dev/null), never the caller's:
// a terminal key press or piped data meant for the caller must not reach it.
// It stays in the caller's process group, so the terminal stops, resumes
// and interrupts it together with the program, unless the caller ignores
// SIGINT, SIGQUIT or SIGTERM: a signal to the group that the program
// ignores must not end its child either, so the child then leads a group
// of its own. A time-out, like the interrupt clean-up, ends it together
// with every process it started. Its standard output and error are captured
// (whole, or their tails); it inherits the environment and the working
// directory and no other open file. Once a watched signal has arrived (interrupt_cleanup.h) it neither
// starts a child nor reports one's end: it waits for the end of the
// process.
// Throws OsError when the program cannot be started (missing, not
// executable, bad format), ProcessTimeout when the time limit passes, and
// std::invalid_argument for an empty list or options this platform cannot
// apply.
ProcessResult run_captured(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace vantrel_subtitles::core
