#pragma once

// Turns the raw result of one decode into the recogniser payload that every
// later stage exchanges: transcript text, timed segments, audio duration,
// language and, when there are any, timed words and tokens. Every time in the
// payload is a whole number of milliseconds.
//
// Input form. The adapted result is a mapping with the fields "text",
// "tokens", "timestamps", "durations", "words", "language" and "segments"
// (token times, durations and segment times in seconds). Any field may be
// missing, null or of the wrong kind: what cannot be used is left out of the
// payload, never reported as an error.
//
// Payload form, keys in this order: "text", "segments", "duration_ms",
// "language", then "words" and "tokens" only when non-empty. Token and word
// mappings hold "text", "start", "end" and, only when the end was made up
// rather than measured, "is_inferred_end" with true. Segment mappings hold
// "text", "start", "end".
//
// Public interface (what the recogniser service uses):
//   normalize_parakeet_output, seconds_to_ms, and the constants. Fields of
//   the adapted result are read with core::field (loose_values.h).
// Everything declared after the "Steps" line below is a building block of
// normalize_parakeet_output, declared here so that tests can pin each rule;
// code outside this module should not call it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantrel_subtitles/core/loose_values.h"

namespace vantrel_subtitles::core::parakeet {

// Milliseconds. The recogniser reports when a token starts, not when it
// ends; these bound the ends that have to be made up.
inline constexpr std::int64_t FALLBACK_FINAL_END_MAX_MS = 500;
inline constexpr std::int64_t FALLBACK_FINAL_END_DEFAULT_MS = 250;
inline constexpr std::int64_t MAX_TOKEN_DURATION_MS = 1500;

// Builds the payload of one decode. `text_result` is the adapted result or a
// plain text (null allowed); `timestamped_result` is the adapted result
// (null allowed); `audio_ms` is the length of the decoded audio. A value of 0
// or less means that no audio bound applies to token and segment times, and
// the duration is then taken from the segments.
Json normalize_parakeet_output(const Json& text_result, const Json& timestamped_result, std::int64_t audio_ms);

// Seconds from the recogniser to whole milliseconds (x 1000.0, ties to even).
// None for null, booleans, unreadable text, other kinds, non-finite and
// negative values (-0.0 passes as 0), and for times beyond 2^53 ms, which no
// recogniser produces.
std::optional<std::int64_t> seconds_to_ms(const Json& value);

// ---- Steps of normalize_parakeet_output --------------------------------

// Start and end of one token, in ms; `inferred` is true when the end was
// synthesised or widened rather than measured.
struct TokenBound {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool inferred = false;

    bool operator==(const TokenBound&) const = default;
};

// Token mappings from the adapted result's "tokens", "timestamps" and
// "durations". All or nothing: when any start is unusable, or any token
// (blank ones included) starts at or after a positive `audio_ms`, the list is
// empty.
Json extract_token_payloads(const Json& timestamped_result, std::int64_t audio_ms);

// A list of seconds as ms, or none when `value` is not a list of
// `expected_len` items that all convert through seconds_to_ms.
std::optional<std::vector<std::int64_t>> timestamp_ms_values(const Json& value, std::size_t expected_len);
std::optional<std::vector<std::int64_t>> duration_ms_values(const Json& value, std::size_t expected_len);

// The made-up duration of the last token when no durations are known: the
// median positive gap between neighbouring starts, kept within 1..500 ms;
// 250 ms when no gap is positive.
std::int64_t fallback_final_end_gap_ms(const std::vector<std::int64_t>& starts_ms);

// Clamps a token span into the audio (when `audio_ms` > 0) and widens an
// empty span to 1 ms; none when no non-empty span fits.
std::optional<TokenBound> clamp_token_bounds(std::int64_t start_ms, std::int64_t end_ms, std::int64_t audio_ms,
                                             bool inferred_end);

// Segment mappings from the adapted result's "segments": trimmed non-empty
// texts, times in ms held inside a positive `audio_ms`, sorted stably by
// start, then end.
Json extract_segments(const Json& timestamped_result, std::int64_t audio_ms);

// The trimmed transcript of a plain text or of an adapted result's "text";
// empty for anything else.
std::string normalize_text_result(const Json& value);

// Word texts joined with single blanks, no punctuation rule ("Hello ,").
std::string join_word_texts(const Json& words);

}  // namespace vantrel_subtitles::core::parakeet
