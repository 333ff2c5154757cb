#pragma once

// Folds the recogniser's sub-word tokens back into timed words. Tokens are
// taken in decode order and never re-sorted: the transducer can emit several
// tokens at one frame, and sorting by time would tear a word's pieces apart.

#include <string>
#include <string_view>

#include "vantrel_subtitles/core/loose_values.h"

namespace vantrel_subtitles::core {

// Characters that open a word at the start of a token: U+2581, the word
// boundary of SentencePiece vocabularies, and U+0120, the space of
// byte-level BPE vocabularies.
inline constexpr std::u32string_view WORD_START_MARKERS = U"\u2581\u0120";

struct TokenPiece {
    std::string piece;
    bool is_word_start = false;

    bool operator==(const TokenPiece&) const = default;
};

// Word mappings ("text", "start", "end", and "is_inferred_end" with true
// when the word's end came from a synthesised token end) from a list of
// token mappings. A token without a usable "start" or "end" is skipped
// without closing the word it falls in; anything but a list gives [].
Json derive_words_from_tokens(const Json& tokens);

// A token's text freed of leading white space and word-start markers, and
// whether it opens a word.
TokenPiece split_token_piece(std::string_view token_text);

// True when `text` is non-empty and holds no letter or numeric character,
// so it attaches to the word before even when it carries a word start.
bool is_punctuation_piece(std::string_view text);

}  // namespace vantrel_subtitles::core
