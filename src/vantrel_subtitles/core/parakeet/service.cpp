/*
 * Turns PCM samples into a recogniser payload, either in one decode or window by window. Each
 * decode the service makes goes through transcribe_pcm_slice, which has model_manager find the
 * model, engine load it, and only then runs the samples. Long audio is handed to
 * detail::transcribe_in_commit_windows together with a lambda around that same method, so the
 * window code touches neither the model nor the engine and works with any SliceDecoder. It decodes
 * the windows in turn, moves their results onto the time line of the whole audio, reports partial
 * results, and merges the seams once after the last window.
 */
#include "vantrel_subtitles/core/parakeet/service.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/logging.h"
#include "vantrel_subtitles/core/parakeet/prepost.h"
#include "vantrel_subtitles/core/silence_splitter.h"
#include "vantrel_subtitles/core/types.h"
#include "vantrel_subtitles/core/unicode_text.h"
#include "vantrel_subtitles/settings.h"

namespace vantrel_subtitles::core::parakeet {
namespace {

const Logger log{"vantrel_subtitles.core.parakeet.service"};

constexpr char MODELS_DIR_ENV[] = "VANTREL_SUBTITLES_PARAKEET_MODELS_DIR";
constexpr char NO_MODELS[] = "No Parakeet models available";
constexpr char CANCELLED[] = "Parakeet transcription cancelled";

// Folds an absent option and a blank one into the same empty string, so callers need a single
// empty() test before they fall back.
std::string stripped_option(const std::optional<std::string>& value) { return value ? strip(*value) : std::string(); }

// Converts a time to a sample position clamped to 0..sample_count, so the result can serve as the
// end of a span. At 16 kHz, 1500 ms gives 24000. The bounds are tested while the value is still a
// double, because casting a negative or too large double to std::size_t is undefined.
std::size_t sample_index(std::int64_t ms, std::size_t sample_count) {
    const double exact = round_half_even(static_cast<double>(ms) * SAMPLE_RATE / 1000.0);
    if (exact <= 0.0) return 0;
    if (exact >= static_cast<double>(sample_count)) return sample_count;
    return static_cast<std::size_t>(exact);
}

// Runs a caller's callback between windows; its failure must not end the
// decode that the caller is waiting for.
template <typename Call>
void call_guarded(const char* failure_message, Call&& call) {
    // Catches everything, so an exception thrown by a partial callback cannot stop the job;
    // abort_check is the way to do that.
    try {
        call();
    } catch (...) {
        log.exception(failure_message);
    }
}

// Follows the Linux link to the running program. On failure the path is empty, which
// bundled_models_dir_candidates takes as "location unknown" and skips the places derived from it.
std::filesystem::path executable_dir() {
    std::error_code error;
    const auto exe = std::filesystem::canonical("/proc/self/exe", error);
    return error ? std::filesystem::path() : exe.parent_path();
}

// Whether `path` lies inside `root` (both made absolute without requiring
// them to exist).
bool is_inside(const std::filesystem::path& path, const std::filesystem::path& root) {
    if (root.empty() || path.empty()) return false;
    std::error_code error;
    const auto p = std::filesystem::weakly_canonical(path, error);
    if (error) return false;
    const auto r = std::filesystem::weakly_canonical(root, error);
    if (error) return false;
    // Compares component by component, not as text: /src/build/bin is inside /src/build, but
    // /src/build-old is not, although the strings share a prefix. A path equal to the root counts
    // as inside.
    auto pi = p.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
        if (ri->empty()) continue;  // trailing separator
        if (pi == p.end() || *pi != *ri) return false;
    }
    return true;
}

}  // namespace

Json empty_payload() {
    Json payload = Json::object();
    payload["text"] = "";
    payload["segments"] = Json::array();
    payload["duration_ms"] = 0;
    payload["language"] = "";
    payload["stats"] = Json{{"audioMs", 0}};
    return payload;
}

std::int64_t audio_ms_for(std::size_t sample_count) {
    if (sample_count == 0) return 0;
    return static_cast<std::int64_t>(
        round_half_even(static_cast<double>(sample_count) / static_cast<double>(SAMPLE_RATE) * 1000.0));
}

