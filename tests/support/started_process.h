#pragma once

// A program started in the background, for tests that signal it while it
// runs and then look at how it ended.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vantrel_test {

class StartedProcess {
public:
    // Starts argv[0] with this process's environment and working folder, as
    // the leader of a process group of its own (a terminal's foreground
    // job). Standard input reads /dev/null; standard output and error go to
    // "stdout" and "stderr" in `streams_folder` (made when missing). The
    // signals a test sends start unblocked and at their defaults, even when
    // the test runner itself was started with them ignored. Throws
    // std::runtime_error when it cannot start.
    StartedProcess(const std::vector<std::string>& argv, const std::filesystem::path& streams_folder);
    // Kills (SIGKILL) and reaps it when it still runs.
    ~StartedProcess();
    StartedProcess(const StartedProcess&) = delete;
    StartedProcess& operator=(const StartedProcess&) = delete;

    pid_t pid() const { return pid_; }
    void send(int signal_number) const;
    // To its whole process group, as a terminal sends Ctrl-C.
    void send_to_group(int signal_number) const;
    // The wait status (as waitpid gives it) once it has ended; none when
    // `limit` passed first.
    std::optional<int> wait(std::chrono::milliseconds limit);
    std::string standard_output() const;
    std::string standard_error() const;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::filesystem::path streams_folder_;
};

// Asks `condition` every 10 ms until it holds or `limit` has passed; returns
// its last answer.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// Whether a process with this id exists and has not ended; a zombie has
// ended.
bool process_running(pid_t pid);

// What /proc says of a running or stopped process; none once it is gone.
struct ProcessStatus {
    // "R" running, "S" sleeping, "T" stopped, "Z" ended but not reaped, ...
    char state = 0;
    pid_t parent = 0;
};
std::optional<ProcessStatus> process_status(pid_t pid);

// Waits until the process with this id has ended, up to `limit`; returns
// whether it has. A process killed by someone else ends a moment later, not
// at once: it must still be scheduled to die, and on a busy machine that can
// take a while. Only one that outlives a generous limit was truly left.
bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30));

// The process id a stand-in program wrote into `path`, none until the file
// holds one.
std::optional<pid_t> read_pid_file(const std::filesystem::path& path);

}  // namespace vantrel_test
