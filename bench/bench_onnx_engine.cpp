// Recogniser engine timings with the synthetic test model: how long a model
// load takes and how long 30 s of audio take to decode, per thread count.
//
//   build/bench/bench_onnx_engine [repetitions]
//
// Each figure is the median of the repetitions (default 5).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>
#include <vector>

#include "bench_support.h"
#include "support/synthetic_speech.h"
#include "vantrel_subtitles/core/parakeet/onnx_engine.h"
#include "vantrel_subtitles/settings.h"

namespace {

using vantrel_bench::median;
using vantrel_bench::milliseconds;
using vantrel_subtitles::core::parakeet::ParakeetLoadOptions;
using vantrel_subtitles::core::parakeet::ParakeetOnnxEngine;

// 30 s of "speech": a word every 400 ms over low noise.
std::vector<float> thirty_seconds() {
    std::vector<vantrel_test::Burst> bursts;
    // The last word starts at 74 * 400 = 29,600 ms and ends 240 ms later at 29,840, so all 75
    // bursts fit inside the 30,000 ms passed to make_speech.
    for (int i = 0; i < 75; ++i) {
        const auto& word =
            vantrel_test::SYNTHETIC_WORDS[static_cast<std::size_t>(i) % std::size(vantrel_test::SYNTHETIC_WORDS)];
        bursts.push_back({std::string(word.text), i * 400, 240});
    }
    return vantrel_test::make_speech(bursts, 30'000, 0.005f);
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const long processors = vantrel_subtitles::online_processor_count().value_or(4);
    // The set drops a duplicate when the processor count is itself 1, 2 or 4, and it keeps the
    // rows in ascending order. With 8 processors the rows are 1, 2, 4 and 8; with 2 processors the
    // 4 is skipped in the loop.
    std::set<int> thread_counts = {1, 2, 4, static_cast<int>(processors)};
    const std::vector<float> audio = thirty_seconds();

    std::printf("synthetic model %s, 30 s of audio, median of %d\n", vantrel_test::synthetic_model_dir().c_str(),
                repetitions);
    std::printf("%8s %12s %14s %12s %8s\n", "threads", "load ms", "decode ms", "x realtime", "tokens");
    try {
        for (const int threads : thread_counts) {
            if (threads > processors) continue;
            const ParakeetLoadOptions options{.model_name = "parakeet-tdt-synthetic",
                                              .model_path = vantrel_test::synthetic_model_dir(),
                                              .model_type = "nemo_transducer",
                                              .quantization = "int8",
                                              .num_threads = threads};
            std::vector<double> loads;
            for (int i = 0; i < repetitions; ++i) {
                // A new engine each pass makes every sample a load from an empty engine. Its
                // construction and destruction fall outside the timed call.
                ParakeetOnnxEngine engine;
                loads.push_back(milliseconds([&] { engine.ensure_ready(options); }));
            }
            // This engine is loaded untimed, so the decode figures hold no load time. All decodes
            // at this thread count share it.
            ParakeetOnnxEngine engine;
            engine.ensure_ready(options);
            std::vector<double> decodes;
            std::size_t tokens = 0;
            for (int i = 0; i < repetitions; ++i) {
                // The timed call includes looking up the token list in the result. The printed
                // token count is the one from the last repetition.
                decodes.push_back(
                    milliseconds([&] { tokens = engine.transcribe_pcm(audio)["text_result"]["tokens"].size(); }));
            }
            const double decode = median(decodes);
            // Both figures are in milliseconds, so a median decode of 150 ms prints as 30,000 /
            // 150 = 200 times real time.
            std::printf("%8d %12.1f %14.1f %12.0f %8zu\n", threads, median(loads), decode, 30'000.0 / decode, tokens);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_onnx_engine: %s\n", error.what());
        return 1;
    }
    return 0;
}
