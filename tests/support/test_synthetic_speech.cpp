/*
 * Checks the synthetic speech helpers: where bursts sound and how loud, that noise repeats
 * exactly, which input is refused, that a written WAV reads back, and that the model folder is
 * complete. The level checks go through peak(), which measures a stretch of samples given in
 * milliseconds.
 */
#include "support/synthetic_speech.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "vantrel_subtitles/core/temporary_directory.h"

namespace vantrel_test {
namespace {

// The range is half open, at 16 samples per millisecond. There is no bounds check: to_ms * 16 must
// not exceed the number of samples.
float peak(const std::vector<float>& pcm, int from_ms, int to_ms) {
    float value = 0.0f;
    for (int i = from_ms * 16; i < to_ms * 16; ++i) value = std::max(value, std::abs(pcm[static_cast<std::size_t>(i)]));
    return value;
}

TEST(SyntheticSpeech, BurstsSoundOnlyWhereTheyArePlacedAtTheirAmplitude) {
    // "hello" fills 100 to 300 ms at 0.5, "s" 600 to 700 ms at the default 0.3.
    const std::vector<float> pcm = make_speech({{"hello", 100, 200, 0.5f}, {"s", 600, 100}}, 1000);
    ASSERT_EQ(pcm.size(), 16000u);
    EXPECT_EQ(peak(pcm, 0, 100), 0.0f);
    // The range starts and ends 10 ms inside the burst, clear of its 5 ms fades, so the full
    // amplitude is reached.
    EXPECT_NEAR(peak(pcm, 110, 290), 0.5f, 0.01f);
    EXPECT_EQ(peak(pcm, 300, 600), 0.0f);
    EXPECT_NEAR(peak(pcm, 610, 690), 0.3f, 0.01f);
    EXPECT_EQ(peak(pcm, 700, 1000), 0.0f);
    // A burst running past the end is cut there.
    EXPECT_EQ(make_speech({{"world", 900, 500}}, 1000).size(), 16000u);
}

TEST(SyntheticSpeech, NoiseIsBoundedAndTheSameEveryTime) {
    const std::vector<float> first = make_speech({}, 500, 0.01f);
    EXPECT_EQ(first, make_speech({}, 500, 0.01f));
    EXPECT_LE(peak(first, 0, 500), 0.01f);
    // A lower bound as well: among 8000 samples some must come close to the limit, so noise that
    // is far too quiet fails too.
    EXPECT_GT(peak(first, 0, 500), 0.009f);
    // Loud enough mixes are clipped, never beyond full scale.
    EXPECT_EQ(peak(make_speech({{"good", 0, 100, 0.9f}, {"good", 0, 100, 0.9f}}, 100), 0, 100), 1.0f);
}

TEST(SyntheticSpeech, UnknownWordsAndNegativeTimesAreRefused) {
    EXPECT_THROW(make_speech({{"goodbye", 0, 100}}, 1000), std::invalid_argument);
    // The word is a known one, so the exception can only come from the negative time.
    EXPECT_THROW(make_speech({{"hello", -5, 100}}, 1000), std::invalid_argument);
    EXPECT_THROW(make_speech({}, -1), std::invalid_argument);
    EXPECT_EQ(word_frequency("morning"), 1550.0);
    // Words are looked up by their text; the token form with its marker is not accepted.
    EXPECT_THROW(word_frequency("\u2581hello"), std::invalid_argument);
}

TEST(SyntheticSpeech, WrittenWavReadsBackAsSixteenBitMonoAtItsRate) {
    const vantrel_subtitles::core::TemporaryDirectory dir;
    const std::vector<float> pcm = make_speech({{"vantrel", 0, 250}}, 500);
    write_wav(dir.path() / "speech.wav", pcm);
    SF_INFO info{};
    SNDFILE* file = sf_open((dir.path() / "speech.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    std::vector<float> back(static_cast<std::size_t>(info.frames));
    sf_read_float(file, back.data(), info.frames);
    sf_close(file);
    EXPECT_EQ(info.samplerate, 16000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_EQ(back.size(), pcm.size());
    // Every 97th sample is compared, 83 of the 8000. The tolerance is one 16-bit step plus a
    // little for float rounding.
    for (std::size_t i = 0; i < pcm.size(); i += 97) EXPECT_NEAR(back[i], pcm[i], 1.0 / 32768 + 1e-6) << i;
    // The parent folder does not exist, so opening the file for writing fails.
    EXPECT_THROW(write_wav(dir.path() / "no-such-folder" / "x.wav", pcm), std::runtime_error);
}

TEST(SyntheticSpeech, TheModelDirectoryHoldsTheFourModelFiles) {
    for (const char* file : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(synthetic_model_dir() / file)) << file;
    }
    EXPECT_EQ(synthetic_model_dir().filename(), "parakeet-tdt-synthetic");
}

}  // namespace
}  // namespace vantrel_test
