#include "vantrel_subtitles/core/parakeet/service.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "vantrel_subtitles/core/coercion.h"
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

// Characters that, at the start of a word, glue it to the word before.
constexpr std::u32string_view ATTACH_TO_PREVIOUS = U".,;:!?%)]}\u2026";

std::string join_with_blanks(const std::vector<std::string>& parts) {
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += parts[i];
    }
    return joined;
}

bool holds_alphanumeric(std::u32string_view text) {
    return std::any_of(text.begin(), text.end(), [](char32_t c) { return is_alphanumeric(c); });
}

std::string stripped_option(const std::optional<std::string>& value) {
    return value ? strip(*value) : std::string();
}

// The derived lengths of a windowed decode, from the tuning constants.
struct WindowGeometry {
    std::int64_t chunk_size_ms;
    std::int64_t left_context_ms;
    std::int64_t right_context_ms;
    std::int64_t commit_target_ms;
};

WindowGeometry window_geometry() {
    WindowGeometry g{};
    g.chunk_size_ms = std::max<std::int64_t>(1, PARAKEET_CHUNK_SIZE_MS);
    g.left_context_ms = std::min(std::max<std::int64_t>(0, PARAKEET_CONTEXT_LEFT_MS), g.chunk_size_ms - 1);
    g.right_context_ms = std::min(std::max<std::int64_t>(0, PARAKEET_CONTEXT_RIGHT_MS),
                                  std::max<std::int64_t>(0, g.chunk_size_ms - g.left_context_ms - 1));
    g.commit_target_ms =
        std::max<std::int64_t>(1, g.chunk_size_ms - g.left_context_ms - g.right_context_ms);
    return g;
}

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
    try {
        call();
    } catch (...) {
        log.exception(failure_message);
    }
}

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

ParakeetService::ParakeetService(const std::filesystem::path& user_models_dir)
    : model_manager(user_models_dir, detail::resolve_bundled_parakeet_models_dir(user_models_dir)), engine() {}

std::string ParakeetService::resolve_model(const Json& metadata) const {
    if (!is_false_like(metadata) && !metadata.is_object()) {
        throw std::invalid_argument("metadata must be a mapping, not " + repr(metadata));
    }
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
    const auto started = std::chrono::steady_clock::now();
    const auto info = model_manager.ensure_model(stripped_option(preferred_model));
    if (!info) throw std::runtime_error(NO_MODELS);
    std::string type = stripped_option(model_type);
    if (type.empty()) type = strip(info->model_type);
    if (type.empty()) type = DEFAULT_MODEL_TYPE;
    engine.ensure_ready(load_options_for(*info, type));

    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    const auto duration_ms = static_cast<std::int64_t>(round_half_even(elapsed.count() * 1000.0));
    log.info("event=parakeet_runtime_prewarmed model=" + info->name +
             " duration_ms=" + std::to_string(duration_ms));

    Json result = Json::object();
    result["model"] = info->name;
    result["model_type"] = type;
    result["quantization"] = info->quantization;
    result["duration_ms"] = duration_ms;
    return result;
}

Json ParakeetService::transcribe_pcm(std::span<const float> pcm, const ParakeetOptions& options,
                                     const TranscribeCallbacks& callbacks) {
    if (audio_ms_for(pcm.size()) <= PARAKEET_CHUNK_THRESHOLD_MS) {
        return transcribe_pcm_slice(pcm, options, callbacks.abort_check, callbacks.on_progress);
    }
    return transcribe_within_turn_butt_joined(pcm, options, callbacks);
}

Json ParakeetService::transcribe_pcm_slice(std::span<const float> pcm, const ParakeetOptions& options,
                                           const ParakeetAbortCheck& abort_check,
                                           const ParakeetProgressCallback& on_progress) {
    ensure_engine_loaded(options);
    const std::int64_t audio_ms = audio_ms_for(pcm.size());
    if (audio_ms <= 0) return empty_payload();
    const Json result = transcribe_once(pcm, on_progress, abort_check);
    Json payload =
        normalize_parakeet_output(field(result, "text_result"), field(result, "timestamped_result"), audio_ms);
    payload["stats"] = Json{{"audioMs", audio_ms}};
    return payload;
}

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
    ensure_engine_loaded(options);
    const detail::SliceDecoder decode_slice = [this, &options](std::span<const float> samples,
                                                               const ParakeetAbortCheck& abort_check,
                                                               const ParakeetProgressCallback& on_progress) {
        return transcribe_pcm_slice(samples, options, abort_check, on_progress);
    };
    return detail::transcribe_in_commit_windows(pcm, decode_slice, callbacks);
}

