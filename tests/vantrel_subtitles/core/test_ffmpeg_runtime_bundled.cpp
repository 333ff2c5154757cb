// Per-platform copies beside the running executable. This program is built
// into a folder of its own, because it places an "ffmpeg" where every test
// program in that folder would find it.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/files.h"
#include "support/process_environment.h"
#include "vantrel_subtitles/core/ffmpeg_runtime.h"
#include "vantrel_subtitles/core/temporary_directory.h"

namespace vantrel_subtitles::core {
namespace {

namespace fs = std::filesystem;
using vantrel_test::CapturedLog;
using vantrel_test::ScopedEnv;
using vantrel_test::write_file;
using vantrel_test::write_script;

class RemovedTree {
public:
    explicit RemovedTree(fs::path path) : path_(std::move(path)) { fs::remove_all(path_); }
    ~RemovedTree() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    RemovedTree(const RemovedTree&) = delete;
    RemovedTree& operator=(const RemovedTree&) = delete;

private:
    fs::path path_;
};

TEST(BundledFfmpeg, ACopyBesideTheExecutableIsUsedOnlyWhenExecutableAndOnlyAfterTheOverrides) {
    const fs::path package = fs::read_symlink("/proc/self/exe").parent_path() / "vantrel_subtitles";
    const RemovedTree cleanup(package);
    const fs::path copy = package / "native" / "tools" / detail::platform_tag() / "ffmpeg";

    TemporaryDirectory dir;
    write_script(dir.path() / "path/ffmpeg", "exit 0\n");
    write_script(dir.path() / "override/ffmpeg", "exit 0\n");
    ScopedEnv bin("VANTREL_SUBTITLES_FFMPEG_BIN", std::nullopt);
    ScopedEnv alt_bin("VANTREL_FFMPEG_BIN", std::nullopt);
    ScopedEnv dir_var("VANTREL_SUBTITLES_FFMPEG_DIR", std::nullopt);
    ScopedEnv path("PATH", (dir.path() / "path").string());

    // A copy that lost its execute permission (copied as plain data).
    write_file(copy, "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(resolve_ffmpeg_executable(), dir.path() / "path/ffmpeg");

    write_script(copy, "exit 0\n");
    {
        CapturedLog log;
        EXPECT_EQ(resolve_ffmpeg_executable(), copy);
        EXPECT_TRUE(log.lines().empty());
    }
    {
        ScopedEnv override_dir("VANTREL_SUBTITLES_FFMPEG_DIR", (dir.path() / "override").string());
        EXPECT_EQ(resolve_ffmpeg_executable(), dir.path() / "override/ffmpeg");
    }
    // A symbolic link in place of the package folder is resolved for the
    // first candidate only.
    fs::rename(package, dir.path() / "moved");
    fs::create_directory_symlink(dir.path() / "moved", package);
    const fs::path moved_copy = fs::canonical(dir.path()) / "moved/native/tools" / detail::platform_tag() / "ffmpeg";
    EXPECT_EQ(detail::bundled_path_candidates(), (std::vector<fs::path>{moved_copy, copy}));
    EXPECT_EQ(resolve_ffmpeg_executable(), moved_copy);
}

}  // namespace
}  // namespace vantrel_subtitles::core
