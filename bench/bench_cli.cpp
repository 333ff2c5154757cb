// The whole command line on one hour of media with the synthetic model,
// against its two unavoidable parts measured in the same run: a bare ffmpeg
// decode of the file and the recogniser engine's own decode of the same
// windows the pipeline decodes. The ratio is the pipeline's overhead (goal:
// at most 1.15). Also the command line's peak resident memory against the
// size of the decoded sample array.
//
//   build/bench/bench_cli [--runs N] [--cache DIR]
//
// The one-hour file is made once with ffmpeg's generators and kept in the
// cache folder (bench/.cache by default). The command line runs with its own
// temporary HOME and XDG folders, so no real user data is touched.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/synthetic_speech.h"
#include "vantrel_subtitles/core/audio_loader.h"
#include "vantrel_subtitles/core/parakeet/onnx_engine.h"
#include "vantrel_subtitles/core/parakeet/service.h"
#include "vantrel_subtitles/core/silence_splitter.h"
#include "vantrel_subtitles/core/temporary_directory.h"
#include "vantrel_subtitles/settings.h"

namespace {

namespace fs = std::filesystem;
namespace core = vantrel_subtitles::core;
namespace parakeet = vantrel_subtitles::core::parakeet;
using vantrel_bench::bare_ffmpeg_seconds;
using vantrel_bench::ChildRun;
using vantrel_bench::Clock;
using vantrel_bench::hour_file;
using vantrel_bench::median;
using vantrel_bench::run_measured;
using vantrel_bench::seconds_since;

constexpr int HOUR_S = 3600;
constexpr std::int64_t COMMIT_TARGET_MS =
    parakeet::PARAKEET_CHUNK_SIZE_MS - parakeet::PARAKEET_CONTEXT_LEFT_MS - parakeet::PARAKEET_CONTEXT_RIGHT_MS;

// Synthetic speech: every 2 s a 320 ms tone burst, cycling through the six
// word tones the synthetic model knows (hello, world, good, morning,
// vantrel, subtitles), 44.1 kHz stereo AAC like the sound of a film.
constexpr char SIGNAL[] =
    "aevalsrc='0.3*lt(mod(t,2),0.32)*sin(2*PI*t*("
    "500*eq(mod(floor(t/2),6),0)+750*eq(mod(floor(t/2),6),1)+1100*eq(mod(floor(t/2),6),2)+"
    "1550*eq(mod(floor(t/2),6),3)+2150*eq(mod(floor(t/2),6),4)+2950*eq(mod(floor(t/2),6),5)))'"
    ":s=44100:d=3600";

// The engine alone over the decode spans of the windows the pipeline plans
// for this audio; returns seconds inside the engine's decode calls.
double engine_seconds(parakeet::ParakeetOnnxEngine& engine, const std::vector<float>& pcm,
                      const std::vector<parakeet::CommitWindow>& windows) {
    double total = 0.0;
    for (const parakeet::CommitWindow& w : windows) {
        const auto first = static_cast<std::size_t>(w.decode_start_ms * vantrel_subtitles::SAMPLE_RATE / 1000);
        const auto last =
            std::min(pcm.size(), static_cast<std::size_t>(w.decode_end_ms * vantrel_subtitles::SAMPLE_RATE / 1000));
        const std::span<const float> span(pcm.data() + first, last - first);
        const auto start = Clock::now();
        engine.transcribe_pcm(span);
        total += seconds_since(start);
    }
    return total;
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
            hour_file(ffmpeg, arguments->cache, "hour-synthetic-speech.m4a", SIGNAL, {"-c:a", "aac", "-b:a", "128k"});
        const fs::path model = vantrel_test::synthetic_model_dir();
        const fs::path cli = fs::path(VANTREL_BUILD_DIR) / "vantrel-subtitles-cli";

        // The command line's own folders, and the parts' inputs, prepared
        // untimed; one untimed decode warms the page cache.
        const core::TemporaryDirectory home("vantrel-bench-home-");
        const core::TemporaryDirectory out("vantrel-bench-out-");
        const std::map<std::string, std::string> env = {
            {"HOME", home.path().string()},
            {"XDG_DATA_HOME", (home.path() / "data").string()},
            {"XDG_CACHE_HOME", (home.path() / "cache").string()},
            {"XDG_CONFIG_HOME", (home.path() / "config").string()},
            {"VANTREL_SUBTITLES_PARAKEET_MODELS_DIR", model.string()},
        };
        const core::LoadedAudio audio = core::load_audio_pcm(media);
        const std::vector<std::int64_t> splits =
            core::find_silence_splits_in_span(audio.pcm, 0, audio.duration_ms, COMMIT_TARGET_MS);
        const std::vector<parakeet::CommitWindow> windows =
            parakeet::detail::plan_commit_windows(audio.duration_ms, splits);
        parakeet::ParakeetOnnxEngine engine;
        engine.ensure_ready({.model_name = model.filename().string(),
                             .model_path = model,
                             .model_type = "nemo_transducer",
                             .quantization = "int8",
                             .num_threads = vantrel_subtitles::resolve_num_threads()});
        bare_ffmpeg_seconds(ffmpeg, media);

        const std::vector<std::string> command{cli.string(), media.string(), "--output-dir", out.path().string(),
                                               "--format",   "srt",          "--format",     "vtt",
                                               "--format",   "txt"};
        std::vector<double> ratios;
        std::vector<double> cli_s;
        std::vector<double> parts_s;
        std::vector<double> bare_s;
        std::vector<double> engine_s;
        long peak_kib = 0;
        for (int run = 0; run < runs; ++run) {
            // Alternating the order cancels a slow drift of the machine.
            ChildRun whole;
            const auto measure_whole = [&] {
                whole = run_measured(command, env);
                if (whole.status != 0) throw std::runtime_error("the command line failed");
            };
            if (run % 2 == 1) measure_whole();
            bare_s.push_back(bare_ffmpeg_seconds(ffmpeg, media));
            engine_s.push_back(engine_seconds(engine, audio.pcm, windows));
            if (run % 2 == 0) measure_whole();
            cli_s.push_back(whole.seconds);
            parts_s.push_back(bare_s.back() + engine_s.back());
            ratios.push_back(cli_s.back() / parts_s.back());
            peak_kib = std::max(peak_kib, whole.peak_rss_kib);
            std::printf(
                "run %d: command line %.2f s, bare ffmpeg %.2f s + engine %.2f s = %.2f s, ratio %.3f, "
                "peak RSS %.1f MiB\n",
                run + 1, cli_s.back(), bare_s.back(), engine_s.back(), parts_s.back(), ratios.back(),
                whole.peak_rss_kib / 1024.0);
            std::fflush(stdout);
        }

        const double array_mib = static_cast<double>(audio.pcm.size()) * sizeof(float) / (1024.0 * 1024.0);
        std::printf("media            %s (%d s, %zu samples)\n", media.c_str(), HOUR_S, audio.pcm.size());
        std::printf("windows          %zu (commit target %lld ms)\n", windows.size(),
                    static_cast<long long>(COMMIT_TARGET_MS));
        std::printf("runs             %d (medians)\n", runs);
        std::printf("command line     %.2f s\n", median(cli_s));
        std::printf("bare ffmpeg      %.2f s\n", median(bare_s));
        std::printf("engine decode    %.2f s\n", median(engine_s));
        std::printf("ratio            %.3f (median of the runs' ratios; goal <= 1.15)\n", median(ratios));
        std::printf("sample array     %.1f MiB\n", array_mib);
        std::printf("peak RSS         %.1f MiB (%.2f x the array)\n", peak_kib / 1024.0,
                    (peak_kib / 1024.0) / array_mib);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "error: %s\n", error.what());
        return 1;
    }
}
