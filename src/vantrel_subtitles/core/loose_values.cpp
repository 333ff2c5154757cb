/*
 * Reads loosely typed JSON values as numbers, whole milliseconds or text, and writes values back
 * out in a bracketed, quoted notation. Text meant as a real goes through read_number_text, which
 * reduces it to plain ASCII before parsing; read_number, truncated_integer and rounded_time_ms
 * build on it and differ in rounding and in what they answer with none or an exception. On the
 * writing side text_form and repr call each other for nested lists and mappings, with float_text
 * and quote_text for the leaves. Nothing is kept between calls but a C locale and a shared null
 * value, each created on first use.
 */
#include "vantrel_subtitles/core/loose_values.h"

#include <unicode/uchar.h>

#include <locale.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "vantrel_subtitles/core/unicode_text.h"

namespace vantrel_subtitles::core {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Only `text` is folded, and only its ASCII letters, so `lower_word` has to be passed in lower
// case already.
bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
    if (text.size() != lower_word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower_word[i]) return false;
    }
    return true;
}

// Decimal number grammar without sign: digits with at most one point and at
// least one digit, optionally "e"/"E", a sign and at least one digit.
bool is_decimal_literal(std::string_view s) {
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < s.size() && is_ascii_digit(s[i])) {
        ++i;
        ++digits;
    }
    // Digits on both sides of the point share one counter, so "5." and ".5" pass while "." alone
    // fails the check below.
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_ascii_digit(s[i])) {
            ++i;
            ++digits;
        }
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < s.size() && is_ascii_digit(s[i])) {
            ++i;
            ++exponent_digits;
        }
        if (exponent_digits == 0) return false;
    }
    // Anything left over fails the whole literal, such as the second point of "1.2.3" or the "x"
    // of "0x10".
    return i == s.size();
}

// Locale-independent strtod, used only to decide overflow against underflow
// for literals std::from_chars reports as out of range.
double strtod_c_locale(const std::string& text) {
    // Created once on first use and kept for the life of the process. Passing it explicitly keeps
    // the decimal point a "." whatever locale the program has set.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(text.c_str(), nullptr, c_locale);
}

bool is_printable(char32_t c) {
    if (c == ' ') return true;
    if (c < 0x20 || c == 0x7F) return false;
    if (c < 0x7F) return true;
    // The space-separator category takes in the no-break space U+00A0, so quote_text writes it as
    // \xa0 instead of as a blank that looks like any other.
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR: return false;
        default: return true;
    }
}

// About 146,000 years of media; see rounded_time_ms.
constexpr std::int64_t kTimeLimitMs = std::int64_t{1} << 62;

// Shared by whole_ms and rounded_time_ms, so both report the same condition in the same words.
[[noreturn]] void throw_infinite_time() { throw std::overflow_error("cannot convert float infinity to integer"); }

[[noreturn]] void throw_time_too_large() { throw std::overflow_error("time value too large"); }

std::string hex_escape(const char* prefix, unsigned value, int width) {
    // The longest result is "\U" with eight digits, 10 characters and the terminator, so 16 bytes
    // hold every escape quote_text asks for.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%s%0*x", prefix, width, value);
    return buffer;
}

}  // namespace

std::optional<double> read_number(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number_float()) return value.get<double>();
    // Must come before the signed test: is_number_integer is also true for unsigned values, and
    // one above 2^63 - 1 would turn negative when read as signed.
    if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
    if (value.is_string()) return read_number_text(value.get_ref<const std::string&>());
    return std::nullopt;
}

