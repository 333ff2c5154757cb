#pragma once

// Turns any media file, audio or video, into one array of mono 32-bit float
// samples at SAMPLE_RATE. First through ffmpeg (located anew for every file)
// into a temporary 16-bit WAV file that libsndfile reads back; when that
// gives nothing, through libsndfile reading the file itself, mixed to mono,
// resampled and clipped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_subtitles::core {

struct LoadedAudio {
    // Mono samples at SAMPLE_RATE; may be empty.
    std::vector<float> pcm;
    // Length of pcm in milliseconds, rounded half to even; 0 when empty.
    std::int64_t duration_ms;
};

// libsndfile could not open or read a file. Its message is libsndfile's:
// "Error opening 'path': Format not recognised." and the like.
class SoundFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decodes `source`. Throws TranscriptionError "File not found: <path>" when
// it does not exist, and "Could not read audio from '<name>'. Install ffmpeg
// or supply a supported audio file (WAV, FLAC, OGG, MP3) or a video file."
// when neither decoder gives samples. Passes through unchanged: the errors of
// locating ffmpeg, a failure to create the temporary directory, the
// SoundFileError of reading back ffmpeg's own WAV output or of a sample rate
// the fallback reader cannot convert, and an OsError of the existence test
// other than "missing".
LoadedAudio load_audio_pcm(const std::filesystem::path& source);

namespace detail {

// Files with these extensions are never handed to libsndfile.
inline constexpr std::string_view FFMPEG_ONLY_EXTS[] = {".m4a", ".mp4", ".m4v",  ".aac", ".mov", ".wma", ".mpeg",
                                                        ".avi", ".mpg", ".opus", ".flv", ".wmv", ".mkv", ".webm"};
inline constexpr std::chrono::seconds FFMPEG_DECODE_TIMEOUT{3600};
inline constexpr char TEMPORARY_DIRECTORY_PREFIX[] = "vantrel-subtitles-";
inline constexpr char DECODED_FILE_NAME[] = "decoded.wav";

// The ffmpeg path: none when ffmpeg is not found, times out, cannot start,
// fails or writes no output (each but the first logs a warning). The time
// limit is a parameter only so that tests need not wait an hour.
std::optional<std::vector<float>> decode_with_ffmpeg(const std::filesystem::path& source,
                                                     std::chrono::milliseconds timeout = FFMPEG_DECODE_TIMEOUT);

// The libsndfile path: none for the ffmpeg-only extensions (silently) and
// for a file libsndfile cannot read (with a warning). A file whose rate
// needs a filter beyond MAX_RESAMPLE_FACTOR is refused with a SoundFileError
// naming it, which the caller receives.
std::optional<std::vector<float>> decode_with_soundfile(const std::filesystem::path& source);

// True when the lower-cased extension of the last component is one of
// FFMPEG_ONLY_EXTS. ".mp4" alone and "name." have no extension.
bool has_ffmpeg_only_extension(const std::filesystem::path& source);

// Frames x channels interleaved samples to one value per frame, the mean of
// the channels in single precision. One channel comes back as it is.
std::vector<float> to_mono(std::vector<float> interleaved, int channels);

// The largest max(up, down) whose filter is built: 2,000,001 taps (8 MB).
// Every recording rate in use, 8 kHz to 768 kHz, needs at most 12,801 taps
// (11,025 Hz); odd rates such as 44,056 Hz (5,507 / 2,000) or 47,952 Hz
// (2,997 / 1,000) stay far below too. A rate beyond it comes from a damaged
// or made-up header, and its filter could take gigabytes.
inline constexpr std::int64_t MAX_RESAMPLE_FACTOR = 100'000;

struct ResampleFactors {
    std::int64_t up;
    std::int64_t down;
};

// From `rate` (above 0) to SAMPLE_RATE: SAMPLE_RATE / g and rate / g, g
// their greatest common divisor.
ResampleFactors resample_factors(int rate);

// The low-pass filter of resample_poly: 2 x 10 x max(up, down) + 1 taps,
// a Kaiser-windowed sinc (beta 5.0) with unit gain at zero frequency,
// rounded to single precision and multiplied by up. Throws
// std::invalid_argument when up or down is below 1 or max(up, down) exceeds
// MAX_RESAMPLE_FACTOR.
std::vector<float> resample_filter(std::int64_t up, std::int64_t down);

// Rational resampling by up / down with that filter, the filter's delay
// removed and the input taken as zeros beyond both ends;
// ceil(n x up / down) output samples. Throws as resample_filter.
std::vector<float> resample_poly(std::span<const float> input, std::int64_t up, std::int64_t down);

// From `rate` to SAMPLE_RATE by resample_factors(rate).
std::vector<float> resample_to_sample_rate(std::span<const float> input, int rate);

// Sample count to milliseconds: count / 16000.0 * 1000.0, rounded half to
// even.
std::int64_t duration_ms_for(std::size_t sample_count);

// The end of ffmpeg's error output for a log record: decoded as UTF-8 (bad
// bytes become U+FFFD), the last 500 characters, then trimmed.
std::string error_output_tail(std::string_view stderr_bytes);

// A whole file read through libsndfile as normalised 32-bit floats.
struct SoundFileData {
    std::vector<float> interleaved;
    int channels = 1;
    int sample_rate = 0;
};
// Throws SoundFileError.
SoundFileData read_sound_file(const std::filesystem::path& path);

}  // namespace detail
}  // namespace vantrel_subtitles::core
