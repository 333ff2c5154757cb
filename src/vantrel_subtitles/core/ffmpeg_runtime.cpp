/*
 * Finds an ffmpeg executable by trying environment overrides, then copies stored near the running
 * program, then the directories of PATH; the first runnable candidate wins. Nothing is remembered
 * between calls, so a changed environment takes effect at the next search. Candidates of the first
 * two sources go through is_runnable, where an unexpected stat error is thrown and ends the
 * search. The PATH search makes its own tests and passes over entries it cannot examine.
 */
#include "vantrel_subtitles/core/ffmpeg_runtime.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/logging.h"
#include "vantrel_subtitles/core/loose_values.h"
#include "vantrel_subtitles/core/paths.h"
#include "vantrel_subtitles/core/unicode_text.h"

namespace vantrel_subtitles::core {
namespace {

const Logger log{"vantrel_subtitles.core.ffmpeg_runtime"};

constexpr const char* OVERRIDE_BIN_VARIABLES[] = {"VANTREL_SUBTITLES_FFMPEG_BIN", "VANTREL_FFMPEG_BIN"};
constexpr const char* OVERRIDE_DIR_VARIABLE = "VANTREL_SUBTITLES_FFMPEG_DIR";

// Changes only the bytes A to Z, so the result does not depend on the locale and UTF-8 sequences
// stay intact.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string system_name() {
    struct utsname names {};
    // A failed uname gives an empty name, which later counts as "not Windows" and leaves its half
    // of the platform tag empty.
    if (::uname(&names) != 0) return {};
    return names.sysname;
}

std::string machine_name() {
    struct utsname names {};
    if (::uname(&names) != 0) return {};
    return names.machine;
}

// A missing file, a non-directory in the path, a bad descriptor and a link
// loop mean "not there"; anything else (permission denied on a directory of
// the path, a name too long) is an error of its own that the caller sees.
bool is_ignorable_stat_error(int error_number) {
    return error_number == ENOENT || error_number == ENOTDIR || error_number == EBADF || error_number == ELOOP;
}

// stat() that follows links; none when the path does not exist in the sense
// above.
std::optional<struct stat> stat_following_links(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return info;
    const int error_number = errno;
    if (is_ignorable_stat_error(error_number)) return std::nullopt;
    throw_os_error(error_number, path);
}

bool names_directory(const std::filesystem::path& path) {
    const auto info = stat_following_links(path);
    return info && S_ISDIR(info->st_mode);
}

bool names_regular_file(const std::filesystem::path& path) {
    const auto info = stat_following_links(path);
    return info && S_ISREG(info->st_mode);
}

std::string read_trimmed_variable(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable and one holding only white space both come back empty, and callers treat
    // that as no override.
    return value == nullptr ? std::string() : strip_keeping_bytes(value);
}

std::filesystem::path running_executable() {
    std::error_code ec;
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw_os_error(ec.value(), "/proc/self/exe");
    return executable;
}

// The executable's file name by the conventions of the named system.
std::string ffmpeg_filename_for(std::string_view system) {
    return ascii_lower(std::string(system)) == "windows" ? "ffmpeg.exe" : "ffmpeg";
}

std::filesystem::path resolved(const std::filesystem::path& path) {
    std::error_code ec;
    // Resolves links in the part of the path that exists and keeps the remainder, so a missing
    // directory is no error. If resolving fails, the path is used as given.
    std::filesystem::path result = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : result;
}

std::filesystem::path per_platform_copy(const std::filesystem::path& base, std::string_view tag,
                                        std::string_view filename) {
    return base / "native" / "tools" / std::string(tag) / std::string(filename);
}

}  // namespace

std::optional<std::filesystem::path> resolve_ffmpeg_executable() {
    // Each list is built in full before any of its candidates is tested, so
    // a broken override stops the search even when an earlier one is usable.
    for (const auto& candidate : detail::env_path_candidates()) {
        if (detail::is_runnable(candidate)) return candidate;
    }
    const std::vector<std::filesystem::path> bundled = detail::bundled_path_candidates();
    for (const auto& candidate : bundled) {
        if (detail::is_runnable(candidate)) return candidate;
    }
    // Reached only when no override and no bundled copy is runnable.
    if (auto found = detail::which("ffmpeg")) return found;

    std::vector<std::string> texts;
    texts.reserve(bundled.size());
    for (const auto& candidate : bundled) texts.push_back(candidate.string());
    log.error("event=ffmpeg_resolve_failed bundled_candidates=" + list_repr(texts) + " which=None");
    return std::nullopt;
}

