#include "vantrel_subtitles/core/audio_loader.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <numbers>
#include <numeric>
#include <system_error>

#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/ffmpeg_runtime.h"
#include "vantrel_subtitles/core/interrupt_cleanup.h"
#include "vantrel_subtitles/core/logging.h"
#include "vantrel_subtitles/core/loose_values.h"
#include "vantrel_subtitles/core/paths.h"
#include "vantrel_subtitles/core/subprocess_utils.h"
#include "vantrel_subtitles/core/temporary_directory.h"
#include "vantrel_subtitles/core/unicode_text.h"
#include "vantrel_subtitles/settings.h"

namespace vantrel_subtitles::core {
namespace {

const Logger log{"vantrel_subtitles.core.audio_loader"};

constexpr std::size_t ERROR_OUTPUT_TAIL_CHARS = 500;
// How much of ffmpeg's error output is kept: far more than the 500
// characters the record takes (four bytes at most each, plus the few bytes
// a cut can split), little enough that an ffmpeg writing without end costs
// no memory.
constexpr std::size_t KEPT_ERROR_OUTPUT_BYTES = 64 * 1024;
static_assert(KEPT_ERROR_OUTPUT_BYTES >= 4 * ERROR_OUTPUT_TAIL_CHARS + 3);
constexpr double KAISER_BETA = 5.0;
// Half the filter length in units of max(up, down).
constexpr std::int64_t FILTER_HALF_LENGTH_FACTOR = 10;

// Existence with links followed. Missing file, a non-directory inside the
// path, a bad descriptor and a link loop mean "does not exist"; other errors
// (permission denied on a directory, a name too long) are the caller's.
bool path_exists(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return true;
    const int error_number = errno;
    if (error_number == ENOENT || error_number == ENOTDIR || error_number == EBADF || error_number == ELOOP) {
        return false;
    }
    throw_os_error(error_number, path);
}

// The last component of a lexically normalised path ("" for "/" and ".").
std::string last_component(const std::filesystem::path& path) {
    const std::string& text = path.native();
    const std::size_t slash = text.rfind('/');
    std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
    return name == "." ? std::string() : name;
}

class SoundFile {
public:
    explicit SoundFile(const std::filesystem::path& path) : file_(::sf_open(path.c_str(), SFM_READ, &info_)) {
        if (file_ == nullptr) {
            throw SoundFileError("Error opening " + quote_text(path.string()) + ": " + ::sf_strerror(nullptr));
        }
    }
    ~SoundFile() { ::sf_close(file_); }
    SoundFile(const SoundFile&) = delete;
    SoundFile& operator=(const SoundFile&) = delete;

    const SF_INFO& info() const { return info_; }
    SNDFILE* get() const { return file_; }

private:
    SF_INFO info_{};
    SNDFILE* file_;
};

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

constexpr std::size_t READ_BLOCK_FRAMES = 65536;

// libsndfile's own float read, for every sample format.
void read_float(SNDFILE* file, std::size_t expected_frames, std::size_t channels, std::vector<float>& out) {
    out.resize(expected_frames * channels);
    sf_count_t read = ::sf_readf_float(file, out.data(), static_cast<sf_count_t>(expected_frames));
    out.resize(static_cast<std::size_t>(std::max<sf_count_t>(read, 0)) * channels);
    if (read <= 0) return;
    std::vector<float> block(READ_BLOCK_FRAMES * channels);
    while ((read = ::sf_readf_float(file, block.data(), static_cast<sf_count_t>(READ_BLOCK_FRAMES))) > 0) {
        out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(read * channels));
    }
}

// 16-bit files (ffmpeg's output) read as integers and scaled here: the same
// values as libsndfile's normalised float read (a 16-bit value times 2^-15
// is exact), in a fraction of its time.
void read_pcm16_as_float(SNDFILE* file, std::size_t expected_frames, std::size_t channels, std::vector<float>& out) {
    constexpr float scale = 1.0f / 32768.0f;
    out.reserve(expected_frames * channels);
    std::vector<short> block(READ_BLOCK_FRAMES * channels);
    sf_count_t read;
    while ((read = ::sf_readf_short(file, block.data(), static_cast<sf_count_t>(READ_BLOCK_FRAMES))) > 0) {
        const std::size_t count = static_cast<std::size_t>(read) * channels;
        const std::size_t used = out.size();
        out.resize(used + count);
        float* target = out.data() + used;
        for (std::size_t i = 0; i < count; ++i) target[i] = static_cast<float>(block[i]) * scale;
    }
}

}  // namespace

