#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/started_process.h"
#include "vantrel_subtitles/core/atomic_file.h"
#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/interrupt_cleanup.h"
#include "vantrel_subtitles/core/subprocess_utils.h"
#include "vantrel_subtitles/core/temporary_directory.h"

namespace vantrel_subtitles::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantrel_test::folder_entries;
using vantrel_test::process_running;
using vantrel_test::read_pid_file;
using vantrel_test::wait_until;
using vantrel_test::write_file;

std::vector<pid_t> registered_children() { return CleanupRegistry().children(); }
std::vector<fs::path> registered_folders() { return CleanupRegistry().folders(); }
std::vector<fs::path> registered_files() { return CleanupRegistry().files(); }

// A child process that writes its id into `pid_file` and then waits.
std::vector<std::string> waiting_child(const fs::path& pid_file) {
    return {"/bin/sh", "-c",
            "echo $$ > '" + pid_file.string() + ".part'; mv '" + pid_file.string() + ".part' '" + pid_file.string() +
                "'; exec sleep 30"};
}

TEST(CleanupRegistry, HoldsEachTemporaryFolderChildAndPendingFileOnlyWhileItExists) {
    const TemporaryDirectory scratch;
    {
        const TemporaryDirectory folder("vantrel-subtitles-", scratch.path());
        EXPECT_EQ(registered_folders(), (std::vector<fs::path>{scratch.path(), folder.path()}));
    }
    EXPECT_EQ(registered_folders(), std::vector<fs::path>{scratch.path()});

    // The child runs until the test lets it end, however busy the machine.
    const fs::path pid_file = scratch.path() / "child.pid";
    const fs::path stop_file = scratch.path() / "stop";
    std::thread runner([&] {
        EXPECT_EQ(run_captured({"/bin/sh", "-c",
                                "echo $$ > '" + pid_file.string() + ".part'; mv '" + pid_file.string() + ".part' '" +
                                    pid_file.string() + "'; while [ ! -e '" + stop_file.string() +
                                    "' ]; do sleep 0.01; done"})
                      .returncode,
                  0);
    });
    EXPECT_TRUE(wait_until([&] { return read_pid_file(pid_file).has_value(); }, 60s));
    EXPECT_EQ(registered_children(), std::vector<pid_t>{*read_pid_file(pid_file)});
    write_file(stop_file, "");
    runner.join();
    EXPECT_TRUE(registered_children().empty());
    EXPECT_THROW(run_captured({"/bin/sleep", "30"}, {.timeout = 300ms}), ProcessTimeout);
    EXPECT_TRUE(registered_children().empty());
    EXPECT_EQ(run_captured({"/bin/true"}).returncode, 0);
    EXPECT_TRUE(registered_children().empty());

    replace_file(scratch.path() / "clip.srt", "1\n");
    EXPECT_THROW(replace_file(scratch.path() / "missing" / "clip.srt", "1\n"), OsError);
    EXPECT_TRUE(registered_files().empty());
}

// ---- the clean-up itself, each in a child process that it ends

