/*
 * Turns log calls into text lines and passes them to the handlers of one process-wide root
 * configuration, whose mutex guards both the level and the handler list. A logging call filters by
 * level, builds the record and runs the handlers one after another with that mutex held. A handler
 * must therefore not log or call the root functions itself, since the mutex is not recursive. The
 * rotating file handler formats and cleans the record, rotates if the line would reach the limit,
 * then writes. It has no lock of its own and relies on the caller's.
 */
#include "vantrel_subtitles/core/logging.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <typeinfo>

#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/unicode_text.h"

namespace vantrel_subtitles::core {
namespace {

struct RootLogger {
    std::mutex mutex;
    LogLevel level = LogLevel::Warning;
    std::vector<std::shared_ptr<LogHandler>> handlers;
};

RootLogger& root() {
    static RootLogger instance;
    return instance;
}

// A write may take only part of the text: if 60 of 100 bytes go out, the next pass starts at byte
// 60. An interrupted call is repeated; other errors throw.
void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno);
        }
        done += static_cast<std::size_t>(written);
    }
}

// Goes straight to standard error, because it runs while the logging mutex is held and a log call
// here would deadlock.
void report_logging_error(const LogRecord& record, const std::string& why) {
    const std::string text =
        "--- Logging error ---\n" + why + "\nMessage: " + record.message + "\nLogger: " + record.logger + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::string demangle(const char* name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = (status == 0 && readable != nullptr) ? readable : name;
    // The demangler allocates its result with malloc, so it must be released with free, which also
    // accepts null.
    std::free(readable);
    return out;
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warning: return "WARNING";
        case LogLevel::Error: return "ERROR";
        case LogLevel::Critical: return "CRITICAL";
    }
    // Reached only by a value outside the enumerators, such as 25 cast to a level.
    return "NOTSET";
}

std::string format_log_record(const LogRecord& record) {
    using namespace std::chrono;
    const auto since_epoch = record.created.time_since_epoch();
    // Rounding down keeps the milliseconds within 0 to 999 even before the epoch: -0.25 s becomes
    // second -1 plus 750 ms.
    const auto whole_seconds = floor<seconds>(since_epoch);
    const auto millis = duration_cast<milliseconds>(since_epoch - whole_seconds).count();
    const std::time_t t = static_cast<std::time_t>(whole_seconds.count());
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d,%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
    std::string line = std::string(stamp) + " " + std::string(log_level_name(record.level)) + " " + record.logger +
                       " " + record.message;
    if (!record.trace.empty()) {
        line += "\n";
        line += record.trace;
        if (!line.empty() && line.back() == '\n') line.pop_back();
    }
    return line;
}

RotatingFileHandler::RotatingFileHandler(std::filesystem::path path, std::int64_t max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
    open();
}

RotatingFileHandler::~RotatingFileHandler() {
    if (fd_ >= 0) ::close(fd_);
}

void RotatingFileHandler::open() {
    // Append mode puts each write at the current end of the file, and close-on-exec keeps the
    // descriptor out of programs this process starts.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) throw_os_error(errno, path_);
}

bool RotatingFileHandler::should_rollover(const std::string& line) const {
    struct stat info {};
    // A device or pipe given as the log path is never rotated, as renaming it would move the
    // device itself.
    if (::stat(path_.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return false;
    if (max_bytes_ <= 0) return false;
    const off_t size = ::lseek(fd_, 0, SEEK_END);
    if (size < 0) return false;
    // With a limit of 1000 and 900 bytes in the file, a line of 100 characters rotates first and
    // one of 99 does not.
    return static_cast<std::int64_t>(size) + static_cast<std::int64_t>(code_point_count(line)) >= max_bytes_;
}

void RotatingFileHandler::rollover() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Marks the file as closed, so that if a rename below throws, the next record reopens it
        // instead of writing to a stale descriptor.
        fd_ = -1;
    }
    const auto generation = [this](int n) { return std::filesystem::path(path_.string() + "." + std::to_string(n)); };
    const auto move_over = [](const std::filesystem::path& from, const std::filesystem::path& to) {
        struct stat info {};
        // A generation that does not exist yet is skipped.
        if (::stat(from.c_str(), &info) != 0) return;
        if (::rename(from.c_str(), to.c_str()) != 0) throw_os_error(errno, from);
    };
    if (backup_count_ > 0) {
        // Goes from the oldest down so that no file is overwritten before it has moved. With three
        // backups, .2 replaces .3, then .1 becomes .2, and the current file becomes .1.
        for (int n = backup_count_ - 1; n >= 1; --n) move_over(generation(n), generation(n + 1));
        move_over(path_, generation(1));
    }
    open();
}

void RotatingFileHandler::write_record(const LogRecord& record) {
    // Cleaned before the size check, so the length measured is that of the text actually written.
    const std::string line = sanitize_utf8(format_log_record(record)) + "\n";
    if (fd_ < 0) open();
    if (should_rollover(line)) rollover();
    write_all(fd_, line);
}

LogLevel root_log_level() {
    std::lock_guard lock(root().mutex);
    return root().level;
}

void set_root_log_level(LogLevel level) {
    std::lock_guard lock(root().mutex);
    root().level = level;
}

void add_root_log_handler(std::shared_ptr<LogHandler> handler) {
    std::lock_guard lock(root().mutex);
    root().handlers.push_back(std::move(handler));
}

// Returns a copy, which the caller can walk without the lock while handlers are added.
std::vector<std::shared_ptr<LogHandler>> root_log_handlers() {
    std::lock_guard lock(root().mutex);
    return root().handlers;
}

void reset_logging_for_tests() {
    std::lock_guard lock(root().mutex);
    root().level = LogLevel::Warning;
    root().handlers.clear();
}

bool Logger::enabled_for(LogLevel level) const { return level >= root_log_level(); }

// The trace is built as an argument, before the logging mutex is taken.
void Logger::exception(std::string_view message) const { log(LogLevel::Error, message, current_exception_trace()); }

void Logger::log(LogLevel level, std::string_view message, std::string trace) const {
    RootLogger& r = root();
    std::lock_guard lock(r.mutex);
    // Compares with the level directly, since enabled_for() would lock the same mutex again.
    if (level < r.level) return;
    LogRecord record{name_, level, std::string(message), std::move(trace), std::chrono::system_clock::now()};
    if (r.handlers.empty()) {
        // Without a configured handler only warnings and worse are shown,
        // as the bare message on standard error.
        if (level < LogLevel::Warning) return;
        std::string text = record.message;
        if (!record.trace.empty()) {
            text += "\n" + record.trace;
            if (text.back() == '\n') text.pop_back();
        }
        text += "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        return;
    }
    for (const auto& handler : r.handlers) {
        // Each handler is guarded separately, so one that fails does not keep the record from
        // those after it.
        try {
            handler->write_record(record);
        } catch (const std::exception& error) {
            report_logging_error(record, error.what());
        } catch (...) {
            report_logging_error(record, "unknown error");
        }
    }
}

// Rethrows the current exception to learn its type; a std::runtime_error("x") ends the text with
// "std::runtime_error: x". Empty when no exception is being handled.
std::string current_exception_trace() {
    const std::exception_ptr current = std::current_exception();
    if (!current) return {};
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& error) {
        return "Traceback (most recent call last):\n" + demangle(typeid(error).name()) + ": " + error.what();
    } catch (...) {
        return "Traceback (most recent call last):\nunknown exception";
    }
}

}  // namespace vantrel_subtitles::core
