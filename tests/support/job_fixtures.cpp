/*
 * Makes the input of whole-file jobs and reads back their output. Bursts become samples and then a
 * WAV file, which ffmpeg encodes when another extension is asked for. In the other direction, SRT
 * text becomes cues with times in milliseconds, and plain text becomes words, so tests can compare
 * values instead of formatting.
 */
#include "support/job_fixtures.h"

#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "vantrel_subtitles/core/ffmpeg_runtime.h"
#include "vantrel_subtitles/core/subprocess_utils.h"
#include "vantrel_subtitles/core/temporary_directory.h"

namespace vantrel_test {

namespace fs = std::filesystem;

void write_speech_file(const fs::path& path, const std::vector<Burst>& bursts, int total_ms) {
    const std::vector<float> pcm = make_speech(bursts, total_ms);
    if (path.extension() == ".wav") {
        write_wav(path, pcm);
        return;
    }
    const vantrel_subtitles::core::TemporaryDirectory work("vantrel-test-media-");
    const fs::path wav = work.path() / "speech.wav";
    write_wav(wav, pcm);
    const std::optional<fs::path> ffmpeg = vantrel_subtitles::core::resolve_ffmpeg_executable();
    if (!ffmpeg) throw std::runtime_error("ffmpeg not found");
    std::vector<std::string> argv{ffmpeg->string(), "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    const std::string extension = path.extension().string();
    if (extension == ".mp4") {
        // A film: a small picture track beside the sound.
        for (const char* arg : {"-f", "lavfi", "-i", "color=c=black:s=64x48:r=5"}) argv.emplace_back(arg);
    }
    argv.insert(argv.end(), {"-i", wav.string()});
    // The picture source was added first, so it is input 0 and the WAV is input 1. The picture has
    // no end of its own; -shortest stops the film with the sound.
    if (extension == ".mp4") {
        for (const char* arg : {"-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-shortest"}) argv.emplace_back(arg);
    }
    if (extension == ".m4a" || extension == ".mp4") {
        argv.insert(argv.end(), {"-c:a", "aac", "-b:a", "96k"});
    } else if (extension == ".mkv") {
        argv.insert(argv.end(), {"-c:a", "libopus", "-b:a", "64k"});
    } else {
        // Thrown before ffmpeg is started, so a new extension needs its own branch here.
        throw std::runtime_error("no encoding known for " + path.string());
    }
    argv.push_back(path.string());
    const auto result = vantrel_subtitles::core::run_captured(argv, {.timeout = std::chrono::minutes(5)});
    if (result.returncode != 0) throw std::runtime_error("ffmpeg failed: " + result.stderr_bytes);
}

namespace {

// Reads four groups from index first: hours, minutes, seconds, milliseconds. 00:01:02,345 gives
// ((0 * 60 + 1) * 60 + 2) * 1000 + 345 = 62345.
std::int64_t srt_time_ms(const std::smatch& m, int first) {
    const auto part = [&](int i) { return std::stoll(m[first + i].str()); };
    return ((part(0) * 60 + part(1)) * 60 + part(2)) * 1000 + part(3);
}

}  // namespace

std::vector<SrtCue> parse_srt(const std::string& document) {
    // Groups 1 to 4 hold the start time and 5 to 8 the end time.
    static const std::regex timing(R"((\d+):(\d\d):(\d\d),(\d\d\d) --> (\d+):(\d\d):(\d\d),(\d\d\d))");
    std::vector<SrtCue> cues;
    std::istringstream in(document);
    std::string line;
    while (std::getline(in, line)) {
        // Extra blank lines between cues are skipped.
        if (line.empty()) continue;
        SrtCue cue;
        cue.index = std::stoll(line);
        std::string times;
        std::smatch m;
        // regex_match needs the whole line to fit, so anything after the end time is refused.
        if (!std::getline(in, times) || !std::regex_match(times, m, timing)) {
            throw std::runtime_error("not an SRT timing line: " + times);
        }
        cue.start_ms = srt_time_ms(m, 1);
        cue.end_ms = srt_time_ms(m, 5);
        // A blank line or the end of the document closes the cue, so the last one needs no blank
        // line after it.
        while (std::getline(in, line) && !line.empty()) {
            cue.text += (cue.text.empty() ? "" : "\n") + line;
        }
        cues.push_back(cue);
    }
    return cues;
}

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    // Extraction skips runs of whitespace, so no empty words appear and blank text gives an empty
    // list.
    std::istringstream in(text);
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

}  // namespace vantrel_test
