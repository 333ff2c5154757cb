#pragma once

// A small logging layer: named loggers (the module's dotted name), one
// process-wide root level and handler list. Until a handler is attached,
// records of warning level and above go to standard error as the bare
// message and lower ones are dropped. Records are written whole, one thread
// at a time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_subtitles::core {

enum class LogLevel : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

std::string_view log_level_name(LogLevel level);

struct LogRecord {
    std::string logger;
    LogLevel level = LogLevel::Info;
    std::string message;
    std::string trace;  // empty when the record carries no error
    std::chrono::system_clock::time_point created;
};

// "YYYY-MM-DD HH:MM:SS,mmm LEVEL name message" in local time, milliseconds
// truncated, then a line feed and the trace when there is one. No final line
// feed.
std::string format_log_record(const LogRecord& record);

class LogHandler {
public:
    virtual ~LogHandler() = default;
    // Called with the logging lock held. May throw; the caller reports the
    // failure on standard error and carries on.
    virtual void write_record(const LogRecord& record) = 0;
};

// Appends to a file and rotates it before a record when the file's size plus
// the record's length in characters (with its line feed) reaches max_bytes:
// name.2 -> name.3, name.1 -> name.2, name -> name.1, then a new file.
class RotatingFileHandler : public LogHandler {
public:
    // Opens (creates) the file at once; throws OsError when it cannot.
    RotatingFileHandler(std::filesystem::path path, std::int64_t max_bytes, int backup_count);
    ~RotatingFileHandler() override;
    RotatingFileHandler(const RotatingFileHandler&) = delete;
    RotatingFileHandler& operator=(const RotatingFileHandler&) = delete;

    void write_record(const LogRecord& record) override;
    const std::filesystem::path& path() const { return path_; }

private:
    void open();
    bool should_rollover(const std::string& line) const;
    void rollover();

    std::filesystem::path path_;
    std::int64_t max_bytes_;
    int backup_count_;
    int fd_ = -1;
};

// Process-wide root configuration.
LogLevel root_log_level();
void set_root_log_level(LogLevel level);
void add_root_log_handler(std::shared_ptr<LogHandler> handler);
std::vector<std::shared_ptr<LogHandler>> root_log_handlers();
// Back to the state before any configuration (tests only).
void reset_logging_for_tests();

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}

    const std::string& name() const { return name_; }
    bool enabled_for(LogLevel level) const;

    void debug(std::string_view message) const { log(LogLevel::Debug, message); }
    void info(std::string_view message) const { log(LogLevel::Info, message); }
    void warning(std::string_view message) const { log(LogLevel::Warning, message); }
    void error(std::string_view message) const { log(LogLevel::Error, message); }
    // An error record carrying the trace of the exception being handled.
    void exception(std::string_view message) const;
    void log(LogLevel level, std::string_view message, std::string trace = {}) const;

private:
    std::string name_;
};

// The trace text of the exception being handled: its type and message.
std::string current_exception_trace();

}  // namespace vantrel_subtitles::core