namespace detail {

// For example, "Linux" and "x86_64" give "linux-x86_64", the directory name looked up under
// native/tools.
std::string platform_tag() { return ascii_lower(system_name()) + "-" + ascii_lower(machine_name()); }

std::string ffmpeg_filename() { return ffmpeg_filename_for(system_name()); }

// Expands a leading "~" or "~name" and leaves other paths untouched. With HOME set to "/home/u/",
// "~/bin" splits into "~" and "bin", the home loses its trailing slash, and the result is
// "/home/u/bin".
std::filesystem::path expand_user(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (text.empty() || text[0] != '~') return path;
    const std::size_t slash = text.find('/');
    const std::string first = text.substr(0, slash);
    const std::string rest = slash == std::string::npos ? std::string() : text.substr(slash + 1);

    std::optional<std::string> home;
    if (first == "~") {
        // The password database is consulted only when HOME is unset; a HOME that is set but empty
        // still counts and becomes "/" below.
        if (const char* value = std::getenv("HOME")) {
            home = value;
        } else if (const struct passwd* entry = ::getpwuid(::getuid())) {
            home = entry->pw_dir;
        }
    } else if (const struct passwd* entry = ::getpwnam(first.substr(1).c_str())) {
        home = entry->pw_dir;
    }
    if (home) {
        while (!home->empty() && home->back() == '/') home->pop_back();
        // Stripping the slashes from "/" leaves nothing, so the root is put back; this also keeps
        // front() below from reading an empty string.
        if (home->empty()) home = "/";
    }
    // Covers an unknown user name as well as a home that itself begins with "~" and so is still
    // unexpanded.
    if (!home || home->front() == '~') throw std::runtime_error("Could not determine home directory.");
    return rest.empty() ? lexical_path(*home) : lexical_path(*home + "/" + rest);
}

// The value may name the executable or the directory holding it. A path that does not exist is
// returned as it is and fails the later runnable test.
std::filesystem::path path_candidate_from_env(std::string_view value) {
    const std::filesystem::path expanded = expand_user(lexical_path(value));
    if (names_directory(expanded)) return expanded / ffmpeg_filename();
    return expanded;
}

std::vector<std::filesystem::path> env_path_candidates() {
    std::vector<std::filesystem::path> candidates;
    std::set<std::string> seen;
    // Duplicates are recognised by exact path text, and the first occurrence keeps its place, so
    // the order of the variables sets the priority.
    const auto add = [&](const std::filesystem::path& candidate) {
        if (seen.insert(candidate.native()).second) candidates.push_back(candidate);
    };
    for (const char* name : OVERRIDE_BIN_VARIABLES) {
        const std::string value = read_trimmed_variable(name);
        if (!value.empty()) add(path_candidate_from_env(value));
    }
    // A directory variable always gets the file name appended, without a
    // test, so a value naming the executable itself simply fails later.
    const std::string directory = read_trimmed_variable(OVERRIDE_DIR_VARIABLE);
    if (!directory.empty()) add(expand_user(lexical_path(directory)) / ffmpeg_filename());
    return candidates;
}

// With the executable "/opt/app/tool" and the tag "linux-x86_64", a candidate is
// "/opt/app/vantrel_subtitles/native/tools/linux-x86_64/ffmpeg". The link-resolved form comes
// first, then the literal one; the two can be equal, which merely repeats a test.
std::vector<std::filesystem::path> bundled_path_candidates_for(const std::filesystem::path& executable,
                                                               std::string_view system, std::string_view tag) {
    const std::string filename = ffmpeg_filename_for(system);
    const std::filesystem::path executable_dir = executable.parent_path();
    const std::filesystem::path package_dir = resolved(executable_dir / "vantrel_subtitles");

    std::vector<std::filesystem::path> candidates;
    candidates.push_back(per_platform_copy(package_dir, tag, filename));
    candidates.push_back(per_platform_copy(executable_dir / "vantrel_subtitles", tag, filename));
    if (ascii_lower(std::string(system)) == "darwin") {
        // An application bundle keeps its data in Contents/Resources, beside
        // Contents/MacOS that holds the executable.
        candidates.push_back(
            per_platform_copy(executable_dir.parent_path() / "Resources" / "vantrel_subtitles", tag, filename));
    }
    return candidates;
}

std::vector<std::filesystem::path> bundled_path_candidates() {
    return bundled_path_candidates_for(running_executable(), system_name(), platform_tag());
}

bool is_runnable(const std::filesystem::path& path) {
    // Links are followed, so a link to a regular file passes, while a directory or a missing path
    // does not.
    if (!names_regular_file(path)) return false;
    if (ascii_lower(system_name()) == "windows") return true;
    return ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> which(std::string_view name) {
    std::string search_path;
    // An unset PATH falls back to the system's default search path, but a PATH set to nothing
    // finds nothing.
    if (const char* value = std::getenv("PATH")) {
        search_path = value;
    } else {
        // With no buffer, confstr returns the size needed, including the terminating zero byte.
        const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
        if (size > 0) {
            std::string buffer(size, '\0');
            ::confstr(_CS_PATH, buffer.data(), size);
            // Assigning through c_str() drops that zero byte, which would otherwise become part of
            // the last directory name.
            search_path = buffer.c_str();
        } else {
            search_path = "/bin:/usr/bin";
        }
    }
    if (search_path.empty()) return std::nullopt;

    std::set<std::string> seen;
    std::size_t pos = 0;
    // Takes one colon-separated piece per round. "/a::/b" gives "/a", an empty piece and "/b"; the
    // empty piece makes the candidate the bare name, relative to the current directory.
    while (true) {
        std::size_t next = search_path.find(':', pos);
        if (next == std::string::npos) next = search_path.size();
        const std::string directory = search_path.substr(pos, next - pos);
        if (seen.insert(directory).second) {
            const std::filesystem::path candidate = std::filesystem::path(directory) / std::string(name);
            struct stat info {};
            // A failing stat only skips this entry, whatever the reason, so an unreadable
            // directory does not hide a usable one further along.
            if (::stat(candidate.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        // Tested after the piece is handled, so the last directory, or the empty piece after a
        // trailing colon, is still tried.
        if (next == search_path.size()) break;
        pos = next + 1;
    }
    return std::nullopt;
}

}  // namespace detail
}  // namespace vantrel_subtitles::core
