/*
 * Runs speech recognition through a sherpa-onnx shared library that is opened at run time with
 * dlopen. Loading opens the library, checks the model files, creates a recogniser and keeps it
 * together with the key of its options; transcribing feeds samples through a short-lived stream
 * and turns the C result into JSON. One lock covers loading and native decoding, so a recogniser
 * is not replaced while it decodes. ensure_ready has to succeed before transcribe_pcm, which
 * throws otherwise. A recogniser shares ownership of its library, because destroying it needs the
 * library's function pointers.
 */
#include "vantrel_subtitles/core/parakeet/onnx_engine.h"

#include <dlfcn.h>

#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/parakeet/model_check.h"
#include "vantrel_subtitles/core/parakeet/model_manager.h"
#include "vantrel_subtitles/core/parakeet/sherpa_onnx_api.h"
#include "vantrel_subtitles/core/unicode_text.h"

namespace vantrel_subtitles::core::parakeet {
namespace {

namespace fs = std::filesystem;
namespace api = sherpa_c;

constexpr char MISSING_DEPENDENCY[] = "Parakeet runtime dependency is missing. Install 'sherpa-onnx'.";
constexpr char NOT_LOADED[] = "Parakeet model is not loaded";
constexpr char CANNOT_INITIALISE[] = "Unable to initialise sherpa-onnx Parakeet recogniser: ";
constexpr char MODEL_FILE_MISSING[] = "Parakeet model file missing: ";

// What the recogniser is configured with; fixed for Parakeet models.
constexpr std::int32_t RECOGNISER_SAMPLE_RATE = 16000;
constexpr char DECODING_METHOD[] = "greedy_search";
// Given to the library for every model. The model_type of the load options enters only the load
// key, not the recogniser's configuration.
constexpr char LIBRARY_MODEL_TYPE[] = "nemo_transducer";
// Used when no positive count is requested and the processor count is unknown or not positive.
constexpr int DEFAULT_THREADS = 4;

// The structs in sherpa_onnx_api.h are those of this release line.
constexpr std::string_view SUPPORTED_LIBRARY_VERSION = "2.0.";

constexpr std::array<std::string_view, 6> PROVIDER_TOKENS = {"cuda", "coreml", "cpu", "rocm", "directml", "trt"};
constexpr std::string_view PROVIDER_SUFFIX = "executionprovider";

// Clips shorter than one 10 ms feature hop give the library no feature frame,
// and an encoder given no frames fails (a real one as much as the test model)
// or brings the process down.
constexpr std::int64_t MIN_CLIP_PER_SECOND = 100;

void report(const ParakeetProgressCallback& on_progress, double fraction) {
    if (on_progress) on_progress(fraction);
}

// Cancellation travels as a JobCancelled exception, so the stream and the lock are released by
// unwinding. An unset check never cancels.
void abort_test(const ParakeetAbortCheck& abort_check) {
    if (abort_check && abort_check()) throw JobCancelled();
}

// Has the same keys as raw_result, so adapt_sherpa_result treats a clip too short to decode like
// any other result.
Json empty_raw_result() {
    return Json{{"text", ""},
                {"tokens", Json::array()},
                {"timestamps", Json::array()},
                {"durations", Json::array()},
                {"lang", ""},
                {"segment_texts", Json::array()},
                {"segment_timestamps", Json::array()},
                {"segment_durations", Json::array()}};
}

// A null array gives an empty list whatever the count says. A null entry becomes an empty string
// instead of being skipped, so index i still belongs to entry i of the time arrays.
Json texts(const char* const* items, std::int32_t count) {
    Json list = Json::array();
    for (std::int32_t i = 0; items != nullptr && i < count; ++i) {
        list.push_back(sanitize_utf8(items[i] != nullptr ? items[i] : ""));
    }
    return list;
}

// A null array gives an empty list even with a positive count, so times the library leaves out do
// not lead to a null read.
Json numbers(const float* items, std::int32_t count) {
    Json list = Json::array();
    for (std::int32_t i = 0; items != nullptr && i < count; ++i) list.push_back(static_cast<double>(items[i]));
    return list;
}

// The library's result as the mapping that adapt_sherpa_result reads.
Json raw_result(const api::OfflineRecognizerResult& result) {
    // Tokens and segments are counted separately: count bounds the token arrays, segment_count the
    // segment arrays. A negative count is taken as zero.
    const std::int32_t count = std::max<std::int32_t>(result.count, 0);
    const std::int32_t segments = std::max<std::int32_t>(result.segment_count, 0);
    return Json{{"text", sanitize_utf8(result.text != nullptr ? result.text : "")},
                {"tokens", texts(result.tokens_arr, count)},
                {"timestamps", numbers(result.timestamps, count)},
                {"durations", numbers(result.durations, count)},
                {"lang", sanitize_utf8(result.lang != nullptr ? result.lang : "")},
                {"segment_texts", texts(result.segment_texts_arr, segments)},
                {"segment_timestamps", numbers(result.segment_timestamps, segments)},
                {"segment_durations", numbers(result.segment_durations, segments)}};
}

// A copy of a list field; a single value that is not a list is taken as a
// list of one.
Json list_of(const Json& value) {
    // Tested before the array case, so a false-like single value becomes an empty list and not a
    // list of one.
    if (is_false_like(value)) return Json::array();
    if (value.is_array()) return value;
    return Json::array({value});
}

// An index past the end or a value that is not readable as a number counts as 0.0, so a segment
// without times is kept.
double number_at(const Json& list, std::size_t index) {
    if (index >= list.size()) return 0.0;
    return read_number(list[index]).value_or(0.0);
}

}  // namespace

// --- the library --------------------------------------------------------------

class ParakeetOnnxEngine::Library {
public:
    // Opens the first folder's library that loads and has every function the
    // engine uses. Throws std::runtime_error saying what went wrong where.
    static std::shared_ptr<const Library> open(const std::vector<fs::path>& dirs) {
        // Gathers one reason per folder, joined by "; ", so the final exception explains every
        // folder tried.
        std::string failures;
        for (const fs::path& dir : dirs) {
            const fs::path file = dir / SHERPA_LIBRARY_FILE;
            // Never unloaded: the runtime beneath keeps threads and
            // process-wide state that do not survive an unload.
            void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
            // RTLD_NOW resolves the library's symbols during the open, so a missing dependency
            // shows up here and the next folder gets its turn, not in the middle of a decode.
            if (handle == nullptr) {
                const char* why = ::dlerror();
                failures += std::string(failures.empty() ? "" : "; ") + (why != nullptr ? why : file.string());
                continue;
            }
            // From here the shared pointer owns the handle, so a library that resolve() turns down
            // is closed before the next folder is tried. The constructor is private, which rules
            // out make_shared.
            std::shared_ptr<Library> library(new Library(handle));
            const std::string fault = library->resolve();
            if (fault.empty()) return library;
            failures += std::string(failures.empty() ? "" : "; ") + file.string() + ": " + fault;
        }
        if (dirs.empty()) failures = "no folder to look in";
        throw std::runtime_error(std::string(SHERPA_LIBRARY_FILE) + " could not be opened: " + failures);
    }

