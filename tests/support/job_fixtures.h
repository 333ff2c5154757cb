#pragma once

// Fixtures of whole-file jobs: media files of synthetic speech in real
// containers, environment overrides that undo themselves, and readers for
// the subtitle files a job writes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process_environment.h"
#include "support/synthetic_speech.h"

namespace vantrel_test {

// "hello world" then, after a long pause, "good morning." Bursts start 20 ms
// after an 80 ms frame edge, so the model places each word on that edge even
// when a lossy codec shifts the sound by a few milliseconds.
inline const std::vector<Burst> SHORT_SPEECH = {
    {"hello", 420, 320}, {"world", 820, 320}, {"good", 2420, 320}, {"morning", 2820, 320}, {".", 3220, 160},
};
inline constexpr int SHORT_SPEECH_MS = 4000;

// Writes the bursts as a media file: 16-bit WAV for ".wav", otherwise
// encoded by ffmpeg into the container and codec its extension implies
// (".m4a" AAC, ".mkv" Opus, ".mp4" AAC). Throws std::runtime_error.
void write_speech_file(const std::filesystem::path& path, const std::vector<Burst>& bursts, int total_ms);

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
