#include "vantrel_subtitles/core/temporary_directory.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/interrupt_cleanup.h"
#include "vantrel_subtitles/core/logging.h"

namespace vantrel_subtitles::core {
namespace {

namespace fs = std::filesystem;

const Logger log{"vantrel_subtitles.core.temporary_directory"};

// mkdtemp under `base`; the error number when it cannot.
std::optional<std::filesystem::path> make_unique_directory(const std::filesystem::path& base, const std::string& prefix,
                                                           int& error_number) {
    const std::string pattern = (base / (prefix + "XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        error_number = errno;
        return std::nullopt;
    }
    return std::filesystem::path(buffer.data());
}

// $TMPDIR (and the like) first, then the usual fixed places: a variable that
// names a folder nothing can be created in must not make every caller fail.
std::vector<std::filesystem::path> default_parents() {
    std::vector<std::filesystem::path> parents;
    std::error_code ec;
    const std::filesystem::path system = std::filesystem::temp_directory_path(ec);
    if (!ec) parents.push_back(system);
    for (const char* fixed : {"/tmp", "/var/tmp", "/usr/tmp"}) {
        if (parents.empty() || parents.front() != fixed) parents.emplace_back(fixed);
    }
    return parents;
}

}  // namespace

TemporaryDirectory::TemporaryDirectory(const std::string& prefix, const std::filesystem::path& parent) {
    const std::vector<std::filesystem::path> parents =
        parent.empty() ? default_parents() : std::vector<std::filesystem::path>{parent};
    // Made and registered under one lock: an interrupt in between would
    // leave a folder that nobody removes.
    CleanupRegistry registry;
    int first_error = 0;
    for (const std::filesystem::path& base : parents) {
        int error_number = 0;
        if (auto made = make_unique_directory(base, prefix, error_number)) {
            try {
                registry.add_folder(*made);
            } catch (...) {
                ::rmdir(made->c_str());
                throw;
            }
            path_ = std::move(*made);
            return;
        }
        if (first_error == 0) first_error = error_number;
    }
    throw_os_error(first_error, parents.front());
}

void TemporaryDirectory::release(CleanupRegistry& registry) {
    registry.remove_folder(path_);
    path_.clear();
}

TemporaryDirectory::~TemporaryDirectory() {
    if (path_.empty()) return;
    std::error_code ec;
    {
        // Removed and unregistered under one lock, so that an interrupt
        // never races this removal with its own.
        CleanupRegistry registry;
        ec = remove_tree(path_);
        registry.remove_folder(path_);
    }
    if (!ec) return;
    try {
        log.warning("event=temp_dir_cleanup_failed path=" + path_.string() + " error=" + os_error_message(ec.value()));
    } catch (...) {
        // Nothing more can be done from a destructor.
    }
}

}  // namespace vantrel_subtitles::core
