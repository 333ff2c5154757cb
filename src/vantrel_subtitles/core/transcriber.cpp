/*
 * Takes one media file from samples to subtitle files, each stage feeding the next.
 * generate_subtitles gets the recogniser payload from transcribe_file, builds cues from it, writes
 * them, and then reads the same payload again for the summary fields of its result. The free
 * functions hold the arithmetic and path rules and keep no state; the recogniser service is the
 * one thing a Transcriber holds between calls.
 */
#include "vantrel_subtitles/core/transcriber.h"

#include <cmath>
#include <utility>

#include "vantrel_subtitles/core/audio_loader.h"
#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/logging.h"
#include "vantrel_subtitles/core/parakeet/service.h"

namespace vantrel_subtitles::core {
namespace {

const Logger log{"vantrel_subtitles.core.transcriber"};

// The payload's "duration_ms" as a whole number, truncated; 0 when missing,
// none or not a number.
std::int64_t payload_duration_ms(const Json& payload) {
    const auto found = payload.find("duration_ms");
    if (found == payload.end()) return 0;
    const std::optional<double> number = read_number(*found);
    if (!number) return 0;
    // Truncation drops the fraction, so 1999.9 gives 1999. When to_int64 yields no value, the
    // duration becomes 0 instead of an error.
    return to_int64(std::trunc(*number)).value_or(0);
}

// The text of a payload entry; empty when missing, none or empty.
std::string payload_text(const Json& payload, const char* key) { return text_form_or_empty(field(payload, key)); }

}  // namespace

std::vector<std::string> default_formats() { return {DEFAULT_FORMATS.begin(), DEFAULT_FORMATS.end()}; }

double scaled_recognition_progress(double fraction) {
    // Starting from 1.0 covers two cases at once: fractions of 1 or more, and not-a-number, which
    // fails both comparisons below.
    double limited = 1.0;
    if (fraction > 0.0 && fraction < 1.0) {
        limited = fraction;
    } else if (fraction <= 0.0) {
        limited = 0.0;
    }
    // The first 0.05 belongs to decoding, so 0.5 from the recogniser is shown as 0.05 + 0.475 =
    // 0.525.
    return 0.05 + limited * 0.95;
}

std::filesystem::path subtitle_output_base(const std::filesystem::path& source,
                                           const std::filesystem::path& output_dir) {
    const std::string name = source.filename().string();
    const std::size_t dot = name.rfind('.');
    // "talk.en.mp4" gives "talk.en", while ".hidden" (dot at 0) and "clip." (nothing after the
    // dot) keep their whole name.
    const bool has_extension = dot != std::string::npos && dot != 0 && dot + 1 != name.size();
    const std::string stem = has_extension ? name.substr(0, dot) : name;
    const std::filesystem::path folder = output_dir.empty() ? source.parent_path() : output_dir;
    return folder / stem;
}

Transcriber::Transcriber() : service_(std::make_unique<parakeet::ParakeetService>()) {}

// Defined here because the header only forward-declares ParakeetService, and unique_ptr needs the
// complete type to delete it.
Transcriber::~Transcriber() = default;

bool Transcriber::has_model() { return service_->has_model(); }

void Transcriber::prewarm() { service_->prewarm_model(); }

Json Transcriber::transcribe_file(const std::filesystem::path& source, const TranscribeFileOptions& options) {
    const ProgressCallback& on_progress = options.on_progress;
    if (on_progress) on_progress(0.0);
    const LoadedAudio audio = load_audio_pcm(source);
    // Checked before the 0.05 report, so a file without samples never reaches the service and its
    // caller has seen only 0.0.
    if (audio.pcm.empty()) {
        throw TranscriptionError("'" + source.filename().string() + "' contains no decodable audio.");
    }
    if (on_progress) on_progress(0.05);

    // Handed to the service even without a caller's callback, so the service
    // sees the same shape of call either way.
    const parakeet::ParakeetProgressCallback scaled = [&on_progress](double fraction) {
        if (on_progress) on_progress(scaled_recognition_progress(fraction));
    };
    Json payload = service_->transcribe_pcm(audio.pcm, parakeet::ParakeetOptions{},
                                            {.on_progress = scaled, .abort_check = options.abort_check});
    // Sent even if the service already reported a fraction of 1, so a caller must accept the final
    // value twice.
    if (on_progress) on_progress(1.0);
    return payload;
}

SubtitleResult Transcriber::generate_subtitles(const std::filesystem::path& source,
                                               const GenerateSubtitlesOptions& options) {
    const Json payload =
        transcribe_file(source, {.on_progress = options.on_progress, .abort_check = options.abort_check});
    // Cues are complete before anything is written, so a payload that makes the builder throw
    // leaves no new file behind.
    const std::vector<Cue> cues = cues_from_result(payload, options.subtitle_options.value_or(SubtitleOptions{}));
    const std::filesystem::path base = subtitle_output_base(source, options.output_dir);
    std::vector<std::filesystem::path> outputs = write_subtitles(cues, base, options.formats);

    std::vector<std::string> output_names;
    output_names.reserve(outputs.size());
    for (const std::filesystem::path& output : outputs) output_names.push_back(output.filename().string());
    log.info("event=subtitles_written source=" + source.filename().string() + " cues=" + std::to_string(cues.size()) +
             " outputs=" + list_repr(output_names));

    SubtitleResult result;
    result.source = source;
    // Moved only after the log record has taken its names from the list.
    result.outputs = std::move(outputs);
    result.cue_count = static_cast<std::int64_t>(cues.size());
    result.duration_ms = payload_duration_ms(payload);
    result.language = payload_text(payload, "language");
    result.transcript = payload_text(payload, "text");
    return result;
}

}  // namespace vantrel_subtitles::core
