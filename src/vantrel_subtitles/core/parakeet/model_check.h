#pragma once

// Checks of a transducer model directory made before the recogniser library
// sees it. The library ends the whole process (exit status 255) instead of
// reporting an error when the tokens file or the encoder's metadata is not
// what it expects, or when the joiner's output does not fit the vocabulary;
// it aborts the process at the first decode when the token table lacks a
// number the decoder can give, or when a GigaAM model's features do not fit
// its encoder; and networks whose sizes disagree with the metadata load fine
// but fail at every decode. These checks find such faults at the load,
// reading the files by the library's own rules, so that a broken model
// directory becomes an ordinary initialisation error. Internal to
// core/parakeet.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantrel_subtitles::core::parakeet {

// The feature size the recogniser is configured with for every model, and so
// the one a model must fit both to load and to be staged.
inline constexpr int FEATURE_DIM = 80;

struct TransducerModelFiles {
    std::filesystem::path encoder;
    std::filesystem::path decoder;
    std::filesystem::path joiner;
    std::filesystem::path tokens;
};

// Throws std::runtime_error whose message names the file and the fault; it
// quotes no more than the start of a long line or value. Only regular files
// are opened.
// `feature_dim` is the feature size the recogniser is configured with.
void check_transducer_model(const TransducerModelFiles& files, int feature_dim);

// What the checks read from an ONNX file: its metadata and the signature of
// its graph (inputs that are initializers left out, as the runtime does).
inline constexpr std::int32_t ONNX_FLOAT = 1;
inline constexpr std::int32_t ONNX_INT32 = 6;
inline constexpr std::int32_t ONNX_INT64 = 7;

struct OnnxValueInfo {
    std::string name;
    std::int32_t elem_type = 0;  // 0 when not declared
    bool has_shape = false;
    std::vector<std::optional<std::int64_t>> dims;  // none for a symbolic or unknown size
};

struct OnnxModelSummary {
    std::vector<std::pair<std::string, std::string>> metadata;
    std::vector<OnnxValueInfo> inputs;
    std::vector<OnnxValueInfo> outputs;

    // The last value stored under `key`, none when there is none.
    std::optional<std::string> metadata_value(const std::string& key) const;
};

// Reads the summary without loading the weights (they are skipped, so a
// large model costs little). Throws std::runtime_error when the file cannot
// be read or is not a well-formed ONNX model, and, without opening it, when
// it is not a regular file (after following links).
OnnxModelSummary read_onnx_summary(const std::filesystem::path& path);

}  // namespace vantrel_subtitles::core::parakeet