// ---- ParakeetService ---------------------------------------------------

namespace {

std::filesystem::path user_models_dir() { return get_app_paths().data_dir / "parakeet-models"; }

// The engine's load request for an installed model, read as `type`.
ParakeetLoadOptions load_options_for(const ParakeetModelInfo& info, const std::string& type) {
    ParakeetLoadOptions load;
    load.model_name = info.name;
    load.model_path = info.path;
    load.model_type = type;
    load.quantization = info.quantization;
    load.num_threads = resolve_num_threads();
    return load;
}

}  // namespace

ParakeetService::ParakeetService() : ParakeetService(user_models_dir()) {}

// The user directory doubles as the fallback for the read-only one. When no candidate directory
// exists, the manager is given the same path twice.
ParakeetService::ParakeetService(const std::filesystem::path& user_models_dir)
    : model_manager(user_models_dir, detail::resolve_bundled_parakeet_models_dir(user_models_dir)), engine() {}

// A name found in the metadata is returned as written apart from the stripping; it is not checked
// against the available models. Only the fallback is known to exist.
std::string ParakeetService::resolve_model(const Json& metadata) const {
    if (!is_false_like(metadata) && !metadata.is_object()) {
        throw std::invalid_argument("metadata must be a mapping, not " + repr(metadata));
    }
    // The order sets the precedence, and a blank value counts as missing: a "parakeet_model" of
    // two blanks with a "local_model" of "x" gives "x".
    for (const char* key : {"parakeet_model", "local_model"}) {
        std::string name = strip(text_form_or_empty(field(metadata, key)));
        if (!name.empty()) return name;
    }
    const auto models = model_manager.available_models();
    return models.empty() ? std::string() : models.front().name;
}

bool ParakeetService::has_model() const { return !model_manager.available_models().empty(); }

Json ParakeetService::prewarm_model(const std::optional<std::string>& preferred_model,
                                    const std::optional<std::string>& model_type) {
    // Started before ensure_model, so the reported duration covers staging the model as well as
    // loading it. The steady clock keeps the figure right when the system time is changed
    // meanwhile.
    const auto started = std::chrono::steady_clock::now();
    const auto info = model_manager.ensure_model(stripped_option(preferred_model));
    if (!info) throw std::runtime_error(NO_MODELS);
    // The type comes from the first non-blank source: the argument, the model's own entry, then
    // DEFAULT_MODEL_TYPE. The result reports the type chosen here, not the one asked for.
    std::string type = stripped_option(model_type);
    if (type.empty()) type = strip(info->model_type);
    if (type.empty()) type = DEFAULT_MODEL_TYPE;
    engine.ensure_ready(load_options_for(*info, type));

    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    const auto duration_ms = static_cast<std::int64_t>(round_half_even(elapsed.count() * 1000.0));
    log.info("event=parakeet_runtime_prewarmed model=" + info->name + " duration_ms=" + std::to_string(duration_ms));

    Json result = Json::object();
    result["model"] = info->name;
    result["model_type"] = type;
    result["quantization"] = info->quantization;
    result["duration_ms"] = duration_ms;
    return result;
}

Json ParakeetService::transcribe_pcm(std::span<const float> pcm, const ParakeetOptions& options,
                                     const TranscribeCallbacks& callbacks) {
    // This threshold is lower than the window size, so a 25 s clip takes the second route and is
    // still decoded whole there. The partial callbacks stay silent for such a clip as well.
    if (audio_ms_for(pcm.size()) <= PARAKEET_CHUNK_THRESHOLD_MS) {
        return transcribe_pcm_slice(pcm, options, callbacks.abort_check, callbacks.on_progress);
    }
    return transcribe_within_turn_butt_joined(pcm, options, callbacks);
}

Json ParakeetService::transcribe_pcm_slice(std::span<const float> pcm, const ParakeetOptions& options,
                                           const ParakeetAbortCheck& abort_check,
                                           const ParakeetProgressCallback& on_progress) {
    // Loading comes before the length test so that a missing model is reported even for empty
    // audio.
    ensure_engine_loaded(options);
    const std::int64_t audio_ms = audio_ms_for(pcm.size());
    // Tests the rounded length, so up to 8 samples at 16 kHz (0.5 ms, rounded to 0) also give the
    // empty payload and never reach the engine.
    if (audio_ms <= 0) return empty_payload();
    const Json result = transcribe_once(pcm, on_progress, abort_check);
    Json payload =
        normalize_parakeet_output(field(result, "text_result"), field(result, "timestamped_result"), audio_ms);
    payload["stats"] = Json{{"audioMs", audio_ms}};
    return payload;
}