// Works in stages: map to ASCII, drop underscores, trim blanks, take off the sign, then match a
// word or a decimal literal. For example " -1_000.5 " becomes "-1000.5", the body "1000.5", and
// finally -1000.5.
std::optional<double> read_number_text(std::string_view text) {
    // Non-ASCII white space becomes a blank and decimal digits of any script
    // become ASCII digits; any other non-ASCII character fails the reading.
    std::string ascii;
    ascii.reserve(text.size());
    for (char32_t c : to_code_points(text)) {
        if (c < 0x80) {
            ascii.push_back(static_cast<char>(c));
        } else if (is_white_space(c)) {
            ascii.push_back(' ');
        } else if (const int digit = decimal_digit_value(c); digit >= 0) {
            ascii.push_back(static_cast<char>('0' + digit));
        } else {
            return std::nullopt;
        }
    }

    // Underscores only between two digits.
    if (ascii.find('_') != std::string::npos) {
        std::string without;
        without.reserve(ascii.size());
        for (std::size_t i = 0; i < ascii.size(); ++i) {
            if (ascii[i] == '_') {
                // The neighbours are looked up in the original string, not in the copy being
                // built, so "1__0" fails because each underscore has another one beside it.
                if (i == 0 || i + 1 >= ascii.size() || !is_ascii_digit(ascii[i - 1]) || !is_ascii_digit(ascii[i + 1])) {
                    return std::nullopt;
                }
                continue;
            }
            without.push_back(ascii[i]);
        }
        ascii = std::move(without);
    }

    constexpr std::string_view kBlanks = " \t\n\v\f\r";
    const std::size_t first = ascii.find_first_not_of(kBlanks);
    if (first == std::string::npos) return std::nullopt;
    const std::size_t last = ascii.find_last_not_of(kBlanks);
    // A view into `ascii`, which must not be changed from here on.
    std::string_view body(ascii.data() + first, last - first + 1);

    bool negative = false;
    // The sign is taken off by hand because std::from_chars does not accept a leading "+". A
    // second sign, as in "+-5", then fails the literal check.
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;

    double magnitude = 0.0;
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
        magnitude = HUGE_VAL;
    } else if (equals_ignoring_case(body, "nan")) {
        magnitude = std::nan("");
    } else {
        // Checked first because std::from_chars stops quietly at the first character it cannot
        // use, and also takes forms such as "nan(1)" that are not wanted here.
        if (!is_decimal_literal(body)) return std::nullopt;
        const auto result =
            std::from_chars(body.data(), body.data() + body.size(), magnitude, std::chars_format::general);
        // std::from_chars leaves `magnitude` untouched here and does not say which end of the
        // range was passed. strtod tells them apart: 1e999 gives infinity, 1e-999 gives zero. The
        // copy supplies the terminating NUL that strtod needs.
        if (result.ec == std::errc::result_out_of_range) {
            magnitude = strtod_c_locale(std::string(body));
        } else if (result.ec != std::errc() || result.ptr != body.data() + body.size()) {
            return std::nullopt;
        }
    }
    // Negating last keeps the sign of zero, so "-0" reads as -0.0, and turns "-inf" into negative
    // infinity.
    return negative ? -magnitude : magnitude;
}

// Works on code points, so digits of any script count directly without the ASCII step of
// read_number_text.
std::optional<std::int64_t> read_integer_text(std::string_view text) {
    const std::u32string points = strip(to_code_points(text));
    std::size_t i = 0;
    bool negative = false;
    if (i < points.size() && (points[i] == U'+' || points[i] == U'-')) {
        negative = points[i] == U'-';
        ++i;
    }
    if (i == points.size()) return std::nullopt;
    // Accumulated as a negative number so that the smallest value fits.
    std::int64_t value = 0;
    bool previous_was_digit = false;
    for (; i < points.size(); ++i) {
        const char32_t c = points[i];
        if (c == U'_') {
            // An underscore needs a digit before it and something after it, which the next pass
            // then requires to be a digit. This refuses "_1", "1__2" and "1_".
            if (!previous_was_digit || i + 1 == points.size()) return std::nullopt;
            previous_was_digit = false;
            continue;
        }
        const int digit = decimal_digit_value(c);
        if (digit < 0) return std::nullopt;
        previous_was_digit = true;
        // Tests before multiplying, since signed overflow is undefined. Division truncates toward
        // zero, which gives the exact limit: with value -922337203685477580, digit 8 passes and
        // yields the smallest 64-bit number, while digit 9 throws.
        if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
            throw std::out_of_range("integer beyond 64 bits");
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        // 2^63 fits only as a negative number, so "-9223372036854775808" is returned and the same
        // digits without the minus throw.
        if (value == std::numeric_limits<std::int64_t>::min()) throw std::out_of_range("integer beyond 64 bits");
        value = -value;
    }
    return value;
}

