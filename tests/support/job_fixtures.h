#pragma once

// Fixtures of whole-file jobs: media files of synthetic speech in real
// containers, environment overrides that undo themselves, and readers for
// the subtitle files a job writes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/synthetic_speech.h"

namespace vantrel_test {

// Sets (or, with none, removes) an environment variable for the lifetime of
// the object and restores the previous value afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Runs with the given folder as the current directory.
class ScopedCurrentDirectory {
public:
    explicit ScopedCurrentDirectory(const std::filesystem::path& folder);
    ~ScopedCurrentDirectory();
    ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
    ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

private:
    std::filesystem::path previous_;
};

// Writes the bursts as a media file: 16-bit WAV for ".wav", otherwise
// encoded by ffmpeg into the container and codec its extension implies
// (".m4a" AAC, ".mkv" Opus, ".mp4" AAC). Throws std::runtime_error.
void write_speech_file(const std::filesystem::path& path, const std::vector<Burst>& bursts, int total_ms);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// Names of the entries of a folder, sorted.
std::vector<std::string> folder_entries(const std::filesystem::path& folder);

struct SrtCue {
    std::int64_t index = 0;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::string text;  // lines joined by a line feed

    bool operator==(const SrtCue&) const = default;
};

// The cues of an SRT document; throws std::runtime_error when it is not one.
std::vector<SrtCue> parse_srt(const std::string& document);

// The words of a transcript-like text, split at blanks and line feeds.
std::vector<std::string> words_of(const std::string& text);

}  // namespace vantrel_test
