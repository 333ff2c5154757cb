#pragma once

#include <filesystem>
#include <optional>

namespace vantrel_subtitles {

inline constexpr char APP_NAME[] = "Vantrel Subtitles";
inline constexpr char APP_AUTHOR[] = "Orlimandrex";
// Samples per second of all audio inside the core.
inline constexpr int SAMPLE_RATE = 16000;
// Channel count of all audio inside the core (mono).
inline constexpr int CHANNELS = 1;

// Settings-store key of the share of the machine's processors the recogniser
// may use, in percent.
inline constexpr char CPU_USAGE_PERCENT_KEY[] = "transcription/cpuUsagePercent";

inline constexpr char LOG_FILE_NAME[] = "vantrel-subtitles.log";
inline constexpr long long LOG_MAX_BYTES = 2'000'000;
inline constexpr int LOG_BACKUP_COUNT = 3;

struct AppPaths {
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
    std::filesystem::path config_dir;

    bool operator==(const AppPaths&) const = default;
};

// Resolves the per-user data, cache and configuration directories (XDG on
// Linux, the application name as last component) and creates them. Reads the
// environment at every call. Throws core::OsError when a directory cannot be
// created.
AppPaths get_app_paths();

// The recogniser's thread count: the stored percentage of the machine's
// online processors, rounded half to even, at least 1. Never throws.
int resolve_num_threads();

// The pure rule behind resolve_num_threads: `percent` as read from the store
// (none when absent or unreadable), `processor_count` none when unknown.
int num_threads_for(std::optional<long long> percent, std::optional<long> processor_count);

// Logical processors online on the whole machine, none when unknown.
std::optional<long> online_processor_count();

// Attaches the size-rotated log file to the root logger, once per process,
// and returns its path. Throws core::OsError when the folder or file cannot
// be created.
std::filesystem::path configure_logging();

}  // namespace vantrel_subtitles