LoadedAudio load_audio_pcm(const std::filesystem::path& source) {
    const std::filesystem::path path = lexical_path(source.native());
    if (!path_exists(path)) throw TranscriptionError("File not found: " + path.string());

    std::optional<std::vector<float>> samples = detail::decode_with_ffmpeg(path);
    if (!samples) {
        // A decoder ended by the interrupt clean-up is no reason to read the
        // file another way: the process is about to end.
        halt_if_interrupted();
        samples = detail::decode_with_soundfile(path);
    }
    if (!samples) {
        throw TranscriptionError("Could not read audio from '" + last_component(path) +
                                 "'. Install ffmpeg or supply a supported audio file (WAV, FLAC, OGG, MP3) "
                                 "or a video file.");
    }
    const std::int64_t duration_ms = detail::duration_ms_for(samples->size());
    return LoadedAudio{std::move(*samples), duration_ms};
}

namespace detail {

std::optional<std::vector<float>> decode_with_ffmpeg(const std::filesystem::path& source,
                                                     std::chrono::milliseconds timeout) {
    const std::optional<std::filesystem::path> executable = resolve_ffmpeg_executable();
    if (!executable) return std::nullopt;

    const TemporaryDirectory temporary(TEMPORARY_DIRECTORY_PREFIX);
    const std::filesystem::path output = temporary.path() / DECODED_FILE_NAME;

    ProcessResult result;
    try {
        // An absolute input keeps a name such as "concat:a.wav" or
        // "http:b" a local file; ffmpeg would read a relative one as a
        // protocol.
        // One option and its value to a line.
        // clang-format off
        const std::vector<std::string> argv = {
            executable->string(),
            "-hide_banner",
            "-loglevel", "error",
            "-y",
            "-i", std::filesystem::absolute(source).string(),
            "-vn",
            "-sn",
            "-dn",
            "-ar", std::to_string(SAMPLE_RATE),
            "-ac", std::to_string(CHANNELS),
            "-sample_fmt", "s16",
            output.string(),
        };
        // clang-format on
        RunOptions options;
        options.timeout = timeout;
        options.platform_options = no_console_subprocess_kwargs();
        options.keep_stdout_bytes = 0;
        options.keep_stderr_bytes = KEPT_ERROR_OUTPUT_BYTES;
        result = run_captured(argv, options);
    } catch (const ProcessTimeout&) {
        log.warning("event=ffmpeg_decode_timeout source=" + source.string());
        return std::nullopt;
    } catch (const std::exception& error) {
        log.warning(std::string("event=ffmpeg_spawn_failed error=") + error.what());
        return std::nullopt;
    }

    std::error_code ec;
    if (result.returncode != 0 || !std::filesystem::exists(output, ec)) {
        log.warning("event=ffmpeg_decode_failed rc=" + std::to_string(result.returncode) +
                    " stderr=" + error_output_tail(result.stderr_bytes));
        return std::nullopt;
    }
    // Deliberately unguarded: ffmpeg reported success, so an unreadable
    // output is a fault worth seeing, not a reason to try another decoder.
    SoundFileData data = read_sound_file(output);
    return to_mono(std::move(data.interleaved), data.channels);
}

std::optional<std::vector<float>> decode_with_soundfile(const std::filesystem::path& source) {
    if (has_ffmpeg_only_extension(source)) return std::nullopt;
    SoundFileData data;
    try {
        data = read_sound_file(source);
    } catch (const std::exception& error) {
        log.warning(std::string("event=soundfile_decode_failed error=") + error.what());
        return std::nullopt;
    }
    std::vector<float> samples = to_mono(std::move(data.interleaved), data.channels);
    if (data.sample_rate != SAMPLE_RATE) {
        const ResampleFactors factors = resample_factors(data.sample_rate);
        if (std::max(factors.up, factors.down) > MAX_RESAMPLE_FACTOR) {
            throw SoundFileError("Error reading " + quote_text(source.string()) + ": cannot resample from " +
                                 std::to_string(data.sample_rate) + " Hz to " + std::to_string(SAMPLE_RATE) + " Hz");
        }
        samples = resample_poly(samples, factors.up, factors.down);
    }
    for (float& sample : samples) sample = std::clamp(sample, -1.0f, 1.0f);
    return samples;
}

bool has_ffmpeg_only_extension(const std::filesystem::path& source) {
    const std::string name = last_component(source);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
    const std::string extension = ascii_lower(name.substr(dot));
    return std::find(std::begin(FFMPEG_ONLY_EXTS), std::end(FFMPEG_ONLY_EXTS), extension) != std::end(FFMPEG_ONLY_EXTS);
}

std::vector<float> to_mono(std::vector<float> interleaved, int channels) {
    if (channels == 1) return interleaved;
    const std::size_t width = static_cast<std::size_t>(channels);
    const std::size_t frames = interleaved.size() / width;
    const float count = static_cast<float>(channels);
    std::vector<float> mono(frames);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const float* values = interleaved.data() + frame * width;
        float sum = 0.0f;
        for (std::size_t c = 0; c < width; ++c) sum += values[c];
        mono[frame] = sum / count;
    }
    return mono;
}

