// The recogniser service on a long recording with the synthetic test model:
// what the windowed decode costs beyond the recogniser's own work.
//
//   build/bench/bench_service [minutes] [repetitions]
//
// Defaults: 60 minutes of audio, 3 repetitions (figures are medians). Reported:
//   * service wall time of transcribe_pcm, and the sum of the engine's own
//     decode times over the same windows (decoded again, engine only); their
//     ratio is the service's overhead (silence analysis, slicing, model
//     look-up per window, normalisation, merging);
//   * the audio decoded over the audio length: the context overhead, 1.25
//     for full windows (24 s committed, 30 s decoded), more where quiet
//     points make the windows shorter.
// The model and the per-user folders are temporary copies; nothing of the
// user's is read or written except the thread-count setting.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "bench_support.h"
#include "support/synthetic_speech.h"
#include "vantrel_subtitles/core/parakeet/service.h"
#include "vantrel_subtitles/core/silence_splitter.h"
#include "vantrel_subtitles/core/temporary_directory.h"

namespace {

namespace fs = std::filesystem;
using vantrel_bench::median;
using vantrel_bench::milliseconds;
using namespace vantrel_subtitles::core;
using namespace vantrel_subtitles::core::parakeet;

// One minute of "speech" (a word every 700 ms, pauses between sentences of
// eight words) over low noise, repeated.
std::vector<float> recording(int minutes, std::size_t& words) {
    std::vector<vantrel_test::Burst> bursts;
    int t = 200;
    for (int i = 0; t + 320 < 60'000; ++i) {
        const auto& word = vantrel_test::SYNTHETIC_WORDS[static_cast<std::size_t>(i) % 6];
        bursts.push_back({std::string(word.text), t, 320});
        t += (i % 8 == 7) ? 1500 : 700;
    }
    const std::vector<float> minute = vantrel_test::make_speech(bursts, 60'000, 0.005f);
    std::vector<float> pcm;
    pcm.reserve(minute.size() * static_cast<std::size_t>(minutes));
    for (int m = 0; m < minutes; ++m) pcm.insert(pcm.end(), minute.begin(), minute.end());
    words = bursts.size() * static_cast<std::size_t>(minutes);
    return pcm;
}

}  // namespace

int main(int argc, char** argv) {
    const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    try {
        const TemporaryDirectory home("vantrel-bench-");
        ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
        fs::create_directories(home.path() / "bundled");
        fs::copy(vantrel_test::synthetic_model_dir(), home.path() / "bundled" / "parakeet-tdt-synthetic",
                 fs::copy_options::recursive);
        ::setenv("VANTREL_SUBTITLES_PARAKEET_MODELS_DIR", (home.path() / "bundled").c_str(), 1);

        std::size_t expected_words = 0;
        const std::vector<float> pcm = recording(minutes, expected_words);
        const std::int64_t audio_ms = audio_ms_for(pcm.size());

        ParakeetService service;
        const double load_ms = milliseconds([&] { service.prewarm_model(); });

        std::vector<std::int64_t> splits;
        const double silence_ms = milliseconds([&] { splits = find_silence_splits_in_span(pcm, 0, audio_ms, 24'000); });
        const auto windows = parakeet::detail::plan_commit_windows(audio_ms, splits);
        std::int64_t decoded_ms = 0;
        for (const CommitWindow& w : windows) decoded_ms += w.decode_end_ms - w.decode_start_ms;

        // Service and engine-only runs alternate, so that a change in the
        // machine's load affects both alike.
        std::vector<double> service_runs;
        std::vector<double> engine_runs;
        std::size_t words = 0;
        for (int i = 0; i < repetitions; ++i) {
            service_runs.push_back(milliseconds([&] {
                const Json payload = service.transcribe_pcm(pcm, {});
                words = payload.contains("words") ? payload["words"].size() : 0;
            }));
            double sum = 0.0;
            for (const CommitWindow& w : windows) {
                const std::span<const float> slice(pcm.data() + w.decode_start_ms * 16,
                                                   static_cast<std::size_t>(w.decode_end_ms - w.decode_start_ms) * 16);
                sum += milliseconds([&] { service.engine.transcribe_pcm(slice); });
            }
            engine_runs.push_back(sum);
        }

        const double service_ms = median(service_runs);
        const double engine_ms = median(engine_runs);
        std::printf("audio                 %10.1f s (%d min), %zu windows, median of %d\n", audio_ms / 1000.0, minutes,
                    windows.size(), repetitions);
        std::printf("model load            %10.1f ms\n", load_ms);
        std::printf("service transcribe    %10.1f ms  (%.1fx real time)\n", service_ms, audio_ms / service_ms);
        std::printf("engine decodes (sum)  %10.1f ms\n", engine_ms);
        std::printf("service / engine      %10.3f\n", service_ms / engine_ms);
        std::printf("  of which silence    %10.1f ms\n", silence_ms);
        std::printf("decoded / audio       %10.3f  (context overhead; mean commit window %.1f s)\n",
                    static_cast<double>(decoded_ms) / static_cast<double>(audio_ms),
                    audio_ms / 1000.0 / static_cast<double>(windows.size()));
        std::printf("words                 %10zu of %zu spoken\n", words, expected_words);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_service: %s\n", error.what());
        return 1;
    }
    return 0;
}
