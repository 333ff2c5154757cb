/*
 * Checks a temporary folder that lives as long as its object: it is made private under a given
 * parent, removed with its contents at scope exit, kept after a release, and reported when it
 * cannot be made or removed. The tests build the probed folder inside an outer temporary folder
 * and look at the disk once the inner scope has ended. Permission cases run in a child process
 * that gives up root, because root is not stopped by permission bits; its exit status carries the
 * verdict back to the test.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process_environment.h"
#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/interrupt_cleanup.h"
#include "vantrel_subtitles/core/temporary_directory.h"

namespace vantrel_subtitles::core {
namespace {

namespace fs = std::filesystem;
using vantrel_test::CapturedLog;
using vantrel_test::folder_entries;
using vantrel_test::write_file;

TEST(TemporaryDirectory, IsAPrivateFolderNamedByItsPrefixAndGoesWithEverythingInIt) {
    const TemporaryDirectory parent;
    fs::path path;
    {
        const TemporaryDirectory folder("vantrel-probe-", parent.path());
        path = folder.path();
        EXPECT_EQ(path.parent_path(), parent.path());
        EXPECT_TRUE(path.filename().string().starts_with("vantrel-probe-")) << path;
        EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_all);
        write_file(path / "decoded.wav", "RIFF");
        write_file(path / "deep/er/file", "x");
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(folder_entries(parent.path()).empty());
}

TEST(TemporaryDirectory, AReleasedFolderIsNoLongerTheCleanUpsAndStaysWhenTheObjectGoes) {
    const TemporaryDirectory parent;
    fs::path path;
    {
        TemporaryDirectory folder("vantrel-probe-", parent.path());
        path = folder.path();
        write_file(path / "model.bin", "x");
        // A registry built after the folder already lists it, so the list is shared between
        // registry objects and not held in this one.
        CleanupRegistry registry;
        const auto folders = registry.folders();
        EXPECT_NE(std::find(folders.begin(), folders.end(), path), folders.end());
        // Release empties the object's path as well as dropping the entry, which is why the path
        // was copied beforehand.
        folder.release(registry);
        const auto after = registry.folders();
        EXPECT_EQ(std::find(after.begin(), after.end(), path), after.end());
        EXPECT_TRUE(folder.path().empty());
    }
    EXPECT_EQ(folder_entries(path), std::vector<std::string>{"model.bin"});
}

TEST(TemporaryDirectory, AParentThatCannotHoldAFolderIsAnOsErrorNamingIt) {
    const TemporaryDirectory parent;
    const fs::path missing = parent.path() / "missing";
    try {
        const TemporaryDirectory folder("vantrel-probe-", missing);
        ADD_FAILURE() << "made " << folder.path();
    } catch (const OsError& error) {
        EXPECT_EQ(std::string(error.what()), os_error_message(ENOENT, missing));
    }
}

// Root may remove anything, so the child process that removes the folders
// runs as nobody when the tests run as root.
void become_nobody() {
    if (::geteuid() != 0) return;
    const passwd* user = ::getpwnam("nobody");
    const group* users = ::getgrnam("nogroup");
    // The user id goes last: once it is no longer 0, the process may not change its groups.
    // Setting the real, effective and saved ids together leaves no way back to root.
    if (user == nullptr || users == nullptr || ::setgroups(0, nullptr) != 0 ||
        ::setresgid(users->gr_gid, users->gr_gid, users->gr_gid) != 0 ||
        ::setresuid(user->pw_uid, user->pw_uid, user->pw_uid) != 0) {
        std::cerr << "cannot become nobody\n";
        std::_Exit(10);
    }
}

// Runs in the child process; the exit status says what failed, and
// std::_Exit skips the test program's own clean-up, which belongs to the
// parent.
[[noreturn]] void remove_folders_as_nobody(const fs::path& shared) {
    become_nobody();
    CapturedLog log;
    fs::path readonly_tree;
    {
        const TemporaryDirectory folder("vantrel-readonly-", shared);
        readonly_tree = folder.path();
        write_file(folder.path() / "model/tokens.txt", "a 0\n");
        // tokens.txt cannot be unlinked while its folder lacks write permission, so the removal
        // has to change the mode first.
        fs::permissions(folder.path() / "model", fs::perms::owner_read | fs::perms::owner_exec);
    }
    if (fs::exists(readonly_tree)) std::_Exit(2);

    fs::path stuck;
    {
        const TemporaryDirectory folder("vantrel-stuck-", shared);
        stuck = folder.path();
        // The folder itself cannot be unlinked from a read-only parent.
        fs::permissions(shared, fs::perms::owner_read | fs::perms::owner_exec);
    }
    // The whole log must be this one line, so removing the read-only tree earlier must have logged
    // nothing.
    const std::vector<std::string> expected = {
        "WARNING vantrel_subtitles.core.temporary_directory "
        "event=temp_dir_cleanup_failed path=" +
        stuck.string() + " error=[Errno 13] Permission denied"};
    if (log.lines() != expected) {
        for (const std::string& line : log.lines()) std::cerr << line << "\n";
        std::_Exit(3);
    }
    std::_Exit(fs::exists(stuck) ? 0 : 4);
}

TEST(TemporaryDirectoryDeathTest, ReadOnlySubfoldersAreRemovedAndAFolderThatStaysIsNamedInAWarning) {
    const TemporaryDirectory shared("vantrel-shared-", "/tmp");
    // The folder is private to its owner, and only the owner or root may change its mode, so the
    // child can use it only once nobody owns it.
    if (::geteuid() == 0) {
        const passwd* user = ::getpwnam("nobody");
        const group* users = ::getgrnam("nogroup");
        ASSERT_NE(user, nullptr);
        ASSERT_NE(users, nullptr);
        ASSERT_EQ(::chown(shared.path().c_str(), user->pw_uid, users->gr_gid), 0);
    }

    EXPECT_EXIT(remove_folders_as_nobody(shared.path()), ::testing::ExitedWithCode(0), "");

    // The child's mode change stays on disk. Write permission has to return before the stuck
    // folder inside can be unlinked.
    fs::permissions(shared.path(), fs::perms::owner_all);
}

}  // namespace
}  // namespace vantrel_subtitles::core
