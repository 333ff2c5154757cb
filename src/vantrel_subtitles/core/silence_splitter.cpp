/*
 * Reduces the span's samples to one RMS value per hop and gathers runs of quiet hops into
 * silences. It then cuts the widest remaining gap, pass after pass, until the pieces fit the
 * target, no cut can be placed or the pass limit is reached. A pass prefers the centre of a
 * silence and otherwise takes the quietest hop in a window just below the target length. Hop
 * indexes count from the span's start, and the 16-bit overload scales its samples before handing
 * them to the float one.
 */
#include "vantrel_subtitles/core/silence_splitter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>

#include "vantrel_subtitles/settings.h"

namespace vantrel_subtitles::core {
namespace {

using namespace detail;

// Millisecond arithmetic in 128 bits: sums and differences of arbitrary
// 64-bit arguments must not overflow.
using Ms = __int128;

constexpr std::size_t HOP_SAMPLES = static_cast<std::size_t>(SAMPLE_RATE * SILENCE_SCAN_HOP_MS / 1000);
constexpr Ms MIN_PASSES = 8;

// Rounds towards minus infinity, where plain division rounds towards zero: -3 / 2 gives -1 and is
// stepped down to -2. Midpoints of negative times thus round the same way as positive ones. b must
// not be zero.
Ms floor_div(Ms a, Ms b) {
    Ms q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Pairwise summation in single precision (eight lanes, halves above 128
// values): the same order as numpy's float32 sums, accurate to a few ulps
// and easy for the compiler to vectorise.
float pairwise_sum(const float* values, std::size_t n) {
    if (n < 8) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < n; ++i) sum += values[i];
        return sum;
    }
    if (n <= 128) {
        float lanes[8];
        for (std::size_t j = 0; j < 8; ++j) lanes[j] = values[j];
        std::size_t i = 8;
        // Stops after the last full group of eight; the rest is added singly once the lanes are
        // joined. With 20 values, i ends at 16 and four remain.
        for (; i < n - (n % 8); i += 8) {
            for (std::size_t j = 0; j < 8; ++j) lanes[j] += values[i + j];
        }
        float sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
        for (; i < n; ++i) sum += values[i];
        return sum;
    }
    std::size_t half = n / 2;
    // Keeping the first half a multiple of eight leaves a remainder only in the last block. A hop
    // of 320 values becomes 160 and 160, then four blocks of 80.
    half -= half % 8;
    return pairwise_sum(values, half) + pairwise_sum(values + half, n - half);
}

// n must not be zero; a hop has a fixed size and a silence has at least one hop.
float mean(const float* values, std::size_t n) { return pairwise_sum(values, n) / static_cast<float>(n); }

// Clamps to the samples present: a negative time gives 0 and one past the end gives sample_count,
// so the result can bound a subspan.
std::size_t sample_index(std::int64_t ms, std::size_t sample_count) {
    // SAMPLE_RATE / 1000 is a whole 16, so the quotient is exact.
    const Ms index = static_cast<Ms>(ms) * SAMPLE_RATE / 1000;
    if (index <= 0) return 0;
    if (index >= static_cast<Ms>(sample_count)) return sample_count;
    return static_cast<std::size_t>(index);
}

struct Silence {
    Ms start_ms;
    Ms end_ms;     // exclusive
    double depth;  // mean hop RMS; lower is quieter
};

}  // namespace

std::vector<std::int64_t> find_silence_splits_in_span(std::span<const float> pcm, std::int64_t span_start_ms,
                                                      std::int64_t span_end_ms, std::int64_t target_max_sub_span_ms) {
    const Ms start = span_start_ms;
    const Ms end = span_end_ms;
    const Ms target = target_max_sub_span_ms;
    const Ms span_duration_ms = end - start;
    // The second test matters when the target is negative, since an empty or reversed span could
    // then pass the first.
    if (span_duration_ms <= target || span_duration_ms <= 0) return {};
    if (pcm.empty()) return {};

    const std::size_t start_idx = sample_index(span_start_ms, pcm.size());
    const std::size_t end_idx = std::max(start_idx, sample_index(span_end_ms, pcm.size()));
    const std::span<const float> section = pcm.subspan(start_idx, end_idx - start_idx);
    if (section.empty()) return {};

    // Samples after the last full hop are left out of the analysis.
    const std::size_t n_hops = section.size() / HOP_SAMPLES;
    if (n_hops <= 1) return {};

    std::vector<float> rms(n_hops);
    float squares[HOP_SAMPLES];
    for (std::size_t k = 0; k < n_hops; ++k) {
        const float* hop = section.data() + k * HOP_SAMPLES;
        for (std::size_t i = 0; i < HOP_SAMPLES; ++i) squares[i] = hop[i] * hop[i];
        rms[k] = std::sqrt(mean(squares, HOP_SAMPLES));
    }

    // A peak of 0.5 gives a threshold of 0.025; a peak of 0.04 would give 0.002 and is raised to
    // the floor of 0.003.
    const double peak = *std::max_element(rms.begin(), rms.end());
    // Compared in single precision, as the hop values are.
    const float threshold =
        static_cast<float>(std::max(SILENCE_SCAN_ABSOLUTE_FLOOR, peak * SILENCE_SCAN_RATIO_OF_PEAK));

    std::vector<Silence> silences;
    for (std::size_t k = 0; k < n_hops;) {
        // The negated test counts a NaN hop as loud and moves on. Testing for "not below" with >=
        // would let NaN through to a run of no length, and k would never advance.
        if (!(rms[k] < threshold)) {
            ++k;
            continue;
        }
        const std::size_t run_start = k;
        while (k < n_hops && rms[k] < threshold) ++k;
        const std::size_t run_end = k;
        if (static_cast<Ms>(run_end - run_start) * SILENCE_SCAN_HOP_MS < SILENCE_SCAN_MIN_WIDTH_MS) continue;
        // The end is exclusive: with the span at 10000 ms, hops 50 to 59 give 11000 to 11200.
        silences.push_back({start + static_cast<Ms>(run_start) * SILENCE_SCAN_HOP_MS,
                            start + static_cast<Ms>(run_end) * SILENCE_SCAN_HOP_MS,
                            static_cast<double>(mean(rms.data() + run_start, run_end - run_start))});
    }

    std::vector<Ms> picked;
    const auto edges = [&] {
        std::vector<Ms> result;
        result.reserve(picked.size() + 2);
        result.push_back(start);
        result.insert(result.end(), picked.begin(), picked.end());
        result.push_back(end);
        std::sort(result.begin(), result.end());
        return result;
    };
    const auto longest_sub_span = [&] {
        const std::vector<Ms> bounds = edges();
        Ms widest = 0;
        for (std::size_t i = 0; i + 1 < bounds.size(); ++i) widest = std::max(widest, bounds[i + 1] - bounds[i]);
        return widest;
    };
    // Guards the fallback cut only; the search among silences tests its distances against the ends
    // of the gap.
    const auto fits = [&](Ms centre) {
        if (centre - start < SILENCE_SCAN_MIN_GAP_MS || end - centre < SILENCE_SCAN_MIN_GAP_MS) return false;
        return std::all_of(picked.begin(), picked.end(), [&](Ms p) {
            const Ms distance = centre > p ? centre - p : p - centre;
            return distance >= SILENCE_SCAN_MIN_GAP_MS;
        });
    };
    const auto pick = [&](Ms split) {
        picked.push_back(split);
        std::sort(picked.begin(), picked.end());
    };

    // A pass either adds one split or ends the loop. A span of 60000 ms allows 20 passes, one of
    // 9000 ms still gets 8.
    const Ms max_iterations = std::max(MIN_PASSES, floor_div(span_duration_ms, SILENCE_SCAN_MIN_GAP_MS));
    for (Ms pass = 0; pass < max_iterations; ++pass) {
        if (longest_sub_span() <= target) break;

        // The widest gap; the earliest of equally wide ones is cut first.
        const std::vector<Ms> bounds = edges();
        std::size_t widest_i = 0;
        for (std::size_t i = 1; i + 1 < bounds.size(); ++i) {
            if (bounds[i + 1] - bounds[i] > bounds[widest_i + 1] - bounds[widest_i]) widest_i = i;
        }
        const Ms wstart = bounds[widest_i];
        const Ms wend = bounds[widest_i + 1];
        const Ms mid = floor_div(wstart + wend, 2);

        // The silence nearest the gap's middle; then the quieter; then the
        // earlier. The distance tests keep it 3000 ms from both ends of the
        // gap, and every earlier split lies at an end of the gap or beyond.
        std::optional<Ms> best_centre;
        Ms best_distance = -1;
        double best_depth = std::numeric_limits<double>::infinity();
        for (const Silence& silence : silences) {
            const Ms centre = floor_div(silence.start_ms + silence.end_ms, 2);
            if (centre <= wstart || centre >= wend) continue;
            if (centre - wstart < SILENCE_SCAN_MIN_GAP_MS || wend - centre < SILENCE_SCAN_MIN_GAP_MS) continue;
            const Ms distance = centre > mid ? centre - mid : mid - centre;
            // In a gap from 0 to 60000, centres at 28000 and 31000 lie 2000 and 1000 from the
            // middle, so 31000 wins. On a full tie the first stays, and the silences are in time
            // order.
            if (!best_centre || distance < best_distance || (distance == best_distance && silence.depth < best_depth)) {
                best_centre = centre;
                best_distance = distance;
                best_depth = silence.depth;
            }
        }
        if (best_centre) {
            pick(*best_centre);
            continue;
        }

        // No silence here: the quietest hop between three quarters of the
        // target and the whole target after the gap's start.
        const Ms target_max = wstart + target;
        // For a gap from 0 to 30000 and a target of 12000 the window runs from 9000 to 12000. With
        // a target of 3000 ms or less it is empty, so such a gap can be cut only at a silence.
        const Ms search_hi = std::min(wend - SILENCE_SCAN_MIN_GAP_MS, target_max);
        const Ms search_lo = std::max(wstart + SILENCE_SCAN_MIN_GAP_MS, target_max - floor_div(target, 4));
        if (search_hi <= search_lo) break;
        const Ms lo_idx = std::max<Ms>(0, floor_div(search_lo - start, SILENCE_SCAN_HOP_MS));
        // The span may reach past the last sample, so the window is also limited to the hops that
        // exist.
        const Ms hi_idx = std::min<Ms>(static_cast<Ms>(n_hops), floor_div(search_hi - start, SILENCE_SCAN_HOP_MS));
        if (hi_idx <= lo_idx) break;
        const auto first = rms.begin() + static_cast<std::ptrdiff_t>(lo_idx);
        const auto last = rms.begin() + static_cast<std::ptrdiff_t>(hi_idx);
        const Ms local_min = lo_idx + (std::min_element(first, last) - first);
        const Ms split_ms = start + local_min * SILENCE_SCAN_HOP_MS;
        // Rounding down to a whole hop can put the split up to 19 ms before search_lo, too near
        // the gap's start. The whole search then ends, with the splits found so far.
        if (!fits(split_ms)) break;
        pick(split_ms);
    }

    std::sort(picked.begin(), picked.end());
    // Splits lie between the span's two 64-bit ends, so narrowing loses nothing.
    return std::vector<std::int64_t>(picked.begin(), picked.end());
}

std::vector<std::int64_t> find_silence_splits_in_span(std::span<const std::int16_t> pcm, std::int64_t span_start_ms,
                                                      std::int64_t span_end_ms, std::int64_t target_max_sub_span_ms) {
    const Ms span_duration_ms = static_cast<Ms>(span_end_ms) - span_start_ms;
    // Repeats the float version's early exits so that no copy is made for a span that needs no
    // cut.
    if (span_duration_ms <= target_max_sub_span_ms || span_duration_ms <= 0 || pcm.empty()) return {};
    // The whole array is converted, not just the span, because times are counted from its first
    // sample.
    std::vector<float> converted(pcm.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) converted[i] = static_cast<float>(pcm[i]) / 32768.0f;
    return find_silence_splits_in_span(std::span<const float>(converted), span_start_ms, span_end_ms,
                                       target_max_sub_span_ms);
}

}  // namespace vantrel_subtitles::core