// Runs before every slice: a windowed job passes here once up front and again for each window
// decoded. The model is looked up afresh each time, and a failed lookup ends the job with
// NO_MODELS.
void ParakeetService::ensure_engine_loaded(const ParakeetOptions& options) {
    const auto info = model_manager.ensure_model(stripped_option(options.preferred_model));
    if (!info) throw std::runtime_error(NO_MODELS);
    std::string type = stripped_option(options.model_type);
    if (type.empty()) type = info->model_type;
    engine.ensure_ready(load_options_for(*info, type));
}

Json ParakeetService::transcribe_once(std::span<const float> pcm, const ParakeetProgressCallback& on_progress,
                                      const ParakeetAbortCheck& abort_check) {
    return engine.transcribe_pcm(pcm,
                                 {.sample_rate = SAMPLE_RATE, .on_progress = on_progress, .abort_check = abort_check});
}

Json ParakeetService::transcribe_within_turn_butt_joined(std::span<const float> pcm, const ParakeetOptions& options,
                                                         const TranscribeCallbacks& callbacks) {
    // Loads the model before the windows are planned, so a missing model or a load error surfaces
    // before the silence search over the whole audio.
    ensure_engine_loaded(options);
    // Captures `options` by reference, which holds only because the decoder is used up within this
    // call. It must not be stored beyond it.
    const detail::SliceDecoder decode_slice = [this, &options](std::span<const float> samples,
                                                               const ParakeetAbortCheck& abort_check,
                                                               const ParakeetProgressCallback& on_progress) {
        return transcribe_pcm_slice(samples, options, abort_check, on_progress);
    };
    return detail::transcribe_in_commit_windows(pcm, decode_slice, callbacks);
}

// ---- Building blocks ---------------------------------------------------

