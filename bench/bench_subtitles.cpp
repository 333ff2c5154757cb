// Times the subtitle builder on a long synthetic transcript: cues_from_result
// over the payload's words, then render in each format. One run each; the
// figures are wall-clock milliseconds.
//
//   build/bench/bench_subtitles [word_count]   (default 20000)

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "vantrel_subtitles/core/subtitles.h"

namespace {

using vantrel_subtitles::core::Cue;
using vantrel_subtitles::core::Json;

// Deterministic speech-like words: lengths of 1 to 12 letters, a comma or a
// full stop now and then, 60 to 250 ms per word, a pause after most sentences.
Json make_payload(int word_count) {
    static const char* const vocabulary[] = {
        "a",        "we",       "the",       "and",        "next",        "model", "window", "subtitle",
        "question", "everyone", "recording", "transcript", "interesting", "R&D",   "<unk>",  "日本語"};
    constexpr int vocabulary_size = sizeof vocabulary / sizeof vocabulary[0];
    std::uint32_t state = 12345;
    const auto next = [&state](std::uint32_t bound) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % bound;
    };
    Json words = Json::array();
    std::int64_t now = 0;
    for (int i = 0; i < word_count; ++i) {
        std::string text = vocabulary[next(vocabulary_size)];
        const std::uint32_t mark = next(20);
        const bool sentence_end = mark == 0;
        if (sentence_end) text += ".";
        if (mark == 1) text += ",";
        const std::int64_t length = 60 + next(190);
        words.push_back(Json{{"text", text}, {"start", now}, {"end", now + length}});
        now += length + 20 + (sentence_end && next(3) != 0 ? 700 + next(800) : next(120));
    }
    return Json{{"text", ""}, {"segments", Json::array()}, {"duration_ms", now}, {"language", "en"}, {"words", words}};
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int word_count = argc > 1 ? std::atoi(argv[1]) : 20000;
    const Json payload = make_payload(word_count);

    auto started = std::chrono::steady_clock::now();
    const std::vector<Cue> cues = vantrel_subtitles::core::cues_from_result(payload);
    const double build_ms = elapsed_ms(started);

    std::printf("words=%d cues=%zu cues_from_result_ms=%.1f", word_count, cues.size(), build_ms);
    for (const char* format : {"srt", "vtt", "txt"}) {
        started = std::chrono::steady_clock::now();
        const std::string document = vantrel_subtitles::core::render(cues, format);
        std::printf(" render_%s_ms=%.1f (%zu bytes)", format, elapsed_ms(started), document.size());
    }
    std::printf("\n");
    return 0;
}
