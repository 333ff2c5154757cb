/*
 * Works out where the application keeps its per-user files, how many threads the recogniser gets,
 * and where the log goes. The directories come from the environment, with the home directory as
 * fallback. The thread count joins a stored percentage with the processor count through a pure
 * function. Logging builds on the cache directory, so it creates all three directories first.
 */
#include "vantrel_subtitles/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <QSettings>
#include <QString>
#include <QVariant>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/logging.h"
#include "vantrel_subtitles/core/loose_values.h"
#include "vantrel_subtitles/core/unicode_text.h"

namespace vantrel_subtitles {
namespace {

std::filesystem::path home_directory() {
    // An empty HOME counts as unset, and the user's entry in the password database is asked
    // instead.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        return entry->pw_dir;
    }
    throw std::runtime_error("Could not determine home directory.");
}

// $VAR trimmed, or ~/fallback when unset or blank; then the application
// folder. No organisation folder on Linux.
std::filesystem::path xdg_directory(const char* variable, const char* fallback) {
    std::string base;
    if (const char* value = std::getenv(variable); value != nullptr) base = core::strip_keeping_bytes(value);
    const std::filesystem::path root = base.empty() ? home_directory() / fallback : std::filesystem::path(base);
    return root / APP_NAME;
}

}  // namespace

AppPaths get_app_paths() {
    AppPaths paths{
        xdg_directory("XDG_DATA_HOME", ".local/share"),
        xdg_directory("XDG_CACHE_HOME", ".cache"),
        xdg_directory("XDG_CONFIG_HOME", ".config"),
    };
    core::make_dirs(paths.data_dir);
    core::make_dirs(paths.cache_dir);
    core::make_dirs(paths.config_dir);
    return paths;
}

std::optional<long> online_processor_count() {
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf answers -1 when it cannot tell, which becomes none here.
    if (count <= 0) return std::nullopt;
    return count;
}

int num_threads_for(std::optional<long long> percent, std::optional<long> processor_count) {
    long long share = percent.value_or(100);
    if (share < 10) {
        share = 10;
    } else if (share > 100) {
        share = 100;
    }
    // An unknown processor count is taken as 4. With 8 processors, 50 percent gives 4 threads;
    // with 5 it gives 2.5, rounded to the even 2; 1 processor at 10 percent gives 0, raised to 1.
    const long processors = (processor_count && *processor_count > 0) ? *processor_count : 4;
    const double threads = core::round_half_even(static_cast<double>(processors) * static_cast<double>(share) / 100.0);
    return std::max(1, static_cast<int>(threads));
}

int resolve_num_threads() {
    std::optional<long long> percent;
    try {
        const QSettings store(QString::fromUtf8(APP_AUTHOR), QString::fromUtf8(APP_NAME));
        const QVariant value = store.value(QString::fromUtf8(CPU_USAGE_PERCENT_KEY), 100);
        bool ok = false;
        const long long number = value.toLongLong(&ok);
        // Text that is no number, or a store reporting an error, leaves the percentage empty, so
        // the full share of 100 applies.
        if (ok && store.status() == QSettings::NoError) percent = number;
    } catch (...) {
        // An unusable store counts as the default share.
    }
    return num_threads_for(percent.value_or(100), online_processor_count());
}

std::filesystem::path configure_logging() {
    const AppPaths paths = get_app_paths();
    const std::filesystem::path log_dir = paths.cache_dir / "logs";
    core::make_dirs(log_dir);
    const std::filesystem::path log_path = log_dir / LOG_FILE_NAME;

    // A rotating file handler already on the root logger means an earlier call did the work. A
    // second one would write each record twice, so only the path is returned.
    for (const auto& handler : core::root_log_handlers()) {
        if (dynamic_cast<const core::RotatingFileHandler*>(handler.get()) != nullptr) return log_path;
    }
    core::set_root_log_level(core::LogLevel::Info);
    core::add_root_log_handler(std::make_shared<core::RotatingFileHandler>(log_path, LOG_MAX_BYTES, LOG_BACKUP_COUNT));
    return log_path;
}

}  // namespace vantrel_subtitles
