#pragma once

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace vantrel_subtitles::core {

// The user cancelled. Deliberately not a runtime error, so that a handler
// written for runtime errors around a decode can never swallow it. Carries
// no message.
class JobCancelled : public std::exception {
public:
    const char* what() const noexcept override { return ""; }
};

// A transcription that cannot complete; the message is meant for the user.
class TranscriptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An operating-system error. Its message reads "[Errno N] description" and,
// when it concerns a file, ": 'path'".
class OsError : public std::runtime_error {
public:
    OsError(int error_number, const std::string& message);
    int error_number() const noexcept { return error_number_; }

private:
    int error_number_;
};

// "[Errno 2] No such file or directory: '/x'" (no path part when empty).
std::string os_error_message(int error_number, const std::filesystem::path& path = {});

[[noreturn]] void throw_os_error(int error_number, const std::filesystem::path& path = {});

// Converts a std::filesystem error into an OsError with the same number and
// its first path.
[[noreturn]] void rethrow_as_os_error(const std::filesystem::filesystem_error& error);

// Creates a directory and any missing parents (mode 0777 less the umask); an
// existing directory is accepted. Throws OsError otherwise.
void make_dirs(const std::filesystem::path& path);

}  // namespace vantrel_subtitles::core
