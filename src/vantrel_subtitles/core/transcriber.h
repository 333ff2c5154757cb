#pragma once

// The one entry into the core that both front ends call: one media file in,
// subtitle files out. Decodes the media, has the recogniser service turn the
// samples into a payload, builds cues and writes one file per format. Starts
// no thread, takes no lock and catches no error: every failure reaches the
// caller unchanged.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel_subtitles/core/loose_values.h"
#include "vantrel_subtitles/core/subtitles.h"

namespace vantrel_subtitles::core {

namespace parakeet {
class ParakeetService;
}

// Receives a fraction from 0 to 1.
using ProgressCallback = std::function<void(double)>;
// Returns true when the caller wants the job stopped.
using AbortCheck = std::function<bool()>;

// Written when a caller does not choose formats.
inline constexpr std::array<std::string_view, 2> DEFAULT_FORMATS{FORMAT_SRT, FORMAT_VTT};

// DEFAULT_FORMATS as the list type the options take.
std::vector<std::string> default_formats();

struct SubtitleResult {
    std::filesystem::path source;                // as given, not made absolute
    std::vector<std::filesystem::path> outputs;  // in the order written
    std::int64_t cue_count = 0;
    std::int64_t duration_ms = 0;
    std::string language;
    std::string transcript;
};

struct TranscribeFileOptions {
    ProgressCallback on_progress;  // empty: no reports
    AbortCheck abort_check;        // empty: never stops
};

struct GenerateSubtitlesOptions {
    // Empty: next to the source (the current directory for a bare name).
    std::filesystem::path output_dir;
    // Handed to write_subtitles unchanged; an empty list writes no file.
    std::vector<std::string> formats = default_formats();
    // None: the cue builder's defaults.
    std::optional<SubtitleOptions> subtitle_options;
    ProgressCallback on_progress;
    AbortCheck abort_check;
};

class Transcriber {
public:
    // Creates the recogniser service; loads no model. Throws OsError when the
    // per-user directories cannot be created.
    Transcriber();
    ~Transcriber();
    Transcriber(const Transcriber&) = delete;
    Transcriber& operator=(const Transcriber&) = delete;

    // Whether at least one model, installed or read-only, is available.
    // Scans the model folders again at every call.
    bool has_model();

    // Resolves, stages and loads the first available model now instead of on
    // the first file. Throws std::runtime_error when none can be loaded.
    void prewarm();

    // Decodes and recognises one file; returns the recogniser payload.
    // Progress: 0.0, 0.05, 0.05 + 0.95 x the recogniser's fraction, 1.0.
    // Throws TranscriptionError for missing, unreadable or silent-less media,
    // std::runtime_error for model failures, JobCancelled on abort.
    Json transcribe_file(const std::filesystem::path& source, const TranscribeFileOptions& options = {});

    // transcribe_file, then cues, then one file per format named after the
    // source less its last extension. Every progress report comes before the
    // first file is written.
    SubtitleResult generate_subtitles(const std::filesystem::path& source,
                                      const GenerateSubtitlesOptions& options = {});

private:
    std::unique_ptr<parakeet::ParakeetService> service_;
};

// The fraction the caller sees for the recogniser's fraction `fraction`:
// 0.05 + 0.95 x fraction limited to 0..1 (not-a-number counts as 1).
double scaled_recognition_progress(double fraction);

// The output base path: the folder (output_dir, else the source's own folder)
// joined with the source's file name less its last extension. A full stop
// that is the name's first or last character starts no extension.
std::filesystem::path subtitle_output_base(const std::filesystem::path& source,
                                           const std::filesystem::path& output_dir);

}  // namespace vantrel_subtitles::core
