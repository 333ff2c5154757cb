#pragma once

#include <filesystem>
#include <string>

namespace vantrel_subtitles::core {

// A fresh private directory (mkdtemp) removed with everything in it when the
// object goes away, on every exit path.
class TemporaryDirectory {
public:
    // Created under `parent` (the system's temporary folder when empty) with
    // a name starting with `prefix`. Throws OsError when it cannot be made.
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
