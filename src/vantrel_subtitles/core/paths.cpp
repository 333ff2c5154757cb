/*
 * Counts the leading slashes to choose the root, then rebuilds the rest from its useful parts.
 */
#include "vantrel_subtitles/core/paths.h"

#include <string>

namespace vantrel_subtitles::core {

std::filesystem::path lexical_path(std::string_view text) {
    std::string root;
    std::size_t leading = 0;
    while (leading < text.size() && text[leading] == '/') ++leading;
    // Three or more leading slashes count as one, so "///a//./b/" gives "/a/b".
    if (leading == 2) {
        root = "//";
    } else if (leading > 0) {
        root = "/";
    }
    std::string joined;
    std::size_t pos = leading;
    while (pos < text.size()) {
        std::size_t next = text.find('/', pos);
        if (next == std::string_view::npos) next = text.size();
        const std::string_view part = text.substr(pos, next - pos);
        if (!part.empty() && part != ".") {
            if (!joined.empty()) joined += '/';
            joined += part;
        }
        // At the last part this is one past the text's end, which stops the loop.
        pos = next + 1;
    }
    if (root.empty() && joined.empty()) return ".";
    return root + joined;
}

}  // namespace vantrel_subtitles::core
