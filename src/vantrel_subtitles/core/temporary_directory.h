#pragma once

#include <filesystem>
#include <string>

namespace vantrel_subtitles::core {

class CleanupRegistry;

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
    explicit TemporaryDirectory(const std::string& prefix = "vantrel-", const std::filesystem::path& parent = {});
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    // Empty once released.
    const std::filesystem::path& path() const { return path_; }

    // Hands the folder over to the caller: it is no longer registered for
    // clean-up and stays when the object goes away. Takes the caller's hold
    // on the registry, so that whatever the caller does to the folder in that
    // same hold (renaming it into place) and the end of its clean-up are one
    // step for an interrupt.
    void release(CleanupRegistry& registry);

private:
    std::filesystem::path path_;
};

}  // namespace vantrel_subtitles::core
