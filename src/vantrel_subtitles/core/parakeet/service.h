#pragma once

// The one door through which the pipeline turns 16 kHz mono samples into a
// recogniser payload. Clips of up to 30 s are decoded in one piece; longer
// ones are cut into non-overlapping commit windows of at most 24 s, placed at
// quiet points where possible, each decoded with up to 3 s of context on
// either side. Every window keeps only what belongs to its own commit span,
// and the words two neighbouring windows both kept at a seam are merged, by
// the rules of commit_windows.h.
//
// Payload of a decode in one piece: "text", "segments", "duration_ms",
// "language", then "words" and "tokens" when non-empty, then "stats"
// ({"audioMs"}). Payload of a windowed decode: "text", "segments",
// "duration_ms", "language", "stats" ({"audioMs", "subChunks",
// "commitWindowTargetMs", "decodeContextLeftMs", "decodeContextRightMs"}),
// then "words" and "tokens" when non-empty.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vantrel_subtitles/core/loose_values.h"
#include "vantrel_subtitles/core/parakeet/commit_windows.h"
#include "vantrel_subtitles/core/parakeet/model_manager.h"
#include "vantrel_subtitles/core/parakeet/onnx_engine.h"

namespace vantrel_subtitles::core::parakeet {

// transcribe_pcm decodes audio up to this length (ms) directly in one piece;
// the windowing constants are in commit_windows.h.
inline constexpr std::int64_t PARAKEET_CHUNK_THRESHOLD_MS = 20000;

// Receives the window texts so far, joined with single blanks.
using PartialTranscriptCallback = std::function<void(const std::string&)>;
// Receives a list of copies of all segment mappings so far.
using PartialSegmentsCallback = std::function<void(const Json&)>;

// Per-job recogniser options. Empty or blank means "the first available
// model" and "the model's own type"; both are stripped at every decode.
struct ParakeetOptions {
    std::optional<std::string> preferred_model;
    std::optional<std::string> model_type;
};

// The optional callbacks of a transcription; every one runs on the calling
// thread. The partial callbacks are called only by a windowed decode.
struct TranscribeCallbacks {
    ParakeetProgressCallback on_progress;
    ParakeetAbortCheck abort_check;
    PartialTranscriptCallback on_partial_transcript;
    PartialSegmentsCallback on_partial_segments;
};

// A new payload for audio of 0 ms: "text" "", "segments" [], "duration_ms" 0,
// "language" "", "stats" {"audioMs": 0}.
Json empty_payload();

// The audio length of `sample_count` samples at SAMPLE_RATE in ms, rounded
// half to even (8 samples give 0, 9 give 1).
std::int64_t audio_ms_for(std::size_t sample_count);

class ParakeetService {
public:
    // Resolves the user and read-only models directories; loads nothing.
    // Throws core::OsError when the per-user directories cannot be created.
    ParakeetService();

    // The name of the model that job metadata asks for ("parakeet_model",
    // then "local_model", stripped), else the first available model's name,
    // else "". Throws std::invalid_argument for non-empty metadata that is
    // not a mapping.
    std::string resolve_model(const Json& metadata = nullptr) const;

    // True when at least one model, installed or read-only, exists.
    bool has_model() const;

    // Chooses, stages and loads a model now. Returns {"model", "model_type",
    // "quantization", "duration_ms"}. Throws std::runtime_error "No Parakeet
    // models available", and the engine's load errors.
    Json prewarm_model(const std::optional<std::string>& preferred_model = std::nullopt,
                       const std::optional<std::string>& model_type = std::nullopt);

    // The public entry: one decode for up to 30 s of audio, the windowed
    // decode beyond. The samples are not copied. Throws "No Parakeet models
    // available", the engine's errors, core::JobCancelled from inside a
    // decode and std::runtime_error "Parakeet transcription cancelled"
    // between windows.
    Json transcribe_pcm(std::span<const float> pcm, const ParakeetOptions& options,
                        const TranscribeCallbacks& callbacks = {});

    // One decode in one piece (at most 30 s), with times relative to the
    // first sample given. The model is resolved and loaded first, even for
    // empty audio.
    Json transcribe_pcm_slice(std::span<const float> pcm, const ParakeetOptions& options,
                              const ParakeetAbortCheck& abort_check = {},
                              const ParakeetProgressCallback& on_progress = {});

    ParakeetModelManager model_manager;
    ParakeetOnnxEngine engine;

private:
    explicit ParakeetService(const std::filesystem::path& user_models_dir);
    void ensure_engine_loaded(const ParakeetOptions& options);
    Json transcribe_once(std::span<const float> pcm, const ParakeetProgressCallback& on_progress,
                         const ParakeetAbortCheck& abort_check);
    Json transcribe_within_turn_butt_joined(std::span<const float> pcm, const ParakeetOptions& options,
                                            const TranscribeCallbacks& callbacks);
};

// ---- Building blocks of the service, declared for their tests ----------

namespace detail {

// The read-only models directory: the first candidate that is a directory,
// else `fallback`. Reads VANTREL_SUBTITLES_PARAKEET_MODELS_DIR and the
// executable's location now. Throws core::OsError when a candidate cannot be
// tested for a reason other than its absence.
std::filesystem::path resolve_bundled_parakeet_models_dir(const std::filesystem::path& fallback);

// Candidates in order: the environment value when non-empty (as written);
// beside the executable (`executable_dir`) "models/parakeet"; for a program
// running inside `build_root`, `source_root`/"models/parakeet", otherwise the
// installed data folder `executable_dir`/../share/vantrel-subtitles/models/
// parakeet.
std::vector<std::filesystem::path> bundled_models_dir_candidates(const std::optional<std::string>& environment_value,
                                                                 const std::filesystem::path& executable_dir,
                                                                 const std::filesystem::path& build_root,
                                                                 const std::filesystem::path& source_root);

// One decode in one piece of `samples`, times relative to its first sample.
using SliceDecoder = std::function<Json(std::span<const float> samples, const ParakeetAbortCheck& abort_check,
                                        const ParakeetProgressCallback& on_progress)>;

// The windowed decode after the model is loaded: audio up to
// PARAKEET_CHUNK_SIZE_MS goes to `decode_slice` whole, longer audio window
// by window, merged into one payload.
Json transcribe_in_commit_windows(std::span<const float> pcm, const SliceDecoder& decode_slice,
                                  const TranscribeCallbacks& callbacks);

}  // namespace detail

}  // namespace vantrel_subtitles::core::parakeet