    // Gives back the reference taken by dlopen; RTLD_NODELETE keeps the code mapped all the same.
    ~Library() { ::dlclose(handle_); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Null until resolve() fills them. open() hands out a library only when all eight are set, so
    // callers use them without a null test.
    api::CreateOfflineRecognizerFn create_recognizer = nullptr;
    api::DestroyOfflineRecognizerFn destroy_recognizer = nullptr;
    api::CreateOfflineStreamFn create_stream = nullptr;
    api::DestroyOfflineStreamFn destroy_stream = nullptr;
    api::AcceptWaveformOfflineFn accept_waveform = nullptr;
    api::DecodeOfflineStreamFn decode_stream = nullptr;
    api::GetOfflineStreamResultFn get_result = nullptr;
    api::DestroyOfflineRecognizerResultFn destroy_result = nullptr;

private:
    explicit Library(void* handle) : handle_(handle) {}

    // The function type is deduced from target, so the cast always matches the declared pointer.
    // Only the first missing name is recorded, since later calls find fault already filled.
    template <typename Function>
    bool bind(Function& target, const char* name, std::string& fault) const {
        target = reinterpret_cast<Function>(::dlsym(handle_, name));
        if (target == nullptr && fault.empty()) fault = std::string("it lacks ") + name;
        return target != nullptr;
    }

    // Empty when every function is there and the version fits the layouts.
    std::string resolve() {
        std::string fault;
        api::GetVersionStrFn version = nullptr;
        bind(version, api::GET_VERSION_STR, fault);
        bind(create_recognizer, api::CREATE_OFFLINE_RECOGNIZER, fault);
        bind(destroy_recognizer, api::DESTROY_OFFLINE_RECOGNIZER, fault);
        bind(create_stream, api::CREATE_OFFLINE_STREAM, fault);
        bind(destroy_stream, api::DESTROY_OFFLINE_STREAM, fault);
        bind(accept_waveform, api::ACCEPT_WAVEFORM_OFFLINE, fault);
        bind(decode_stream, api::DECODE_OFFLINE_STREAM, fault);
        bind(get_result, api::GET_OFFLINE_STREAM_RESULT, fault);
        bind(destroy_result, api::DESTROY_OFFLINE_RECOGNIZER_RESULT, fault);
        // Has to come before the call of version(), whose pointer may be null when a lookup
        // failed.
        if (!fault.empty()) return fault;
        const char* text = version();
        const std::string_view found = text != nullptr ? text : "";
        // The configuration and result structs are compiled into the program, so a library with
        // another layout would read and write fields at wrong offsets. The prefix ends in a dot,
        // so "2.0" followed by another digit does not match; a null version text is refused too.
        if (!found.starts_with(SUPPORTED_LIBRARY_VERSION)) {
            return "it is version " + std::string(found) + ", but this program is built for " +
                   std::string(SUPPORTED_LIBRARY_VERSION) + "x";
        }
        return "";
    }

    void* handle_;
};

// --- one loaded recogniser ------------------------------------------------------

class ParakeetOnnxEngine::Recognizer {
public:
    // Takes over the handle, which must be non-null and created by this same library.
    Recognizer(std::shared_ptr<const Library> library, const api::OfflineRecognizer* handle)
        : library_(std::move(library)), handle_(handle) {}
    // The body runs before the members are destroyed, so library_ still holds the library during
    // this call.
    ~Recognizer() { library_->destroy_recognizer(handle_); }
    Recognizer(const Recognizer&) = delete;
    Recognizer& operator=(const Recognizer&) = delete;

