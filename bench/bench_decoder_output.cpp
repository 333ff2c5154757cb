// The command line's peak resident memory when its decoder writes a flood of
// error output before decoding, against the same job with a quiet decoder,
// measured side by side. Only the tail of that output is of any use (the
// warning record quotes its last 500 characters), so the flood must cost
// next to nothing (goal: under 400 MB for 1.5 GB of error output).
//
//   build/bench/bench_decoder_output [--runs N] [--megabytes M]
//
// The decoder is a stand-in script that writes M MB (1500 by default) of
// error output and then runs the real ffmpeg. The command line runs with its
// own temporary HOME and XDG folders and the synthetic test model.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/files.h"
#include "support/job_fixtures.h"
#include "support/synthetic_speech.h"
#include "vantrel_subtitles/core/temporary_directory.h"

namespace {

namespace fs = std::filesystem;
namespace core = vantrel_subtitles::core;
using vantrel_bench::ChildRun;
using vantrel_bench::run_measured;

constexpr double GOAL_MIB = 400.0;

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    long megabytes = 1500;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--megabytes" && i + 1 < argc) {
            megabytes = std::max(1L, std::atol(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--runs N] [--megabytes M]\n", argv[0]);
            return 2;
        }
    }

    try {
        const fs::path ffmpeg = vantrel_bench::find_ffmpeg();
        const core::TemporaryDirectory work("vantrel-bench-decoder-output-");
        const fs::path clip = work.path() / "clip.mp4";
        vantrel_test::write_speech_file(clip, vantrel_test::SHORT_SPEECH, vantrel_test::SHORT_SPEECH_MS);
        const fs::path quiet = work.path() / "quiet-ffmpeg";
        const fs::path noisy = work.path() / "noisy-ffmpeg";
        vantrel_test::write_script(quiet, "exec '" + ffmpeg.string() + "' \"$@\"\n");
        vantrel_test::write_script(noisy, "head -c " + std::to_string(megabytes * 1'000'000) +
                                              " /dev/zero | tr '\\0' e >&2\n"
                                              "exec '" +
                                              ffmpeg.string() + "' \"$@\"\n");

        const fs::path home = work.path() / "home";
        std::map<std::string, std::string> env = {
            {"HOME", home.string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"VANTREL_SUBTITLES_PARAKEET_MODELS_DIR", vantrel_test::synthetic_model_dir().string()},
            {"VANTREL_FFMPEG_BIN", ""},
            {"VANTREL_SUBTITLES_FFMPEG_DIR", ""},
        };
        const std::vector<std::string> command{(fs::path(VANTREL_BUILD_DIR) / "vantrel-subtitles-cli").string(),
                                               clip.string(), "--output-dir", (work.path() / "out").string()};
        const auto measure = [&](const fs::path& decoder) {
            env["VANTREL_SUBTITLES_FFMPEG_BIN"] = decoder.string();
            const ChildRun run = run_measured(command, env);
            if (run.status != 0) throw std::runtime_error("the command line failed with " + decoder.string());
            return run;
        };
        measure(quiet);  // the model staged and the page cache warm

        long quiet_peak = 0;
        long noisy_peak = 0;
        for (int run = 0; run < runs; ++run) {
            // Alternating the order cancels a slow drift of the machine.
            ChildRun a;
            ChildRun b;
            if (run % 2 == 0) {
                a = measure(quiet);
                b = measure(noisy);
            } else {
                b = measure(noisy);
                a = measure(quiet);
            }
            quiet_peak = std::max(quiet_peak, a.peak_rss_kib);
            noisy_peak = std::max(noisy_peak, b.peak_rss_kib);
            std::printf("run %d: quiet decoder %.1f MiB in %.2f s, %ld MB of error output %.1f MiB in %.2f s\n",
                        run + 1, a.peak_rss_kib / 1024.0, a.seconds, megabytes, b.peak_rss_kib / 1024.0, b.seconds);
            std::fflush(stdout);
        }
        std::printf("peak RSS, quiet decoder   %.1f MiB\n", quiet_peak / 1024.0);
        std::printf("peak RSS, %ld MB of output %.1f MiB (goal < %.0f MiB)\n", megabytes, noisy_peak / 1024.0,
                    GOAL_MIB);
        std::printf("ratio                     %.3f (noisy / quiet)\n",
                    static_cast<double>(noisy_peak) / static_cast<double>(std::max(1L, quiet_peak)));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "error: %s\n", error.what());
        return 1;
    }
}