struct SignalCase {
    const char* name;
    int signal_number;
    // Through a write into a pipe without a reader, which signals the
    // writing thread itself, rather than through kill().
    bool by_broken_pipe = false;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class InterruptCleanupDeathTest : public ::testing::TestWithParam<SignalCase> {
protected:
    const TemporaryDirectory scratch_{"vantrel-cleanup-test-"};
    const fs::path tmp_ = scratch_.path() / "tmp";
    const fs::path out_ = scratch_.path() / "out";
    const fs::path pid_file_ = scratch_.path() / "child.pid";
};

// In a death test's child process: the fork copied the test's own
// registrations (its scratch folder); they are the test's to remove.
void forget_inherited_registrations() {
    CleanupRegistry inherited;
    for (const fs::path& folder : inherited.folders()) inherited.remove_folder(folder);
}

// In the child process: a decode under way, with its folder, its WAV file
// and its ffmpeg, and a subtitle file half written; then the signal.
[[noreturn]] void interrupt_a_busy_process(const SignalCase& c, const fs::path& tmp, const fs::path& out,
                                           const fs::path& pid_file) {
    forget_inherited_registrations();
    // SIGQUIT dumps core; not here.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    install_interrupt_cleanup();
    const TemporaryDirectory folder("vantrel-subtitles-", tmp);
    write_file(folder.path() / "decoded.wav", "RIFF");
    write_file(out / ".vantrel-subtitles-0123456789abcdef.tmp", "1\n00:00");
    CleanupRegistry().add_file(out / ".vantrel-subtitles-0123456789abcdef.tmp");
    std::thread([&] { run_captured(waiting_child(pid_file)); }).detach();
    if (!wait_until([&] { return read_pid_file(pid_file).has_value() && !registered_children().empty(); }, 10s)) {
        std::_Exit(2);
    }
    if (c.by_broken_pipe) {
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(3);
        ::close(fds[0]);
        [[maybe_unused]] const ssize_t written = ::write(fds[1], "x", 1);
    } else {
        ::kill(::getpid(), c.signal_number);
    }
    // The clean-up ends the process; this thread only waits for it.
    while (true) ::pause();
}

TEST_P(InterruptCleanupDeathTest, EndsChildrenRemovesFilesAndFoldersThenEndsTheProcessByThatSignal) {
    const SignalCase& c = GetParam();
    fs::create_directories(tmp_);
    fs::create_directories(out_);

    EXPECT_EXIT(interrupt_a_busy_process(c, tmp_, out_, pid_file_), ::testing::KilledBySignal(c.signal_number), "");

    EXPECT_TRUE(folder_entries(tmp_).empty());
    EXPECT_TRUE(folder_entries(out_).empty());
    const std::optional<pid_t> child = read_pid_file(pid_file_);
    ASSERT_TRUE(child.has_value());
    EXPECT_FALSE(process_running(*child));
    if (process_running(*child)) ::kill(*child, SIGKILL);
}

class InterruptCleanupExitDeathTest : public ::testing::Test {
protected:
    const TemporaryDirectory scratch_{"vantrel-cleanup-test-"};
    const fs::path tmp_ = scratch_.path() / "tmp";
    const fs::path out_ = scratch_.path() / "out";
    const fs::path pid_file_ = scratch_.path() / "child.pid";
};

INSTANTIATE_TEST_SUITE_P(Signals, InterruptCleanupDeathTest,
                         ::testing::Values(SignalCase{"Interrupt", SIGINT}, SignalCase{"Quit", SIGQUIT},
                                           SignalCase{"Terminate", SIGTERM}, SignalCase{"HangUp", SIGHUP},
                                           SignalCase{"KilledPipe", SIGPIPE},
                                           SignalCase{"WriteIntoABrokenPipe", SIGPIPE, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The process can also end through exit() in the middle of a decode: the
// desktop program does when its X display goes away. The decoder, what it
// started and every temporary folder and half-written file go with it.
[[noreturn]] void exit_while_busy(const fs::path& tmp, const fs::path& out, const fs::path& pid_file,
                                  const fs::path& helper_pid_file) {
    forget_inherited_registrations();
    install_interrupt_cleanup();
    const TemporaryDirectory folder("vantrel-subtitles-", tmp);
    write_file(folder.path() / "decoded.wav", "RIFF");
    write_file(out / ".vantrel-subtitles-0123456789abcdef.tmp", "1\n00:00");
    CleanupRegistry().add_file(out / ".vantrel-subtitles-0123456789abcdef.tmp");
    // A wrapper that waits for a child of its own.
    const std::vector<std::string> wrapper = {"/bin/sh", "-c",
                                              "sleep 60 & echo $! > '" + helper_pid_file.string() + "'; echo $$ > '" +
                                                  pid_file.string() + ".part'; mv '" + pid_file.string() + ".part' '" +
                                                  pid_file.string() + "'; wait"};
    std::thread([&] { run_captured(wrapper); }).detach();
    if (!wait_until([&] { return read_pid_file(pid_file).has_value() && !registered_children().empty(); }, 10s)) {
        std::_Exit(2);
    }
    std::exit(1);
}

TEST_F(InterruptCleanupExitDeathTest, ExitWithWorkUnderWayEndsTheDecoderAndItsChildrenAndRemovesWhatWasRegistered) {
    fs::create_directories(tmp_);
    fs::create_directories(out_);
    const fs::path helper_pid_file = scratch_.path() / "helper.pid";

    EXPECT_EXIT(exit_while_busy(tmp_, out_, pid_file_, helper_pid_file), ::testing::ExitedWithCode(1), "");

    EXPECT_TRUE(folder_entries(tmp_).empty());
    EXPECT_TRUE(folder_entries(out_).empty());
    for (const fs::path& file : {pid_file_, helper_pid_file}) {
        const std::optional<pid_t> pid = read_pid_file(file);
        ASSERT_TRUE(pid.has_value()) << file;
        const bool gone = vantrel_test::wait_until_gone(*pid);
        EXPECT_TRUE(gone) << file << ": process " << *pid << " left running";
        if (!gone) ::kill(*pid, SIGKILL);
    }
}

// exit() on the thread that installed the clean-up while another thread is
// in the middle of a run, as when the desktop loses its display during
// recognition. The static object stands for a library that registered its
// destructors at its first use, after the clean-up was installed and after
// the run began.
class DestructionMarker {
public:
    explicit DestructionMarker(fs::path marker) : marker_(std::move(marker)) {}
    ~DestructionMarker() { write_file(marker_, "destroyed"); }
    DestructionMarker(const DestructionMarker&) = delete;
    DestructionMarker& operator=(const DestructionMarker&) = delete;

private:
    fs::path marker_;
};

[[noreturn]] void exit_while_another_thread_runs(bool run_under_way, const fs::path& tmp, const fs::path& marker,
                                                 const fs::path& pid_file) {
    forget_inherited_registrations();
    install_interrupt_cleanup();
    std::latch started(1);
    std::thread([&] {
        std::optional<RunUnderWay> run;
        if (run_under_way) run.emplace();
        const TemporaryDirectory folder("vantrel-subtitles-", tmp);
        started.count_down();
        run_captured(waiting_child(pid_file));
    }).detach();
    started.wait();
    static const DestructionMarker library_state(marker);
    if (!wait_until([&] { return read_pid_file(pid_file).has_value(); }, 10s)) std::_Exit(2);
    std::exit(3);
}

TEST_F(InterruptCleanupExitDeathTest, ExitDuringARunEndsWithItsStatusAfterTheCleanUpBeforeAnyStaticIsDestroyed) {
    struct Case {
        const char* name;
        bool run_under_way;
        bool statics_destroyed;
    };
    for (const Case& c : {Case{"a run under way", true, false}, Case{"no run", false, true}}) {
        SCOPED_TRACE(c.name);
        const fs::path attempt = scratch_.path() / c.name;
        const fs::path tmp = attempt / "tmp";
        fs::create_directories(tmp);
        const fs::path marker = attempt / "destroyed";
        const fs::path pid_file = attempt / "child.pid";

        EXPECT_EXIT(exit_while_another_thread_runs(c.run_under_way, tmp, marker, pid_file),
                    ::testing::ExitedWithCode(3), "");

        EXPECT_EQ(fs::exists(marker), c.statics_destroyed);
        EXPECT_TRUE(folder_entries(tmp).empty());
        const std::optional<pid_t> child = read_pid_file(pid_file);
        ASSERT_TRUE(child.has_value());
        const bool gone = vantrel_test::wait_until_gone(*child);
        EXPECT_TRUE(gone) << "child " << *child << " left running";
        if (!gone) ::kill(*child, SIGKILL);
    }
}

// A Ctrl-C to the terminal's group and a kill a moment later: the program
// ends by the first. Both are held pending, then let in together, lowest
// number (SIGINT) first; the second must not run its handler on top of the
// first and get its word in before it.
[[noreturn]] void receive_an_interrupt_then_a_termination_together() {
    sigset_t both;
    sigemptyset(&both);
    sigaddset(&both, SIGINT);
    sigaddset(&both, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &both, nullptr);
    install_interrupt_cleanup();
    ::kill(::getpid(), SIGINT);
    ::kill(::getpid(), SIGTERM);
    ::pthread_sigmask(SIG_UNBLOCK, &both, nullptr);
    while (true) ::pause();
}

TEST(InterruptCleanupDeathTest, TheFirstOfTwoSignalsDecidesHowTheProcessEnds) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        EXPECT_EXIT(receive_an_interrupt_then_a_termination_together(), ::testing::KilledBySignal(SIGINT), "")
            << "attempt " << attempt;
    }
}

// Once a signal has arrived, nothing more is started: not even by a thread
// that was between two steps when it came.
[[noreturn]] void signal_while_holding_the_registry_then_carry_on(const fs::path& tmp, const fs::path& marker) {
    forget_inherited_registrations();
    install_interrupt_cleanup();
    {
        const CleanupRegistry held;
        ::kill(::getpid(), SIGINT);
        if (!interrupt_arrived()) std::_Exit(2);
    }
    const TemporaryDirectory folder("vantrel-subtitles-", tmp);
    write_file(marker, "started after the signal");
    while (true) ::pause();
}

[[noreturn]] void signal_then_ask_before_reporting(const fs::path& marker) {
    forget_inherited_registrations();
    install_interrupt_cleanup();
    ::kill(::getpid(), SIGTERM);
    halt_if_interrupted();
    write_file(marker, "reported after the signal");
    while (true) ::pause();
}

TEST(InterruptCleanupDeathTest, AfterASignalNothingIsStartedOrReportedBeforeTheEnd) {
    const TemporaryDirectory scratch;
    const fs::path tmp = scratch.path() / "tmp";
    fs::create_directories(tmp);
    const fs::path marker = scratch.path() / "marker";
    for (int attempt = 0; attempt < 5; ++attempt) {
        EXPECT_EXIT(signal_while_holding_the_registry_then_carry_on(tmp, marker), ::testing::KilledBySignal(SIGINT),
                    "");
        EXPECT_FALSE(fs::exists(marker)) << "attempt " << attempt;
        EXPECT_TRUE(folder_entries(tmp).empty()) << "attempt " << attempt;
        fs::remove(marker);
    }
    EXPECT_EXIT(signal_then_ask_before_reporting(marker), ::testing::KilledBySignal(SIGTERM), "");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(interrupt_arrived());
}

// Started with its standard streams closed, the program must not get the
// signal pipe on one of them: what it writes there would read as a signal.
[[noreturn]] void install_with_the_standard_streams_closed() {
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    install_interrupt_cleanup();
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) std::_Exit(10 + fd);
    }
    // Without a pipe there, these go nowhere.
    [[maybe_unused]] const ssize_t out = ::write(STDOUT_FILENO, "Transcribing", 12);
    [[maybe_unused]] const ssize_t err = ::write(STDERR_FILENO, "failed", 6);
    std::this_thread::sleep_for(200ms);
    std::_Exit(0);
}

