#pragma once

// Text as a sequence of Unicode code points. Text arriving as UTF-8 that is
// not valid becomes U+FFFD for each bad byte sequence, never an error.

#include <string>
#include <string_view>
#include <vector>

namespace vantrel_subtitles::core {

std::u32string to_code_points(std::string_view utf8);
std::string to_utf8(std::u32string_view text);
std::string to_utf8(char32_t c);

// Replaces invalid UTF-8 with U+FFFD; valid text comes back unchanged.
std::string sanitize_utf8(std::string_view utf8);

// Number of code points.
std::size_t code_point_count(std::string_view utf8);

// The white-space set: general category Zs or bidirectional class WS, B or S
// (U+0009..U+000D, U+001C..U+001F, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). U+200B and U+FEFF
// are not white space.
bool is_white_space(char32_t c);

// Removes white space at both ends / at the start / at the end.
std::string strip(std::string_view utf8);
std::string lstrip(std::string_view utf8);
std::string rstrip(std::string_view utf8);
std::u32string strip(std::u32string_view text);
// Removes white space at both ends and keeps every other byte as it is,
// invalid UTF-8 included: a path from the environment names its file by its
// bytes, whatever their encoding.
std::string strip_keeping_bytes(std::string_view bytes);

// Cuts at every run of white space, dropping empty pieces.
std::vector<std::string> split_white_space(std::string_view utf8);

// A letter (Lu, Ll, Lt, Lm, Lo) or a character with a numeric type.
bool is_alphanumeric(char32_t c);
bool is_decimal_digit(char32_t c);    // general category Nd
int decimal_digit_value(char32_t c);  // -1 when not Nd

// Full Unicode lower-case mapping.
std::string to_lower(std::string_view utf8);

// Unicode general category helpers used by text rules.
bool is_punctuation(char32_t c);  // categories Pc, Pd, Ps, Pe, Pi, Pf, Po
bool is_symbol(char32_t c);       // categories Sm, Sc, Sk, So

}  // namespace vantrel_subtitles::core
