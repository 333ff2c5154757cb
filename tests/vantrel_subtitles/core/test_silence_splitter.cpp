/*
 * Checks where find_silence_splits_in_span cuts a span of audio that is longer than a target
 * length. Hand-built signals with silences at known times feed a table of exact answers, given in
 * milliseconds on the span's timeline, while random audio checks the spacing rules where no exact
 * answer is known. Two further tests hold the sample types to one another and push the millisecond
 * arguments to the limits of 64 bits. The random inputs come from fixed seeds, so a failing run
 * can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vantrel_subtitles/core/silence_splitter.h"

namespace vantrel_subtitles::core {
namespace {

using Splits = std::vector<std::int64_t>;
constexpr std::size_t PER_MS = 16;  // samples per millisecond at 16 kHz

// Loud samples alternate +0.5 / -0.5: every hop has an RMS of exactly 0.5
// and the quiet threshold is 0.025.
struct Stretch {
    std::int64_t from_ms;
    std::int64_t to_ms;
    float level;  // 0 for zeros
};

// Stretches are laid over the base level in list order, so a later one overwrites an earlier one
// where they meet, and a part past the signal's end is cut off. Times must not be negative,
// because they become unsigned sample positions.
std::vector<float> signal(std::int64_t length_ms, float level, const std::vector<Stretch>& stretches = {}) {
    std::vector<float> out(static_cast<std::size_t>(length_ms) * PER_MS);
    const auto fill = [&](std::size_t from, std::size_t to, float value) {
        for (std::size_t i = from; i < to && i < out.size(); ++i) out[i] = (i % 2 == 0) ? value : -value;
    };
    fill(0, out.size(), level);
    for (const Stretch& s : stretches) fill(s.from_ms * PER_MS, s.to_ms * PER_MS, s.level);
    return out;
}

struct SplitCase {
    const char* name;
    std::vector<float> samples;
    std::int64_t span_start_ms;
    std::int64_t span_end_ms;
    std::int64_t target_ms;
    Splits expected;
};
// GoogleTest finds this by argument-dependent lookup, so a failing row shows its name instead of a
// dump of the struct.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class WorkedExamples : public ::testing::TestWithParam<SplitCase> {};

TEST_P(WorkedExamples, GiveTheirSplitTimes) {
    const SplitCase& c = GetParam();
    EXPECT_EQ(find_silence_splits_in_span(c.samples, c.span_start_ms, c.span_end_ms, c.target_ms), c.expected);
}

// In the loud row the fallback cuts come 18000 ms apart, three quarters of the 24000 target, and
// the last 7000 ms fit. The silent minute is cut at its centre, 30000; both halves still exceed
// 24000, so 18000 and 30000 + 18000 = 48000 follow, and the list comes out sorted. The
// equal-distance rows use a target of 25000 because a cut at 15200 leaves 24800 ms, which has to
// fit, or a second cut would follow.
INSTANTIATE_TEST_SUITE_P(
    Table, WorkedExamples,
    ::testing::Values(
        SplitCase{"SpanAsLongAsTheTargetNeedsNoSplit", signal(30000, 0), 0, 30000, 30000, {}},
        SplitCase{"SpanEndingAtItsStart", signal(30000, 0), 5000, 5000, -1, {}},
        SplitCase{"SpanEndingBeforeItsStart", signal(30000, 0), 9000, 4000, -100000, {}},
        SplitCase{"NoSamples", {}, 0, 60000, 24000, {}},
        SplitCase{"SpanBeyondTheSamples", signal(10000, 0), 20000, 80000, 24000, {}},
        SplitCase{"OneHopOfSamples", std::vector<float>(639, 0.0f), 0, 40000, 24000, {}},
        SplitCase{
            "TwoQuietHopsAreNoSilenceAndTheWindowLiesBeyondThem", std::vector<float>(640, 0.0f), 0, 40000, 24000, {}},
        SplitCase{"OneLongSilenceThenEarlierHalfFirst", signal(60000, 0), 0, 60000, 24000, {18000, 30000, 48000}},
        SplitCase{"SilenceCentreSplitsBothPiecesUnderTheTarget", signal(30001, 0), 0, 30001, 24000, {15000}},
        SplitCase{"LoudThroughoutFallsBackToTheFirstHopOfEachWindow",
                  signal(61000, 0.5f),
                  0,
                  61000,
                  24000,
                  {18000, 36000, 54000}},
        SplitCase{"SilenceNearestTheMiddleWinsAndSixtyMillisecondsIsNoSilence",
                  signal(40000, 0.5f, {{9000, 9400, 0}, {21000, 21100, 0}, {30000, 30060, 0}}),
                  0,
                  40000,
                  24000,
                  {21050}},
        SplitCase{"SpanPastTheSamplesMeasuresGapsToItsEnd", signal(40000, 0), 10000, 70000, 24000, {25000}},
        SplitCase{"AWindowHopTooCloseToTheLastSplitStopsTheWholeSearch",
                  signal(20000, 0.5f, {{4900, 5120, 0}}),
                  0,
                  20000,
                  4000,
                  {5010}},
        SplitCase{"AnEmptyWindowStopsTheSearch", signal(20000, 0.5f, {{4900, 5120, 0}}), 0, 20000, 3000, {5010}},
        // Two silences 4800 ms either side of the middle (20000).
        SplitCase{"AtEqualDistanceTheQuieterSilenceWinsEarlier",
                  signal(40000, 0.5f, {{15000, 15400, 0}, {24600, 25000, 0.01f}}),
                  0,
                  40000,
                  25000,
                  {15200}},
        SplitCase{"AtEqualDistanceTheQuieterSilenceWinsLater",
                  signal(40000, 0.5f, {{15000, 15400, 0.01f}, {24600, 25000, 0}}),
                  0,
                  40000,
                  25000,
                  {24800}},
        SplitCase{"AtEqualDistanceAndDepthTheEarlierSilenceWins",
                  signal(40000, 0.5f, {{15000, 15400, 0}, {24600, 25000, 0}}),
                  0,
                  40000,
                  25000,
                  {15200}},
        SplitCase{
            "TimesStayOnTheSpansTimeline", signal(50000, 0.5f, {{30000, 30400, 0}}), 12000, 50000, 24000, {30200}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SilenceSplits, SixteenBitInputCountsAsItsValueOver32768) {
    std::mt19937 random(11);
    std::uniform_int_distribution<int> loud(-20000, 20000);
    std::uniform_int_distribution<int> quiet(-40, 40);
    std::vector<std::int16_t> pcm16(95000 * PER_MS);
    for (std::size_t i = 0; i < pcm16.size(); ++i) {
        const std::size_t second = i / 16000;
        // 16000 samples are one second, so seconds 3, 10, 17 and so on are quiet: at most 40 /
        // 32768, about 0.001, against 0.6 for the loud ones.
        pcm16[i] = static_cast<std::int16_t>(second % 7 == 3 ? quiet(random) : loud(random));
    }
    std::vector<float> scaled(pcm16.size());
    std::transform(pcm16.begin(), pcm16.end(), scaled.begin(), [](std::int16_t v) { return v / 32768.0f; });

    const Splits from_int = find_silence_splits_in_span(std::span<const std::int16_t>(pcm16), 0, 95000, 24000);
    EXPECT_FALSE(from_int.empty());
    EXPECT_EQ(from_int, find_silence_splits_in_span(scaled, 0, 95000, 24000));

    // Other types are converted unscaled; doubles as their nearest floats.
    std::vector<double> wide(scaled.begin(), scaled.end());
    // Near 0.5 neighbouring floats lie about 6e-8 apart, so the added 1e-12 vanishes when a loud
    // sample is narrowed.
    for (std::size_t i = 0; i < wide.size(); i += 3) wide[i] += 1e-12;
    EXPECT_EQ(find_silence_splits_in_span(std::span<const double>(wide), 0, 95000, 24000), from_int);
}

TEST(SilenceSplits, KeepTheirDistancesForAnySpanAndTarget) {
    // Speech-like bursts and pauses of random lengths and levels.
    std::mt19937 random(5);
    std::vector<float> pcm;
    std::uniform_int_distribution<int> burst_ms(50, 9000);
    std::uniform_real_distribution<float> level(0.0f, 0.6f);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    while (pcm.size() < 180000 * PER_MS) {
        const float amplitude = level(random) * level(random);
        const std::size_t count = static_cast<std::size_t>(burst_ms(random)) * PER_MS;
        for (std::size_t i = 0; i < count; ++i) pcm.push_back(amplitude * noise(random));
    }
    std::uniform_int_distribution<std::int64_t> start_ms(-5000, 100000);
    // The negative lengths give spans that end before they start, and the long ones reach past the
    // samples.
    std::uniform_int_distribution<std::int64_t> length_ms(-1000, 200000);
    std::uniform_int_distribution<std::int64_t> target_ms(-1000, 40000);
    for (int round = 0; round < 150; ++round) {
        const std::int64_t start = start_ms(random);
        const std::int64_t end = start + length_ms(random);
        const std::int64_t target = target_ms(random);
        const Splits splits = find_silence_splits_in_span(pcm, start, end, target);
        const std::string where = std::to_string(start) + ".." + std::to_string(end) + " / " + std::to_string(target);
        // With 3000 ms kept around the cuts, n cuts need (n + 1) * 3000 ms: a span of 200000 holds
        // at most 65, within the bound of 66. The 8 merely loosens the bound for short spans.
        ASSERT_LE(splits.size(), static_cast<std::size_t>(std::max<std::int64_t>(8, (end - start) / 3000))) << where;
        for (std::size_t i = 0; i < splits.size(); ++i) {
            ASSERT_GE(splits[i], start + 3000) << where;
            ASSERT_LE(splits[i], end - 3000) << where;
            if (i > 0) {
                ASSERT_GE(splits[i] - splits[i - 1], 3000) << where;
            }
        }
    }
}

TEST(SilenceSplits, ExtremeMillisecondValuesDoNotOverflow) {
    const std::vector<float> pcm = signal(61000, 0.5f);
    constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t small = std::numeric_limits<std::int64_t>::min();
    // Hop times count from the span's start even where the samples begin
    // later on its timeline.
    EXPECT_EQ(find_silence_splits_in_span(pcm, small, big, 24000),
              (Splits{small + 18000, small + 36000, small + 54000}));
    // The smallest 64-bit value cannot be negated, and subtracting a positive number from it
    // overflows, so a target this low has to end in an empty list before such arithmetic.
    EXPECT_EQ(find_silence_splits_in_span(pcm, 0, big, small), Splits{});
    EXPECT_EQ(find_silence_splits_in_span(pcm, 0, 61000, small), Splits{});
    EXPECT_EQ(find_silence_splits_in_span(pcm, 0, big, 24000), (Splits{18000, 36000, 54000}));
}

}  // namespace
}  // namespace vantrel_subtitles::core
