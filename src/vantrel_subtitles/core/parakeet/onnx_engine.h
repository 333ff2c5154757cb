#pragma once

// The sherpa-onnx offline transducer recogniser for Parakeet TDT models:
// loaded only when asked, kept while its load key stays the same, and used
// for one clip at a time under the engine's lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vantrel_subtitles/core/loose_values.h"
#include "vantrel_subtitles/settings.h"

namespace vantrel_subtitles::core::parakeet {

// The recogniser's C library, opened at the first model load. The runtime
// library it needs must lie in the same folder.
inline constexpr char SHERPA_LIBRARY_FILE[] = "libsherpa-onnx-c-api.so";

// Called with a fraction from 0 to 1.
using ParakeetProgressCallback = std::function<void(double)>;
// Called without arguments; true means stop.
using ParakeetAbortCheck = std::function<bool()>;

struct ParakeetLoadOptions {
    std::string model_name;            // only tells load keys apart
    std::filesystem::path model_path;  // the directory holding the four files
    std::string model_type;            // only tells load keys apart; never reaches the library
    std::string quantization = "";     // only tells load keys apart
    std::vector<std::string> providers = {"CPUExecutionProvider"};  // in order of preference
    int num_threads = 0;                                            // 0 or less: one per logical processor
};

// Two loads with equal keys share one recogniser.
struct ParakeetLoadKey {
    std::string model_name;              // as given
    std::string model_path;              // as text
    std::string model_type;              // trimmed
    std::string quantization;            // trimmed
    std::vector<std::string> providers;  // as given, in order
    long long num_threads = 0;           // as given, not resolved

    bool operator==(const ParakeetLoadKey&) const = default;
};

ParakeetLoadKey load_key(const ParakeetLoadOptions& options);

// The short execution-provider token the library expects: the first entry
// that, trimmed, lower-cased and without an "executionprovider" suffix, is
// one of cuda, coreml, cpu, rocm, directml, trt; "cpu" when none is.
std::string provider_token(const std::vector<std::string>& providers);

// `requested` when above 0, else the processor count, else 4.
int effective_num_threads(int requested, std::optional<long> processor_count);

struct ParakeetDecodeOptions {
    int sample_rate = SAMPLE_RATE;         // of the samples; the library resamples others
    ParakeetProgressCallback on_progress;  // 0.1, 0.85 and 1.0 of a decode that completes
    ParakeetAbortCheck abort_check;        // asked before feeding, before decoding and after
};

// Folders searched for SHERPA_LIBRARY_FILE by default: the one the build
// recorded, then the installed program's "lib" folder beside its "bin".
std::vector<std::filesystem::path> default_sherpa_library_dirs();

class ParakeetOnnxEngine {
public:
    // Loads nothing and does not touch the recogniser library.
    ParakeetOnnxEngine();
    // The same, with the folders to look for the recogniser library in.
    explicit ParakeetOnnxEngine(std::vector<std::filesystem::path> library_dirs);
    ~ParakeetOnnxEngine();
    ParakeetOnnxEngine(const ParakeetOnnxEngine&) = delete;
    ParakeetOnnxEngine& operator=(const ParakeetOnnxEngine&) = delete;

    // Loads a recogniser unless the one loaded has the same load key; always
    // returns true. Throws std::runtime_error with a fixed text when the
    // library cannot be opened ("Parakeet runtime dependency is missing.
    // Install 'sherpa-onnx'."), a model file is missing ("Parakeet model file
    // missing: <file> not found in <dir>") or the recogniser cannot be made
    // ("Unable to initialise sherpa-onnx Parakeet recogniser: <cause>"); the
    // cause is nested. A failed load keeps the previous recogniser and key.
    bool ensure_ready(const ParakeetLoadOptions& options);

    // Decodes one clip and returns the engine result: a mapping with
    // "text_result" and "timestamped_result", both the adapted result of
    // adapt_sherpa_result. Float samples reach the library without a copy;
    // other sample types are converted value by value, never rescaled.
    // Throws JobCancelled when the abort check says so, std::runtime_error
    // "Parakeet model is not loaded" before any ensure_ready, and
    // std::invalid_argument for a sample rate that is not positive. A clip of
    // less than 10 ms is not decoded: its result is empty.
    Json transcribe_pcm(std::span<const float> pcm, const ParakeetDecodeOptions& options = {});
    Json transcribe_pcm(std::span<const double> pcm, const ParakeetDecodeOptions& options = {});
    Json transcribe_pcm(std::span<const std::int16_t> pcm, const ParakeetDecodeOptions& options = {});
    Json transcribe_pcm(std::span<const std::int32_t> pcm, const ParakeetDecodeOptions& options = {});

private:
    class Library;
    class Recognizer;

    template <typename Sample>
    Json convert_and_decode(std::span<const Sample> pcm, const ParakeetDecodeOptions& options);
    Json decode(std::span<const float> pcm, const ParakeetDecodeOptions& options);
    std::shared_ptr<const Recognizer> load_model(const ParakeetLoadOptions& options) const;

    const std::vector<std::filesystem::path> library_dirs_;
    std::recursive_mutex lock_;
    std::optional<ParakeetLoadKey> loaded_key_;
    std::shared_ptr<const Recognizer> recognizer_;
};

// The raw result of one decode as the library gives it, one mapping with
// "text", "tokens", "timestamps", "durations", "lang", "segment_texts",
// "segment_timestamps" and "segment_durations", becomes the adapted result:
// a mapping with "text", "tokens", "timestamps", "durations", "language" and
// "segments" (each segment {"text", "start", "end"} in seconds). A field that
// is missing or false-like takes its default (empty text or list), a single
// value where a list belongs counts as a list of one, and lists are copied;
// nothing is converted, sorted or clamped.
Json adapt_sherpa_result(const Json& result);

// Parallel segment lists become adapted segments; see adapt_sherpa_result.
Json build_segments(const Json& seg_texts, const Json& seg_timestamps, const Json& seg_durations);

}  // namespace vantrel_subtitles::core::parakeet
