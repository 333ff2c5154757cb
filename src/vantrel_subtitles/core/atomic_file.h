#pragma once

// Replacing a whole file so that readers, and the disk after a crash, see
// either the old document or the complete new one, never a part.

#include <filesystem>
#include <string_view>

namespace vantrel_subtitles::core {

// Writes `content` to a new temporary file beside `target` (same folder,
// hence same file system), flushes it to disk, gives it the permission bits
// of the regular file it replaces (a new file gets 0666 less the umask) and
// renames it over `target`. The folder must exist. On any failure the
// temporary file is removed and whatever stood at `target` stays; throws
// OsError naming `target`.
void replace_file(const std::filesystem::path& target, std::string_view content);

}  // namespace vantrel_subtitles::core
