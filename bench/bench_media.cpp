// Media input over one hour of audio: load_audio_pcm against a bare ffmpeg
// decode of the same file to the same WAV (goal: at most 1.10 times), the
// silence split finder over the hour, and peak resident memory against the
// size of the sample array.
//
//   bench_media [--runs N] [--cache DIR]
//
// The one-hour file is made once with ffmpeg's generators and kept in the
// cache folder (bench/.cache by default).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "vantrel_subtitles/core/audio_loader.h"
#include "vantrel_subtitles/core/silence_splitter.h"

namespace {

namespace fs = std::filesystem;
namespace core = vantrel_subtitles::core;
using vantrel_bench::bare_ffmpeg_seconds;
using vantrel_bench::Clock;
using vantrel_bench::hour_file;
using vantrel_bench::median;
using vantrel_bench::seconds_since;

constexpr int HOUR_S = 3600;
constexpr std::int64_t PIPELINE_TARGET_MS = 24000;

// Speech-like: a voiced tone with a syllable rhythm, switched off for pauses
// of irregular length, 44.1 kHz stereo MP3 at 128 kbit/s.
constexpr char SIGNAL[] =
    "aevalsrc='0.3*sin(2*PI*220*t)*(1+0.5*sin(2*PI*3*t))*gt(sin(2*PI*0.23*t)+0.4*sin(2*PI*0.071*t),-0.2)'"
    ":s=44100:d=3600";

long peak_rss_kib() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<vantrel_bench::RunsAndCache> arguments =
        vantrel_bench::parse_runs_and_cache(argc, argv, VANTREL_BENCH_CACHE_DIR);
    if (!arguments) return 2;
    const int runs = arguments->runs;

    try {
        const fs::path ffmpeg = vantrel_bench::find_ffmpeg();
        const fs::path media =
            hour_file(ffmpeg, arguments->cache, "hour-44k-stereo.mp3", SIGNAL, {"-c:a", "libmp3lame", "-b:a", "128k"});
        const long baseline_kib = peak_rss_kib();

        // One untimed decode of each kind warms the page cache.
        bare_ffmpeg_seconds(ffmpeg, media);
        std::vector<double> bare;
        std::vector<double> loaded;
        std::size_t sample_count = 0;
        std::int64_t duration_ms = 0;
        {
            const core::LoadedAudio warm = core::load_audio_pcm(media);
            sample_count = warm.pcm.size();
            duration_ms = warm.duration_ms;
        }
        // Alternating the order cancels a slow drift of the machine; each
        // run's pair gives one ratio.
        std::vector<double> ratios;
        for (int run = 0; run < runs; ++run) {
            const auto load = [&] {
                const auto start = Clock::now();
                const core::LoadedAudio audio = core::load_audio_pcm(media);
                loaded.push_back(seconds_since(start));
            };
            if (run % 2 == 1) load();
            bare.push_back(bare_ffmpeg_seconds(ffmpeg, media));
            if (run % 2 == 0) load();
            ratios.push_back(loaded.back() / bare.back());
            std::printf("run %d: bare ffmpeg %.3f s, load_audio_pcm %.3f s, ratio %.3f\n", run + 1, bare.back(),
                        loaded.back(), ratios.back());
            std::fflush(stdout);
        }
        const long after_load_kib = peak_rss_kib();

        const core::LoadedAudio audio = core::load_audio_pcm(media);
        std::vector<double> finder_ms;
        std::size_t split_count = 0;
        for (int run = 0; run < std::max(runs, 5); ++run) {
            const auto start = Clock::now();
            const std::vector<std::int64_t> splits =
                core::find_silence_splits_in_span(audio.pcm, 0, audio.duration_ms, PIPELINE_TARGET_MS);
            finder_ms.push_back(seconds_since(start) * 1000.0);
            split_count = splits.size();
        }

        const double array_mib = static_cast<double>(sample_count) * sizeof(float) / (1024.0 * 1024.0);
        const double bare_s = median(bare);
        const double load_s = median(loaded);
        std::printf("media            %s (%d s, %zu samples, duration_ms %lld)\n", media.c_str(), HOUR_S, sample_count,
                    static_cast<long long>(duration_ms));
        std::printf("runs             %d (medians)\n", runs);
        std::printf("bare ffmpeg      %.3f s\n", bare_s);
        std::printf("load_audio_pcm   %.3f s\n", load_s);
        std::printf("ratio            %.3f (median of the runs' ratios; goal <= 1.10)\n", median(ratios));
        std::printf("silence finder   %.1f ms (%zu splits, target %lld ms)\n", median(finder_ms), split_count,
                    static_cast<long long>(PIPELINE_TARGET_MS));
        std::printf("sample array     %.1f MiB\n", array_mib);
        std::printf("peak RSS         %.1f MiB before loading, %.1f MiB after (%.2f x the array)\n",
                    baseline_kib / 1024.0, after_load_kib / 1024.0, (after_load_kib / 1024.0) / array_mib);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "error: %s\n", error.what());
        return 1;
    }
}
