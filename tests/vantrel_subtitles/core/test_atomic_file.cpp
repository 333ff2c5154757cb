/*
 * Checks replace_file against a real folder: what the target holds afterwards, which permission
 * bits it has and which names remain beside it. The fixture gives each test its own temporary
 * folder, and the tests compare the full folder listing, so a leftover temporary file shows up as
 * an extra entry. Failure cases also check that whatever stood at the target before is still
 * intact.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "vantrel_subtitles/core/atomic_file.h"
#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/temporary_directory.h"

namespace vantrel_subtitles::core {
namespace {

namespace fs = std::filesystem;
using vantrel_test::FileSizeLimit;
using vantrel_test::folder_entries;
using vantrel_test::read_file;
using vantrel_test::write_file;

unsigned permission_bits(const fs::path& path) {
    // Zeroed because a failed EXPECT_EQ does not stop the function: if stat fails, the result is
    // 0, which matches no mode expected here.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The process's file-creation mask for the life of the object.
class ScopedUmask {
public:
    // umask returns the mask it replaces, so one call both sets the new one and saves the old. The
    // mask belongs to the whole process, not to a thread.
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t saved_;
};

class ReplaceFile : public ::testing::Test {
protected:
    const TemporaryDirectory temp_{"vantrel-atomic-"};
    // Built from temp_, so it must stay declared after it, and target_ after root_.
    const fs::path root_ = temp_.path();
    const fs::path target_ = root_ / "clip.srt";
    const std::string earlier_ = "an older and much longer document than the new one\n";
};

TEST_F(ReplaceFile, ANewFileGetsTheWholeContentAndTheModeTheUmaskAllows) {
    const ScopedUmask umask(027);
    replace_file(target_, "1\n00:00:00,000 --> 00:00:01,000\nhello\n");

    EXPECT_EQ(read_file(target_), "1\n00:00:00,000 --> 00:00:01,000\nhello\n");
    // 0666 with the bits of 027 cleared leaves 0640.
    EXPECT_EQ(permission_bits(target_), 0640u);
    EXPECT_EQ(folder_entries(root_), std::vector<std::string>{"clip.srt"}) << "no temporary file is left";
}

TEST_F(ReplaceFile, AnExistingFileIsReplacedWholeAndKeepsItsPermissionBits) {
    for (const unsigned mode : {0600u, 0640u, 0755u}) {
        // The earlier text is longer than "short\n", so overwriting without truncating would leave
        // a visible tail.
        write_file(target_, earlier_);
        ASSERT_EQ(::chmod(target_.c_str(), mode), 0);

        replace_file(target_, "short\n");

        EXPECT_EQ(read_file(target_), "short\n") << std::oct << mode;
        EXPECT_EQ(permission_bits(target_), mode) << std::oct << mode;
        EXPECT_EQ(folder_entries(root_), std::vector<std::string>{"clip.srt"}) << std::oct << mode;
    }
}

TEST_F(ReplaceFile, AWriteThatStopsHalfwayLeavesTheEarlierFileWholeAndNoTemporaryFile) {
    write_file(target_, earlier_);
    try {
        // Declared inside the try block so that unwinding destroys the limit before the handler
        // runs. 4096 bytes cannot fit in 16, hence EFBIG.
        const FileSizeLimit limit(16);
        replace_file(target_, std::string(4096, 'x'));
        ADD_FAILURE() << "the limited write went through";
    } catch (const OsError& error) {
        EXPECT_EQ(error.error_number(), EFBIG);
        EXPECT_EQ(std::string(error.what()), os_error_message(EFBIG, target_));
    }
    EXPECT_EQ(read_file(target_), earlier_);
    EXPECT_EQ(folder_entries(root_), std::vector<std::string>{"clip.srt"});
}

TEST_F(ReplaceFile, AFolderInTheTargetsPlaceStaysAndNoTemporaryFileIsLeft) {
    fs::create_directory(target_);
    // A non-empty folder shows that its contents survive too, not just its name.
    write_file(target_ / "inside", "kept");

    EXPECT_THROW(replace_file(target_, "new\n"), OsError);

    EXPECT_EQ(read_file(target_ / "inside"), "kept");
    EXPECT_EQ(folder_entries(root_), std::vector<std::string>{"clip.srt"});
}

TEST_F(ReplaceFile, AMissingFolderIsAnErrorNamingTheTargetAndCreatesNothing) {
    const fs::path target = root_ / "missing" / "clip.srt";
    try {
        replace_file(target, "new\n");
        ADD_FAILURE() << "wrote into a missing folder";
    } catch (const OsError& error) {
        // The message must carry the path the caller passed, not that of a temporary file.
        EXPECT_EQ(std::string(error.what()), os_error_message(ENOENT, target));
    }
    EXPECT_TRUE(folder_entries(root_).empty());
}

}  // namespace
}  // namespace vantrel_subtitles::core
