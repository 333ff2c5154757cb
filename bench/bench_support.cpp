/*
 * Helpers the benchmarks share for timing, argument parsing, making test media and running child
 * processes. The path from find_ffmpeg goes into hour_file and bare_ffmpeg_seconds, which both
 * start ffmpeg through run_ffmpeg. run_measured spawns its child directly instead, because it also
 * needs that process's memory use. Failures to find, start or finish a program surface as
 * exceptions, but run_measured hands a child's own exit status back for the caller to check.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "vantrel_subtitles/core/ffmpeg_runtime.h"
#include "vantrel_subtitles/core/subprocess_utils.h"
#include "vantrel_subtitles/core/temporary_directory.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace vantrel_bench {

namespace fs = std::filesystem;
namespace core = vantrel_subtitles::core;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sorts its own copy, so the caller's values keep their run order. Needs at least one value; an
// even count averages the middle two, so 1, 2, 4, 9 gives 3.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// An unknown argument, or a flag with no value after it, prints the usage and returns nullopt. A
// run count that is not a number reads as 0 and is raised to 1, which keeps median supplied with a
// value.
std::optional<RunsAndCache> parse_runs_and_cache(int argc, char** argv, const fs::path& default_cache) {
    RunsAndCache parsed{.cache = default_cache};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            parsed.runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--cache" && i + 1 < argc) {
            parsed.cache = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--runs N] [--cache DIR]\n", argv[0]);
            return std::nullopt;
        }
    }
    return parsed;
}

fs::path find_ffmpeg() {
    const std::optional<fs::path> ffmpeg = core::resolve_ffmpeg_executable();
    if (!ffmpeg) throw std::runtime_error("ffmpeg not found");
    return *ffmpeg;
}

void run_ffmpeg(const fs::path& ffmpeg, std::vector<std::string> args) {
    args.insert(args.begin(), {ffmpeg.string(), "-hide_banner", "-loglevel", "error", "-y"});
    const core::ProcessResult result = core::run_captured(args);
    if (result.returncode != 0) {
        throw std::runtime_error("ffmpeg failed (" + std::to_string(result.returncode) + "): " + result.stderr_bytes);
    }
}

fs::path hour_file(const fs::path& ffmpeg, const fs::path& cache, const std::string& name, const std::string& signal,
                   const std::vector<std::string>& codec_args) {
    const fs::path file = cache / name;
    // A cached file is matched by name alone, so a changed signal or codec needs a new name or an
    // emptied cache.
    if (fs::exists(file)) return file;
    fs::create_directories(cache);
    std::printf("making %s once (a few minutes)...\n", file.c_str());
    std::fflush(stdout);
    // Writing under another name and renaming at the end keeps an interrupted encode from passing
    // as the finished file. The extension stays last (a.mp3 becomes a.partial.mp3) because ffmpeg
    // picks the container from it.
    const fs::path partial = cache / (file.stem().string() + ".partial" + file.extension().string());
    std::vector<std::string> args{"-f", "lavfi", "-i", signal, "-ac", "2"};
    args.insert(args.end(), codec_args.begin(), codec_args.end());
    args.push_back(partial.string());
    run_ffmpeg(ffmpeg, args);
    fs::rename(partial, file);
    return file;
}

double bare_ffmpeg_seconds(const fs::path& ffmpeg, const fs::path& media) {
    const core::TemporaryDirectory temporary("vantrel-bench-");
    // The clock starts after the folder exists and is read before the folder is removed, so
    // neither step is counted.
    const auto start = Clock::now();
    run_ffmpeg(ffmpeg, {"-i", fs::absolute(media).string(), "-vn", "-sn", "-dn", "-ar", "16000", "-ac", "1",
                        "-sample_fmt", "s16", (temporary.path() / "decoded.wav").string()});
    return seconds_since(start);
}

ChildRun run_measured(const std::vector<std::string>& argv, const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // Overridden names are left out here so that each appears once, with its new value, after
        // the next loop.
        if (!overrides.contains(text.substr(0, text.find('=')))) environment.push_back(text);
    }
    for (const auto& [name, value] : overrides) environment.push_back(name + "=" + value);
    // Pointers are taken only once the strings are all in place, since growing the vector could
    // move them.
    std::vector<char*> env_pointers;
    for (std::string& e : environment) env_pointers.push_back(e.data());
    env_pointers.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> arg_pointers;
    for (std::string& a : args) arg_pointers.push_back(a.data());
    arg_pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is discarded, while error output stays inherited and visible.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] must be a path. It returns the error number
    // itself, which strerror is given below.
    const int spawned = posix_spawn(&pid, arg_pointers[0], &actions, nullptr, arg_pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(spawned));
    int status = 0;
    struct rusage usage {};
    // wait4 reports usage for this child alone, so ffmpeg runs measured earlier do not raise its
    // peak.
    if (::wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("wait4 failed");
    ChildRun run;
    run.seconds = seconds_since(start);
    // A child ended by a signal yields -1, which callers testing for 0 treat as a failure.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peak_rss_kib = usage.ru_maxrss;
    return run;
}

}  // namespace vantrel_bench
