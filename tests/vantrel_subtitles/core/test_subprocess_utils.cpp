#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process_environment.h"
#include "support/started_process.h"
#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/subprocess_utils.h"
#include "vantrel_subtitles/core/temporary_directory.h"

namespace vantrel_subtitles::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantrel_test::ScopedCwd;
using vantrel_test::ScopedEnv;
using vantrel_test::write_file;
using vantrel_test::write_script;

ProcessResult shell(const std::string& script, std::optional<std::chrono::milliseconds> timeout = 20s) {
    RunOptions options;
    options.timeout = timeout;
    return run_captured({"/bin/sh", "-c", script}, options);
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Puts a pipe holding `data` on this process's standard input, with its
// write end still open, as a shell loop or a terminal would.
class PipedStandardInput {
public:
    explicit PipedStandardInput(const std::string& data) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read_end_ = fds[0];
        write_end_ = fds[1];
        EXPECT_EQ(::write(write_end_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        saved_ = ::dup(STDIN_FILENO);
        ::dup2(read_end_, STDIN_FILENO);
    }
    ~PipedStandardInput() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
        ::close(read_end_);
        ::close(write_end_);
    }
    PipedStandardInput(const PipedStandardInput&) = delete;
    PipedStandardInput& operator=(const PipedStandardInput&) = delete;

    // What is still unread in the pipe.
    std::string unread() const {
        ::close(write_end_);
        write_end_ = -1;
        std::string out;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(read_end_, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

private:
    int read_end_ = -1;
    mutable int write_end_ = -1;
    int saved_ = -1;
};

TEST(RunCaptured, CapturesBothOutputsAsBytesAndTheExitStatus) {
    const ProcessResult result = shell("printf 'out\\000\\377'; printf 'err' >&2; exit 3");
    EXPECT_EQ(result.returncode, 3);
    EXPECT_EQ(result.stdout_bytes, std::string("out\0\xff", 5));
    EXPECT_EQ(result.stderr_bytes, "err");
}

TEST(RunCaptured, DrainsLargeOutputOnBothStreamsWithoutBlocking) {
    const ProcessResult result =
        shell("head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2; head -c 1000000 /dev/zero");
    EXPECT_EQ(result.returncode, 0);
    EXPECT_EQ(result.stdout_bytes.size(), 4000000u);
    EXPECT_EQ(result.stderr_bytes.size(), 2000000u);
}

TEST(RunCaptured, AChildEndedByASignalReportsTheNegatedSignalNumber) {
    EXPECT_EQ(shell("kill -9 $$").returncode, -9);
    EXPECT_EQ(shell("kill -15 $$").returncode, -15);
}

TEST(RunCaptured, TheChildReadsAnEmptyInputNeverTheCallers) {
    const PipedStandardInput input("q\nsecond file.mkv\n");
    // `cat` would wait for the caller's still-open pipe, or swallow its data.
    const ProcessResult result = shell("cat; echo end");
    EXPECT_EQ(result.stdout_bytes, "end\n");
    EXPECT_EQ(input.unread(), "q\nsecond file.mkv\n");
}

TEST(RunCaptured, InheritsEnvironmentAndWorkingDirectoryButNoOtherOpenFile) {
    TemporaryDirectory dir;
    const ScopedCwd cwd(dir.path());
    const ScopedEnv variable("VANTREL_PROBE", "value with spaces");
    const int inheritable = ::open("/dev/null", O_RDONLY);  // no close-on-exec
    ASSERT_GE(inheritable, 3);
    const std::string fd = std::to_string(inheritable);
    const ProcessResult result =
        shell("printf '%s|%s|' \"$VANTREL_PROBE\" \"$(pwd -P)\"; [ -e /proc/$$/fd/" + fd + " ] && echo leaked");
    ::close(inheritable);
    EXPECT_EQ(result.stdout_bytes, "value with spaces|" + fs::canonical(dir.path()).string() + "|");
}

TEST(RunCaptured, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    const std::vector<std::string> tricky = {"$(touch pwned)", "a b", "'; rm -rf x; '", "-", "", "\xc3\xa9"};
    std::vector<std::string> argv = {"/bin/sh", "-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "sh"};
    argv.insert(argv.end(), tricky.begin(), tricky.end());
    TemporaryDirectory dir;
    const ScopedCwd cwd(dir.path());
    EXPECT_EQ(run_captured(argv).stdout_bytes, "[$(touch pwned)][a b]['; rm -rf x; '][-][][\xc3\xa9]");
    EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
}

TEST(RunCaptured, AtTheTimeLimitTheChildIsKilledAndReaped) {
    const struct {
        const char* name;
        const char* script;
    } cases[] = {
        {"still writing", "while :; do echo still writing; done"},
        {"output closed, still running", "exec >&- 2>&-; exec sleep 30"},
    };
    for (const auto& c : cases) {
        try {
            shell(c.script, 300ms);
            ADD_FAILURE() << c.name << ": no time-out";
        } catch (const ProcessTimeout& timeout) {
            EXPECT_FALSE(process_exists(timeout.pid())) << c.name;
        }
    }
}

// The child stays in the caller's process group, where the terminal's job
// control reaches it. A wrapper script given as the program may start the
// real one without exec; a time-out must not leave that one running.
TEST(RunCaptured, TheChildSharesTheCallersProcessGroupAndATimeOutEndsWhatItStarted) {
    EXPECT_EQ(shell("cut -d' ' -f5 /proc/$$/stat").stdout_bytes, std::to_string(::getpgrp()) + "\n");

    TemporaryDirectory dir;
    const fs::path pid_file = dir.path() / "grandchild.pid";
    EXPECT_THROW(shell("sleep 60 & echo $! > '" + pid_file.string() + "'; wait", 2s), ProcessTimeout);
    // On a machine too busy to start it within the limit there is nothing
    // to look for.
    if (const std::optional<pid_t> grandchild = vantrel_test::read_pid_file(pid_file)) {
        // Ended, though maybe not yet reaped by whoever adopted it.
        const bool gone = vantrel_test::wait_until_gone(*grandchild);
        EXPECT_TRUE(gone) << "process " << *grandchild << " left running";
        if (!gone) ::kill(*grandchild, SIGKILL);
    }
}

// A caller that ignores an interrupt (in the background of a script, after
// trap '' INT) must not lose its child to one sent to its process group:
// ffmpeg catches those signals whatever it inherits. Then, and only then,
// the child leads a group of its own. A signal ignored under nohup stays
// ignored in the child, which stays in the caller's group.
TEST(RunCaptured, TheChildLeadsAProcessGroupOfItsOwnOnlyWhenTheCallerIgnoresAnInterrupt) {
    struct Case {
        const char* name;
        int signal_number;  // 0: none
        void (*disposition)(int);
        bool own_group;
    };
    const auto handler = +[](int) {};
    const std::vector<Case> cases = {
        {"nothing ignored", 0, SIG_IGN, false},      {"SIGINT ignored", SIGINT, SIG_IGN, true},
        {"SIGQUIT ignored", SIGQUIT, SIG_IGN, true}, {"SIGTERM ignored", SIGTERM, SIG_IGN, true},
        {"SIGINT caught", SIGINT, handler, false},   {"SIGHUP ignored (nohup)", SIGHUP, SIG_IGN, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct sigaction saved {};
        if (c.signal_number != 0) {
            struct sigaction action {};
            action.sa_handler = c.disposition;
            sigemptyset(&action.sa_mask);
            ASSERT_EQ(::sigaction(c.signal_number, &action, &saved), 0);
        }
        const ProcessResult result =
            shell("echo $(cut -d' ' -f5 /proc/$$/stat) $$ $(grep SigIgn /proc/$$/status | cut -f2)");
        if (c.signal_number != 0) ::sigaction(c.signal_number, &saved, nullptr);

        std::istringstream fields(result.stdout_bytes);
        pid_t group = 0;
        pid_t pid = 0;
        std::string ignored_mask;
        ASSERT_TRUE(fields >> group >> pid >> ignored_mask) << result.stdout_bytes;
        EXPECT_EQ(group, c.own_group ? pid : ::getpgrp());
        const unsigned long long ignored = std::stoull(ignored_mask, nullptr, 16);
        EXPECT_EQ((ignored >> (SIGHUP - 1)) & 1, c.signal_number == SIGHUP ? 1u : 0u);
    }
}

// ffmpeg's callers want the end of its error output; a child that writes
// without end must not fill the memory.
TEST(RunCaptured, KeepsOnlyTheLastBytesOfEachStreamItIsAskedToKeep) {
    // Ten megabytes of filler on each stream, then a distinct ending.
    const std::string script =
        "head -c 10000000 /dev/zero | tr '\\0' x; printf 'OUT-END'; "
        "head -c 10000000 /dev/zero | tr '\\0' y >&2; printf 'ERR-END' >&2";
    const struct {
        const char* name;
        std::optional<std::size_t> keep_stdout;
        std::optional<std::size_t> keep_stderr;
        std::size_t stdout_size;
        std::string stdout_end;
        std::size_t stderr_size;
        std::string stderr_end;
    } cases[] = {
        {"everything", std::nullopt, std::nullopt, 10'000'007, "xOUT-END", 10'000'007, "yERR-END"},
        {"no output, a short error tail", 0, 9, 0, "", 9, "yyERR-END"},
        {"tails of a whole read's size", 65536, 65537, 65536, "xOUT-END", 65537, "yERR-END"},
        {"more than was written", 20'000'000, std::nullopt, 10'000'007, "xOUT-END", 10'000'007, "yERR-END"},
    };
    for (const auto& c : cases) {
        RunOptions options;
        options.timeout = 60s;
        options.keep_stdout_bytes = c.keep_stdout;
        options.keep_stderr_bytes = c.keep_stderr;
        const ProcessResult result = run_captured({"/bin/sh", "-c", script}, options);
        EXPECT_EQ(result.returncode, 0) << c.name;
        EXPECT_EQ(result.stdout_bytes.size(), c.stdout_size) << c.name;
        EXPECT_TRUE(result.stdout_bytes.ends_with(c.stdout_end)) << c.name;
        EXPECT_EQ(result.stderr_bytes.size(), c.stderr_size) << c.name;
        EXPECT_TRUE(result.stderr_bytes.ends_with(c.stderr_end)) << c.name;
        EXPECT_EQ(result.stderr_bytes.find_first_not_of('y'), result.stderr_bytes.size() - 7) << c.name;
    }
}

// The waits for output are capped (1,000 s in use); a silence longer than
// one wait must not count as the time limit.
TEST(RunCaptured, OnlyTheTimeLimitEndsAChildThatWritesNothingForLongerThanOneWait) {
    RunOptions options;
    options.longest_wait = 20ms;

    options.timeout = 20s;
    const ProcessResult quiet = run_captured({"/bin/sh", "-c", "sleep 0.5; echo done"}, options);
    EXPECT_EQ(quiet.returncode, 0);
    EXPECT_EQ(quiet.stdout_bytes, "done\n");

    options.timeout = 400ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(run_captured({"/bin/sh", "-c", "exec sleep 30"}, options), ProcessTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

TEST(RunCaptured, AProgramThatCannotStartIsAnOperatingSystemError) {
    TemporaryDirectory dir;
    write_file(dir.path() / "not_executable", "#!/bin/sh\nexit 0\n");
    write_file(dir.path() / "no_format", "\x01\x02garbage", fs::perms::owner_all);
    const struct {
        fs::path program;
        int error_number;
    } cases[] = {
        {dir.path() / "missing", ENOENT},
        {dir.path() / "not_executable", EACCES},
        {dir.path() / "no_format", ENOEXEC},
        {dir.path(), EACCES},
    };
    for (const auto& c : cases) {
        try {
            run_captured({c.program.string()});
            ADD_FAILURE() << c.program << " started";
        } catch (const OsError& error) {
            EXPECT_EQ(error.error_number(), c.error_number) << c.program;
            EXPECT_EQ(std::string(error.what()), os_error_message(c.error_number, c.program));
        }
    }
}

TEST(RunCaptured, RefusesOptionsThisPlatformCannotApply) {
    RunOptions options;
    options.platform_options = Json{{"creationflags", 0x08000000}};
    EXPECT_THROW(run_captured({"/bin/true"}, options), std::invalid_argument);
    EXPECT_THROW(run_captured({}), std::invalid_argument);
}

TEST(NoConsoleOptions, AreANewEmptyMappingOnLinux) {
    Json first = no_console_subprocess_kwargs();
    EXPECT_EQ(first, Json::object());
    first["changed"] = true;
    EXPECT_EQ(no_console_subprocess_kwargs(), Json::object());
    RunOptions options;
    options.platform_options = no_console_subprocess_kwargs();
    EXPECT_EQ(run_captured({"/bin/true"}, options).returncode, 0);
}

}  // namespace
}  // namespace vantrel_subtitles::core
