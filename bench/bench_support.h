#pragma once

// What the benchmark programs share: wall-clock timing, medians, the
// "[--runs N] [--cache DIR]" arguments, the one-hour media files made once
// into a cache folder, and the bare ffmpeg decode that the media loader is
// measured against.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantrel_bench {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start);

// Wall-clock milliseconds that `action` takes.
template <typename Action>
double milliseconds(Action&& action) {
    const auto start = Clock::now();
    action();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The middle value; for an even count the mean of the two middle values.
double median(std::vector<double> values);

struct RunsAndCache {
    int runs = 3;
    std::filesystem::path cache;
};

// Reads "[--runs N] [--cache DIR]" after the program name (at least one
// run). None, after the usage is printed on standard error, for anything
// else.
std::optional<RunsAndCache> parse_runs_and_cache(int argc, char** argv, const std::filesystem::path& default_cache);

// The ffmpeg the media loader runs; throws std::runtime_error when there is
// none.
std::filesystem::path find_ffmpeg();

// Runs ffmpeg quietly with the arguments; throws std::runtime_error when it
// fails.
void run_ffmpeg(const std::filesystem::path& ffmpeg, std::vector<std::string> args);

// One hour of the lavfi source `signal` as a stereo file named `name` in the
// cache folder, encoded with `codec_args` ("-c:a", ...). Made once: an
// existing file is reused, and a run cut short leaves only a partial file
// that the next run makes again.
std::filesystem::path hour_file(const std::filesystem::path& ffmpeg, const std::filesystem::path& cache,
                                const std::string& name, const std::string& signal,
                                const std::vector<std::string>& codec_args);

// What the media loader's decode costs without the program around it: the
// same ffmpeg arguments, the same kind of temporary folder, no read-back.
// Returns wall-clock seconds.
double bare_ffmpeg_seconds(const std::filesystem::path& ffmpeg, const std::filesystem::path& media);

struct ChildRun {
    int status = -1;  // the exit status; -1 when a signal ended it
    double seconds = 0.0;
    long peak_rss_kib = 0;  // its own peak or that of a child it waited for
};

// Runs a program with extra environment entries, its output thrown away,
// and reports its wall time and peak resident memory.
ChildRun run_measured(const std::vector<std::string>& argv, const std::map<std::string, std::string>& overrides);

}  // namespace vantrel_bench
