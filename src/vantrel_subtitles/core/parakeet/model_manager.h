#pragma once

// Finding the Parakeet model directories the recogniser can load, and copying
// a model of the read-only models directory into the user models directory
// before it is used, so that the recogniser always loads from a place the
// user can write.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_subtitles::core::parakeet {

// The layout of a model directory. A directory is a model directory when an
// entry named TOKENS_FILE exists in it; the recogniser loads the three
// networks beside it, and MODEL_CONFIG_FILE may name the model type.
inline constexpr char TOKENS_FILE[] = "tokens.txt";
inline constexpr char ENCODER_FILE[] = "encoder.int8.onnx";
inline constexpr char DECODER_FILE[] = "decoder.int8.onnx";
inline constexpr char JOINER_FILE[] = "joiner.int8.onnx";
inline constexpr char MODEL_CONFIG_FILE[] = "config.json";
inline constexpr char DEFAULT_MODEL_TYPE[] = "nemo_transducer";
inline constexpr char LOCATION_INSTALLED[] = "installed";
inline constexpr char LOCATION_BUNDLED[] = "bundled";

struct ParakeetModelInfo {
    std::string name;            // the model directory's last path component
    std::filesystem::path path;  // built on the root exactly as the caller gave it
    std::string location;        // LOCATION_INSTALLED or LOCATION_BUNDLED
    std::string model_type;      // from "config.json", DEFAULT_MODEL_TYPE otherwise
    std::string quantization;    // "int8" or empty

    bool operator==(const ParakeetModelInfo&) const = default;
};

// Looks at the disk afresh at every call and keeps nothing but its two
// paths, so a model added or removed is seen at the next call. Stagers of
// one model, in this process or in others, take turns under an advisory
// lock on a file beside the staging folders in the user models directory.
class ParakeetModelManager {
public:
    // Creates the user models directory with its parents; throws OsError
    // when it cannot. The read-only directory is not touched.
    ParakeetModelManager(std::filesystem::path models_dir, std::filesystem::path bundled_dir);

    const std::filesystem::path& models_dir() const { return models_dir_; }
    const std::filesystem::path& bundled_dir() const { return bundled_dir_; }

    // The installed models, then the read-only models that no installed model
    // of the same name hides. A root that does not exist gives nothing; other
    // file-system errors while listing throw OsError.
    std::vector<ParakeetModelInfo> available_models() const;

    // The model to load: the one named `preferred` (trimmed; empty means
    // none), else the first available one; none when there is no model at
    // all. A read-only model is copied into the user models directory first;
    // when that fails, a warning is logged and the read-only record returned.
    // A read-only model that lacks one of its networks or fails the model
    // check is returned as it is, without a warning, and copied once it is
    // mended; a copy already staged is used whatever it holds. A read-only
    // model holding an entry that cannot be copied (a dangling link, an
    // unreadable file, a FIFO, a link to a folder that holds it) is refused
    // before anything is copied.
    std::optional<ParakeetModelInfo> ensure_model(std::string_view preferred) const;

private:
    std::filesystem::path models_dir_;
    std::filesystem::path bundled_dir_;
};

// The model directories of one root (the root itself, then its immediate
// subdirectories in code-point order of their names). Internal.
std::vector<ParakeetModelInfo> discover_models(const std::filesystem::path& base_dir, const std::string& location);

// The "model_type" of a model directory's "config.json"; DEFAULT_MODEL_TYPE
// when the file is missing, unreadable, not strict UTF-8 JSON, not an object,
// or its member is absent, false-like or blank. Never throws.
std::string read_model_type(const std::filesystem::path& model_path);

// "int8" when an entry directly inside matches "*.int8.onnx" (case-sensitive,
// a leading dot included), else empty. Never throws.
std::string detect_quantization(const std::filesystem::path& model_path);

}  // namespace vantrel_subtitles::core::parakeet
