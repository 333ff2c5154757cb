/*
 * Builds the uniform text of operating-system errors and throws them as OsError, and creates
 * directory trees that report failure the same way. The error number travels both in the message
 * and as a field.
 */
#include "vantrel_subtitles/core/errors.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "vantrel_subtitles/core/loose_values.h"

namespace vantrel_subtitles::core {

OsError::OsError(int error_number, const std::string& message)
    : std::runtime_error(message), error_number_(error_number) {}

std::string os_error_message(int error_number, const std::filesystem::path& path) {
    std::string message = "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number);
    if (!path.empty()) message += ": " + quote_text(path.string());
    return message;
}

void throw_os_error(int error_number, const std::filesystem::path& path) {
    throw OsError(error_number, os_error_message(error_number, path));
}

void rethrow_as_os_error(const std::filesystem::filesystem_error& error) {
    throw_os_error(error.code().value(), error.path1());
}

void make_dirs(const std::filesystem::path& path) {
    if (path.empty()) return;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;

    // The root has no relative part and gets an empty parent, which ends the recursion.
    const std::filesystem::path parent =
        path.lexically_normal().has_relative_path() ? path.parent_path() : std::filesystem::path{};
    if (!parent.empty() && parent != path && ::stat(parent.c_str(), &info) != 0) {
        make_dirs(parent);
    }
    if (::mkdir(path.c_str(), 0777) != 0) {
        // Saved first, because the stat below may overwrite errno. EEXIST is accepted when a
        // directory is there now: another process may have made it meanwhile, or, for "a/", the
        // recursion just created "a".
        const int error_number = errno;
        if (error_number == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
        throw_os_error(error_number, path);
    }
}

}  // namespace vantrel_subtitles::core
