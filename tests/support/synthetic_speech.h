#pragma once

// "Speech" for the synthetic recogniser model that the build writes with
// tools/make_test_model.py, and where to find that model.
//
// The model hears tone bursts. A burst of a word's tone gives that word's
// token once; silence, low noise and any broadband noise give nothing.
//
//   word (Burst::word)  token         tone
//   "hello"             "▁hello"       500 Hz
//   "world"             "▁world"       750 Hz
//   "good"              "▁good"       1100 Hz
//   "morning"           "▁morning"    1550 Hz
//   "vantrel"           "▁vantrel"    2150 Hz
//   "subtitles"         "▁subtitles"  2950 Hz
//   "s"                 "s"           4000 Hz  (continues the word before)
//   "."                 "."           5400 Hz  (continues the word before)
//   ","                 ","           6600 Hz  (continues the word before)
//
// "▁" (U+2581) marks a token that starts a word; the recogniser reports such
// tokens with a leading blank (" hello") and its text without it.
//
// Timing, in the model's 80 ms encoder frames:
//   * A token's timestamp is the start of the frame in which its burst
//     starts: exactly the burst's start when that is a multiple of 80 ms
//     (0, 80, 160, ...), otherwise up to 80 ms before it (a burst at 130 ms
//     gives 0.08 s, at 777 ms gives 0.72 s).
//   * Its duration follows the burst's length, rounded to whole frames: 1 to
//     8 frames (0.08 s to 0.64 s); a 320 ms burst gives 0.32 s, any burst of
//     640 ms or more gives 0.64 s.
//   * Bursts of the same word need at least 160 ms of silence between them
//     to count twice; bursts of different words may touch.
//   * Amplitudes from 0.003 to 1.0 are heard alike.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_test {

struct SyntheticWord {
    std::string_view text;   // as Burst::word and as it reads in a transcript
    std::string_view token;  // the model's token
    double frequency_hz;     // the tone that says it
};

inline constexpr SyntheticWord SYNTHETIC_WORDS[] = {
    {"hello", "\u2581hello", 500.0},
    {"world", "\u2581world", 750.0},
    {"good", "\u2581good", 1100.0},
    {"morning", "\u2581morning", 1550.0},
    {"vantrel", "\u2581vantrel", 2150.0},
    {"subtitles", "\u2581subtitles", 2950.0},
    {"s", "s", 4000.0},
    {".", ".", 5400.0},
    {",", ",", 6600.0},
};

// One encoder frame of the synthetic model, in milliseconds.
inline constexpr int MODEL_FRAME_MS = 80;
inline constexpr int SPEECH_SAMPLE_RATE = 16000;

struct Burst {
    std::string word;  // a SYNTHETIC_WORDS text
    int start_ms = 0;
    int duration_ms = 320;
    float amplitude = 0.3f;
};

// `total_ms` of 16 kHz mono samples: silence (or white noise of the given
// peak amplitude) with the bursts added, each a sine with 5 ms fades,
// clipped to -1..1. Deterministic. Throws std::invalid_argument for an
// unknown word or a negative time.
std::vector<float> make_speech(const std::vector<Burst>& bursts, int total_ms, float noise_amplitude = 0.0f);

// The tone of a SYNTHETIC_WORDS text; throws std::invalid_argument otherwise.
double word_frequency(std::string_view word);

// Writes mono 16-bit PCM WAV with libsndfile; throws std::runtime_error.
void write_wav(const std::filesystem::path& path, const std::vector<float>& pcm, int sample_rate = SPEECH_SAMPLE_RATE);

// The synthetic model's directory in the build tree (its name is the model's
// name: "parakeet-tdt-synthetic").
const std::filesystem::path& synthetic_model_dir();

// Folders of complete models that the recogniser library would end the
// process on, one per case of BROKEN_VARIANTS in tools/make_test_model.py.
const std::filesystem::path& broken_models_dir();

}  // namespace vantrel_test
