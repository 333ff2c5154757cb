#include "vantrel_subtitles/core/parakeet/model_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/synthetic_speech.h"
#include "vantrel_subtitles/core/temporary_directory.h"

namespace vantrel_subtitles::core::parakeet {
namespace {

namespace fs = std::filesystem;
using vantrel_test::read_file;
using vantrel_test::write_file;

TransducerModelFiles files_of(const fs::path& dir) {
    return {dir / "encoder.int8.onnx", dir / "decoder.int8.onnx", dir / "joiner.int8.onnx", dir / "tokens.txt"};
}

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

// Every table row prints as its name.
template <typename Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// A copy of the synthetic model to spoil one file of.
class SyntheticModelCopy : public ::testing::Test {
protected:
    void SetUp() override { fs::copy(vantrel_test::synthetic_model_dir(), model); }

    const TemporaryDirectory dir;
    const fs::path model = dir.path() / "model";
};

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

TEST_F(SyntheticModelCopy, AModelFileThatIsAFolderIsNamedInTheRefusal) {
    fs::remove(model / "tokens.txt");
    fs::create_directory(model / "tokens.txt");
    EXPECT_EQ(verdict(files_of(model)), "tokens.txt is a folder, not a file");

    fs::remove(model / "encoder.int8.onnx");
    fs::create_directory(model / "encoder.int8.onnx");
    EXPECT_EQ(verdict(files_of(model)), "encoder.int8.onnx is not a readable ONNX model: it is a folder");
}

// --- the tokens file ---------------------------------------------------------------

struct TokensCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> edits = {};  // (from, to) in the synthetic model's file
    std::string appended = "";                                    // then added at the end
    std::optional<std::string> whole = std::nullopt;              // the whole file instead
    std::string expected;                                         // the check's message, or "passes"
};

class TokensFile : public SyntheticModelCopy, public ::testing::WithParamInterface<TokensCase> {};

// The library ends the process on every file refused here, or (a number
// outside the table) on the first decode that gives the missing token.
TEST_P(TokensFile, IsReadAsTheRecogniserLibraryReadsIt) {
    const TokensCase& c = GetParam();
    std::string text = read_file(model / "tokens.txt");
    for (const auto& [from, to] : c.edits) {
        ASSERT_NE(text.find(from), std::string::npos) << from;
        text.replace(text.find(from), from.size(), to);
    }
    write_file(model / "tokens.txt", c.whole.value_or(text + c.appended));
    EXPECT_EQ(verdict(files_of(model)), c.expected);
}

const char* const kNotANumber = "tokens.txt line 8 is not a token followed by its number: ";
const char* const kTenTokens = "tokens.txt holds 10 tokens, but the encoder's vocab_size 10 needs 11 with '<blk>'";

INSTANTIATE_TEST_SUITE_P(
    Table, TokensFile,
    ::testing::Values(
        TokensCase{.name = "AsWritten", .expected = "passes"},
        TokensCase{
            .name = "WindowsLineEndsAndABlankLine", .edits = {{"<unk> 0\n", "<unk> 0\r\n\r\n"}}, .expected = "passes"},
        TokensCase{.name = "AnyAsciiBlanksAroundAndBetweenTheFields",
                   .edits = {{"s 7", "\t s\t\v7 \f"}},
                   .expected = "passes"},
        TokensCase{.name = "NoBlankToken",
                   .edits = {{"<blk> 10", "<blank> 10"}},
                   .expected = "tokens.txt has no blank token '<blk>'"},
        TokensCase{.name = "BlankNotLast",
                   .edits = {{"<blk> 10", "<blk> 0"}, {"<unk> 0", "<unk> 10"}},
                   .expected = "tokens.txt numbers '<blk>' 0, but it must be the last token, 10"},
        TokensCase{.name = "OfTwoBlankLinesTheFirstCountsAndIsNotLast",
                   .edits = {{"s 7", "<blk> 7"}},
                   .expected = "tokens.txt numbers '<blk>' 7, but it must be the last token, 10 (2 lines name "
                               "'<blk>', and the first counts)"},
        TokensCase{.name = "OfTwoBlankLinesTheSecondIsIgnored", .appended = "<blk> 3\n", .expected = "passes"},
        TokensCase{.name = "OneTokenTooMany",
                   .appended = "extra 11\n",
                   .expected = "tokens.txt holds 12 tokens, but the encoder's vocab_size 10 needs 11 with '<blk>'"},
        TokensCase{.name = "OneTokenTooFew", .edits = {{", 9\n", ""}}, .expected = kTenTokens},
        TokensCase{.name = "ANumberGivenTwiceCountsOnce",
                   .edits = {{"s 7", "s 6"}},
                   .expected = std::string(kTenTokens) +
                               "; the number 6 on line 8 was given before, and only its first line counts"},
        TokensCase{.name = "GapInTheNumbers",
                   .edits = {{"s 7", "s 17"}},
                   .expected = "tokens.txt numbers a token 17, beyond the last, 10"},
        TokensCase{.name = "NegativeNumber",
                   .edits = {{"s 7", "s -7"}},
                   .expected = "tokens.txt numbers a token -7, below the first, 0"},
        TokensCase{.name = "NumberBeyond32BitsIsClamped",
                   .edits = {{"s 7", "s 99999999999"}},
                   .expected = "tokens.txt numbers a token 2147483647, beyond the last, 10"},
        TokensCase{.name = "ASignAloneReadsAsZero",
                   .edits = {{"s 7", "s +"}},
                   .expected = std::string(kTenTokens) +
                               "; the number 0 on line 8 was given before, and only its first line counts"},
        // A line holding only a number is the blank-space token.
        TokensCase{.name = "NumberAlone", .edits = {{"s 7", "7"}}, .expected = "passes"},
        TokensCase{.name = "SignedNumberAloneAfterBlanks", .edits = {{"s 7", "  +7"}}, .expected = "passes"},
        TokensCase{.name = "ATokenWithoutNumberIsPassedOver",
                   .edits = {{"s 7", "s"}},
                   .expected = std::string(kTenTokens) + "; line 8 ('s') holds no number and is passed over"},
        TokensCase{.name = "ANumberAloneBeyond32BitsIsPassedOver",
                   .edits = {{"s 7", "4294967303"}},
                   .expected = std::string(kTenTokens) + "; line 8 ('4294967303') holds no number and is passed over"},
        TokensCase{
            .name = "ThreeFields", .edits = {{"s 7", "s 7 x"}}, .expected = std::string(kNotANumber) + "'s 7 x'"},
        TokensCase{
            .name = "NumberInWords", .edits = {{"s 7", "s seven"}}, .expected = std::string(kNotANumber) + "'s seven'"},
        TokensCase{.name = "NumberWithAFraction",
                   .edits = {{"s 7", "s 7.5"}},
                   .expected = std::string(kNotANumber) + "'s 7.5'"},
        TokensCase{.name = "NumberFollowedByLetters",
                   .edits = {{"s 7", "s 7x"}},
                   .expected = std::string(kNotANumber) + "'s 7x'"},
        TokensCase{.name = "Empty", .whole = "", .expected = "tokens.txt holds no tokens"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the encoder's metadata ------------------------------------------------------------

// One more "metadata_props" entry of an ONNX model (key and value shorter than
// 60 bytes): the last entry of a key is the one that counts.
std::string metadata_entry(const std::string& key, const std::string& value) {
    const std::string entry = "\x0a" + std::string(1, static_cast<char>(key.size())) + key + "\x12" +
                              std::string(1, static_cast<char>(value.size())) + value;
    return "\x72" + std::string(1, static_cast<char>(entry.size())) + entry;
}

struct GigaAmCase {
    const char* name;
    std::string value;
    std::string expected;
};

class GigaAmFlag : public SyntheticModelCopy, public ::testing::WithParamInterface<GigaAmCase> {};

// The library reads "is_giga_am" as a 32-bit number that may carry blanks and
// a sign: it ends the process on anything else or a negative value, and any
// other value but 0 gives the encoder 64 features where it takes 80.
TEST_P(GigaAmFlag, IsReadAsTheRecogniserLibraryReadsIt) {
    const GigaAmCase& c = GetParam();
    const fs::path encoder = model / "encoder.int8.onnx";
    write_file(encoder, read_file(encoder) + metadata_entry("is_giga_am", c.value));
    ASSERT_EQ(read_onnx_summary(encoder).metadata_value("is_giga_am"), c.value);
    EXPECT_EQ(verdict(files_of(model)), c.expected);
}

const char* const kGigaAmFeatures =
    "encoder.int8.onnx input 'audio_signal' has shape (?, 80, ?), but the feature size of a GigaAM model "
    "('is_giga_am') is 64";

INSTANTIATE_TEST_SUITE_P(
    Table, GigaAmFlag,
    ::testing::Values(GigaAmCase{"Empty", "", "passes"}, GigaAmCase{"Zero", "0", "passes"},
                      GigaAmCase{"ZeroWithBlanksAndSign", " -0\t", "passes"}, GigaAmCase{"One", "1", kGigaAmFeatures},
                      GigaAmCase{"Largest32BitNumber", "2147483647", kGigaAmFeatures},
                      GigaAmCase{"Negative", "-1",
                                 "encoder.int8.onnx metadata 'is_giga_am' is not a whole number of 0 or more: '-1'"},
                      GigaAmCase{"Beyond32Bits", "2147483648",
                                 "encoder.int8.onnx metadata 'is_giga_am' is not a whole number of 0 or more: "
                                 "'2147483648'"},
                      GigaAmCase{"Word", "yes",
                                 "encoder.int8.onnx metadata 'is_giga_am' is not a whole number of 0 or more: 'yes'"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the broken models of the generator ------------------------------------------------

struct BrokenCase {
    const char* name;  // a folder of BROKEN_VARIANTS in tools/make_test_model.py
    std::string expected;
};

class BrokenModel : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenModel, IsRefusedWithWhatIsWrongWithIt) {
    EXPECT_EQ(verdict(files_of(vantrel_test::broken_models_dir() / GetParam().name)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenModel,
    ::testing::Values(
        BrokenCase{"missing-vocab-size", "encoder.int8.onnx lacks the metadata entry 'vocab_size'"},
        BrokenCase{"missing-pred-hidden", "encoder.int8.onnx lacks the metadata entry 'pred_hidden'"},
        BrokenCase{"unreadable-subsampling",
                   "encoder.int8.onnx metadata 'subsampling_factor' is not a positive whole number: 'eight'"},
        BrokenCase{"negative-rnn-layers",
                   "encoder.int8.onnx metadata 'pred_rnn_layers' is not a positive whole number: '-1'"},
        BrokenCase{"unknown-normalisation",
                   "encoder.int8.onnx metadata 'normalize_type' names a feature normalisation the recogniser lacks: "
                   "'bogus'"},
        BrokenCase{"not-marked-tdt",
                   "joiner.int8.onnx gives 20 scores per step, but a transducer without durations needs exactly 11 "
                   "(the encoder's metadata 'url' does not mark it as TDT)"},
        BrokenCase{"vocabulary-mismatch", "tokens.txt numbers '<blk>' 10, but it must be the last token, 9"},
        BrokenCase{"state-size-mismatch",
                   "decoder.int8.onnx input 'states.1' has shape (1, ?, 8), but the encoder's pred_hidden is 16"},
        BrokenCase{"feature-size-mismatch",
                   "encoder.int8.onnx input 'audio_signal' has shape (?, 80, ?), but the feature size is 64"},
        BrokenCase{"giga-am-features", kGigaAmFeatures},
        BrokenCase{"negative-giga-am",
                   "encoder.int8.onnx metadata 'is_giga_am' is not a whole number of 0 or more: '-1'"},
        BrokenCase{"duplicate-blank",
                   "tokens.txt numbers '<blk>' 7, but it must be the last token, 10 (2 lines name '<blk>', and the "
                   "first counts)"},
        // Well-formed as far as these checks see: the library itself refuses it.
        BrokenCase{"unknown-operator", "passes"}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

}  // namespace
}  // namespace vantrel_subtitles::core::parakeet