ResampleFactors resample_factors(int rate) {
    const std::int64_t divisor = std::gcd<std::int64_t, std::int64_t>(rate, SAMPLE_RATE);
    return {SAMPLE_RATE / divisor, rate / divisor};
}

std::vector<float> resample_filter(std::int64_t up, std::int64_t down) {
    if (up < 1 || down < 1 || std::max(up, down) > MAX_RESAMPLE_FACTOR) {
        throw std::invalid_argument("resampling by " + std::to_string(up) + "/" + std::to_string(down) +
                                    " is out of range");
    }
    const std::int64_t widest = std::max(up, down);
    const std::int64_t half = FILTER_HALF_LENGTH_FACTOR * widest;
    const std::size_t taps = 2 * static_cast<std::size_t>(half) + 1;
    const double cutoff = 1.0 / static_cast<double>(widest);
    const double window_norm = std::cyl_bessel_i(0.0, KAISER_BETA);

    std::vector<double> design(taps);
    for (std::size_t k = 0; k < taps; ++k) {
        const double m = static_cast<double>(k) - half;
        const double x = cutoff * m;
        const double sinc = x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double ratio = m / static_cast<double>(half);
        const double window =
            std::cyl_bessel_i(0.0, KAISER_BETA * std::sqrt(std::max(0.0, 1.0 - ratio * ratio))) / window_norm;
        design[k] = cutoff * sinc * window;
    }
    const double gain = std::accumulate(design.begin(), design.end(), 0.0);
    std::vector<float> filter(taps);
    const float scale = static_cast<float>(up);
    for (std::size_t k = 0; k < taps; ++k) filter[k] = static_cast<float>(design[k] / gain) * scale;
    return filter;
}