// std::nearbyint follows the current floating-point rounding mode; ties go to even under the
// default mode, which this relies on.
double round_half_even(double value) { return std::nearbyint(value); }

std::optional<std::int64_t> to_int64(double whole) {
    if (!std::isfinite(whole)) return std::nullopt;
    // 2^63 is exactly representable; every double below it fits.
    if (whole >= 9223372036854775808.0 || whole < -9223372036854775808.0) return std::nullopt;
    // The range tests above have to come first, because converting a double outside the range is
    // undefined behaviour. The cast drops any fraction, so callers round or truncate beforehand.
    return static_cast<std::int64_t>(whole);
}

// Not-a-number is no infinity, so it fails in to_int64 and is reported as too large.
std::int64_t whole_ms(double rounded) {
    if (std::isinf(rounded)) throw_infinite_time();
    const std::optional<std::int64_t> whole = to_int64(rounded);
    if (!whole) throw_time_too_large();
    return *whole;
}

// C++ division truncates toward zero, so an inexact quotient of operands with different signs is
// one too high: -7 / 2 gives -3, corrected to -4. `b` must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// The result takes the sign of `b`: floor_mod(-7, 2) is -7 - (-4 * 2) = 1.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }

// Only emptiness counts for text, so "0" and " " are not false-like. -0.0 equals zero and is;
// not-a-number is not.
bool is_false_like(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return true;
        case Json::value_t::boolean: return !value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>() == 0;
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>() == 0;
        case Json::value_t::number_float: return value.get<double>() == 0.0;
        case Json::value_t::string: return value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return value.empty();
        default: return false;
    }
}

std::string float_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
    std::string sign;
    if (sci.front() == '-') {
        sign = "-";
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    // std::from_chars reads a minus but not a plus, so a "+" is skipped.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

    if (exponent < -4 || exponent >= 16) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char exp_text[16];
        std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out + exp_text;
    }
    // When there are fewer digits than places before the point, zeros fill up: 1500 has digits
    // "15" and exponent 3, giving "1500" and the fraction "0".
    if (exponent >= 0) {
        const std::size_t int_digits = static_cast<std::size_t>(exponent) + 1;
        std::string whole = digits.substr(0, std::min(int_digits, digits.size()));
        whole.append(int_digits > digits.size() ? int_digits - digits.size() : 0, '0');
        std::string fraction = digits.size() > int_digits ? digits.substr(int_digits) : "0";
        return sign + whole + "." + fraction;
    }
    // Exponents -1 to -4 end here. 0.00025 has digits "25" and exponent -4, so three zeros follow
    // the point.
    return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
}

std::string quote_text(std::string_view text) {
    const std::u32string points = to_code_points(text);
    bool has_single = false;
    bool has_double = false;
    for (char32_t c : points) {
        has_single = has_single || c == '\'';
        has_double = has_double || c == '"';
    }
    // The choice depends on the whole text, hence the pass above. With both kinds present single
    // quotes win, and the inner single quotes are escaped.
    const char32_t quote = (has_single && !has_double) ? U'"' : U'\'';
    std::string out(1, static_cast<char>(quote));
    for (char32_t c : points) {
        if (c == quote || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (!is_printable(c)) {
            if (c < 0x100) {
                out += hex_escape("\\x", c, 2);
            } else if (c < 0x10000) {
                out += hex_escape("\\u", c, 4);
            } else {
                out += hex_escape("\\U", c, 8);
            }
        } else {
            out += to_utf8(c);
        }
    }
    out.push_back(static_cast<char>(quote));
    return out;
}

// Differs from text_form only for text itself, so a list shows its texts quoted while a lone text
// stays bare.
std::string repr(const Json& value) {
    if (value.is_string()) return quote_text(value.get_ref<const std::string&>());
    return text_form(value);
}

std::string text_form(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "None";
        case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float: return float_text(value.get<double>());
        case Json::value_t::string: return value.get<std::string>();
        case Json::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                out += repr(item);
            }
            return out + "]";
        }
        case Json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ", ";
                first = false;
                out += quote_text(key) + ": " + repr(item);
            }
            return out + "}";
        }
        default: return value.dump();
    }
}

