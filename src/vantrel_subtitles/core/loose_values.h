#pragma once

// The rules by which loosely typed values (recogniser output, payload
// mappings, settings) are read, rounded and written as text. Every module
// that reads such values uses these; none keeps its own copy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantrel_subtitles::core {

// Insertion-ordered mapping / loosely typed value: null, bool, integer, real,
// text, list or mapping. Booleans must be tested before numbers: the library
// converts a boolean to a number silently.
using Json = nlohmann::ordered_json;

// The number reading of a value: a real as is, an integer as the nearest
// double, a boolean as 1.0 / 0.0, text by read_number_text; anything else
// (null, list, mapping) has no reading.
std::optional<double> read_number(const Json& value);

// Reads text as a decimal real: white space (of the white-space set) at both
// ends, decimal digits of any script, underscores between digits, an
// exponent, "inf" / "infinity" / "nan" in any case, an optional sign.
// Magnitudes beyond the double range become infinities or zeros.
std::optional<double> read_number_text(std::string_view text);

// Reads text as a decimal integer: white space (of the white-space set) at
// both ends, an optional sign, decimal digits of any script, single
// underscores between digits. None when the text is no such integer.
// Throws std::out_of_range as soon as its digits leave the 64-bit signed
// range, whatever follows them.
std::optional<std::int64_t> read_integer_text(std::string_view text);

// Nearest integer with ties to even (2.5 -> 2, 3.5 -> 4, -0.5 -> -0).
double round_half_even(double value);

// The whole number of a finite double already rounded or truncated, or none
// when it is not finite or lies outside the 64-bit signed range.
std::optional<std::int64_t> to_int64(double whole);

// A rounded real as a whole number of ms. Throws std::overflow_error for an
// infinity ("cannot convert float infinity to integer") and for anything
// else outside the 64-bit signed range ("time value too large").
std::int64_t whole_ms(double rounded);

// Integer division and remainder rounding toward negative infinity.
std::int64_t floor_div(std::int64_t a, std::int64_t b);
std::int64_t floor_mod(std::int64_t a, std::int64_t b);

// False-like: null, false, numeric zero, empty text, empty list or mapping.
bool is_false_like(const Json& value);

// The text form of a value: text as is; booleans "True" / "False"; integers
// in decimal; reals as float_text; null "None"; lists and mappings in
// bracketed notation with repr() items.
std::string text_form(const Json& value);

// The text of a value where a missing one means empty text: false-like
// values give "", text comes back as valid UTF-8 (broken sequences become
// U+FFFD), any other value gives its text_form.
std::string text_or_empty(const Json& value);

// The text form of a value where a missing one means empty text, with its
// bytes as they are: false-like values give "", any other value its
// text_form. text_or_empty is the same with broken UTF-8 repaired.
std::string text_form_or_empty(const Json& value);

// The value under `name` of a mapping; null when the key is absent and when
// `container` is not a mapping at all. A key that holds null reads the same
// as a missing one.
const Json& field(const Json& container, std::string_view name);

// A value as an integer, the strict way: `if_false_like` for a false-like
// value, 1 for true, integers as they are, reals and numeric text truncated
// toward zero. Unlike coerce_nonnegative_int it keeps negatives and fails
// instead of giving none: std::invalid_argument for a value that is no
// number, std::overflow_error for an infinity or an integer beyond 64 bits.
std::int64_t truncated_integer(const Json& value, std::int64_t if_false_like);

// A time in whole ms read the rounding way: integers as they are, true 1 and
// false 0, reals and numeric text rounded half to even; a negative time
// becomes 0. None for another kind, unreadable text or not-a-number. Unlike
// coerce_ms it reads booleans and does not absorb what it cannot hold: it
// throws std::overflow_error (as whole_ms) for an infinity and for a time of
// 2^62 ms or more, so that the sum of a time and an option value stays inside
// 64 bits.
std::optional<std::int64_t> rounded_time_ms(const Json& value);

// rounded_time_ms where a false-like value (null for a missing one included)
// counts as 0.
std::optional<std::int64_t> rounded_time_ms_or_zero(const Json& value);

// Shortest round-trip form of a double: positional with at least one digit
// after the point for magnitudes 1e-4 <= |x| < 1e16 (and zero), otherwise
// exponent form with a sign and two or more exponent digits (1e-05, 1e+16);
// "inf", "-inf", "nan".
std::string float_text(double value);

// A text in quoted notation: single quotes (double quotes when it holds a
// single quote and no double quote), backslashes doubled, non-printable
// characters escaped.
std::string quote_text(std::string_view text);

// A value in the notation of log messages: text quoted, null None, other
// values as text_form, lists "[a, b]".
std::string repr(const Json& value);

// A list of texts in bracketed notation: "['a', 'b']"; an absent item prints
// as None.
std::string list_repr(const std::vector<std::optional<std::string>>& items);
std::string list_repr(const std::vector<std::string>& items);

}  // namespace vantrel_subtitles::core
