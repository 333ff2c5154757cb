/*
 * Builds test audio from words: each burst is looked up in SYNTHETIC_WORDS for its tone, added
 * into a buffer of doubles, then noise is added and the sum clamped to floats. write_wav stores
 * such samples as a 16-bit file, and the two directory functions tell where the models lie. Apart
 * from those two cached paths no state is kept between calls, so equal arguments give equal
 * samples.
 */
#include "support/synthetic_speech.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <stdexcept>

namespace vantrel_test {
namespace {

constexpr int SAMPLES_PER_MS = SPEECH_SAMPLE_RATE / 1000;
constexpr int FADE_MS = 5;

}  // namespace

double word_frequency(std::string_view word) {
    for (const SyntheticWord& known : SYNTHETIC_WORDS) {
        if (known.text == word) return known.frequency_hz;
    }
    throw std::invalid_argument("the synthetic model knows no word '" + std::string(word) + "'");
}

std::vector<float> make_speech(const std::vector<Burst>& bursts, int total_ms, float noise_amplitude) {
    if (total_ms < 0) throw std::invalid_argument("make_speech: negative total length");
    // Overlapping bursts add up here unclamped; the limit of -1..1 is applied once, after the
    // noise.
    std::vector<double> mix(static_cast<std::size_t>(total_ms) * SAMPLES_PER_MS, 0.0);
    for (const Burst& burst : bursts) {
        const double frequency = word_frequency(burst.word);
        if (burst.start_ms < 0 || burst.duration_ms < 0) throw std::invalid_argument("make_speech: negative time");
        const std::size_t first = static_cast<std::size_t>(burst.start_ms) * SAMPLES_PER_MS;
        const std::size_t length = static_cast<std::size_t>(burst.duration_ms) * SAMPLES_PER_MS;
        // A fade is 80 samples but at most half the burst, so the two fades never overlap: a 4 ms
        // burst of 64 samples fades over 32 at each end.
        const std::size_t fade = std::min<std::size_t>(FADE_MS * SAMPLES_PER_MS, length / 2);
        // A burst past the end of the buffer is cut or adds nothing. With a length of 0 the loop
        // does not run, so length - 1 - i cannot wrap around.
        for (std::size_t i = 0; i < length && first + i < mix.size(); ++i) {
            double gain = burst.amplitude;
            const std::size_t from_edge = std::min(i, length - 1 - i);
            // A raised cosine lifts the gain from near 0 at the edge to the full amplitude, which
            // avoids clicks that would spread over other frequencies.
            if (from_edge < fade) gain *= 0.5 - 0.5 * std::cos(std::numbers::pi * (from_edge + 0.5) / fade);
            mix[first + i] += gain * std::sin(2.0 * std::numbers::pi * frequency * i / SPEECH_SAMPLE_RATE);
        }
    }
    // A fixed linear congruential generator: the same noise on every platform.
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    std::vector<float> pcm(mix.size());
    for (std::size_t i = 0; i < mix.size(); ++i) {
        double value = mix[i];
        if (noise_amplitude != 0.0f) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            // The top 53 bits fill a double exactly, giving 0 up to but not including 1; the next
            // line maps that to -1..1 times the amplitude.
            const double unit = static_cast<double>(state >> 11) / static_cast<double>(1ULL << 53);
            value += noise_amplitude * (2.0 * unit - 1.0);
        }
        pcm[i] = static_cast<float>(std::clamp(value, -1.0, 1.0));
    }
    return pcm;
}

void write_wav(const std::filesystem::path& path, const std::vector<float>& pcm, int sample_rate) {
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
    // Samples beyond the 16-bit range are held at its limits instead of wrapping to the opposite
    // sign.
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    const sf_count_t written = sf_write_float(file, pcm.data(), static_cast<sf_count_t>(pcm.size()));
    // The message must be copied before sf_close frees the handle it belongs to.
    const std::string error = sf_strerror(file);
    sf_close(file);
    if (written != static_cast<sf_count_t>(pcm.size())) {
        throw std::runtime_error("cannot write " + path.string() + ": " + error);
    }
}

const std::filesystem::path& synthetic_model_dir() {
    // Being static, the path outlives the call, so the returned reference stays valid.
    static const std::filesystem::path dir = VANTREL_TEST_MODEL_DIR;
    return dir;
}

const std::filesystem::path& broken_models_dir() {
    static const std::filesystem::path dir = VANTREL_BROKEN_MODELS_DIR;
    return dir;
}

}  // namespace vantrel_test
