/*
 * Pins how word and segment records are read from JSON mappings with from_dict and written back
 * with to_dict. Reading is lenient: a time, speaker or confidence that cannot be used falls back
 * to a default or is left out instead of failing. Keys that a record does not model travel through
 * extra and are written after the modelled ones. Json mappings keep insertion order, so several
 * tests compare dumped text or key lists to fix the order along with the values.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "vantrel_subtitles/core/types.h"

namespace vantrel_subtitles::core {
namespace {

// Returns the keys in the order the mapping stores them, so comparing the vectors also catches a
// key written in the wrong place.
std::vector<std::string> keys_of(const Json& mapping) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : mapping.items()) keys.push_back(key);
    return keys;
}

TEST(WordRecord, AnEmptyMappingGivesAnEmptyWordWithThreeKeys) {
    const Word word = Word::from_dict(Json::object());
    EXPECT_EQ(word, (Word{"", 0, 0, std::nullopt, std::nullopt, Json::object()}));
    EXPECT_EQ(word.to_dict().dump(), R"({"text":"","start":0,"end":0})");
    EXPECT_EQ(Segment::from_dict(Json::object()).to_dict().dump(), R"({"text":"","start":0,"end":0})");
}

TEST(WordRecord, TimesAreTruncatedAndTheEndFallsBackToTheStart) {
    struct Case {
        Json start;
        Json end;
        std::int64_t start_ms;
        std::int64_t end_ms;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // A start that is negative, boolean, infinite or unreadable text gives 0. An end that is
    // missing, negative or boolean takes the start, so 500 with -3 gives 500 to 500, but a plain 0
    // is a usable end and stays 0 even though it lies before the start.
    const std::vector<Case> cases = {
        {12.9, 480.7, 12, 480},
        {Json(), Json(), 0, 0},
        {-5, 10, 0, 10},
        {true, 10, 0, 10},
        {inf, 10, 0, 10},
        {"abc", 10, 0, 10},
        {500, Json(), 500, 500},
        {500, -3, 500, 500},
        {500, false, 500, 500},
        {500, 0, 500, 0},
        {"1_000", "2e3", 1000, 2000},
    };
    for (const Case& c : cases) {
        Json data = Json::object();
        // A null in the table stands for a missing key, so these rows do not exercise an explicit
        // null.
        if (!c.start.is_null()) data["start"] = c.start;
        if (!c.end.is_null()) data["end"] = c.end;
        const Word word = Word::from_dict(data);
        EXPECT_EQ(word.start_ms, c.start_ms) << data.dump();
        EXPECT_EQ(word.end_ms, c.end_ms) << data.dump();
    }
}

TEST(WordRecord, SpeakerAndConfidenceAreWrittenOnlyWhenUsable) {
    const Word blank_speaker = Word::from_dict({{"text", "a"}, {"speaker", "  "}, {"confidence", "0.5"}});
    EXPECT_EQ(blank_speaker.speaker, "  ");
    EXPECT_EQ(blank_speaker.confidence, 0.5);
    EXPECT_EQ(blank_speaker.to_dict().dump(), R"({"text":"a","start":0,"end":0,"confidence":0.5,"speaker":"  "})");

    EXPECT_EQ(Word::from_dict({{"speaker", 3}}).speaker, "3");
    // Null and empty text both mean no speaker, whereas the two blanks above count as one. The
    // rejected value must not come back through extra either.
    for (const Json& speaker : {Json(), Json("")}) {
        const Word word = Word::from_dict({{"speaker", speaker}});
        EXPECT_FALSE(word.speaker.has_value());
        EXPECT_FALSE(word.to_dict().contains("speaker"));
        EXPECT_TRUE(word.extra.empty());
    }
    for (const Json& confidence : {Json(-0.1), Json(true), Json(std::numeric_limits<double>::quiet_NaN()), Json("x")}) {
        EXPECT_FALSE(Word::from_dict({{"confidence", confidence}}).to_dict().contains("confidence"));
    }
}

TEST(WordRecord, ModelledKeysComeFirstThenUnmodelledInSourceOrder) {
    Json data = Json::object();
    data["end"] = 20;
    data["is_inferred_end"] = true;
    data["start"] = 10;
    data["text"] = " hi ";
    // A word does not model this key, so the string passes through extra untouched.
    data["word_timestamps"] = "kept";
    const Json out = Word::from_dict(data).to_dict();
    EXPECT_EQ(keys_of(out), (std::vector<std::string>{"text", "start", "end", "is_inferred_end", "word_timestamps"}));
    EXPECT_EQ(out["text"], "hi");
}

TEST(WordRecord, ExtraEntriesReplaceModelledKeysInPlace) {
    Word word{"a", 1, 2};
    word.extra["text"] = "from extra";
    // The word has no speaker of its own, so this entry lands after end, while text keeps its
    // first place and changes only its value.
    word.extra["speaker"] = "S1";
    const Json out = word.to_dict();
    EXPECT_EQ(keys_of(out), (std::vector<std::string>{"text", "start", "end", "speaker"}));
    EXPECT_EQ(out["text"], "from extra");
}

TEST(SegmentRecord, WordTimestampsKeepOnlyMappings) {
    // Of the four entries the string and the number are dropped, which leaves two words. On output
    // confidence stands behind word_timestamps although the source has it in front.
    const Json data = {{"text", "a b"},
                       {"start", 0},
                       {"end", 900},
                       {"confidence", 0.9},
                       {"word_timestamps", Json::array({{{"text", "a"}, {"start", 0}, {"end", 400}},
                                                        "text",
                                                        5,
                                                        {{"text", "b"}, {"start", 500}, {"end", 900}, {"x", 1}}})}};
    const Segment segment = Segment::from_dict(data);
    ASSERT_EQ(segment.words.size(), 2u);
    const Json out = segment.to_dict();
    EXPECT_EQ(keys_of(out), (std::vector<std::string>{"text", "start", "end", "word_timestamps", "confidence"}));
    EXPECT_EQ(out["word_timestamps"][1].dump(), R"({"text":"b","start":500,"end":900,"x":1})");

    // Without a single usable word the key is left out on writing, not written as an empty list.
    for (const Json& words : {Json::array(), Json("a"), Json(), Json::object()}) {
        const Segment none = Segment::from_dict({{"word_timestamps", words}});
        EXPECT_TRUE(none.words.empty());
        EXPECT_FALSE(none.to_dict().contains("word_timestamps"));
    }
}

TEST(SegmentRecord, AWindowSegmentHasItsCountAfterTheWords) {
    Segment segment{0, 900, "a b", {Word::from_dict({{"text", "a"}}), Word::from_dict({{"text", "b"}})}};
    segment.extra["word_timestamps_count"] = 2;
    EXPECT_EQ(keys_of(segment.to_dict()),
              (std::vector<std::string>{"text", "start", "end", "word_timestamps", "word_timestamps_count"}));
}

TEST(Records, MappingsAndDefaultsAreNeverShared) {
    Word first{"a", 0, 1};
    Word second{"b", 0, 1};
    first.extra["k"] = 1;
    EXPECT_TRUE(second.extra.empty());

    Json one = first.to_dict();
    const Json two = first.to_dict();
    one["text"] = "changed";
    EXPECT_EQ(two["text"], "a");
    EXPECT_EQ(first.text, "a");
}

}  // namespace
}  // namespace vantrel_subtitles::core
