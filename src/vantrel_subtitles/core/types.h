#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantrel_subtitles/core/loose_values.h"

namespace vantrel_subtitles::core {

// One timed word. from_dict/to_dict fix the mapping form: "text", "start",
// "end", then "confidence" and "speaker" when set, then every unmodelled key
// from `extra` in its order.
struct Word {
    std::string text;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::optional<double> confidence;
    std::optional<std::string> speaker;
    Json extra = Json::object();

    static Word from_dict(const Json& data);
    Json to_dict() const;

    bool operator==(const Word&) const = default;
};

// One timed stretch of transcript with its words. Mapping form: "text",
// "start", "end", "word_timestamps" (when there are words), "speaker" (when
// set), then `extra`.
struct Segment {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::string text;
    std::vector<Word> words;
    std::optional<std::string> speaker;
    Json extra = Json::object();

    static Segment from_dict(const Json& data);
    Json to_dict() const;

    bool operator==(const Segment&) const = default;
};

}  // namespace vantrel_subtitles::core
