/*
 * Feeds a table of spellings to lexical_path and compares the strings: inner doubled slashes, dot
 * parts and trailing slashes go, while ".." stays, because dropping it could name another file
 * behind a symbolic link.
 */
#include "vantrel_subtitles/core/paths.h"

#include <gtest/gtest.h>

namespace vantrel_subtitles::core {
namespace {

TEST(LexicalPath, PathsAreNormalisedLexicallyOnly) {
    const struct {
        const char* text;
        const char* normal;
    } cases[] = {
        {"a//b", "a/b"},      {"a/./b/", "a/b"},
        {"./a", "a"},         {"", "."},
        {".", "."},           {"/", "/"},
        {"//a", "//a"},       {"///a//", "/a"},
        {"a/../b", "a/../b"}, {"/x/y/..", "/x/y/.."},
        {"-lead", "-lead"},   {"concat:x.wav", "concat:x.wav"},
    };
    for (const auto& c : cases) EXPECT_EQ(lexical_path(c.text).string(), c.normal) << c.text;
}

}  // namespace
}  // namespace vantrel_subtitles::core
