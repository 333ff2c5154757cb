/*
 * Decodes UTF-8 into code points, classifies them, and encodes them again for the trimming,
 * splitting and lower-casing functions. Every decoding loop relies on decode_one, which accepts
 * malformed input and moves forward by at least one byte, so the loops end. Results rebuilt from
 * code points carry U+FFFD in place of malformed bytes; strip_keeping_bytes uses the decoder only
 * to find positions and returns the original bytes. White space comes from a fixed table here, the
 * other character classes from ICU, and no state is kept between calls.
 */
#include "vantrel_subtitles/core/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <vector>

namespace vantrel_subtitles::core {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`, advancing `i`; malformed or overlong
// sequences, surrogates and values past U+10FFFF give U+FFFD for the first
// byte only, so decoding resynchronises at the next byte.
char32_t decode_one(std::string_view s, std::size_t& i) {
    // Needs `i` to be below s.size(); the first byte is read without a check.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. Stray
    // continuation bytes and 0xF5 upwards fall through to the last branch.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
        minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
        minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
        minimum = 0x10000;
    } else {
        ++i;
        return kReplacement;
    }
    // A sequence cut off by the end of the text costs only its lead byte; the bytes left are
    // decoded on their own.
    if (i + length > s.size()) {
        ++i;
        return kReplacement;
    }
    for (int k = 1; k < length; ++k) {
        const unsigned char b = byte(i + k);
        // A continuation byte has the top bits 10. `i` has not moved yet, so E2 41 gives U+FFFD
        // and then "A" instead of swallowing the letter.
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        // Each byte adds six bits: E2 82 AC starts at 0x2, becomes 0x82, then 0x20AC, the euro
        // sign.
        cp = (cp << 6) | (b & 0x3F);
    }
    // The bit patterns alone let these through: E0 80 80 decodes to 0, below the 0x800 minimum; ED
    // A0 80 to the surrogate 0xD800; F4 90 80 80 to 0x110000.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += length;
    return cp;
}

void append_utf8(std::string& out, char32_t c) {
    // Replacing the same values the decoder refuses keeps the output valid UTF-8 whatever code
    // points a caller passes in.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The result points into `text`, so callers copy it before that storage goes. For blank text the
// begin < end tests stop the scan at the far end and the view is empty.
std::u32string_view strip_view(std::u32string_view text, bool left, bool right) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    if (left) {
        while (begin < end && is_white_space(text[begin])) ++begin;
    }
    if (right) {
        while (end > begin && is_white_space(text[end - 1])) --end;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

std::u32string to_code_points(std::string_view utf8) {
    std::u32string out;
    // Each code point uses at least one byte, so the byte count is an upper bound and the string
    // never regrows.
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) out.push_back(decode_one(utf8, i));
    return out;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

std::string to_utf8(char32_t c) {
    std::string out;
    append_utf8(out, c);
    return out;
}

std::string sanitize_utf8(std::string_view utf8) {
    bool ascii = true;
    for (char c : utf8) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    // Pure ASCII is already valid UTF-8 and can skip the decode and encode round.
    if (ascii) return std::string(utf8);
    return to_utf8(to_code_points(utf8));
}

// Malformed bytes count one by one, matching the length of to_code_points: E2 41 counts as 2.
std::size_t code_point_count(std::string_view utf8) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        decode_one(utf8, i);
        ++count;
    }
    return count;
}

bool is_white_space(char32_t c) {
    // The separators 0x1C to 0x1F count as white space here, although Unicode's White_Space
    // property excludes them. The zero width space U+200B lies just past the range in the default
    // case and does not count.
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

// The temporary code points live until the end of the full expression, so the view into them is
// still valid when to_utf8 copies it.
std::string strip(std::string_view utf8) { return to_utf8(strip_view(to_code_points(utf8), true, true)); }
std::string lstrip(std::string_view utf8) { return to_utf8(strip_view(to_code_points(utf8), true, false)); }
std::string rstrip(std::string_view utf8) { return to_utf8(strip_view(to_code_points(utf8), false, true)); }
std::u32string strip(std::u32string_view text) { return std::u32string(strip_view(text, true, true)); }

std::string strip_keeping_bytes(std::string_view bytes) {
    // A byte that is no UTF-8 decodes as U+FFFD, which is no white space, so
    // it stays, and so does everything between it and the other end.
    std::size_t begin = bytes.size();
    // begin at the size and end at 0 mean that nothing visible was found; blank input leaves them
    // so and yields an empty string.
    std::size_t end = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t at = i;
        if (!is_white_space(decode_one(bytes, i))) {
            if (begin == bytes.size()) begin = at;
            // Taken after decoding, so it lies past the whole character: for the bytes 20 C3 A9
            // 20, begin is 1 and end is 3.
            end = i;
        }
    }
    return begin < end ? std::string(bytes.substr(begin, end - begin)) : std::string();
}

std::vector<std::string> split_white_space(std::string_view utf8) {
    std::vector<std::string> pieces;
    std::u32string current;
    for (char32_t c : to_code_points(utf8)) {
        if (is_white_space(c)) {
            // Only a non-empty piece is stored, so leading, trailing and repeated white space
            // produce no empty entries.
            if (!current.empty()) {
                pieces.push_back(to_utf8(current));
                current.clear();
            }
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) pieces.push_back(to_utf8(current));
    return pieces;
}

bool is_alphanumeric(char32_t c) {
    const auto category = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
    switch (category) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER: return true;
        default: break;
    }
    // Numeric type goes beyond decimal digits, so characters such as U+00BD (one half) count as
    // well.
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_decimal_digit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

int decimal_digit_value(char32_t c) {
    // Returning -1 for everything else keeps 0 free to mean a real zero digit.
    if (!is_decimal_digit(c)) return -1;
    return u_charDigitValue(static_cast<UChar32>(c));
}

std::string to_lower(std::string_view utf8) {
    bool ascii = true;
    for (char c : utf8) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        std::string out(utf8);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    // u_strFromUTF8 reports an error for malformed input, so bad bytes are replaced first. This
    // cleaned text is also what the failure exits below return, without lower-casing.
    const std::string clean = sanitize_utf8(utf8);
    UErrorCode status = U_ZERO_ERROR;
    int32_t length16 = 0;
    // A measuring call: with no buffer it only yields the UTF-16 length and sets an overflow
    // status. That status must be reset, since ICU functions do nothing when handed a failure.
    u_strFromUTF8(nullptr, 0, &length16, clean.data(), static_cast<int32_t>(clean.size()), &status);
    status = U_ZERO_ERROR;
    std::vector<UChar> source(static_cast<std::size_t>(length16) + 1);
    u_strFromUTF8(source.data(), length16 + 1, nullptr, clean.data(), static_cast<int32_t>(clean.size()), &status);
    if (U_FAILURE(status)) return clean;
    // Lower-casing can lengthen text: U+0130 may become "i" plus a combining dot, two units from
    // one. A result too long for this buffer would set a failure status and return the cleaned
    // text.
    std::vector<UChar> lowered(static_cast<std::size_t>(length16) * 3 + 4);
    status = U_ZERO_ERROR;
    const int32_t lowered_length =
        u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), source.data(), length16, "", &status);
    if (U_FAILURE(status)) return clean;
    // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its two
    // units, so three per unit is enough.
    std::string out(static_cast<std::size_t>(lowered_length) * 3 + 4, '\0');
    int32_t out_length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lowered.data(), lowered_length, &status);
    if (U_FAILURE(status)) return clean;
    out.resize(static_cast<std::size_t>(out_length));
    return out;
}

// Decided by general category alone, so "$" and "+" are not punctuation; is_symbol takes those. A
// code point has one category, so the two functions never both return true.
bool is_punctuation(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONNECTOR_PUNCTUATION:
        case U_DASH_PUNCTUATION:
        case U_START_PUNCTUATION:
        case U_END_PUNCTUATION:
        case U_INITIAL_PUNCTUATION:
        case U_FINAL_PUNCTUATION:
        case U_OTHER_PUNCTUATION: return true;
        default: return false;
    }
}

bool is_symbol(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_MATH_SYMBOL:
        case U_CURRENCY_SYMBOL:
        case U_MODIFIER_SYMBOL:
        case U_OTHER_SYMBOL: return true;
        default: return false;
    }
}

}  // namespace vantrel_subtitles::core