    // Creates a stream, feeds it, asks the abort check, decodes and reads
    // the result. Runs under the engine's lock.
    Json run(std::span<const float> pcm, int sample_rate, const ParakeetAbortCheck& abort_check) const {
        // At 16000 Hz, 159 samples give 15900 < 16000 and an empty result, while 160 give 16000
        // and are decoded. The product is taken in 64 bits because a long clip times 100 overflows
        // 32.
        if (static_cast<std::int64_t>(pcm.size()) * MIN_CLIP_PER_SECOND < sample_rate) {
            // Asked here as well, so a cancelled job throws even when its clip is too short to
            // decode.
            abort_test(abort_check);
            return empty_raw_result();
        }
        // The library's own destroy function is the deleter, so the stream is freed on every way
        // out, including a cancellation or a missing result.
        const std::unique_ptr<const api::OfflineStream, api::DestroyOfflineStreamFn> stream(
            library_->create_stream(handle_), library_->destroy_stream);
        if (!stream) throw std::runtime_error("sherpa-onnx could not create a recognition stream");
        // The narrowing of the size is in range because decode() has already refused longer input.
        library_->accept_waveform(stream.get(), sample_rate, pcm.data(), static_cast<std::int32_t>(pcm.size()));
        // The last chance to cancel before the native decode, which is not interrupted once
        // started; the next check comes in decode() after the result is adapted.
        abort_test(abort_check);
        library_->decode_stream(handle_, stream.get());
        const std::unique_ptr<const api::OfflineRecognizerResult, api::DestroyOfflineRecognizerResultFn> result(
            library_->get_result(stream.get()), library_->destroy_result);
        if (!result) throw std::runtime_error("sherpa-onnx gave no recognition result");
        // Copies every text and number into JSON before the result and then the stream are
        // destroyed on return.
        return raw_result(*result);
    }

private:
    std::shared_ptr<const Library> library_;
    const api::OfflineRecognizer* handle_;
};

// --- free functions -----------------------------------------------------------------

ParakeetLoadKey load_key(const ParakeetLoadOptions& options) {
    // Stripping keeps stray blanks in the model type or quantization from causing a reload.
    // Providers and thread count enter as given, not resolved: a request for 0 threads and one for
    // the processor count it stands for make different keys.
    return ParakeetLoadKey{options.model_name,          options.model_path.string(), strip(options.model_type),
                           strip(options.quantization), options.providers,           options.num_threads};
}

// The first recognised entry wins; blank and unknown ones are passed over, and "cpu" is the answer
// when none is left. For example, {"", "other", "CUDAExecutionProvider"} gives "cuda".
std::string provider_token(const std::vector<std::string>& providers) {
    for (const std::string& entry : providers) {
        std::string text = strip(entry);
        if (text.empty()) continue;
        text = to_lower(text);
        // Relies on the lower-casing just before, since the suffix is written in lower case. An
        // entry without the suffix, such as "cuda", is compared as it is.
        if (text.ends_with(PROVIDER_SUFFIX)) text.erase(text.size() - PROVIDER_SUFFIX.size());
        for (const std::string_view token : PROVIDER_TOKENS) {
            if (text == token) return text;
        }
    }
    return "cpu";
}

// A positive request is used unchanged, even above the processor count. A request of 0 with 8
// processors gives 8; with an unknown count it gives 4.
int effective_num_threads(int requested, std::optional<long> processor_count) {
    if (requested > 0) return requested;
    if (processor_count && *processor_count > 0) {
        // long can be wider than int, so the count is capped before the cast.
        return static_cast<int>(std::min<long>(*processor_count, std::numeric_limits<int>::max()));
    }
    return DEFAULT_THREADS;
}

// The order matters, as Library::open takes the first folder that works: the one set at build
// time, then "lib" beside the executable's folder. A program at /opt/app/bin/tool adds
// /opt/app/lib.
std::vector<std::filesystem::path> default_sherpa_library_dirs() {
    std::vector<fs::path> dirs{fs::path(VANTREL_SHERPA_DIR)};
    std::error_code ec;
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    // When the link cannot be read, the build-time folder is the only one searched.
    if (!ec) dirs.push_back(executable.parent_path().parent_path() / "lib");
    return dirs;
}

// Renames "lang" to "language" and folds the three parallel segment lists into one list of
// objects; the token lists stay parallel.
Json adapt_sherpa_result(const Json& result) {
    return Json{{"text", text_form_or_empty(field(result, "text"))},
                {"tokens", list_of(field(result, "tokens"))},
                {"timestamps", list_of(field(result, "timestamps"))},
                {"durations", list_of(field(result, "durations"))},
                {"language", text_form_or_empty(field(result, "lang"))},
                {"segments",
                 build_segments(list_of(field(result, "segment_texts")), list_of(field(result, "segment_timestamps")),
                                list_of(field(result, "segment_durations")))}};
}

// The text list decides how many segments are looked at; surplus times are ignored and missing
// ones count as 0.0. Lists that adapt_sherpa_result has already normalised pass through list_of
// unchanged. A start of 1.5 with a duration of 0.5 gives an end of 2.0.
Json build_segments(const Json& seg_texts, const Json& seg_timestamps, const Json& seg_durations) {
    const Json texts = list_of(seg_texts);
    const Json starts = list_of(seg_timestamps);
    const Json durations = list_of(seg_durations);
    Json segments = Json::array();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string text = strip(text_form_or_empty(texts[i]));
        // A blank text is dropped but its index is still used up, so later texts keep their own
        // times: "a", " ", "b" with starts 0, 1, 2 give "a" at 0 and "b" at 2.
        if (text.empty()) continue;
        const double start = number_at(starts, i);
        const double duration = number_at(durations, i);
        // A negative, zero or not-a-number duration adds nothing.
        const double end = duration > 0.0 ? start + duration : start;
        segments.push_back(Json{{"text", text}, {"start", start}, {"end", end}});
    }
    return segments;
}

// --- the engine ---------------------------------------------------------------------------

ParakeetOnnxEngine::ParakeetOnnxEngine() : ParakeetOnnxEngine(default_sherpa_library_dirs()) {}

// Only stores the folders. The library is first opened in load_model, so a missing one is reported
// there and not at construction.
ParakeetOnnxEngine::ParakeetOnnxEngine(std::vector<std::filesystem::path> library_dirs)
    : library_dirs_(std::move(library_dirs)) {}

ParakeetOnnxEngine::~ParakeetOnnxEngine() = default;

// Returns true or throws, never false. The lock is held for the whole load, so a second caller
// with the same key waits and then finds the model ready, and transcriptions wait as well.
bool ParakeetOnnxEngine::ensure_ready(const ParakeetLoadOptions& options) {
    ParakeetLoadKey key = load_key(options);
    const std::lock_guard guard(lock_);
    if (loaded_key_ == key && recognizer_) return true;
    // Loaded into a local first, so when load_model throws, the previous recogniser and its key
    // stay in use. Until the assignment below, the old and the new model are both in memory.
    std::shared_ptr<const Recognizer> recognizer = load_model(options);
    recognizer_ = std::move(recognizer);
    loaded_key_ = std::move(key);
    return true;
}

// Reads no loaded state and changes none; ensure_ready installs what it returns. The checks run in
// order: library, files present, model contents, creation.
std::shared_ptr<const ParakeetOnnxEngine::Recognizer> ParakeetOnnxEngine::load_model(
    const ParakeetLoadOptions& options) const {
    std::shared_ptr<const Library> library;
    try {
        library = Library::open(library_dirs_);
    } catch (const std::exception&) {
        // The caller sees the short install hint, while the reasons per folder remain reachable as
        // the nested exception.
        std::throw_with_nested(std::runtime_error(MISSING_DEPENDENCY));
    }

    const fs::path& model_dir = options.model_path;
    const TransducerModelFiles files{model_dir / ENCODER_FILE, model_dir / DECODER_FILE, model_dir / JOINER_FILE,
                                     model_dir / TOKENS_FILE};
    for (const fs::path* file : {&files.encoder, &files.decoder, &files.joiner, &files.tokens}) {
        std::error_code ec;
        // With the error_code overload, a path that cannot be examined also counts as missing
        // instead of throwing a filesystem error.
        if (!fs::exists(*file, ec)) {
            throw std::runtime_error(MODEL_FILE_MISSING + file->filename().string() + " not found in " +
                                     model_dir.string());
        }
    }
    const std::string provider = provider_token(options.providers);
    const int num_threads = effective_num_threads(options.num_threads, online_processor_count());

    try {
        // Done before the library gets the files, because a fault found here carries its reason in
        // the exception, while create_recognizer reports failure only as a null pointer.
        check_transducer_model(files, FEATURE_DIM);
    } catch (const std::exception& error) {
        std::throw_with_nested(std::runtime_error(CANNOT_INITIALISE + std::string(error.what())));
    }

    // The configuration holds bare pointers into these strings and into provider, so they must
    // stay alive and unchanged until create_recognizer returns.
    const std::string encoder = files.encoder.string();
    const std::string decoder = files.decoder.string();
    const std::string joiner = files.joiner.string();
    const std::string tokens = files.tokens.string();
    // Zero means "the library's default" for every field left alone.
    api::OfflineRecognizerConfig config;
    std::memset(&config, 0, sizeof config);
    config.feat_config.sample_rate = RECOGNISER_SAMPLE_RATE;
    config.feat_config.feature_dim = FEATURE_DIM;
    config.model_config.transducer = {encoder.c_str(), decoder.c_str(), joiner.c_str()};
    config.model_config.tokens = tokens.c_str();
    config.model_config.num_threads = num_threads;
    config.model_config.provider = provider.c_str();
    config.model_config.model_type = LIBRARY_MODEL_TYPE;
    config.decoding_method = DECODING_METHOD;

    const api::OfflineRecognizer* handle = library->create_recognizer(&config);
    if (handle == nullptr) {
        throw std::runtime_error(std::string(CANNOT_INITIALISE) + "sherpa-onnx could not create a recogniser from " +
                                 model_dir.string() + " (its own messages went to standard error)");
    }
    // The recogniser now owns the handle and keeps the library alive with it.
    return std::make_shared<const Recognizer>(std::move(library), handle);
}

// Samples that are already float go on without a copy; the other overloads convert first.
Json ParakeetOnnxEngine::transcribe_pcm(std::span<const float> pcm, const ParakeetDecodeOptions& options) {
    abort_test(options.abort_check);
    report(options.on_progress, 0.1);
    return decode(pcm, options);
}

Json ParakeetOnnxEngine::transcribe_pcm(std::span<const double> pcm, const ParakeetDecodeOptions& options) {
    return convert_and_decode(pcm, options);
}

Json ParakeetOnnxEngine::transcribe_pcm(std::span<const std::int16_t> pcm, const ParakeetDecodeOptions& options) {
    return convert_and_decode(pcm, options);
}

Json ParakeetOnnxEngine::transcribe_pcm(std::span<const std::int32_t> pcm, const ParakeetDecodeOptions& options) {
    return convert_and_decode(pcm, options);
}

template <typename Sample>
Json ParakeetOnnxEngine::convert_and_decode(std::span<const Sample> pcm, const ParakeetDecodeOptions& options) {
    // Comes before the conversion, so a cancelled job does not pay for copying the whole clip.
    abort_test(options.abort_check);
    report(options.on_progress, 0.1);
    // Value by value: 1000 stays 1000.0, it is not scaled into -1..1.
    const std::vector<float> samples(pcm.begin(), pcm.end());
    return decode(samples, options);
}

// Shared end of every overload. The arguments are checked before the lock is taken, so bad input
// fails at once even while another clip is decoding.
Json ParakeetOnnxEngine::decode(std::span<const float> pcm, const ParakeetDecodeOptions& options) {
    if (options.sample_rate <= 0) {
        throw std::invalid_argument("Parakeet transcription needs a positive sample rate, not " +
                                    std::to_string(options.sample_rate));
    }
    // The library takes the sample count as a 32-bit signed integer, so a longer clip would be cut
    // or turn negative in the cast.
    if (pcm.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::invalid_argument("Parakeet transcription takes at most 2147483647 samples at once");
    }
    Json raw;
    {
        // Held through the native decode, so clips are decoded one at a time. The abort check runs
        // inside with the lock held; the progress callback is called only outside it.
        const std::lock_guard guard(lock_);
        const std::shared_ptr<const Recognizer> recognizer = recognizer_;
        if (!recognizer) throw std::runtime_error(NOT_LOADED);
        raw = recognizer->run(pcm, options.sample_rate, options.abort_check);
    }
    // The raw result owns its data by now, so adapting it and reporting progress need no lock.
    report(options.on_progress, 0.85);
    const Json adapted = adapt_sherpa_result(raw);
    // A job cancelled during the native decode stops here: its finished result is dropped and 1.0
    // is never reported.
    abort_test(options.abort_check);
    report(options.on_progress, 1.0);
    // Both members hold the same content, segments and times included.
    return Json{{"text_result", adapted}, {"timestamped_result", adapted}};
}

}  // namespace vantrel_subtitles::core::parakeet
