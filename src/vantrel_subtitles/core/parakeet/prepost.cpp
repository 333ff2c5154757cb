/*
 * Converts one decode's loosely typed result into a payload with millisecond times.
 * normalize_parakeet_output drives the steps: token bounds come first, words are derived from the
 * finished tokens, and the transcript and the segment list then stand in for each other when one
 * of them is empty. Times read from the result pass through seconds_to_ms, so the later arithmetic
 * works on whole, non-negative numbers. Unusable token starts discard the whole token list,
 * whereas an unusable segment is dropped by itself. The functions share no state and hand
 * everything on through arguments and return values.
 */
#include "vantrel_subtitles/core/parakeet/prepost.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "vantrel_subtitles/core/coercion.h"
#include "vantrel_subtitles/core/unicode_text.h"
#include "vantrel_subtitles/core/word_derivation.h"

namespace vantrel_subtitles::core::parakeet {

namespace {

// Largest millisecond value a time may take: every integer up to 2^53 is
// exact in a double, and sums of two such times cannot overflow.
constexpr double MAX_TIME_MS = 9007199254740992.0;

// One unusable item rejects the whole list, because the values are matched to tokens by index and
// a gap would shift every later one.
std::optional<std::vector<std::int64_t>> seconds_list_to_ms(const Json& value, std::size_t expected_len) {
    if (!value.is_array() || value.size() != expected_len) {
        return std::nullopt;
    }
    std::vector<std::int64_t> values;
    values.reserve(value.size());
    for (const Json& item : value) {
        const std::optional<std::int64_t> ms = seconds_to_ms(item);
        if (!ms) {
            return std::nullopt;
        }
        values.push_back(*ms);
    }
    return values;
}

Json timed_mapping(std::string text, std::int64_t start, std::int64_t end) {
    Json mapping = Json::object();
    mapping["text"] = std::move(text);
    mapping["start"] = start;
    mapping["end"] = end;
    return mapping;
}

}  // namespace

std::optional<std::int64_t> seconds_to_ms(const Json& value) {
    // Booleans are turned away before read_number, so that true cannot end up as a time of one
    // second.
    if (value.is_null() || value.is_boolean()) {
        return std::nullopt;
    }
    const std::optional<double> seconds = read_number(value);
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0.0) {
        return std::nullopt;
    }
    // Ties go to the even neighbour: 0.0625 s is 62.5 ms and becomes 62, while 0.1875 s is 187.5
    // ms and becomes 188.
    const double ms = round_half_even(*seconds * 1000.0);
    // A huge finite input can become infinite when multiplied by 1000. This test rejects that too,
    // which matters because casting a double outside the integer's range is undefined.
    if (!(ms <= MAX_TIME_MS)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(ms);
}

std::optional<std::vector<std::int64_t>> timestamp_ms_values(const Json& value, std::size_t expected_len) {
    return seconds_list_to_ms(value, expected_len);
}

std::optional<std::vector<std::int64_t>> duration_ms_values(const Json& value, std::size_t expected_len) {
    return seconds_list_to_ms(value, expected_len);
}

std::int64_t fallback_final_end_gap_ms(const std::vector<std::int64_t>& starts_ms) {
    std::vector<std::int64_t> gaps;
    for (std::size_t i = 1; i < starts_ms.size(); ++i) {
        // Equal or backward starts give no usable spacing and are left out. Starts of 0, 200, 500,
        // 500 and 900 give the gaps 200, 300 and 400, so the median is 300.
        if (starts_ms[i] > starts_ms[i - 1]) {
            gaps.push_back(starts_ms[i] - starts_ms[i - 1]);
        }
    }
    if (gaps.empty()) {
        return FALLBACK_FINAL_END_DEFAULT_MS;
    }
    std::sort(gaps.begin(), gaps.end());
    const std::size_t mid = gaps.size() / 2;
    // An even count averages the two middle gaps: 200 and 305 give 252.5, which rounds to 252. A
    // median of 900 is cut to 500 by the cap below.
    const double median_gap = gaps.size() % 2 == 1
                                  ? static_cast<double>(gaps[mid])
                                  : (static_cast<double>(gaps[mid - 1]) + static_cast<double>(gaps[mid])) / 2.0;
    const double capped = std::min(round_half_even(median_gap), static_cast<double>(FALLBACK_FINAL_END_MAX_MS));
    return static_cast<std::int64_t>(std::max(1.0, capped));
}

std::optional<TokenBound> clamp_token_bounds(std::int64_t start_ms, std::int64_t end_ms, std::int64_t audio_ms,
                                             bool inferred_end) {
    std::int64_t start = start_ms;
    std::int64_t end = end_ms;
    bool inferred = inferred_end;
    if (audio_ms > 0) {
        start = std::min(std::max<std::int64_t>(0, start), audio_ms);
        end = std::min(std::max<std::int64_t>(0, end), audio_ms);
    }
    // An empty or backward span gets 1 ms, and its end then counts as inferred whatever the caller
    // passed. With audio of 1000 ms, a span of 999 to 999 becomes 999 to 1000. A start of 1000 has
    // no room left, so its end is cut back to 1000 and the result is none.
    if (end <= start) {
        end = start < std::numeric_limits<std::int64_t>::max() ? start + 1 : start;
        if (audio_ms > 0) {
            end = std::min(end, audio_ms);
        }
        inferred = true;
    }
    if (end <= start) {
        return std::nullopt;
    }
    return TokenBound{start, end, inferred};
}

Json extract_token_payloads(const Json& timestamped_result, std::int64_t audio_ms) {
    const Json& tokens = field(timestamped_result, "tokens");
    const Json& timestamps = field(timestamped_result, "timestamps");
    // Tokens and timestamps belong together by index, so unequal counts cannot be paired. Ruling
    // out an empty list also keeps count - 1 below from wrapping around.
    if (!tokens.is_array() || !timestamps.is_array() || tokens.empty() || tokens.size() != timestamps.size()) {
        return Json::array();
    }
    const std::size_t count = tokens.size();
    const std::optional<std::vector<std::int64_t>> starts_ms = timestamp_ms_values(timestamps, count);
    if (!starts_ms) {
        return Json::array();
    }
    const std::vector<std::int64_t>& starts = *starts_ms;
    // Unusable durations do not cost the tokens: an empty optional here selects the branch that
    // works from the starts alone.
    const std::optional<std::vector<std::int64_t>> durations_ms =
        duration_ms_values(field(timestamped_result, "durations"), count);

    std::vector<TokenBound> bounds;
    bounds.reserve(count);
    const std::size_t last = count - 1;
    if (durations_ms) {
        // A token ends after its duration, but never after the next token
        // starts and never more than MAX_TOKEN_DURATION_MS after its own start.
        for (std::size_t i = 0; i < count; ++i) {
            const std::int64_t start = starts[i];
            std::int64_t end = start + (*durations_ms)[i];
            if (i != last) {
                end = std::min(end, starts[i + 1]);
            }
            // For a start of 1000, a duration of 3000 and a next start of 5000, the end goes from
            // 4000 to 2500. If the next token has the same start, the end falls on the start and
            // clamp_token_bounds widens the span to 1 ms.
            end = std::min(end, start + MAX_TOKEN_DURATION_MS);
            const std::optional<TokenBound> bound = clamp_token_bounds(start, end, audio_ms, false);
            if (!bound) {
                return Json::array();
            }
            bounds.push_back(*bound);
        }
    } else {
        // Without durations a token ends where the next one starts; the last
        // one gets the typical spacing of the starts.
        const std::int64_t final_end_gap_ms = fallback_final_end_gap_ms(starts);
        for (std::size_t i = 0; i < count; ++i) {
            const std::int64_t start = starts[i];
            std::int64_t end = 0;
            bool inferred = false;
            if (i != last) {
                end = starts[i + 1];
            } else {
                end = start + final_end_gap_ms;
                if (audio_ms > 0) {
                    end = std::min(audio_ms, end);
                }
                inferred = true;
            }
            const std::optional<TokenBound> bound = clamp_token_bounds(start, end, audio_ms, inferred);
            if (!bound) {
                return Json::array();
            }
            bounds.push_back(*bound);
        }
    }

    // Blank tokens are dropped only now, after the bounds are set, so their starts still limit the
    // end of the token before them. A kept text is stored with its surrounding blanks; strip
    // serves only for the test.
    Json payloads = Json::array();
    for (std::size_t i = 0; i < count; ++i) {
        std::string text = text_or_empty(tokens[i]);
        if (strip(text).empty()) {
            continue;
        }
        Json mapping = timed_mapping(std::move(text), bounds[i].start, bounds[i].end);
        if (bounds[i].inferred) {
            mapping["is_inferred_end"] = true;
        }
        payloads.push_back(std::move(mapping));
    }
    return payloads;
}

Json extract_segments(const Json& timestamped_result, std::int64_t audio_ms) {
    const Json& segments = field(timestamped_result, "segments");
    Json extracted = Json::array();
    if (!segments.is_array()) {
        return extracted;
    }
    struct Extracted {
        std::string text;
        std::int64_t start;
        std::int64_t end;
    };
    std::vector<Extracted> items;
    for (const Json& segment : segments) {
        std::string text = strip(text_or_empty(field(segment, "text")));
        const std::optional<std::int64_t> start_ms = seconds_to_ms(field(segment, "start"));
        const std::optional<std::int64_t> end_ms = seconds_to_ms(field(segment, "end"));
        if (text.empty() || !start_ms || !end_ms) {
            continue;
        }
        std::int64_t start = *start_ms;
        std::int64_t end = *end_ms;
        // Each time is clamped separately, so a segment lying wholly past the audio collapses to
        // zero length at its end and is kept.
        if (audio_ms > 0) {
            start = std::min(audio_ms, std::max<std::int64_t>(0, start));
            end = std::min(audio_ms, std::max<std::int64_t>(0, end));
        }
        if (end < start) {
            end = start;
        }
        // With audio of 10000 ms, a segment from 2000 to 1500 is first raised to 2000 to 2000 and
        // then widened to 2000 to 2001. Without an audio bound audio_ms is 0, the condition is
        // false and a zero-length segment stays as it is.
        if (end == start && start < audio_ms) {
            end = std::min(audio_ms, start + 1);
        }
        items.push_back({std::move(text), start, end});
    }
    // Segments with equal start and end keep their input order, which also fixes the order of
    // their texts when the transcript is joined from them.
    std::stable_sort(items.begin(), items.end(), [](const Extracted& a, const Extracted& b) {
        return std::pair(a.start, a.end) < std::pair(b.start, b.end);
    });
    for (Extracted& item : items) {
        extracted.push_back(timed_mapping(std::move(item.text), item.start, item.end));
    }
    return extracted;
}

std::string normalize_text_result(const Json& value) {
    const Json& candidate = value.is_string() ? value : field(value, "text");
    if (candidate.is_string()) {
        return strip(candidate.get_ref<const std::string&>());
    }
    return {};
}

std::string join_word_texts(const Json& words) {
    std::string joined;
    if (!words.is_array()) {
        return joined;
    }
    bool first = true;
    for (const Json& word : words) {
        if (!first) {
            joined += ' ';
        }
        first = false;
        joined += strip(text_or_empty(field(word, "text")));
    }
    // Words without text still add a separator, so the final strip removes the blanks they leave
    // at either end.
    return strip(joined);
}

Json normalize_parakeet_output(const Json& text_result, const Json& timestamped_result, std::int64_t audio_ms) {
    // A negative length becomes 0, the value that the steps below take as no audio bound.
    const std::int64_t normalized_audio_ms = std::max<std::int64_t>(0, audio_ms);

    std::string text = normalize_text_result(text_result);
    if (text.empty()) {
        text = normalize_text_result(timestamped_result);
    }

    Json tokens = extract_token_payloads(timestamped_result, normalized_audio_ms);
    // Words come from the tokens and from nothing else.
    Json words = tokens.empty() ? Json::array() : derive_words_from_tokens(tokens);
    // Words are tried before segments as a source for a missing transcript, so segment texts are
    // used only if neither input text nor words gave one.
    if (text.empty() && !words.empty()) {
        text = join_word_texts(words);
    }

    Json segments = extract_segments(timestamped_result, normalized_audio_ms);
    if (segments.empty() && !text.empty()) {
        segments.push_back(timed_mapping(text, 0, normalized_audio_ms));
    } else if (text.empty() && !segments.empty()) {
        std::string joined;
        for (const Json& segment : segments) {
            if (&segment != &segments.front()) {
                joined += ' ';
            }
            joined += segment["text"].get_ref<const std::string&>();
        }
        text = strip(joined);
    }

    std::int64_t duration_ms = coerce_ms(Json(audio_ms)).value_or(0);
    // The largest end is searched for because segments are sorted by start: with 0 to 5000 and
    // 1000 to 2000, the last one does not end latest. This has to happen before the segments are
    // moved into the payload.
    if (duration_ms == 0) {
        for (const Json& segment : segments) {
            duration_ms = std::max(duration_ms, segment["end"].get<std::int64_t>());
        }
    }

    const std::string language = to_lower(strip(text_or_empty(field(timestamped_result, "language"))));

    Json payload = Json::object();
    payload["text"] = std::move(text);
    payload["segments"] = std::move(segments);
    payload["duration_ms"] = duration_ms;
    payload["language"] = language;
    if (!words.empty()) {
        payload["words"] = std::move(words);
    }
    if (!tokens.empty()) {
        payload["tokens"] = std::move(tokens);
    }
    return payload;
}

}  // namespace vantrel_subtitles::core::parakeet