std::vector<float> resample_poly(std::span<const float> input, std::int64_t up, std::int64_t down) {
    const std::vector<float> filter = resample_filter(up, down);
    const std::int64_t half = FILTER_HALF_LENGTH_FACTOR * std::max(up, down);
    const std::int64_t taps = static_cast<std::int64_t>(filter.size());
    const std::int64_t n = static_cast<std::int64_t>(input.size());
    const std::int64_t out_count = (n * up + down - 1) / down;

    // Only every up-th position of the up-sampled signal holds an input
    // sample, so each output needs one phase of the filter: the taps
    // k = phase, phase + up, ... Stored reversed, each phase becomes a dot
    // product with consecutive input samples.
    std::vector<std::vector<float>> phases(static_cast<std::size_t>(up));
    for (std::int64_t phase = 0; phase < up; ++phase) {
        std::vector<float>& taps_of_phase = phases[static_cast<std::size_t>(phase)];
        for (std::int64_t k = phase; k < taps; k += up) taps_of_phase.push_back(filter[static_cast<std::size_t>(k)]);
        std::reverse(taps_of_phase.begin(), taps_of_phase.end());
    }

    std::vector<float> output(static_cast<std::size_t>(out_count));
    for (std::int64_t j = 0; j < out_count; ++j) {
        const std::int64_t position = j * down + half;
        const std::vector<float>& reversed = phases[static_cast<std::size_t>(position % up)];
        const std::int64_t length = static_cast<std::int64_t>(reversed.size());
        // Reversed tap s multiplies input sample newest - (length - 1 - s).
        const std::int64_t newest = position / up;
        const std::int64_t oldest = newest - (length - 1);
        const std::int64_t s_begin = std::max<std::int64_t>(0, -oldest);
        const std::int64_t s_end = std::min<std::int64_t>(length, n - oldest);
        double sum = 0.0;
        for (std::int64_t s = s_begin; s < s_end; ++s) {
            sum += static_cast<double>(reversed[static_cast<std::size_t>(s)]) *
                   input[static_cast<std::size_t>(oldest + s)];
        }
        output[static_cast<std::size_t>(j)] = static_cast<float>(sum);
    }
    return output;
}

std::vector<float> resample_to_sample_rate(std::span<const float> input, int rate) {
    const ResampleFactors factors = resample_factors(rate);
    return resample_poly(input, factors.up, factors.down);
}

std::int64_t duration_ms_for(std::size_t sample_count) {
    if (sample_count == 0) return 0;
    const double seconds = static_cast<double>(sample_count) / static_cast<double>(SAMPLE_RATE);
    return static_cast<std::int64_t>(round_half_even(seconds * 1000.0));
}

std::string error_output_tail(std::string_view stderr_bytes) {
    const std::u32string text = to_code_points(stderr_bytes);
    const std::size_t keep = std::min(text.size(), ERROR_OUTPUT_TAIL_CHARS);
    return to_utf8(strip(std::u32string_view(text).substr(text.size() - keep)));
}

SoundFileData read_sound_file(const std::filesystem::path& path) {
    const SoundFile file(path);
    const SF_INFO& info = file.info();
    if (info.channels <= 0 || info.samplerate <= 0) {
        throw SoundFileError("Error reading " + quote_text(path.string()) + ": invalid channel count or rate");
    }
    const std::size_t channels = static_cast<std::size_t>(info.channels);

    SoundFileData data;
    data.channels = info.channels;
    data.sample_rate = info.samplerate;

    // The announced length sizes the array once (an hour is 230 MB), but
    // reading goes on to the real end: some formats only estimate their
    // length. A header announcing far more than the file could hold is not
    // trusted with an allocation.
    std::error_code ec;
    const auto file_size = std::filesystem::file_size(path, ec);
    const std::uint64_t plausible = ec ? 0 : static_cast<std::uint64_t>(file_size) * 64;
    std::size_t expected_frames = READ_BLOCK_FRAMES;
    if (info.frames > 0 && static_cast<std::uint64_t>(info.frames) * channels <= plausible) {
        expected_frames = static_cast<std::size_t>(info.frames);
    }
    if ((info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16) {
        read_pcm16_as_float(file.get(), expected_frames, channels, data.interleaved);
    } else {
        read_float(file.get(), expected_frames, channels, data.interleaved);
    }
    if (::sf_error(file.get()) != SF_ERR_NO_ERROR) {
        throw SoundFileError("Error reading " + quote_text(path.string()) + ": " + ::sf_strerror(file.get()));
    }
    data.interleaved.shrink_to_fit();
    return data;
}

}  // namespace detail
}  // namespace vantrel_subtitles::core
