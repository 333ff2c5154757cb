#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace vantrel_subtitles::core {

// Removes `path` with everything in it; a path that does not exist is not
// an error. Subfolders its owner cannot write to or search (a copied
// read-only tree) are opened up first, as far as that helps. Returns the
// error of the last attempt, or none when the path is gone.
std::error_code remove_tree(const std::filesystem::path& path);

// A fresh private directory (mkdtemp) removed with everything in it when the
// object goes away, on every exit path. A destructor cannot report a failure
// to its caller, so a folder that cannot be removed is named in a warning
// record ("event=temp_dir_cleanup_failed path=... error=...").
class TemporaryDirectory {
public:
    // Created under `parent` with a name starting with `prefix`. Without a
    // parent: under $TMPDIR (or the like) when a folder can be made there,
    // else under /tmp, /var/tmp or /usr/tmp. Throws OsError when it cannot
    // be made.
    explicit TemporaryDirectory(const std::string& prefix = "vantrel-",
                                const std::filesystem::path& parent = {});
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace vantrel_subtitles::core
