// Feeds arbitrary adapted results to normalize_parakeet_output and to the word
// derivation, and checks the payload's form: no crash, keys in order, valid
// UTF-8, and every token, word and segment within 0 <= start <= end <= the
// audio length (when a positive length bounds them).
//
// The input bytes are read as a sequence of choices, so every byte string is
// a valid input and a mutated byte changes one choice.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "vantrel_subtitles/core/parakeet/prepost.h"
#include "vantrel_subtitles/core/unicode_text.h"
#include "vantrel_subtitles/core/word_derivation.h"

namespace core = vantrel_subtitles::core;
namespace parakeet = vantrel_subtitles::core::parakeet;
using core::Json;

namespace {

// Turns the fuzzer's bytes into decisions, handing them out front to back. Each builder below
// takes the same object by reference, so a decision depends on how many bytes the earlier ones
// used. Adding or removing a draw therefore shifts the meaning of all later bytes in a saved
// input.
class Choices {
public:
    Choices(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // Past the end it yields 0 without moving on, so a short input still completes: `below` then
    // gives 0, `flag` gives false, and each builder takes its zero case.
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    // Takes one byte modulo n, so no result above 255 can occur. A byte of 29 with n = 12 gives 5.
    // For n = 0 no byte is used, which also avoids a division by zero.
    std::size_t below(std::size_t n) { return n == 0 ? 0 : byte() % n; }
    bool flag() { return (byte() & 1) != 0; }

private:
    // Borrowed from the caller, not copied; the buffer must outlive this object.
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Fragments that matter to the rules: markers, blanks of several kinds,
// punctuation, letters and digits of several scripts, broken UTF-8.
const char* const FRAGMENTS[] = {
    "",       " ",      "\u2581", "\u0120", "a",      "Hel", "lo",     ",",        "'t",
    "%",      "\u2026", "\u00a0", "\u3000", "\t",     "\n",  "\xff",   "\xe2\x96", "5",
    "\u4e2d", "\u0301", "\u200b", "!",      "\u00bd", "EN",  "\u0130", "-",        "\xc3",
};

std::string text_of(Choices& in) {
    std::string text;
    // Joins zero to three fragments without separators, so a broken UTF-8 piece can end up
    // directly before or after valid text.
    const std::size_t parts = in.below(4);
    for (std::size_t i = 0; i < parts; ++i) {
        text += FRAGMENTS[in.below(std::size(FRAGMENTS))];
    }
    return text;
}

// A loosely typed value, biased towards what the recogniser delivers.
Json loose_value(Choices& in, int depth = 0) {
    // Values 0 to 8 select the special kinds; 9, 10 and 11 fall to the default, a plain
    // non-negative number. With the input used up the choice is 0, so the result is null.
    switch (in.below(12)) {
        case 0: return nullptr;
        case 1: return in.flag();
        // Spans -64 to 191, so whole numbers of both signs occur.
        case 2: return static_cast<std::int64_t>(in.byte()) - 64;
        case 3: return -static_cast<double>(in.byte()) / 100.0;
        case 4: {
            const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       -0.0,
                                       1e300,
                                       9.2e15,
                                       0.0005,
                                       0.0015};
            return specials[in.below(std::size(specials))];
        }
        case 5: {
            const char* const numeric_texts[] = {" 2 ", "1_000", "nan", "inf",    "abc",  "0x10",
                                                 "1e3", "-0.5",  "",    "\u0663", "1__0", "0.9995"};
            return numeric_texts[in.below(std::size(numeric_texts))];
        }
        case 6: return text_of(in);
        case 7:
            // Nesting is bounded here: arrays at depth 0 and 1 hold up to two values, and one at
            // depth 2 is empty. Without the limit, a long input could recurse until the stack runs
            // out.
            if (depth < 2) {
                Json items = Json::array();
                const std::size_t n = in.below(3);
                for (std::size_t i = 0; i < n; ++i) {
                    items.push_back(loose_value(in, depth + 1));
                }
                return items;
            }
            return Json::array();
        case 8: return Json::object();
        // The product of two bytes over 1000 covers 0 to 65.025, with small values more frequent
        // than large ones.
        default: return static_cast<double>(in.byte()) * static_cast<double>(in.byte()) / 1000.0;
    }
}

// Times in seconds: rising most of the time so that token lists survive and
// reach the word derivation, anything at all otherwise.
Json seconds_list(Choices& in, std::size_t count, bool rising) {
    Json list = Json::array();
    double t = static_cast<double>(in.byte()) / 100.0;
    for (std::size_t i = 0; i < count; ++i) {
        // When `rising` is false the short circuit skips the draw, and each entry is a loose
        // value.
        if (rising && in.below(8) != 0) {
            // Steps run from 0 to 0.78, so equal neighbours occur too. From t = 1.0, a draw of 5
            // gives 1.1. A loose entry in between leaves t alone, and the next rising entry
            // continues from the last one.
            t += static_cast<double>(in.below(40)) * 0.02;
            list.push_back(t);
        } else {
            list.push_back(loose_value(in));
        }
    }
    return list;
}

std::size_t near(Choices& in, std::size_t count) {
    // Gives the wanted length six times in eight, otherwise one more or one less, so that lists
    // meant to run in parallel sometimes disagree in length. A count of 0 stays 0 rather than
    // wrapping around.
    switch (in.below(8)) {
        case 0: return count + 1;
        case 1: return count > 0 ? count - 1 : 0;
        default: return count;
    }
}

Json adapted_result(Choices& in) {
    // Two of the sixteen cases are no mapping at all, null or bare text; the rest go on to build
    // an object.
    switch (in.below(16)) {
        case 0: return nullptr;
        case 1: return text_of(in);
        default: break;
    }
    Json result = Json::object();
    // Shared by the tokens, timestamps and durations, so the three lists usually match up entry by
    // entry. At most 11.
    const std::size_t count = in.below(12);
    if (in.below(8) != 0) {
        result["text"] = in.flag() ? Json(text_of(in)) : loose_value(in);
    }
    if (in.below(8) != 0) {
        Json tokens = Json::array();
        for (std::size_t i = 0; i < count; ++i) {
            tokens.push_back(in.below(10) != 0 ? Json(text_of(in)) : loose_value(in));
        }
        result["tokens"] = std::move(tokens);
    } else {
        result["tokens"] = loose_value(in);
    }
    if (in.below(8) != 0) {
        result["timestamps"] = seconds_list(in, near(in, count), true);
    }
    // Durations are missing in one case of four, an empty list in another, and filled in the
    // remaining two.
    switch (in.below(4)) {
        case 0: break;
        case 1: result["durations"] = Json::array(); break;
        default: result["durations"] = seconds_list(in, near(in, count), in.flag()); break;
    }
    if (in.flag()) {
        result["language"] = in.flag() ? Json(text_of(in)) : loose_value(in);
    }
    if (in.below(4) != 0) {
        Json segments = Json::array();
        const std::size_t n = in.below(6);
        for (std::size_t i = 0; i < n; ++i) {
            if (in.below(8) == 0) {
                segments.push_back(loose_value(in));
                continue;
            }
            Json segment = Json::object();
            segment["text"] = in.flag() ? Json(text_of(in)) : loose_value(in);
            // Start and end are drawn independently from 0 to 5.1, so a segment may end before it
            // starts, and the segments come in no particular order.
            segment["start"] = in.flag() ? Json(static_cast<double>(in.byte()) / 50.0) : loose_value(in);
            segment["end"] = in.flag() ? Json(static_cast<double>(in.byte()) / 50.0) : loose_value(in);
            segments.push_back(std::move(segment));
        }
        result["segments"] = std::move(segments);
    } else if (in.flag()) {
        result["segments"] = loose_value(in);
    }
    return result;
}

std::int64_t audio_length(Choices& in) {
    // Zero, negative and minimum lengths make the checks skip their upper bound. The default case
    // reaches 10455, so generated times can fall on either side of the audio end.
    switch (in.below(8)) {
        case 0: return 0;
        case 1: return -static_cast<std::int64_t>(in.byte());
        case 2: return std::numeric_limits<std::int64_t>::max();
        case 3: return std::numeric_limits<std::int64_t>::min();
        default: return static_cast<std::int64_t>(in.byte()) * 40 + in.byte();
    }
}

[[noreturn]] void fail(const char* what, const Json& value) {
    std::string shown;
    // Printing the value can itself throw, for instance on broken UTF-8. Catching that here
    // ensures the message is still printed and the abort still reached.
    try {
        shown = value.dump();
    } catch (...) {
        shown = "<not serialisable>";
    }
    std::fprintf(stderr, "invariant broken: %s\n  in: %s\n", what, shown.c_str());
    std::abort();
}

void require(bool condition, const char* what, const Json& value) {
    if (!condition) {
        fail(what, value);
    }
}

bool is_trimmed(const std::string& text) { return core::strip(text) == text; }

// Returns keys in iteration order, and the callers compare that list exactly. A container that
// sorted its keys would fail these checks, since "text" is expected before "start".
std::vector<std::string> keys_of(const Json& mapping) {
    std::vector<std::string> keys;
    for (const auto& item : mapping.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

// Token and word mappings: "text", "start", "end", then "is_inferred_end"
// only as true. Times are checked against `audio_ms` when it is positive.
void check_timed_items(const Json& items, std::int64_t audio_ms, bool tokens) {
    // An optional list with nothing in it must be left out altogether, so an empty array counts as
    // a failure.
    require(items.is_array() && !items.empty(), "optional list present but empty", items);
    for (const Json& item : items) {
        const std::vector<std::string> keys = keys_of(item);
        const bool three = keys == std::vector<std::string>{"text", "start", "end"};
        const bool four = keys == std::vector<std::string>{"text", "start", "end", "is_inferred_end"};
        // Comes before the lookups below, which read from a const value and so depend on the keys
        // being there.
        require(three || four, "item keys out of form", item);
        if (four) {
            require(item["is_inferred_end"] == true, "is_inferred_end written but not true", item);
        }
        require(item["text"].is_string(), "item text is no text", item);
        const std::string& text = item["text"].get_ref<const std::string&>();
        require(!core::strip(text).empty(), "blank item text", item);
        if (!tokens) {
            require(is_trimmed(text), "word text not trimmed", item);
        }
        require(item["start"].is_number_integer() && item["end"].is_number_integer(), "times not integers", item);
        const std::int64_t start = item["start"].get<std::int64_t>();
        const std::int64_t end = item["end"].get<std::int64_t>();
        require(start >= 0 && start <= end, "span out of order", item);
        // Tokens must have a positive length while words may have none: 120 to 120 passes for a
        // word and fails for a token.
        require(!tokens || start < end, "token span empty", item);
        require(audio_ms <= 0 || end <= audio_ms, "item past the audio end", item);
    }
}

void check_payload(const Json& payload, std::int64_t audio_ms) {
    require(payload.is_object(), "payload is no mapping", payload);
    std::vector<std::string> expected_keys{"text", "segments", "duration_ms", "language"};
    // Words are accepted only alongside tokens, and their key comes first, directly after
    // "language".
    if (payload.contains("words")) {
        expected_keys.push_back("words");
        require(payload.contains("tokens"), "words without tokens", payload);
    }
    if (payload.contains("tokens")) {
        expected_keys.push_back("tokens");
    }
    require(keys_of(payload) == expected_keys, "payload keys out of order", payload);

    const Json& text = payload["text"];
    require(text.is_string() && is_trimmed(text.get_ref<const std::string&>()), "text not trimmed", payload);
    const Json& segments = payload["segments"];
    require(segments.is_array(), "segments is no list", payload);
    // Both must be empty or both filled; text without segments fails, as do segments without text.
    require(text.get_ref<const std::string&>().empty() == segments.empty(), "text and segments disagree", payload);
    require(payload["duration_ms"].is_number_integer() && payload["duration_ms"].get<std::int64_t>() >= 0,
            "bad duration", payload);
    const Json& language = payload["language"];
    require(language.is_string() && is_trimmed(language.get_ref<const std::string&>()), "language not trimmed",
            payload);

    // Sorts below any permitted span, since starts are at least 0, so the first segment passes the
    // order check.
    std::pair<std::int64_t, std::int64_t> previous{-1, -1};
    for (const Json& segment : segments) {
        require(keys_of(segment) == std::vector<std::string>{"text", "start", "end"}, "segment keys out of form",
                segment);
        const std::string& segment_text = segment["text"].get_ref<const std::string&>();
        require(!segment_text.empty() && is_trimmed(segment_text), "segment text blank or untrimmed", segment);
        const std::int64_t start = segment["start"].get<std::int64_t>();
        const std::int64_t end = segment["end"].get<std::int64_t>();
        require(start >= 0 && start <= end, "segment span out of order", segment);
        require(audio_ms <= 0 || end <= audio_ms, "segment past the audio end", segment);
        // Pairs compare by start, then by end: (100, 300) followed by (100, 250) fails, while
        // duplicates and overlapping spans pass.
        require(previous <= std::pair(start, end), "segments not sorted", segments);
        previous = {start, end};
    }
    if (payload.contains("tokens")) {
        check_timed_items(payload["tokens"], audio_ms, true);
    }
    if (payload.contains("words")) {
        check_timed_items(payload["words"], audio_ms, false);
    }
    try {
        (void)payload.dump();
    } catch (const std::exception&) {
        // Reports the keys instead of the payload, which has just failed to serialise; the keys
        // already matched the expected names.
        fail("payload is not valid UTF-8", Json(keys_of(payload)));
    }
}

// Token mappings as any caller might hand them over, not only as the token
// timing builds them.
Json loose_tokens(Choices& in) {
    Json tokens = Json::array();
    const std::size_t n = in.below(10);
    for (std::size_t i = 0; i < n; ++i) {
        if (in.below(10) == 0) {
            tokens.push_back(loose_value(in));
            continue;
        }
        Json token = Json::object();
        token["text"] = in.below(6) != 0 ? Json(text_of(in)) : loose_value(in);
        // Whole numbers from 0 to 2550, with the end drawn separately: bytes 50 and 20 give a
        // token from 500 to 200, which the derivation has to cope with.
        token["start"] = in.flag() ? Json(in.byte() * 10) : loose_value(in);
        token["end"] = in.flag() ? Json(in.byte() * 10) : loose_value(in);
        if (in.flag()) {
            token["is_inferred_end"] = in.flag() ? Json(true) : loose_value(in);
        }
        tokens.push_back(std::move(token));
    }
    return tokens;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Choices in(data, size);
    const Json timestamped = adapted_result(in);
    Json text_result;
    // The text result is either the same value as the timestamped one, bare text, null, or a
    // second independent result, so the two arguments can contradict each other.
    switch (in.below(4)) {
        case 0: text_result = timestamped; break;
        case 1: text_result = text_of(in); break;
        case 2: text_result = nullptr; break;
        default: text_result = adapted_result(in); break;
    }
    // The same length goes to the normaliser and to the check, which needs it to know the upper
    // bound for times.
    const std::int64_t audio_ms = audio_length(in);

    const Json payload = parakeet::normalize_parakeet_output(text_result, timestamped, audio_ms);
    check_payload(payload, audio_ms);

    // Uses the bytes left over, independently of the payload above. No audio length applies here,
    // so the loop checks for non-empty text and ordered, non-negative times, and an empty list of
    // words passes.
    const Json words = core::derive_words_from_tokens(loose_tokens(in));
    for (const Json& word : words) {
        require(!word["text"].get_ref<const std::string&>().empty(), "empty word", word);
        require(word["start"].get<std::int64_t>() >= 0 && word["start"] <= word["end"], "word span out of order", word);
    }
    return 0;
}