// ---- Building blocks ---------------------------------------------------

namespace detail {

std::vector<std::filesystem::path> bundled_models_dir_candidates(
    const std::optional<std::string>& environment_value, const std::filesystem::path& executable_dir,
    const std::filesystem::path& build_root, const std::filesystem::path& source_root) {
    std::vector<std::filesystem::path> candidates;
    if (environment_value && !environment_value->empty()) candidates.emplace_back(*environment_value);
    // A native build has no one-file extraction folder to look in.
    if (!executable_dir.empty()) candidates.push_back(executable_dir / "models" / "parakeet");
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
    if (const char* value = std::getenv(MODELS_DIR_ENV)) environment_value = value;
    const auto candidates =
        bundled_models_dir_candidates(environment_value, executable_dir(), VANTREL_BUILD_ROOT, VANTREL_SOURCE_ROOT);
    for (const auto& candidate : candidates) {
        std::error_code error;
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

std::vector<std::int64_t> build_commit_boundaries(std::int64_t audio_ms,
                                                  const std::vector<std::int64_t>& preferred_split_points,
                                                  std::int64_t target_commit_ms) {
    const std::int64_t audio = std::max<std::int64_t>(0, audio_ms);
    const std::int64_t target = std::max<std::int64_t>(1, target_commit_ms);
    if (audio <= 0) return {0};
    const std::int64_t min_commit_ms =
        std::min(std::max<std::int64_t>(1, PARAKEET_MIN_COMMIT_WINDOW_MS), std::max<std::int64_t>(1, target / 2));

    std::vector<std::int64_t> boundaries{0};
    const auto append_boundary = [&](std::int64_t boundary_ms, bool allow_tiny_tail) {
        boundary_ms = std::clamp<std::int64_t>(boundary_ms, 0, audio);
        if (boundary_ms <= boundaries.back()) return;
        if (!allow_tiny_tail && boundary_ms < audio && boundary_ms - boundaries.back() < min_commit_ms) return;
        boundaries.push_back(boundary_ms);
    };

    std::vector<std::int64_t> preferred;
    for (const std::int64_t point : preferred_split_points) {
        if (point > 0 && point < audio) preferred.push_back(point);
    }
    std::sort(preferred.begin(), preferred.end());
    preferred.erase(std::unique(preferred.begin(), preferred.end()), preferred.end());

    for (const std::int64_t split_ms : preferred) {
        while (split_ms - boundaries.back() > target) append_boundary(boundaries.back() + target, false);
        if (split_ms - boundaries.back() >= min_commit_ms) append_boundary(split_ms, false);
    }
    while (audio - boundaries.back() > target) append_boundary(boundaries.back() + target, false);
    append_boundary(audio, true);
    return boundaries;
}

std::pair<std::int64_t, std::int64_t> rounded_decode_bounds(std::int64_t commit_start_ms,
                                                            std::int64_t commit_end_ms, std::int64_t audio_ms,
                                                            std::int64_t left_context_ms,
                                                            std::int64_t right_context_ms,
                                                            std::int64_t max_decode_ms) {
    const std::int64_t g = std::max<std::int64_t>(1, PARAKEET_DECODE_BOUNDARY_GRANULARITY_MS);
    const std::int64_t audio = std::max<std::int64_t>(0, audio_ms);
    const std::int64_t commit_start = std::max<std::int64_t>(0, std::min(audio, commit_start_ms));
    const std::int64_t commit_end = std::max(commit_start, std::min(audio, commit_end_ms));
    const std::int64_t max_decode = std::max<std::int64_t>(1, max_decode_ms);

    const std::int64_t raw_start = std::max<std::int64_t>(0, commit_start - std::max<std::int64_t>(0, left_context_ms));
    const std::int64_t raw_end = std::min(audio, commit_end + std::max<std::int64_t>(0, right_context_ms));

    std::int64_t decode_start = floor_div(raw_start, g) * g;
    std::int64_t decode_end = -floor_div(-raw_end, g) * g;
    decode_end = std::min(audio, std::max(commit_end, decode_end));

    if (decode_end - decode_start > max_decode) {
        decode_end = std::min(decode_end, decode_start + max_decode);
        if (decode_end < commit_end) {
            decode_start = std::max<std::int64_t>(0, commit_end - max_decode);
            decode_end = commit_end;
        }
    }
    if (decode_start > commit_start) decode_start = commit_start;
    if (decode_end < commit_end) decode_end = commit_end;
    if (decode_end <= decode_start) decode_end = std::min(audio, decode_start + 1);
    return {decode_start, decode_end};
}

bool commit_window_contains_center(std::int64_t center_ms, const CommitWindow& window) {
    return window.commit_start_ms <= center_ms && center_ms < window.commit_end_ms;
}

CommitWindow seam_keep_zone(const CommitWindow& window, std::int64_t parent_audio_ms) {
    CommitWindow zone = window;
    if (window.commit_start_ms > 0) zone.commit_start_ms -= PARAKEET_SEAM_KEEP_OVERLAP_MS;
    if (window.commit_end_ms < parent_audio_ms) zone.commit_end_ms += PARAKEET_SEAM_KEEP_OVERLAP_MS;
    return zone;
}

namespace {

// Text and parent-timeline span of a word, token or segment: the shared first
// steps of the keep rules. None when the item is unusable.
struct ShiftedSpan {
    std::string text;
    std::int64_t start;
    std::int64_t end;
};

std::optional<ShiftedSpan> shifted_span(const Json& item, const CommitWindow& window, std::int64_t parent_audio_ms) {
    if (!item.is_object()) return std::nullopt;
    std::string text = strip(text_form_or_empty(field(item, "text")));
    if (text.empty()) return std::nullopt;
    const std::int64_t local_start = coerce_nonnegative_int(field(item, "start")).value_or(0);
    std::int64_t local_end = coerce_nonnegative_int(field(item, "end")).value_or(0);
    if (local_end == 0) local_end = local_start;
    if (local_end <= local_start) local_end = local_start + 1;
    std::int64_t start = local_start + window.decode_start_ms;
    std::int64_t end = local_end + window.decode_start_ms;
    const std::int64_t audio = std::max<std::int64_t>(0, parent_audio_ms);
    if (audio > 0) {
        start = std::clamp<std::int64_t>(start, 0, audio);
        end = std::clamp<std::int64_t>(end, 0, audio);
    }
    return ShiftedSpan{std::move(text), start, end};
}

Json with_span(const Json& item, const std::string& text, std::int64_t start, std::int64_t end) {
    Json kept = item;
    kept["text"] = text;
    kept["start"] = start;
    kept["end"] = end;
    return kept;
}

}  // namespace

std::optional<Json> shift_committed_timed_item(const Json& item, const CommitWindow& window,
                                               std::int64_t parent_audio_ms) {
    auto span = shifted_span(item, window, parent_audio_ms);
    if (!span) return std::nullopt;
    if (span->end <= span->start) span->end = span->start + 1;
    const CommitWindow zone = seam_keep_zone(window, parent_audio_ms);
    bool keep = false;
    if (!is_false_like(field(item, "is_inferred_end"))) {
        // A made-up end says nothing about where the word lies; its start does.
        keep = zone.commit_start_ms <= span->start && span->start < zone.commit_end_ms;
    } else {
        keep = commit_window_contains_center(floor_div(span->start + span->end, 2), zone);
    }
    if (!keep) return std::nullopt;
    return with_span(item, span->text, span->start, span->end);
}

std::optional<Json> shift_committed_segment(const Json& segment, const CommitWindow& window,
                                            std::int64_t parent_audio_ms) {
    const auto span = shifted_span(segment, window, parent_audio_ms);
    if (!span) return std::nullopt;
    const std::int64_t overlap_start = std::max(span->start, window.commit_start_ms);
    const std::int64_t overlap_end = std::min(span->end, window.commit_end_ms);
    if (overlap_end <= overlap_start) return std::nullopt;
    Json clipped = with_span(segment, span->text, overlap_start, overlap_end);
    clipped.erase("word_timestamps");
    clipped.erase("word_timestamps_count");
    return clipped;
}

std::string join_word_texts(const Json& words) {
    std::vector<std::string> parts;
    if (!words.is_array()) return {};
    for (const Json& word : words) {
        std::string text = strip(text_form_or_empty(field(word, "text")));
        if (text.empty()) continue;
        const std::u32string code_points = to_code_points(text);
        const bool attaches = ATTACH_TO_PREVIOUS.find(code_points.front()) != std::u32string_view::npos;
        if (!parts.empty() && (attaches || !holds_alphanumeric(code_points))) {
            parts.back() += text;
        } else {
            parts.push_back(std::move(text));
        }
    }
    return join_with_blanks(parts);
}

std::string normalize_boundary_word(const std::string& word) {
    std::u32string text = to_code_points(strip(word));
    const std::u32string_view punctuation = BOUNDARY_DUPLICATE_PUNCTUATION;
    const auto first = text.find_first_not_of(punctuation);
    if (first == std::u32string::npos) return {};
    const auto last = text.find_last_not_of(punctuation);
    return to_lower(to_utf8(std::u32string_view(text).substr(first, last - first + 1)));
}

SeamKey seam_key(const Json& word) {
    SeamKey key;
    key.text = normalize_boundary_word(text_form_or_empty(field(word, "text")));
    key.start = truncated_integer(field(word, "start"), 0);
    key.end = truncated_integer(field(word, "end"), key.start + 1);
    return key;
}

std::pair<Json, std::vector<SeamKey>> dedupe_chunk_boundary_words(const Json& words) {
    struct Entry {
        std::int64_t start;
        std::int64_t end;
        const Json* word;
    };
    std::vector<Entry> entries;
    if (words.is_array()) {
        for (const Json& word : words) {
            entries.push_back({truncated_integer(field(word, "start"), 0), truncated_integer(field(word, "end"), 0), &word});
        }
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.start, a.end) < std::tie(b.start, b.end);
    });

    Json deduped = Json::array();
    std::vector<SeamKey> dropped_keys;
    for (const Entry& entry : entries) {
        SeamKey key = seam_key(*entry.word);
        if (!deduped.empty() && !key.text.empty()) {
            const Json& last = deduped.back();
            const std::string last_text = normalize_boundary_word(text_form_or_empty(field(last, "text")));
            const std::int64_t last_end = truncated_integer(field(last, "end"), 0);
            if (key.text == last_text && key.start < last_end) {
                dropped_keys.push_back(std::move(key));
                continue;
            }
        }
        deduped.push_back(*entry.word);
    }
    return {std::move(deduped), std::move(dropped_keys)};
}

std::pair<Json, std::string> prune_dropped_words_from_segments(const Json& segments,
                                                               const std::vector<SeamKey>& dropped_keys) {
    std::map<SeamKey, std::int64_t> drops;
    for (const SeamKey& key : dropped_keys) ++drops[key];

    const auto word_list = [](const Json& segment) -> const Json* {
        const Json& words = field(segment, "word_timestamps");
        return words.is_array() && !words.empty() ? &words : nullptr;
    };

    // The de-duplication dropped the later copies of each key, and segments
    // hold the words in the same order, so the first occurrences stay. An
    // exact duplicate (same text, start and end) therefore loses only its
    // second copy, never both.
    std::map<SeamKey, std::int64_t> keep_budget;
    if (segments.is_array()) {
        for (const Json& segment : segments) {
            if (const Json* words = word_list(segment)) {
                for (const Json& word : *words) {
                    SeamKey key = seam_key(word);
                    if (drops.contains(key)) ++keep_budget[std::move(key)];
                }
            }
        }
    }
    for (auto& [key, budget] : keep_budget) budget = std::max<std::int64_t>(0, budget - drops[key]);

    Json output = Json::array();
    std::vector<std::string> pieces;
    if (!segments.is_array()) return {std::move(output), std::string()};
    for (const Json& segment : segments) {
        const Json* words = word_list(segment);
        if (words == nullptr) {
            output.push_back(segment);
            std::string text = strip(text_form_or_empty(field(segment, "text")));
            if (!text.empty()) pieces.push_back(std::move(text));
            continue;
        }
        Json kept = Json::array();
        for (const Json& word : *words) {
            const SeamKey key = seam_key(word);
            const auto budget = keep_budget.find(key);
            if (budget != keep_budget.end()) {
                if (budget->second == 0) continue;
                --budget->second;
            }
            kept.push_back(word);
        }
        if (kept.empty()) continue;
        if (kept.size() == words->size()) {
            output.push_back(segment);
            std::string text = strip(text_form_or_empty(field(segment, "text")));
            if (!text.empty()) pieces.push_back(std::move(text));
            continue;
        }
        Json rebuilt = segment;
        const std::size_t count = kept.size();
        std::string text = join_word_texts(kept);
        const std::int64_t start = truncated_integer(field(kept.front(), "start"), 0);
        const std::int64_t end = truncated_integer(field(kept.back(), "end"), 0);
        // Keys the segment already had keep their places; missing ones are
        // appended in this order.
        rebuilt["word_timestamps"] = std::move(kept);
        rebuilt["word_timestamps_count"] = count;
        rebuilt["text"] = text;
        rebuilt["start"] = start;
        rebuilt["end"] = end;
        output.push_back(std::move(rebuilt));
        if (!text.empty()) pieces.push_back(std::move(text));
    }
    return {std::move(output), strip(join_with_blanks(pieces))};
}

std::vector<CommitWindow> plan_commit_windows(std::int64_t audio_ms, const std::vector<std::int64_t>& split_points) {
    const WindowGeometry g = window_geometry();
    const auto boundaries = build_commit_boundaries(audio_ms, split_points, g.commit_target_ms);
    std::vector<CommitWindow> windows;
    for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
        if (boundaries[i + 1] <= boundaries[i]) continue;
        const auto [decode_start, decode_end] = rounded_decode_bounds(
            boundaries[i], boundaries[i + 1], audio_ms, g.left_context_ms, g.right_context_ms, g.chunk_size_ms);
        windows.push_back({boundaries[i], boundaries[i + 1], decode_start, decode_end});
    }
    return windows;
}

