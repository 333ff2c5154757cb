#pragma once

// Scoped changes to the process's environment, working directory and log
// handlers for tests, each undone when the guard goes away.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/synthetic_speech.h"
#include "vantrel_subtitles/core/logging.h"

namespace vantrel_test {

// Sets (or, with none, unsets) one variable and restores its old value.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) {
            ::setenv(name_.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Runs with the given folder as the current directory.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& path) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~ScopedCwd() {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
    }
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    std::filesystem::path old_;
};

// The variable naming the read-only folder the recogniser takes its models
// from.
inline constexpr char MODELS_DIR_VARIABLE[] = "VANTREL_SUBTITLES_PARAKEET_MODELS_DIR";

// Points the recogniser's read-only models folder at `folder` (the synthetic
// test model unless told otherwise) while it exists.
class ScopedModelsDir {
public:
    explicit ScopedModelsDir(const std::filesystem::path& folder = synthetic_model_dir())
        : env_(MODELS_DIR_VARIABLE, folder.string()) {}

private:
    ScopedEnv env_;
};

// Collects every record that reaches the root logger while it exists.
class CapturedLog {
public:
    CapturedLog() : handler_(std::make_shared<Handler>()) {
        vantrel_subtitles::core::reset_logging_for_tests();
        vantrel_subtitles::core::set_root_log_level(vantrel_subtitles::core::LogLevel::Info);
        vantrel_subtitles::core::add_root_log_handler(handler_);
    }
    ~CapturedLog() { vantrel_subtitles::core::reset_logging_for_tests(); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::vector<vantrel_subtitles::core::LogRecord> records() const {
        const std::lock_guard lock(handler_->mutex);
        return handler_->records;
    }
    void clear() {
        const std::lock_guard lock(handler_->mutex);
        handler_->records.clear();
    }
    // "LEVEL logger message" of each record, for compact comparisons.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const auto& record : records()) {
            out.push_back(std::string(vantrel_subtitles::core::log_level_name(record.level)) + " " + record.logger +
                          " " + record.message);
        }
        return out;
    }

private:
    struct Handler : vantrel_subtitles::core::LogHandler {
        void write_record(const vantrel_subtitles::core::LogRecord& record) override {
            const std::lock_guard lock(mutex);
            records.push_back(record);
        }
        mutable std::mutex mutex;
        std::vector<vantrel_subtitles::core::LogRecord> records;
    };
    std::shared_ptr<Handler> handler_;
};

}  // namespace vantrel_test
