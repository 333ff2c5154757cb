#pragma once

// Tolerant conversions of loosely typed values: no value (or empty text)
// instead of an error for missing or malformed input. Booleans count as
// missing for the numeric forms.

#include <cstdint>
#include <optional>
#include <string>

#include "vantrel_subtitles/core/loose_values.h"

namespace vantrel_subtitles::core {

// Truncated toward zero; none when negative, non-finite or unreadable.
std::optional<std::int64_t> coerce_nonnegative_int(const Json& value);

// A double >= 0.0 (positive infinity and -0.0 included), else none.
std::optional<double> coerce_nonnegative_float(const Json& value);

// The value's text form trimmed of white space; null gives "".
std::string coerce_text(const Json& value);

// Milliseconds rounded half to even, negatives clamped to 0; none when
// non-finite or unreadable.
std::optional<std::int64_t> coerce_ms(const Json& value);

}  // namespace vantrel_subtitles::core
