/*
 * Converts words and segments between loose JSON mappings and typed structs. Reading coerces the
 * known keys and gathers the rest in `extra`; writing puts the known keys first and then copies
 * `extra` back, so unknown entries survive a round trip. Segments hand their word entries to the
 * Word conversions in both directions.
 */
#include "vantrel_subtitles/core/types.h"

#include <array>
#include <string_view>

#include "vantrel_subtitles/core/coercion.h"

namespace vantrel_subtitles::core {
namespace {

// These lists must match the keys that from_dict reads. A key read there but absent here would
// also land in `extra`, and write_extra would then put the raw value over the coerced one.
constexpr std::array<std::string_view, 5> kWordModelledKeys = {"text", "start", "end", "confidence", "speaker"};
constexpr std::array<std::string_view, 5> kSegmentModelledKeys = {"start", "end", "text", "word_timestamps", "speaker"};

template <std::size_t N>
bool is_modelled(const std::array<std::string_view, N>& keys, std::string_view key) {
    for (std::string_view modelled : keys) {
        if (modelled == key) return true;
    }
    return false;
}

std::int64_t start_of(const Json& data) { return coerce_nonnegative_int(field(data, "start")).value_or(0); }

// A missing or unreadable end falls back to the start, giving a span of zero length, so the start
// has to be read first.
std::int64_t end_of(const Json& data, std::int64_t start) {
    return coerce_nonnegative_int(field(data, "end")).value_or(start);
}

// No speaker for no value or empty text; otherwise the text form, untrimmed.
std::optional<std::string> speaker_of(const Json& data) {
    const Json& value = field(data, "speaker");
    if (value.is_null()) return std::nullopt;
    if (value.is_string() && value.get_ref<const std::string&>().empty()) return std::nullopt;
    return text_form(value);
}

template <std::size_t N>
Json unmodelled_entries(const Json& data, const std::array<std::string_view, N>& keys) {
    Json extra = Json::object();
    for (const auto& [key, value] : data.items()) {
        if (!is_modelled(keys, key)) extra[key] = value;
    }
    return extra;
}

// Runs last and overwrites: a modelled key placed in `extra` by hand replaces the typed value. An
// `extra` filled by from_dict holds no such key.
void write_extra(Json& out, const Json& extra) {
    if (!extra.is_object()) return;
    for (const auto& [key, value] : extra.items()) out[key] = value;
}

}  // namespace

Word Word::from_dict(const Json& data) {
    Word word;
    word.start_ms = start_of(data);
    word.end_ms = end_of(data, word.start_ms);
    word.speaker = speaker_of(data);
    word.text = coerce_text(field(data, "text"));
    word.confidence = coerce_nonnegative_float(field(data, "confidence"));
    word.extra = unmodelled_entries(data, kWordModelledKeys);
    return word;
}

Json Word::to_dict() const {
    Json out = Json::object();
    out["text"] = text;
    out["start"] = start_ms;
    out["end"] = end_ms;
    if (confidence) out["confidence"] = *confidence;
    if (speaker) out["speaker"] = *speaker;
    write_extra(out, extra);
    return out;
}

Segment Segment::from_dict(const Json& data) {
    Segment segment;
    segment.start_ms = start_of(data);
    segment.end_ms = end_of(data, segment.start_ms);
    const Json& words = field(data, "word_timestamps");
    // A value that is not a list is dropped, as are list items that are not mappings. Neither
    // reaches `extra`, because "word_timestamps" counts as modelled.
    if (words.is_array()) {
        for (const Json& item : words) {
            if (item.is_object()) segment.words.push_back(Word::from_dict(item));
        }
    }
    segment.speaker = speaker_of(data);
    segment.text = coerce_text(field(data, "text"));
    segment.extra = unmodelled_entries(data, kSegmentModelledKeys);
    return segment;
}

Json Segment::to_dict() const {
    Json out = Json::object();
    out["text"] = text;
    out["start"] = start_ms;
    out["end"] = end_ms;
    // With no words the key is left out, so an empty list that was read in does not come back.
    if (!words.empty()) {
        Json list = Json::array();
        for (const Word& word : words) list.push_back(word.to_dict());
        out["word_timestamps"] = std::move(list);
    }
    if (speaker) out["speaker"] = *speaker;
    write_extra(out, extra);
    return out;
}

}  // namespace vantrel_subtitles::core