// A numeric 0 and false also give "", not "0" or "False".
std::string text_or_empty(const Json& value) {
    if (is_false_like(value)) return {};
    if (value.is_string()) return sanitize_utf8(value.get_ref<const std::string&>());
    return sanitize_utf8(text_form(value));
}

std::string text_form_or_empty(const Json& value) { return is_false_like(value) ? std::string() : text_form(value); }

// The result refers into `container` or to the shared null, so it is valid only while the
// container lives unchanged. Calls can be nested without checks, because a null container just
// yields null again.
const Json& field(const Json& container, std::string_view name) {
    static const Json missing;
    if (!container.is_object()) return missing;
    const auto found = container.find(std::string(name));
    return found == container.end() ? missing : *found;
}

std::int64_t truncated_integer(const Json& value, std::int64_t if_false_like) {
    // A numeric 0 also gives `if_false_like`, whereas the text "0" is not false-like and reads as
    // 0.
    if (is_false_like(value)) return if_false_like;
    if (value.is_boolean()) return 1;
    if (value.is_number_unsigned()) {
        const auto unsigned_value = value.get<std::uint64_t>();
        if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw std::overflow_error("integer value out of range");
        }
        return static_cast<std::int64_t>(unsigned_value);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    std::optional<double> number;
    if (value.is_number_float()) number = value.get<double>();
    if (value.is_string()) number = read_number_text(value.get_ref<const std::string&>());
    if (!number) throw std::invalid_argument("not an integer: " + repr(value));
    if (std::isinf(*number)) throw std::overflow_error("cannot convert infinity to integer");
    // Not-a-number and finite reals outside 64 bits have no whole number here and end as
    // std::invalid_argument; only infinities were caught above.
    const auto whole = to_int64(std::trunc(*number));
    if (!whole) throw std::invalid_argument("not an integer: " + repr(value));
    return *whole;
}

std::optional<std::int64_t> rounded_time_ms(const Json& value) {
    std::int64_t ms = 0;
    if (value.is_number_unsigned()) {
        const std::uint64_t number = value.get<std::uint64_t>();
        // Compared while still unsigned, since a value of 2^63 or more would turn negative in the
        // cast and later pass as 0.
        if (number >= static_cast<std::uint64_t>(kTimeLimitMs)) throw_time_too_large();
        ms = static_cast<std::int64_t>(number);
    } else if (value.is_number_integer()) {
        ms = value.get<std::int64_t>();
    } else if (value.is_boolean() || value.is_number_float() || value.is_string()) {
        const std::optional<double> number = read_number(value);
        if (!number || std::isnan(*number)) return std::nullopt;
        if (std::isinf(*number)) throw_infinite_time();
        const double rounded = round_half_even(*number);
        // Returns before the cast, so even -1e300 gives 0. Negative infinity does not get this
        // far: it has already thrown.
        if (rounded < 0) return 0;
        if (rounded >= static_cast<double>(kTimeLimitMs)) throw_time_too_large();
        ms = static_cast<std::int64_t>(rounded);
    } else {
        return std::nullopt;
    }
    // Only the signed branch can still fail here; the other two have checked their own limit.
    if (ms >= kTimeLimitMs) throw_time_too_large();
    return std::max<std::int64_t>(ms, 0);
}

std::optional<std::int64_t> rounded_time_ms_or_zero(const Json& value) {
    // Tested first so that empty text counts as 0; rounded_time_ms alone would give none for it.
    if (is_false_like(value)) return 0;
    return rounded_time_ms(value);
}

std::string list_repr(const std::vector<std::optional<std::string>>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        // An absent item is the bare word None, while a text that reads "None" is quoted.
        out += items[i] ? quote_text(*items[i]) : "None";
    }
    return out + "]";
}

std::string list_repr(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += quote_text(items[i]);
    }
    return out + "]";
}

}  // namespace vantrel_subtitles::core
