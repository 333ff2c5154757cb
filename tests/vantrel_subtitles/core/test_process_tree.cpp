#include "vantrel_subtitles/core/process_tree.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/started_process.h"
#include "vantrel_subtitles/core/subprocess_utils.h"
#include "vantrel_subtitles/core/temporary_directory.h"

namespace vantrel_subtitles::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<pid_t> recorded_pids(const fs::path& file) {
    std::vector<pid_t> pids;
    std::error_code error;
    if (!fs::exists(file, error)) return pids;
    std::istringstream in(vantrel_test::read_file(file));
    for (long pid = 0; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

// A wrapper that starts a nested wrapper and then a new child every few
// milliseconds: the tree changes while it is being ended, and a child
// started in the middle must not slip away to init.
TEST(KillProcessTree, EndsEveryDescendantWhileTheyKeepStartingMore) {
    const TemporaryDirectory dir;
    const fs::path started = dir.path() / "started.pids";
    // Every process records its own id once it runs, so that one that
    // slipped away shows up here even when its parent never learnt it.
    const fs::path record = dir.path() / "record";
    vantrel_test::write_script(record, "echo $$ >> '" + started.string() + "'\nexec \"$@\"\n");
    const std::vector<std::string> wrapper = {record.string(), "/bin/sh", "-c",
                                              "\"$0\" sh -c '\"$0\" sleep 60 & wait' \"$0\" &\n"
                                              "while :; do \"$0\" sleep 60 & sleep 0.005; done\n",
                                              record.string()};

    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        fs::remove(started);
        int returncode = 0;
        std::thread runner([&] { returncode = run_captured(wrapper).returncode; });
        // The wrapper, the nested wrapper, its child and a few of the loop's.
        const bool grown = vantrel_test::wait_until([&] { return recorded_pids(started).size() >= 6; }, 60s);
        const std::vector<pid_t> before = recorded_pids(started);
        if (!before.empty()) kill_process_tree(before.front());
        runner.join();
        ASSERT_TRUE(grown);
        EXPECT_EQ(returncode, -SIGKILL);
        for (const pid_t pid : recorded_pids(started)) {
            // Ended, though maybe not yet reaped by whoever adopted it.
            const bool gone = vantrel_test::wait_until_gone(pid);
            EXPECT_TRUE(gone) << "process " << pid << " left running";
            if (!gone) ::kill(pid, SIGKILL);
        }
        if (HasFailure()) break;
    }
}

TEST(KillProcessTree, AProcessThatHasEndedOrNeverExistedIsNoError) {
    const ProcessResult done = run_captured({"/bin/true"});
    EXPECT_EQ(done.returncode, 0);
    // An id far above any the system hands out.
    kill_process_tree(0x3fffffff);
}

}  // namespace
}  // namespace vantrel_subtitles::core
