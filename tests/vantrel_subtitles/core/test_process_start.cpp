// What both programs settle first: closed standard streams and an ignored
// SIGCHLD inherited from whoever started them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "vantrel_subtitles/core/process_start.h"
#include "vantrel_subtitles/core/subprocess_utils.h"

namespace vantrel_subtitles::core {
namespace {

std::string descriptor_target(int fd) {
    char target[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    if (::readlink(link.c_str(), target, sizeof target - 1) < 0) return "";
    return target;
}

bool descriptor_is_null_device(int fd, int access_mode) {
    const int flags = ::fcntl(fd, F_GETFL);
    return descriptor_target(fd) == "/dev/null" && flags >= 0 && (flags & O_ACCMODE) == access_mode;
}

[[noreturn]] void close_the_standard_streams_then_reopen() {
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    prepare_process_start();
    const bool ok = descriptor_is_null_device(STDIN_FILENO, O_RDONLY) &&
                    descriptor_is_null_device(STDOUT_FILENO, O_WRONLY) &&
                    descriptor_is_null_device(STDERR_FILENO, O_WRONLY);
    // Without the reopening, the next file opened would take over a
    // standard descriptor.
    const int next = ::open("/dev/zero", O_RDONLY);
    std::_Exit(ok && next > STDERR_FILENO ? 0 : 1);
}

TEST(ProcessStartDeathTest, ClosedStandardStreamsAreReopenedOnTheNullDevice) {
    EXPECT_EXIT(close_the_standard_streams_then_reopen(), ::testing::ExitedWithCode(0), "");
}

TEST(ProcessStart, OpenStandardStreamsAreLeftAlone) {
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    const std::string target = descriptor_target(STDOUT_FILENO);
    reopen_closed_standard_streams();
    EXPECT_EQ(::fcntl(STDOUT_FILENO, F_GETFL), flags);
    EXPECT_EQ(descriptor_target(STDOUT_FILENO), target);
}

// With SIGCHLD ignored the system reaps each child itself, so waiting for
// it finds none.
[[noreturn]] void start_a_child_with_sigchld_ignored(bool settle_first) {
    ::signal(SIGCHLD, SIG_IGN);
    if (settle_first) prepare_process_start();
    try {
        const ProcessResult result = run_captured({"/bin/sh", "-c", "exit 7"});
        std::_Exit(result.returncode);
    } catch (...) {
        std::_Exit(100);
    }
}

TEST(ProcessStartDeathTest, AnInheritedIgnoredSigchldIsPutBackSoChildrenCanBeWaitedFor) {
    EXPECT_EXIT(start_a_child_with_sigchld_ignored(true), ::testing::ExitedWithCode(7), "");
    // The fault it mends.
    EXPECT_EXIT(start_a_child_with_sigchld_ignored(false), ::testing::ExitedWithCode(100), "");
}

}  // namespace
}  // namespace vantrel_subtitles::core