TEST(InterruptCleanupDeathTest, TheSignalPipeNeverTakesAStandardStreamsDescriptor) {
    EXPECT_EXIT(install_with_the_standard_streams_closed(), ::testing::ExitedWithCode(0), "");
}

// The ffmpeg child must react to a Ctrl-C or a kill as any program does,
// however its parent catches or blocks them.
[[noreturn]] void start_a_child_after_installing(const fs::path& status_file) {
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) ::signal(signal_number, SIG_DFL);
    install_interrupt_cleanup();
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    const ProcessResult result = run_captured({"/bin/cat", "/proc/self/status"});
    write_file(status_file, result.stdout_bytes);
    std::_Exit(result.returncode);
}

TEST(InterruptCleanupChildDeathTest, AChildStartsWithTheWatchedSignalsUnblockedAtTheirDefaults) {
    const TemporaryDirectory scratch;
    const fs::path status_file = scratch.path() / "status";
    EXPECT_EXIT(start_a_child_after_installing(status_file), ::testing::ExitedWithCode(0), "");

    const std::string status = vantrel_test::read_file(status_file);
    for (const char* field : {"SigBlk:", "SigIgn:", "SigCgt:"}) {
        const std::size_t at = status.find(field);
        ASSERT_NE(at, std::string::npos) << field;
        const unsigned long long mask = std::stoull(status.substr(at + std::string(field).size()), nullptr, 16);
        for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) {
            EXPECT_EQ(mask & (1ull << (signal_number - 1)), 0u) << field << " signal " << signal_number;
        }
    }
}

// nohup, or a background job of a shell without job control: the signal was
// meant not to end the program.
[[noreturn]] void ignore_hang_up_then_install_and_receive_it(const fs::path& tmp) {
    ::signal(SIGHUP, SIG_IGN);
    install_interrupt_cleanup();
    const TemporaryDirectory folder("vantrel-subtitles-", tmp);
    ::kill(::getpid(), SIGHUP);
    std::this_thread::sleep_for(200ms);
    std::_Exit(fs::exists(folder.path()) ? 0 : 1);
}

TEST(InterruptCleanupIgnoredDeathTest, ASignalTheProgramWasStartedWithIgnoredStaysIgnored) {
    const TemporaryDirectory tmp;
    EXPECT_EXIT(ignore_hang_up_then_install_and_receive_it(tmp.path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantrel_subtitles::core
