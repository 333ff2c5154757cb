#include "vantrel_subtitles/core/parakeet/model_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/synthetic_speech.h"
#include "vantrel_subtitles/core/temporary_directory.h"

namespace vantrel_subtitles::core::parakeet {
namespace {

namespace fs = std::filesystem;

TransducerModelFiles files_of(const fs::path& dir) {
    return {dir / "encoder.int8.onnx", dir / "decoder.int8.onnx", dir / "joiner.int8.onnx", dir / "tokens.txt"};
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void write_file(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// The check's message, or "passes" when it finds nothing.
std::string verdict(const TransducerModelFiles& files) {
    try {
        check_transducer_model(files, 80);
        return "passes";
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

std::string dims_of(const OnnxValueInfo& info) {
    std::string text;
    for (const auto& dim : info.dims) text += (dim ? std::to_string(*dim) : std::string("?")) + " ";
    return text;
}

TEST(ModelCheck, TheSyntheticModelsSignatureAndMetadataAreReadWithoutLoadingIt) {
    const fs::path dir = vantrel_test::synthetic_model_dir();
    const OnnxModelSummary encoder = read_onnx_summary(dir / "encoder.int8.onnx");
    EXPECT_EQ(encoder.metadata_value("vocab_size"), "10");
    EXPECT_EQ(encoder.metadata_value("subsampling_factor"), "8");
    EXPECT_EQ(encoder.metadata_value("normalize_type"), "");
    EXPECT_EQ(encoder.metadata_value("no such key"), std::nullopt);
    ASSERT_EQ(encoder.inputs.size(), 2u);
    EXPECT_EQ(encoder.inputs[0].name, "audio_signal");
    EXPECT_EQ(encoder.inputs[0].elem_type, ONNX_FLOAT);
    EXPECT_EQ(dims_of(encoder.inputs[0]), "? 80 ? ");
    EXPECT_EQ(encoder.inputs[1].elem_type, ONNX_INT64);
    ASSERT_EQ(encoder.outputs.size(), 2u);
    EXPECT_EQ(dims_of(encoder.outputs[0]), "? 20 ? ");

    const OnnxModelSummary decoder = read_onnx_summary(dir / "decoder.int8.onnx");
    ASSERT_EQ(decoder.inputs.size(), 4u);
    EXPECT_EQ(decoder.inputs[0].elem_type, ONNX_INT32);
    EXPECT_EQ(dims_of(decoder.inputs[2]), "1 ? 8 ");
    EXPECT_EQ(decoder.outputs.size(), 4u);

    const OnnxModelSummary joiner = read_onnx_summary(dir / "joiner.int8.onnx");
    ASSERT_EQ(joiner.outputs.size(), 1u);
    EXPECT_EQ(dims_of(joiner.outputs[0]), "? 1 1 20 ");
    EXPECT_TRUE(joiner.metadata.empty());

    EXPECT_EQ(verdict(files_of(dir)), "passes");
}

TEST(ModelCheck, AFileThatIsNotAWholeOnnxModelIsRefused) {
    const TemporaryDirectory dir;
    const std::string encoder = read_file(vantrel_test::synthetic_model_dir() / "encoder.int8.onnx");
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"text", "this is not a model\n"},
        {"first half", encoder.substr(0, encoder.size() / 2)},
        {"all but the last byte", encoder.substr(0, encoder.size() - 1)},
        {"metadata only", std::string("\x72\x05\x0a\x01k\x12\x00", 7)},
    };
    for (const auto& [name, content] : cases) {
        const fs::path file = dir.path() / name;
        write_file(file, content);
        EXPECT_THROW(read_onnx_summary(file), std::runtime_error) << name;
    }
    EXPECT_THROW(read_onnx_summary(dir.path() / "missing"), std::runtime_error);
}

TEST(ModelCheck, ATokensFileTheLibraryWouldDieOnIsRefusedWithItsFault) {
    const TemporaryDirectory dir;
    const fs::path model = dir.path() / "model";
    fs::copy(vantrel_test::synthetic_model_dir(), model);
    const std::string good = read_file(model / "tokens.txt");
    // The good file with each (from, to) replacement made in turn.
    const auto edited = [&](std::vector<std::pair<std::string, std::string>> edits) {
        std::string text = good;
        for (const auto& [from, to] : edits) text.replace(text.find(from), from.size(), to);
        return text;
    };
    const auto replaced = [&](const std::string& from, const std::string& to) { return edited({{from, to}}); };
    struct Case {
        const char* name;
        std::string tokens;
        std::string expected;  // the message, or "passes"
    };
    const std::vector<Case> cases = {
        {"as written", good, "passes"},
        {"Windows line ends and a blank line", replaced("<unk> 0\n", "<unk> 0\r\n\r\n"), "passes"},
        {"no blank token", replaced("<blk> 10", "<blank> 10"), "tokens.txt has no blank token '<blk>'"},
        {"blank not last", edited({{"<blk> 10", "<blk> 0"}, {"<unk> 0", "<unk> 10"}}),
         "tokens.txt numbers '<blk>' 0, but it must be the last token, 10"},
        {"one token too many", good + "extra 11\n",
         "tokens.txt holds 12 tokens, but the encoder's vocab_size 10 needs 11 with '<blk>'"},
        {"one token too few", replaced(", 9\n", ""),
         "tokens.txt holds 10 tokens, but the encoder's vocab_size 10 needs 11 with '<blk>'"},
        {"gap in the numbers", replaced("s 7", "s 17"), "tokens.txt numbers a token 17, beyond the last, 10"},
        {"token without number", replaced("s 7", "s"), "tokens.txt line 8 is not a token followed by its number: 's'"},
        // The library reads a line holding only a number as the blank-space token.
        {"number alone", replaced("s 7", "7"), "passes"},
        {"number alone after blanks", replaced("s 7", "  7"), "passes"},
        {"three fields", replaced("s 7", "s 7 x"), "tokens.txt line 8 is not a token followed by its number: 's 7 x'"},
        {"number not whole", replaced("s 7", "s seven"),
         "tokens.txt line 8 is not a token followed by its number: 's seven'"},
        {"negative number", replaced("s 7", "s -7"), "tokens.txt line 8 is not a token followed by its number: 's -7'"},
        {"number used twice", replaced("s 7", "s 6"), "tokens.txt gives the number 6 to two tokens"},
        {"empty", "", "tokens.txt holds no tokens"},
    };
    for (const Case& c : cases) {
        write_file(model / "tokens.txt", c.tokens);
        EXPECT_EQ(verdict(files_of(model)), c.expected) << c.name;
    }
}

TEST(ModelCheck, EachBrokenModelIsRefusedWithWhatIsWrongWithIt) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"missing-vocab-size", "encoder.int8.onnx lacks the metadata entry 'vocab_size'"},
        {"missing-pred-hidden", "encoder.int8.onnx lacks the metadata entry 'pred_hidden'"},
        {"unreadable-subsampling", "encoder.int8.onnx metadata 'subsampling_factor' is not a positive whole number: 'eight'"},
        {"negative-rnn-layers", "encoder.int8.onnx metadata 'pred_rnn_layers' is not a positive whole number: '-1'"},
        {"unknown-normalisation",
         "encoder.int8.onnx metadata 'normalize_type' names a feature normalisation the recogniser lacks: 'bogus'"},
        {"not-marked-tdt",
         "joiner.int8.onnx gives 20 scores per step, but a transducer without durations needs exactly 11 (the "
         "encoder's metadata 'url' does not mark it as TDT)"},
        {"vocabulary-mismatch", "tokens.txt holds 11 tokens, but the encoder's vocab_size 9 needs 10 with '<blk>'"},
        {"state-size-mismatch",
         "decoder.int8.onnx input 'states.1' has shape (1, ?, 8), but the encoder's pred_hidden is 16"},
        {"feature-size-mismatch",
         "encoder.int8.onnx input 'audio_signal' has shape (?, 80, ?), but the feature size is 64"},
        // Well-formed as far as these checks see: the library itself refuses it.
        {"unknown-operator", "passes"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(verdict(files_of(vantrel_test::broken_models_dir() / name)), expected) << name;
    }
}

}  // namespace
}  // namespace vantrel_subtitles::core::parakeet
