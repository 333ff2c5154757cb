#pragma once

// The one door through which the pipeline turns 16 kHz mono samples into a
// recogniser payload. Clips of up to 30 s are decoded in one piece; longer
// ones are cut into non-overlapping commit windows of at most 24 s, placed at
// quiet points where possible, each decoded with up to 3 s of context on
// either side. Every window keeps only what belongs to its own commit span,
// and the words two neighbouring windows both kept at a seam are merged.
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
#include "vantrel_subtitles/core/parakeet/model_manager.h"
#include "vantrel_subtitles/core/parakeet/onnx_engine.h"

namespace vantrel_subtitles::core::parakeet {

// Tuning constants, all in milliseconds.

// transcribe_pcm decodes audio up to this length directly in one piece.
inline constexpr std::int64_t PARAKEET_CHUNK_THRESHOLD_MS = 20000;
// The longest stretch the recogniser is given in one decode (its context
// limit); audio up to this length is never windowed.
inline constexpr std::int64_t PARAKEET_CHUNK_SIZE_MS = 30000;
// Context decoded before and after each commit span, so that speech next to
// a window edge is recognised with its surroundings.
inline constexpr std::int64_t PARAKEET_CONTEXT_LEFT_MS = 3000;
inline constexpr std::int64_t PARAKEET_CONTEXT_RIGHT_MS = 3000;
// Shortest commit span an interior boundary may close (capped at half the
// commit target); only the last span may be shorter.
inline constexpr std::int64_t PARAKEET_MIN_COMMIT_WINDOW_MS = 3000;
// Decode spans are widened outward to whole multiples of this.
inline constexpr std::int64_t PARAKEET_DECODE_BOUNDARY_GRANULARITY_MS = 1000;
// Neighbouring windows decode on frame grids that differ by up to one
// encoder frame, so the same word near a seam can be timed on opposite sides
// of it by the two windows. The keep zones overlap by this much at every
// interior seam; the seam de-duplication then removes the double.
inline constexpr std::int64_t PARAKEET_SEAM_KEEP_OVERLAP_MS = 80;

// Stripped from both ends of a word before seam duplicates are compared.
inline constexpr char32_t BOUNDARY_DUPLICATE_PUNCTUATION[] =
    U",.;:!?\"'()[]{}\u2026\u2014-";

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

// One window of a windowed decode, in ms on the recording's timeline.
// Commit span [commit_start_ms, commit_end_ms): what this window keeps.
// Decode span [decode_start_ms, decode_end_ms): the samples decoded; times in
// the window's payload count from decode_start_ms.
struct CommitWindow {
    std::int64_t commit_start_ms = 0;
    std::int64_t commit_end_ms = 0;
    std::int64_t decode_start_ms = 0;
    std::int64_t decode_end_ms = 0;

    bool operator==(const CommitWindow&) const = default;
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
std::vector<std::filesystem::path> bundled_models_dir_candidates(
    const std::optional<std::string>& environment_value, const std::filesystem::path& executable_dir,
    const std::filesystem::path& build_root, const std::filesystem::path& source_root);

// Identifies one word for seam duplicate removal: (normalised text, start,
// end).
struct SeamKey {
    std::string text;
    std::int64_t start = 0;
    std::int64_t end = 0;

    auto operator<=>(const SeamKey&) const = default;
};

// Ascending boundaries from 0 to the audio length: spans of at most
// `target_commit_ms`, ending preferably at a split point, never shorter
// than the minimum commit length except the last. [0] for no audio.
std::vector<std::int64_t> build_commit_boundaries(std::int64_t audio_ms,
                                                  const std::vector<std::int64_t>& preferred_split_points,
                                                  std::int64_t target_commit_ms);

// The decode span of a commit span: the context added, widened outward to
// whole seconds, kept inside the audio and at most `max_decode_ms` long
// (the right context is trimmed first), always holding the commit span.
std::pair<std::int64_t, std::int64_t> rounded_decode_bounds(std::int64_t commit_start_ms,
                                                            std::int64_t commit_end_ms, std::int64_t audio_ms,
                                                            std::int64_t left_context_ms,
                                                            std::int64_t right_context_ms,
                                                            std::int64_t max_decode_ms);

// commit_start_ms <= center_ms < commit_end_ms.
bool commit_window_contains_center(std::int64_t center_ms, const CommitWindow& window);

// The span a window keeps items in: its commit span widened by
// PARAKEET_SEAM_KEEP_OVERLAP_MS at each interior seam (not at 0, not at
// `parent_audio_ms`).
CommitWindow seam_keep_zone(const CommitWindow& window, std::int64_t parent_audio_ms);

// A word or token moved onto the recording's timeline when this window keeps
// it (its midpoint in the keep zone, or its start for an inferred end); none
// otherwise or when it has no text.
std::optional<Json> shift_committed_timed_item(const Json& item, const CommitWindow& window,
                                               std::int64_t parent_audio_ms);

// A segment moved onto the recording's timeline and clipped to the commit
// span, without word lists; none when it has no text or misses the span.
std::optional<Json> shift_committed_segment(const Json& segment, const CommitWindow& window,
                                            std::int64_t parent_audio_ms);

// Word texts joined with blanks, closing punctuation and words without any
// letter or digit glued to the word before ("Hello, world!", "50%").
std::string join_word_texts(const Json& words);

// Stripped, surrounding BOUNDARY_DUPLICATE_PUNCTUATION removed, lower-cased.
std::string normalize_boundary_word(const std::string& word);

// The seam key of a word or token mapping.
SeamKey seam_key(const Json& word);

// Sorts by (start, end), stably, and drops every entry whose normalised text
// equals that of the last kept entry and which starts before that entry
// ends. Returns the kept entries and the keys of the dropped ones.
std::pair<Json, std::vector<SeamKey>> dedupe_chunk_boundary_words(const Json& words);

// Removes the dropped words from the segments' word lists, one occurrence
// per dropped key (the later ones, as the de-duplication dropped the later
// copies), rebuilds changed segments and leaves out emptied ones. Returns the
// segments and the transcript rebuilt from them.
std::pair<Json, std::string> prune_dropped_words_from_segments(const Json& segments,
                                                               const std::vector<SeamKey>& dropped_keys);

// One decode in one piece of `samples`, times relative to its first sample.
using SliceDecoder = std::function<Json(std::span<const float> samples, const ParakeetAbortCheck& abort_check,
                                        const ParakeetProgressCallback& on_progress)>;

// The windows a recording of `audio_ms` is decoded in, given the quiet
// points found in it.
std::vector<CommitWindow> plan_commit_windows(std::int64_t audio_ms, const std::vector<std::int64_t>& split_points);

// The windowed decode after the model is loaded: audio up to
// PARAKEET_CHUNK_SIZE_MS goes to `decode_slice` whole, longer audio window
// by window, merged into one payload.
Json transcribe_in_commit_windows(std::span<const float> pcm, const SliceDecoder& decode_slice,
                                  const TranscribeCallbacks& callbacks);

}  // namespace detail

}  // namespace vantrel_subtitles::core::parakeet