Json transcribe_in_commit_windows(std::span<const float> pcm, const SliceDecoder& decode_slice,
                                  const TranscribeCallbacks& callbacks) {
    const std::int64_t audio_ms = audio_ms_for(pcm.size());
    if (audio_ms <= 0) return empty_payload();
    const WindowGeometry g = window_geometry();
    if (audio_ms <= g.chunk_size_ms) return decode_slice(pcm, callbacks.abort_check, callbacks.on_progress);

    const auto split_points = find_silence_splits_in_span(pcm, 0, audio_ms, g.commit_target_ms);
    const std::vector<CommitWindow> windows = plan_commit_windows(audio_ms, split_points);

    Json aggregated_words = Json::array();
    Json aggregated_tokens = Json::array();
    Json aggregated_segments = Json::array();
    std::vector<std::string> text_parts;
    std::string language;

    for (const CommitWindow& window : windows) {
        if (callbacks.abort_check && callbacks.abort_check()) throw std::runtime_error(CANCELLED);
        const std::size_t first = sample_index(window.decode_start_ms, pcm.size());
        const std::size_t last = std::max(first, sample_index(window.decode_end_ms, pcm.size()));
        if (last == first) continue;

        const Json result = decode_slice(pcm.subspan(first, last - first), callbacks.abort_check, {});

        const std::string window_language = strip(text_form_or_empty(field(result, "language")));
        if (language.empty()) language = window_language;

        Json committed_words = Json::array();
        const Json& words = field(result, "words");
        if (words.is_array()) {
            for (const Json& item : words) {
                if (auto kept = shift_committed_timed_item(item, window, audio_ms)) {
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
            std::vector<std::string> texts;
            for (const Json& segment : committed_segments) {
                std::string text = strip(text_form_or_empty(field(segment, "text")));
                if (!text.empty()) texts.push_back(std::move(text));
            }
            window_text = strip(join_with_blanks(texts));
        }

        for (Json& segment : committed_segments) aggregated_segments.push_back(std::move(segment));
        if (!window_text.empty()) text_parts.push_back(std::move(window_text));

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
                callbacks.on_progress(static_cast<double>(window.commit_end_ms) / static_cast<double>(audio_ms));
            } catch (...) {
                // Progress is advisory; a failing display must not end the decode.
            }
        }
    }

    std::string joined_text = strip(join_with_blanks(text_parts));
    if (!aggregated_words.empty()) {
        auto [deduped_words, dropped_word_keys] = dedupe_chunk_boundary_words(aggregated_words);
        if (!dropped_word_keys.empty()) {
            const std::size_t remaining = deduped_words.size();
            aggregated_words = std::move(deduped_words);
            std::tie(aggregated_segments, joined_text) =
                prune_dropped_words_from_segments(aggregated_segments, dropped_word_keys);
            log.info("event=parakeet_boundary_dedup dropped_words=" + std::to_string(dropped_word_keys.size()) +
                     " remaining_words=" + std::to_string(remaining));
        }
    }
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
