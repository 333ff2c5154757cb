#pragma once

// Finds the ffmpeg executable that decodes media files. Nothing is cached:
// every call reads the environment, the platform and the file system afresh,
// so a changed variable or a newly installed copy counts at the next file.
//
// Precedence: the environment overrides VANTREL_SUBTITLES_FFMPEG_BIN,
// VANTREL_FFMPEG_BIN (each an executable or a directory holding it) and
// VANTREL_SUBTITLES_FFMPEG_DIR (a directory), then the per-platform copies
// under the install locations, then the executable search path. A candidate
// is judged by looking at the file only; it is never started.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_subtitles::core {

// The path of the executable to run, or none. When nothing is found, one
// error record "event=ffmpeg_resolve_failed ..." is written on the logger
// "vantrel_subtitles.core.ffmpeg_runtime".
// Throws std::runtime_error when a leading tilde in a variable cannot be
// expanded, and OsError for a file-system error other than "missing" while a
// candidate is examined (for example permission denied on a directory).
std::optional<std::filesystem::path> resolve_ffmpeg_executable();

namespace detail {

// Lower-cased system and machine names joined by "-", e.g. "linux-x86_64".
std::string platform_tag();

// "ffmpeg.exe" when the lower-cased system name is exactly "windows", else
// "ffmpeg".
std::string ffmpeg_filename();

// One trimmed, non-empty override value: tilde-expanded; an existing
// directory gets the executable's file name appended, anything else is
// taken as the executable's path as it stands.
std::filesystem::path path_candidate_from_env(std::string_view value);

// The override candidates in precedence order, without duplicates (zero to
// three).
std::vector<std::filesystem::path> env_path_candidates();

// The per-platform copies under the install locations, in precedence order.
// The package directory of a native build is the "vantrel_subtitles" folder
// beside the executable's real file, so the first and the last candidate on
// Linux are the same path; a native build has no one-file extraction folder.
std::vector<std::filesystem::path> bundled_path_candidates();

// The same list for a given executable path (made absolute, links resolved)
// and system name.
std::vector<std::filesystem::path> bundled_path_candidates_for(const std::filesystem::path& executable,
                                                               std::string_view system_name, std::string_view tag);

// An existing regular file (links followed) that the real user may execute.
bool is_runnable(const std::filesystem::path& path);

// The first entry named `name` on PATH that exists, is executable and is no
// directory, as the PATH entry joined with the name (not made absolute); the
// system's default path when PATH is unset, nothing when it is empty.
std::optional<std::filesystem::path> which(std::string_view name);

// Leading-tilde expansion of a relative path ("~" or "~user" as the first
// component). Throws std::runtime_error when no home directory is found.
std::filesystem::path expand_user(const std::filesystem::path& path);

}  // namespace detail
}  // namespace vantrel_subtitles::core
