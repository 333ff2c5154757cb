#pragma once

// Whole-file reads and writes for tests, folder listings, and a full disk.

#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vantrel_test {

// The bytes of a file; throws std::runtime_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes `bytes` to `path`, making the missing folders on the way, and gives
// the file the permission bits (a stand-in executable when they include
// execute). Throws std::runtime_error when it cannot be written.
void write_file(const std::filesystem::path& path, const std::string& bytes,
                std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_write);

// A shell script of `body`, executable by its owner.
void write_script(const std::filesystem::path& path, const std::string& body);

// Names of the entries of a folder, sorted.
std::vector<std::string> folder_entries(const std::filesystem::path& folder);

// Every entry under `root` by its path inside it, links followed: "/" for a
// folder, the bytes for a file. Two trees compare equal when they hold the
// same entries with the same bytes.
std::map<std::string, std::string> folder_tree(const std::filesystem::path& root);

// Limits the size of any file this process writes, the way a full disk
// would, for the life of the object. A write beyond it fails with EFBIG
// instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*previous_handler_)(int) = nullptr;
};

}  // namespace vantrel_test
