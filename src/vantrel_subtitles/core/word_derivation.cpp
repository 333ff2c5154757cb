/*
 * Turns recogniser tokens into timed words in one pass over the list. Each token's text is split
 * into a bare piece and a word-start flag, and its times are coerced to milliseconds. The piece
 * then extends the running word or closes it and opens a new one. The running word is the only
 * state carried between tokens, and it is flushed once more after the last one.
 */
#include "vantrel_subtitles/core/word_derivation.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "vantrel_subtitles/core/coercion.h"
#include "vantrel_subtitles/core/unicode_text.h"

namespace vantrel_subtitles::core {

namespace {

bool is_word_start_marker(char32_t c) { return WORD_START_MARKERS.find(c) != std::u32string_view::npos; }

// The word being built while the tokens are walked; it runs while `text` is
// non-empty.
struct RunningWord {
    std::string text;
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool inferred_end = false;
};

}  // namespace

TokenPiece split_token_piece(std::string_view token_text) {
    const std::u32string text = to_code_points(token_text);
    if (text.empty()) {
        return {};
    }
    bool is_word_start = is_white_space(text.front());
    std::size_t pos = 0;
    if (is_word_start) {
        while (pos < text.size() && is_white_space(text[pos])) {
            ++pos;
        }
    }
    const std::size_t markers_from = pos;
    // Markers count only after any leading white space, and a whole run of them is skipped:
    // "▁▁the" gives the piece "the" with the word-start flag set.
    while (pos < text.size() && is_word_start_marker(text[pos])) {
        ++pos;
    }
    if (pos > markers_from) {
        is_word_start = true;
    }
    return {to_utf8(strip(std::u32string_view(text).substr(pos))), is_word_start};
}

bool is_punctuation_piece(std::string_view text) {
    const std::u32string code_points = to_code_points(text);
    return !code_points.empty() && std::none_of(code_points.begin(), code_points.end(), is_alphanumeric);
}

Json derive_words_from_tokens(const Json& tokens) {
    Json words = Json::array();
    if (!tokens.is_array()) {
        return words;
    }

    RunningWord current;
    // Emits the running word, if there is one, and resets it, so calling it with nothing running
    // adds no empty word.
    const auto flush_current = [&words, &current] {
        if (!current.text.empty()) {
            Json word = Json::object();
            word["text"] = current.text;
            word["start"] = current.start;
            word["end"] = std::max(current.start, current.end);
            if (current.inferred_end) {
                word["is_inferred_end"] = true;
            }
            words.push_back(std::move(word));
            current.text.clear();
            current.start = 0;
            current.end = 0;
        }
        current.inferred_end = false;
    };

    for (const Json& token : tokens) {
        const TokenPiece split = split_token_piece(text_or_empty(field(token, "text")));

        const std::optional<std::int64_t> start_ms = coerce_ms(field(token, "start"));
        std::optional<std::int64_t> end_ms = coerce_ms(field(token, "end"));
        if (!start_ms || !end_ms) {
            continue;
        }
        const std::int64_t start = *start_ms;
        // An end before the start is raised to the start, so a token from 500 to 480 becomes 500
        // to 500.
        const std::int64_t end = std::max(*end_ms, start);
        const Json& raw_inferred = field(token, "is_inferred_end");
        const bool token_inferred_end = raw_inferred.is_boolean() && raw_inferred.get<bool>();

        if (split.piece.empty()) {
            // A lone marker or blank ends the running word; the next piece
            // opens a new one whatever it carries.
            if (split.is_word_start) {
                flush_current();
            }
            continue;
        }

        const bool punctuation_piece = is_punctuation_piece(split.piece);
        // Punctuation joins the running word despite its own marker: "▁hello" then "▁," gives
        // "hello,". With no word running, it opens one itself.
        if (!current.text.empty() && (!split.is_word_start || punctuation_piece)) {
            current.text += split.piece;
            // The end only moves forward, and the inferred flag belongs to the token that set it.
            // On equal ends, one inferred token is enough to mark the word.
            if (end > current.end) {
                current.end = end;
                current.inferred_end = token_inferred_end;
            } else if (end == current.end) {
                current.inferred_end = current.inferred_end || token_inferred_end;
            }
            continue;
        }

        flush_current();
        current.text = split.piece;
        current.start = start;
        current.end = end;
        current.inferred_end = token_inferred_end;
    }
    flush_current();
    return words;
}

}  // namespace vantrel_subtitles::core
