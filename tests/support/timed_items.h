#pragma once

// Word, token and segment mappings as the recogniser's payload holds them.

#include <cstdint>
#include <string>

#include "vantrel_subtitles/core/loose_values.h"

namespace vantrel_test {

// A mapping of "text", "start" and "end"; a null time is left out.
inline vantrel_subtitles::core::Json timed_item(vantrel_subtitles::core::Json text, vantrel_subtitles::core::Json start,
                                                vantrel_subtitles::core::Json end) {
    vantrel_subtitles::core::Json item = vantrel_subtitles::core::Json::object();
    item["text"] = std::move(text);
    if (!start.is_null()) item["start"] = std::move(start);
    if (!end.is_null()) item["end"] = std::move(end);
    return item;
}

// A word or token in milliseconds as the output normalisation writes it; "is_inferred_end" only when set.
inline vantrel_subtitles::core::Json timed_ms(const std::string& text, std::int64_t start, std::int64_t end,
                                              bool inferred = false) {
    vantrel_subtitles::core::Json item = vantrel_subtitles::core::Json::object();
    item["text"] = text;
    item["start"] = start;
    item["end"] = end;
    if (inferred) item["is_inferred_end"] = true;
    return item;
}

}  // namespace vantrel_test
