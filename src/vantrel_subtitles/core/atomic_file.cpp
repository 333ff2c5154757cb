#include "vantrel_subtitles/core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <utility>

#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/interrupt_cleanup.h"

namespace vantrel_subtitles::core {
namespace {

namespace fs = std::filesystem;

// A file descriptor for a temporary file beside the target, unlinked again
// unless the replacement went through. The temporary file is in the
// interrupt clean-up's registry from its creation until it is renamed or
// unlinked, and both ends happen under the registry's lock.
class PendingReplacement {
public:
    explicit PendingReplacement(const fs::path& target) : target_(target) {
        std::random_device random;
        CleanupRegistry registry;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::uint64_t tag = (std::uint64_t{random()} << 32) ^ random();
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(tag));
            temporary_ = target.parent_path() / (".vantrel-subtitles-" + std::string(suffix) + ".tmp");
            // 0666 lets the umask decide the mode, as for any new file.
            fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                try {
                    registry.add_file(temporary_);
                } catch (...) {
                    ::close(fd_);
                    ::unlink(temporary_.c_str());
                    throw;
                }
                return;
            }
            if (errno != EEXIST) {
                throw_os_error(errno, target_);
            }
        }
        throw_os_error(EEXIST, temporary_);
    }

    ~PendingReplacement() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!committed_) {
            CleanupRegistry registry;
            ::unlink(temporary_.c_str());
            registry.remove_file(temporary_);
        }
    }

    PendingReplacement(const PendingReplacement&) = delete;
    PendingReplacement& operator=(const PendingReplacement&) = delete;

    void write_all(std::string_view content) {
        const char* data = content.data();
        std::size_t left = content.size();
        while (left > 0) {
            const ssize_t written = ::write(fd_, data, left);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw_os_error(errno, target_);
            }
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    }

    // Flushes the data to disk before the rename, so that even after a
    // crash the target holds either the old or the complete new document.
    void commit() {
        struct stat existing {};
        if (::stat(target_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
            // Replacing keeps the permissions the file had.
            if (::fchmod(fd_, existing.st_mode & 07777) != 0) {
                throw_os_error(errno, target_);
            }
        }
        if (::fsync(fd_) != 0) {
            throw_os_error(errno, target_);
        }
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) {
            throw_os_error(errno, target_);
        }
        CleanupRegistry registry;
        if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
            throw_os_error(errno, target_);
        }
        committed_ = true;
        registry.remove_file(temporary_);
    }

private:
    fs::path target_;
    fs::path temporary_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace

void replace_file(const fs::path& target, std::string_view content) {
    PendingReplacement replacement(target);
    replacement.write_all(content);
    replacement.commit();
}

}  // namespace vantrel_subtitles::core
