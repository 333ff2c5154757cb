/*
 * Every numeric conversion here turns null and booleans away before read_number runs, so true
 * never becomes 1. The integer forms share finite_number, while the float form does its own test
 * because it lets positive infinity through.
 */
#include "vantrel_subtitles/core/coercion.h"

#include <cmath>

#include "vantrel_subtitles/core/unicode_text.h"

namespace vantrel_subtitles::core {
namespace {

std::optional<double> finite_number(const Json& value) {
    if (value.is_null() || value.is_boolean()) return std::nullopt;
    const std::optional<double> number = read_number(value);
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return number;
}

}  // namespace

std::optional<std::int64_t> coerce_nonnegative_int(const Json& value) {
    const std::optional<double> number = finite_number(value);
    if (!number) return std::nullopt;
    // Truncation comes before the sign test, so -0.9 becomes zero and is accepted while -1.0 is
    // rejected.
    const std::optional<std::int64_t> whole = to_int64(std::trunc(*number));
    if (!whole || *whole < 0) return std::nullopt;
    return whole;
}

std::optional<double> coerce_nonnegative_float(const Json& value) {
    if (value.is_null() || value.is_boolean()) return std::nullopt;
    const std::optional<double> number = read_number(value);
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // rejected too.
    if (!number || !(*number >= 0.0)) return std::nullopt;
    return number;
}

std::string coerce_text(const Json& value) {
    if (value.is_null()) return {};
    return strip(text_form(value));
}

std::optional<std::int64_t> coerce_ms(const Json& value) {
    const std::optional<double> number = finite_number(value);
    if (!number) return std::nullopt;
    // Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
    const double rounded = round_half_even(*number);
    if (rounded < 0.0) return 0;
    return to_int64(rounded);
}

}  // namespace vantrel_subtitles::core