namespace detail {

std::vector<std::filesystem::path> bundled_models_dir_candidates(const std::optional<std::string>& environment_value,
                                                                 const std::filesystem::path& executable_dir,
                                                                 const std::filesystem::path& build_root,
                                                                 const std::filesystem::path& source_root) {
    std::vector<std::filesystem::path> candidates;
    // A variable that is set but empty counts as unset; otherwise an empty path would become the
    // first candidate.
    if (environment_value && !environment_value->empty()) candidates.emplace_back(*environment_value);
    // A native build has no one-file extraction folder to look in.
    if (!executable_dir.empty()) candidates.push_back(executable_dir / "models" / "parakeet");
    // A program run from the build tree looks in the source tree instead of an installed data
    // folder. With an unknown executable location is_inside gives false, so neither this candidate
    // nor the installed one is added.
    if (!source_root.empty() && is_inside(executable_dir, build_root)) {
        candidates.push_back(source_root / "models" / "parakeet");
    } else if (!executable_dir.empty() && executable_dir.has_parent_path() &&
               executable_dir.parent_path() != executable_dir) {
        candidates.push_back(executable_dir.parent_path() / "share" / "vantrel-subtitles" / "models" / "parakeet");
    }
    return candidates;
}

std::filesystem::path resolve_bundled_parakeet_models_dir(const std::filesystem::path& fallback) {
    std::optional<std::string> environment_value;
    // The null test is needed because getenv returns null for an unset variable, and a std::string
    // must not be built from null.
    if (const char* value = std::getenv(MODELS_DIR_ENV)) environment_value = value;
    const auto candidates =
        bundled_models_dir_candidates(environment_value, executable_dir(), VANTREL_BUILD_ROOT, VANTREL_SOURCE_ROOT);
    for (const auto& candidate : candidates) {
        std::error_code error;
        // The overload with an error code does not throw for a missing path, which lets the search
        // go on to the next candidate. Links are followed, so a link to a directory counts as one.
        const auto status = std::filesystem::status(candidate, error);
        // A missing path, a file on the way and a loop of links all mean
        // "nothing there"; anything else (a folder that cannot be searched)
        // is a real failure.
        if (error && error.value() != ENOENT && error.value() != ENOTDIR && error.value() != ELOOP) {
            throw_os_error(error.value(), candidate);
        }
        // A file of that name holds no models; the next candidate may.
        if (!error && std::filesystem::is_directory(status)) return candidate;
    }
    return fallback;
}

Json transcribe_in_commit_windows(std::span<const float> pcm, const SliceDecoder& decode_slice,
                                  const TranscribeCallbacks& callbacks) {
    const std::int64_t audio_ms = audio_ms_for(pcm.size());
    if (audio_ms <= 0) return empty_payload();
    const WindowGeometry g = window_geometry();
    // A single piece needs no merging, so the decoder's payload is returned as it is, with its own
    // "stats" and without the window figures. Progress comes from the decoder here.
    if (audio_ms <= g.chunk_size_ms) return decode_slice(pcm, callbacks.abort_check, callbacks.on_progress);

    const auto split_points = find_silence_splits_in_span(pcm, 0, audio_ms, g.commit_target_ms);
    const std::vector<CommitWindow> windows = plan_commit_windows(audio_ms, split_points);

    Json aggregated_words = Json::array();
    Json aggregated_tokens = Json::array();
    Json aggregated_segments = Json::array();
    std::vector<std::string> text_parts;
    std::string language;

    for (const CommitWindow& window : windows) {
        // Asked before each window, so a cancellation during a callback takes effect before the
        // next decode. The same check also goes into the decoder, for stops within a window.
        if (callbacks.abort_check && callbacks.abort_check()) throw std::runtime_error(CANCELLED);
        const std::size_t first = sample_index(window.decode_start_ms, pcm.size());
        // The max keeps `last` from falling below `first`; the unsigned difference used for the
        // subspan would otherwise wrap to a huge length.
        const std::size_t last = std::max(first, sample_index(window.decode_end_ms, pcm.size()));
        // An empty window contributes nothing and triggers no callbacks, yet it is still counted
        // in "subChunks".
        if (last == first) continue;

        // No progress callback goes in, because progress is reported at the end of each round as a
        // share of the whole audio, not of one window.
        const Json result = decode_slice(pcm.subspan(first, last - first), callbacks.abort_check, {});

        const std::string window_language = strip(text_form_or_empty(field(result, "language")));
        // The first window that names a language decides it for the whole payload; later windows
        // cannot change it.
        if (language.empty()) language = window_language;

        Json committed_words = Json::array();
        const Json& words = field(result, "words");
        if (words.is_array()) {
            for (const Json& item : words) {
                // Times in `result` count from the start of the slice, context included. A word
                // 3500 ms into a slice that begins at 21000 ms lies at 24500 ms of the audio.
                // Items outside the window's commit span yield no value and are left to the
                // neighbour.
                if (auto kept = shift_committed_timed_item(item, window, audio_ms)) {
                    // The copy must come before the move below; in the other order the overall
                    // list would receive a moved-from value.
                    aggregated_words.push_back(*kept);
                    committed_words.push_back(std::move(*kept));
                }
            }
        }
        const Json& tokens = field(result, "tokens");
        if (tokens.is_array()) {
            for (const Json& item : tokens) {
                if (auto kept = shift_committed_timed_item(item, window, audio_ms)) {
                    aggregated_tokens.push_back(std::move(*kept));
                }
            }
        }

        Json committed_segments = Json::array();
        std::string window_text;
        if (!committed_words.empty()) {
            // The segment is rebuilt from the kept words, since the window's own segments may also
            // cover its context. Each window yields at most one: kept words at 24500-24800 and
            // 25100-25600 ms give a segment from 24500 to 25600.
            window_text = join_word_texts(committed_words);
            if (!window_text.empty()) {
                Segment segment;
                segment.start_ms = truncated_integer(field(committed_words.front(), "start"), 0);
                segment.end_ms = truncated_integer(field(committed_words.back(), "end"), 0);
                segment.text = window_text;
                for (const Json& word : committed_words) segment.words.push_back(Word::from_dict(word));
                segment.extra = Json{{"word_timestamps_count", committed_words.size()}};
                committed_segments.push_back(segment.to_dict());
            }
        } else if (words.is_array() && !words.empty()) {
            // The window recognised words, but all of them lie in its context:
            // they belong to the neighbours, which keep them. Its own
            // segments would only repeat that speech.
        } else {
            // No words at all (the recogniser's token times were unusable):
            // its segments are all there is.
            const Json& segments = field(result, "segments");
            if (segments.is_array()) {
                for (const Json& item : segments) {
                    if (auto clipped = shift_committed_segment(item, window, audio_ms)) {
                        committed_segments.push_back(std::move(*clipped));
                    }
                }
            }
            window_text = join_segment_texts(committed_segments);
        }

        // Moves the segments out, so committed_segments must not be read after this; window_text
        // has already been built from it where needed.
        for (Json& segment : committed_segments) aggregated_segments.push_back(std::move(segment));
        if (!window_text.empty()) text_parts.push_back(std::move(window_text));

        // Partial results go out before the seams are merged. A word kept by two neighbouring
        // windows can therefore appear twice here and once in the final payload. The callback gets
        // a copy, apart from the list that still grows.
        if (callbacks.on_partial_segments && !aggregated_segments.empty()) {
            call_guarded("on_partial_segments callback failed",
                         [&] { callbacks.on_partial_segments(Json(aggregated_segments)); });
        }
        if (callbacks.on_partial_transcript && !text_parts.empty()) {
            call_guarded("on_partial_transcript callback failed",
                         [&] { callbacks.on_partial_transcript(join_with_blanks(text_parts)); });
        }
        if (callbacks.on_progress) {
            try {
                // Uses the commit end, not the decode end, because the context to the right is
                // decoded again by the next window. A window committed up to 24000 ms of 60000 ms
                // reports 0.4.
                callbacks.on_progress(static_cast<double>(window.commit_end_ms) / static_cast<double>(audio_ms));
            } catch (...) {
                // Progress is advisory; a failing display must not end the decode.
            }
        }
    }

    std::string joined_text = strip(join_with_blanks(text_parts));
    // Merging waits until all windows are in, as a repeat can only be seen with both sides of a
    // seam present. If nothing is dropped, the segments and the text stay as collected.
    if (!aggregated_words.empty()) {
        auto [deduped_words, dropped_word_keys] = dedupe_chunk_boundary_words(aggregated_words);
        if (!dropped_word_keys.empty()) {
            // Read before the move on the next line, which leaves deduped_words in an unspecified
            // state.
            const std::size_t remaining = deduped_words.size();
            aggregated_words = std::move(deduped_words);
            // The dropped words are also embedded in the segments and the text, so both are
            // rebuilt together; otherwise they would disagree with the "words" list.
            std::tie(aggregated_segments, joined_text) =
                prune_dropped_words_from_segments(aggregated_segments, dropped_word_keys);
            log.info("event=parakeet_boundary_dedup dropped_words=" + std::to_string(dropped_word_keys.size()) +
                     " remaining_words=" + std::to_string(remaining));
        }
    }
    // The dropped keys are ignored here, because neither the segments nor the text were built from
    // tokens.
    if (!aggregated_tokens.empty()) aggregated_tokens = dedupe_chunk_boundary_words(aggregated_tokens).first;

    Json payload = Json::object();
    payload["text"] = joined_text;
    payload["segments"] = std::move(aggregated_segments);
    payload["duration_ms"] = audio_ms;
    payload["language"] = language;
    Json stats = Json::object();
    stats["audioMs"] = audio_ms;
    stats["subChunks"] = windows.size();
    stats["commitWindowTargetMs"] = g.commit_target_ms;
    stats["decodeContextLeftMs"] = g.left_context_ms;
    stats["decodeContextRightMs"] = g.right_context_ms;
    payload["stats"] = std::move(stats);
    if (!aggregated_words.empty()) payload["words"] = std::move(aggregated_words);
    if (!aggregated_tokens.empty()) payload["tokens"] = std::move(aggregated_tokens);
    return payload;
}

}  // namespace detail

}  // namespace vantrel_subtitles::core::parakeet
