#pragma once

// The lexical normal form of a path text, shared by everything that shows,
// compares or opens a path the user gave: the decoder's candidates and
// sources, the command line's path values and the desktop's file queue.

#include <filesystem>
#include <string_view>

namespace vantrel_subtitles::core {

// A path text normalised lexically: repeated separators collapse (except
// exactly two at the very start, which POSIX leaves to the system to
// interpret), "." components and a trailing separator are dropped; ".." and
// symbolic links stay as written. The empty text and "." both give ".".
std::filesystem::path lexical_path(std::string_view text);

}  // namespace vantrel_subtitles::core
