#pragma once

// Chooses where to cut a long recording so that no piece exceeds a target
// length, preferring the middle of a quiet stretch: a cut inside a word
// damages the words on both sides of it. Energy only, no speech model.

#include <concepts>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

namespace vantrel_subtitles::core {

namespace detail {
// Length of one analysis hop (320 samples at 16 kHz); hops do not overlap.
inline constexpr std::int64_t SILENCE_SCAN_HOP_MS = 20;
// A hop is quiet below this share of the loudest hop's RMS ...
inline constexpr double SILENCE_SCAN_RATIO_OF_PEAK = 0.05;
// ... but never below this RMS (full scale 1.0), so digital silence counts.
inline constexpr double SILENCE_SCAN_ABSOLUTE_FLOOR = 0.003;
// Shortest run of quiet hops that counts as a silence (4 hops).
inline constexpr std::int64_t SILENCE_SCAN_MIN_WIDTH_MS = 80;
// Least distance between a split and either end of the span or another
// split; also the divisor of the bound on search passes.
inline constexpr std::int64_t SILENCE_SCAN_MIN_GAP_MS = 3000;
}  // namespace detail

// Split times in milliseconds on the samples' timeline (index 0 at 0 ms),
// ascending, each at least 3000 ms from both ends of [span_start_ms,
// span_end_ms) and from each other, such that the pieces come down to
// target_max_sub_span_ms where the samples allow; possibly empty (the span
// needs no split, or there is too little to analyse). `pcm` holds mono
// samples at SAMPLE_RATE, used as they are; the caller's array is never
// modified. Pure: no state, no log, safe on several threads at once.
std::vector<std::int64_t> find_silence_splits_in_span(std::span<const float> pcm, std::int64_t span_start_ms,
                                                      std::int64_t span_end_ms, std::int64_t target_max_sub_span_ms);

// 16-bit samples count as value / 32768.
std::vector<std::int64_t> find_silence_splits_in_span(std::span<const std::int16_t> pcm, std::int64_t span_start_ms,
                                                      std::int64_t span_end_ms, std::int64_t target_max_sub_span_ms);

// Any other numeric samples are converted to single precision unscaled.
template <typename T>
requires(std::is_arithmetic_v<T> && !std::same_as<T, float> && !std::same_as<T, std::int16_t>)
    std::vector<std::int64_t> find_silence_splits_in_span(std::span<const T> pcm, std::int64_t span_start_ms,
                                                          std::int64_t span_end_ms,
                                                          std::int64_t target_max_sub_span_ms) {
    const __int128 span_duration_ms = static_cast<__int128>(span_end_ms) - span_start_ms;
    if (span_duration_ms <= target_max_sub_span_ms || span_duration_ms <= 0 || pcm.empty()) return {};
    const std::vector<float> converted(pcm.begin(), pcm.end());
    return find_silence_splits_in_span(std::span<const float>(converted), span_start_ms, span_end_ms,
                                       target_max_sub_span_ms);
}

}  // namespace vantrel_subtitles::core
