/*
 * Checks the model check by comparing its message, word for word, with the one expected for a
 * transducer's encoder, decoder, joiner and tokens file. The tests run on the synthetic model as
 * it stands, on a copy with something spoiled, or on a prepared broken model. verdict() turns the
 * check's exception into text, so a refusal and a pass are compared in the same way. In the
 * table-driven tests that change a model, SetUp copies it first, the body then applies the row's
 * change, and only after that does the check run. Pipes and devices are judged in a forked child,
 * which sends its verdict back through a pipe, so that a hanging check fails one test instead of
 * stopping the run.
 */
#include "vantrel_subtitles/core/parakeet/model_check.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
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

// The paths are given by position, so their order must match the order of the struct's members:
// encoder, decoder, joiner, tokens. Nothing here looks at the disk; a path may name a folder, a
// pipe or nothing at all.
TransducerModelFiles files_of(const fs::path& dir) {
    return {dir / "encoder.int8.onnx", dir / "decoder.int8.onnx", dir / "joiner.int8.onnx", dir / "tokens.txt"};
}

// The check's message, or "passes" when it finds nothing.
std::string verdict(const TransducerModelFiles& files) {
    // Only std::runtime_error, which includes std::system_error, counts as a verdict. Anything
    // else, such as std::bad_alloc, passes through to the caller, so a crash of the check is not
    // mistaken for a refusal.
    try {
        // 80 is the feature size configured for the recogniser. It fits the encoder's input shape
        // (?, 80, ?), and it holds unless the encoder's metadata gives another one, as the
        // "feat_dim" and "is_giga_am" rows show.
        check_transducer_model(files, 80);
        return "passes";
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

// A dimension without a fixed size prints as "?". A space follows each dimension, the last one
// too, so three dimensions read "? 80 ? " and the expected strings must end in a space.
std::string dims_of(const OnnxValueInfo& info) {
    std::string text;
    for (const auto& dim : info.dims) text += (dim ? std::to_string(*dim) : std::string("?")) + " ";
    return text;
}

// Every table row prints as its name.
template <typename Case>
requires requires(const Case& c) { c.name; }
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as the case structs. Without it a failing row would be printed as the raw bytes of its
// struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// A copy of the synthetic model to spoil one file of.
class SyntheticModelCopy : public ::testing::Test {
protected:
    // Copying a folder without options creates the target and copies the files directly inside it,
    // but no subfolders. The target must not exist yet, which holds because "model" is a fresh
    // name in the temporary directory.
    void SetUp() override { fs::copy(vantrel_test::synthetic_model_dir(), model); }

    // Must be declared before `model`, whose initialiser calls dir.path(): members are initialised
    // in the order of their declaration.
    const TemporaryDirectory dir;
    // A subfolder rather than the temporary directory itself, which leaves room beside the model
    // for pipes and copies that links in the model can point to.
    const fs::path model = dir.path() / "model";
};

// Pins down the numbers that the tables below build on: a vocab_size of 10, 80 features, an
// encoder output of 20, and one decoder layer of hidden size 8. If the synthetic model changes,
// this test fails first and shows which number moved.
TEST(ModelCheck, TheSyntheticModelsSignatureAndMetadataAreReadWithoutLoadingIt) {
    const fs::path dir = vantrel_test::synthetic_model_dir();
    const OnnxModelSummary encoder = read_onnx_summary(dir / "encoder.int8.onnx");
    EXPECT_EQ(encoder.metadata_value("vocab_size"), "10");
    EXPECT_EQ(encoder.metadata_value("subsampling_factor"), "8");
    EXPECT_EQ(encoder.metadata_value("normalize_type"), "");
    // A key that is absent gives no value and does not throw, so callers can tell a missing entry
    // from one that is there.
    EXPECT_EQ(encoder.metadata_value("no such key"), std::nullopt);
    // ASSERT and not EXPECT: the lines below index into the list, which would be undefined
    // behaviour if it were shorter.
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
    // The first state input: 1 is the layer count held against the encoder's pred_rnn_layers, 8
    // the size held against pred_hidden, and the unknown dimension lies between them.
    EXPECT_EQ(dims_of(decoder.inputs[2]), "1 ? 8 ");
    EXPECT_EQ(decoder.outputs.size(), 4u);

    const OnnxModelSummary joiner = read_onnx_summary(dir / "joiner.int8.onnx");
    ASSERT_EQ(joiner.outputs.size(), 1u);
    // 20 scores per step: 10 tokens and '<blk>' take 11, which leaves 9 for the durations of a TDT
    // model.
    EXPECT_EQ(dims_of(joiner.outputs[0]), "? 1 1 20 ");
    EXPECT_TRUE(joiner.metadata.empty());

    // The baseline for the spoiled copies below: a refusal there says something about the change
    // only if the untouched model passes.
    EXPECT_EQ(verdict(files_of(dir)), "passes");
}

// read_onnx_summary is called directly here, since its refusal is what matters and not the
// wording. Each row must end in an exception, not in a summary that is silently incomplete.
TEST(ModelCheck, AFileThatIsNotAWholeOnnxModelIsRefused) {
    const TemporaryDirectory dir;
    const std::string encoder = read_file(vantrel_test::synthetic_model_dir() / "encoder.int8.onnx");
    // Cutting off just the last byte leaves an outer field whose announced length runs past the
    // end of the file. The "metadata only" row has the layout that metadata_entry() builds further
    // down, for key "k" with an empty value: well-formed, but without a network. Its length, 7, is
    // given because the last byte is zero, and a plain C string would end before it.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"text", "this is not a model\n"},
        {"first half", encoder.substr(0, encoder.size() / 2)},
        {"all but the last byte", encoder.substr(0, encoder.size() - 1)},
        {"metadata only", std::string("\x72\x05\x0a\x01k\x12\x00", 7)},
    };
    for (const auto& [name, content] : cases) {
        // The row's name doubles as the file name, so names must differ and must not hold a slash.
        const fs::path file = dir.path() / name;
        write_file(file, content);
        EXPECT_THROW(read_onnx_summary(file), std::runtime_error) << name;
    }
    // A file that does not exist has to end in the same exception type, or verdict() would let it
    // escape instead of reporting it.
    EXPECT_THROW(read_onnx_summary(dir.path() / "missing"), std::runtime_error);
}

TEST_F(SyntheticModelCopy, AModelFileThatIsAFolderIsNamedInTheRefusal) {
    // The regular file has to go first: create_directory reports an error when the name is already
    // taken by something that is not a folder.
    fs::remove(model / "tokens.txt");
    fs::create_directory(model / "tokens.txt");
    EXPECT_EQ(verdict(files_of(model)), "tokens.txt is a folder, not a file");

    // tokens.txt is still a folder at this point. That the message now names the encoder shows
    // that the encoder is looked at before the tokens file.
    fs::remove(model / "encoder.int8.onnx");
    fs::create_directory(model / "encoder.int8.onnx");
    EXPECT_EQ(verdict(files_of(model)), "encoder.int8.onnx is a folder, not a file");
}

// --- files that are not regular files ------------------------------------------------

class Descriptor {
public:
    // Takes over the descriptor: from here on this object closes it, and the caller must not.
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { close(); }
    // Two copies would close the same number twice, and the second close could hit a descriptor
    // opened in the meantime.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        // Makes a second call harmless, so the write end can be closed early by hand and the
        // destructor then does nothing.
        fd_ = -1;
    }

private:
    int fd_;
};

// The check's verdict, found by a child process; none when the child had not
// answered after `limit`. A check that opens a named pipe waits in open()
// for a writer that never comes, and one that reads /dev/zero reads until
// memory runs out, so the check runs where it can be killed.
std::optional<std::string> verdict_in_child(const TransducerModelFiles& files, std::chrono::seconds limit) {
    int ends[2];
    // O_CLOEXEC closes the ends on exec, not on fork, so the child below still inherits both.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    // Both ends are wrapped before fork() is tried, so the throw on a failed fork closes them.
    Descriptor read_end(ends[0]);
    Descriptor write_end(ends[1]);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    // From here to _exit() runs only in the child. No path may return or throw out of this block,
    // or a second copy of the test program would carry on with the remaining tests.
    if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's shadow memory needs no limit
        // 4 << 30 is 4 GiB. The shift is done in rlim_t because the result does not fit in a
        // 32-bit int. With this limit on the address space, a check that reads a device without
        // end fails an allocation instead of using up the machine's memory.
        const rlimit memory{rlim_t{4} << 30, rlim_t{4} << 30};
        ::setrlimit(RLIMIT_AS, &memory);
#endif
        std::string answer;
        try {
            // A failed allocation is a std::bad_alloc, which verdict() does not catch. It ends up
            // in the handler below, and the parent gets "ended by ..." as an answer that matches
            // no expected text.
            answer = verdict(files);
        } catch (const std::exception& error) {
            answer = std::string("ended by ") + error.what();
        }
        // One write may take only part of the answer, so the rest is offered again from `done`. On
        // an error the child gives up and the parent sees a shortened answer. The child then
        // leaves by _exit(), which skips the exit handlers and the flushing of output buffers it
        // shares with the parent.
        for (std::size_t done = 0; done < answer.size();) {
            const ssize_t wrote = ::write(write_end.get(), answer.data() + done, answer.size() - done);
            if (wrote <= 0) break;
            done += static_cast<std::size_t>(wrote);
        }
        ::_exit(0);
    }
    // The parent must give up its own write end first. While any write end is open, read() cannot
    // report the end of the data, and the loop below would run to the deadline even after the
    // child had finished.
    write_end.close();
    std::string answer;
    bool ended = false;
    // The steady clock, so that a change of the system time neither shortens nor stretches the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{read_end.get(), POLLIN, 0};
        // Waits at most 100 ms at a time, so the deadline is looked at about ten times a second
        // even when the child stays silent. A timeout (0) and an interrupted call (-1) both lead
        // to another try.
        if (::poll(&ready, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
        if (got > 0) answer.append(buffer, static_cast<std::size_t>(got));
        // Zero bytes mean that the child has closed its end, normally by exiting. A child that
        // died without writing also ends up here and gives an empty answer, which is different
        // from no answer at all.
        ended = got == 0;
    }
    // Must come before waitpid(), which would otherwise wait forever for a child stuck in open().
    if (!ended) ::kill(pid, SIGKILL);
    // The child is collected on both paths so that it does not stay behind as a zombie. Its exit
    // status is not used: the verdict is what came through the pipe.
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!ended) return std::nullopt;
    return answer;
}

struct NotAFileCase {
    const char* name;
    // `model` is the folder that gets checked, `beside` its parent, for things that must lie
    // outside the model.
    std::function<void(const fs::path& model, const fs::path& beside)> spoil;
    std::string expected;
};

// The fixture supplies the fresh copy and WithParamInterface the row. SetUp has run before the
// test body, so a row's change always meets an unspoiled model.
class NotAFile : public SyntheticModelCopy, public ::testing::WithParamInterface<NotAFileCase> {};

// The recogniser library refuses such a model file at once; the check must
// too, and must neither wait on a pipe nor read a device.
TEST_P(NotAFile, IsNamedWithoutBeingOpened) {
    // Runs in the parent, before the fork, so a failing mkfifo or symlink is reported as an error
    // of the test and not as a verdict of the check.
    GetParam().spoil(model, dir.path());
    // 60 seconds is only the upper bound for a hanging check. One that answers ends the wait at
    // once, so a generous limit costs nothing when the test passes and spares slow machines.
    const std::optional<std::string> answer = verdict_in_child(files_of(model), std::chrono::seconds(60));
    // Has to stop the test here, as the next line dereferences the optional.
    ASSERT_TRUE(answer.has_value()) << "the check did not return";
    EXPECT_EQ(*answer, GetParam().expected);
}

// mkfifo fails when the name exists, hence the removal first. For a path that does not exist yet,
// fs::remove simply returns false.
void make_pipe(const fs::path& path) {
    fs::remove(path);
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::system_error(errno, std::generic_category(), "mkfifo");
}

// The arguments run the other way round from create_symlink, which takes the target first: here
// `path` is the name that becomes the link.
void link_to(const fs::path& path, const fs::path& target) {
    fs::remove(path);
    fs::create_symlink(target, path);
}

// The rows cover both ways to reach something that is no file, directly and through a link. In
// each refusal the message names the model's own file and not the link's target. The last row is
// the counterpart: it keeps the check from refusing links altogether.
INSTANTIATE_TEST_SUITE_P(
    Table, NotAFile,
    ::testing::Values(
        NotAFileCase{"TokensAPipe", [](const fs::path& m, const fs::path&) { make_pipe(m / "tokens.txt"); },
                     "tokens.txt is a named pipe, not a file"},
        NotAFileCase{"EncoderAPipe", [](const fs::path& m, const fs::path&) { make_pipe(m / "encoder.int8.onnx"); },
                     "encoder.int8.onnx is a named pipe, not a file"},
        NotAFileCase{"JoinerLinkedToAPipe",
                     [](const fs::path& m, const fs::path& beside) {
                         // The pipe lies outside the model folder, so the check can find it only
                         // by following the link.
                         make_pipe(beside / "pipe");
                         link_to(m / "joiner.int8.onnx", beside / "pipe");
                     },
                     "joiner.int8.onnx is a named pipe, not a file"},
        NotAFileCase{"TokensLinkedToDevZero",
                     [](const fs::path& m, const fs::path&) { link_to(m / "tokens.txt", "/dev/zero"); },
                     "tokens.txt is a device, not a file"},
        NotAFileCase{"DecoderLinkedToDevZero",
                     [](const fs::path& m, const fs::path&) { link_to(m / "decoder.int8.onnx", "/dev/zero"); },
                     "decoder.int8.onnx is a device, not a file"},
        // A link is followed: one to a regular file is that file.
        NotAFileCase{"TokensLinkedToACopy",
                     [](const fs::path& m, const fs::path& beside) {
                         // The copy has to be made first, because link_to() removes the original.
                         fs::copy_file(m / "tokens.txt", beside / "tokens copy.txt");
                         link_to(m / "tokens.txt", beside / "tokens copy.txt");
                     },
                     "passes"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the tokens file ---------------------------------------------------------------

struct TokensCase {
    // The rows use designated initialisers, so the members must stay in this order, and the
    // defaults let a row name only what differs. `edits` apply one after another, each to the
    // result of the one before. When `whole` is set, it replaces edits and appended text alike.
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
        // Guards against a change of the synthetic file: a text that is no longer there is
        // reported by name, where replace() would only throw for a position out of range.
        ASSERT_NE(text.find(from), std::string::npos) << from;
        // Changes the first occurrence only, so `from` must be chosen such that its first match is
        // the line meant.
        text.replace(text.find(from), from.size(), to);
    }
    write_file(model / "tokens.txt", c.whole.value_or(text + c.appended));
    EXPECT_EQ(verdict(files_of(model)), c.expected);
}

const char* const kNotANumber = "tokens.txt line 8 is not a token followed by its number: ";
// vocab_size does not count the blank token: 10 + 1 = 11 are needed. One lost or repeated number
// leaves 10 and gives this message.
const char* const kTenTokens = "tokens.txt holds 10 tokens, but the encoder's vocab_size 10 needs 11 with '<blk>'";

// Changing "s 7" to "s 6" leaves 11 lines but only 10 different numbers. "s 17" is reported for
// its range and not for the count, so the range comes first. After a token, 99999999999 is clamped
// to 2147483647, but a number alone on its line is not: 4294967303 is 2^32 + 7, and it must count
// as a word without a number rather than wrap round to a valid 7. Names must be unique and consist
// of letters, digits and underscores, as GoogleTest requires.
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
                   .expected = "tokens.txt line 11 numbers '<blk>' 0, but it must be the last token, 10"},
        TokensCase{.name = "OfTwoBlankLinesTheFirstCountsAndIsNotLast",
                   .edits = {{"s 7", "<blk> 7"}},
                   .expected = "tokens.txt line 8 numbers '<blk>' 7, but it must be the last token, 10 (2 lines name "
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
                   .expected = "tokens.txt line 8 numbers a token 17, beyond the last, 10"},
        TokensCase{.name = "NegativeNumber",
                   .edits = {{"s 7", "s -7"}},
                   .expected = "tokens.txt line 8 numbers a token -7, below the first, 0"},
        TokensCase{
            .name = "NumberBeyond32BitsIsClampedAndShownAsWritten",
            .edits = {{"s 7", "s 99999999999"}},
            .expected = "tokens.txt line 8 numbers a token 99999999999 (read as 2147483647), beyond the last, 10"},
        TokensCase{.name = "ASignAloneReadsAsZero",
                   .edits = {{"s 7", "s +"}},
                   .expected = std::string(kTenTokens) +
                               "; the number + (read as 0) on line 8 was given before, and only its first line counts"},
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

// A tokens file made long by a user's mistake: the message quotes no more than
// the start of a line or a number, and lists only the first lines that
// added no token.
struct LongTokensCase {
    const char* name;
    // Gets the original text and returns the complete new content, which allows changes too large
    // to spell out as edits.
    std::function<std::string(const std::string& written)> tokens;  // from the synthetic model's file
    std::string expected;
};

class LongTokensFile : public SyntheticModelCopy, public ::testing::WithParamInterface<LongTokensCase> {};

TEST_P(LongTokensFile, GivesAShortMessageThatNamesTheLine) {
    // The old content is read in full before write_file is entered, so reading and writing the
    // same path do not get in each other's way.
    write_file(model / "tokens.txt", GetParam().tokens(read_file(model / "tokens.txt")));
    const std::string message = verdict(files_of(model));
    EXPECT_EQ(message, GetParam().expected);
    // Holds for the table as well: a row whose expected text grew beyond 1024 bytes along with the
    // check would still fail here.
    EXPECT_LT(message.size(), 1024u);
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// `from` must occur in the text. If it does not, find() gives npos and replace() throws
// std::out_of_range, which fails the test instead of leaving the file unchanged. The text is taken
// by value, so the caller's string stays as it is.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LongTokensFile,
    ::testing::Values(
        // The library splits lines at LF only: this file is one line.
        LongTokensCase{"CarriageReturnLineEnds",
                       [](const std::string& written) {
                           // Each added line has 8 bytes, about 96,000 in all, and the message
                           // still quotes only the first 60. In that excerpt a carriage return
                           // counts as one byte, although it is shown as \r.
                           std::string text = written + repeated("extra 5\n", 12'000);
                           std::replace(text.begin(), text.end(), '\n', '\r');
                           return text;
                       },
                       "tokens.txt line 1 is not a token followed by its number: "
                       "'<unk> 0\\r\u2581hello 1\\r\u2581world 2\\r\u2581good 3\\r\u2581morning 4\\r\u2581vant'\u2026"},
        LongTokensCase{
            "FiveThousandRepeatedNumbers",
            [](const std::string& written) { return replaced(written, ", 9\n", "") + repeated("7\n", 5'000); },
            std::string(kTenTokens) + "; the number 7 on line 11 was given before, and only its first line counts"
                                      "; the number 7 on line 12 was given before, and only its first line counts"
                                      "; the number 7 on line 13 was given before, and only its first line counts"
                                      "; and 4997 more lines that added no token"},
        LongTokensCase{"FourRepeatedNumbers",
                       [](const std::string& written) { return replaced(written, ", 9\n", "") + repeated("7\n", 4); },
                       std::string(kTenTokens) +
                           "; the number 7 on line 11 was given before, and only its first line counts"
                           "; the number 7 on line 12 was given before, and only its first line counts"
                           "; the number 7 on line 13 was given before, and only its first line counts"
                           "; and 1 more line that added no token"},
        LongTokensCase{
            "AWordOfAHundredThousandLettersWithoutNumber",
            [](const std::string& written) { return replaced(written, "s 7\n", std::string(100'000, 's') + "\n"); },
            std::string(kTenTokens) + "; line 8 ('" + std::string(60, 's') +
                "'\u2026) holds no number and is passed over"},
        LongTokensCase{"AWordOfTwoByteLettersIsCutBetweenLetters",
                       [](const std::string& written) {
                           // The single "x" shifts the two-byte letters to odd positions, so that
                           // byte 60 falls inside one. 1 + 29 * 2 = 59 bytes fit; the 30th letter
                           // would end at byte 61 and is left out whole.
                           return replaced(written, "s 7\n", "x" + repeated("\u00e9", 50'000) + "\n");
                       },
                       std::string(kTenTokens) + "; line 8 ('x" + repeated("\u00e9", 29) +
                           "'\u2026) holds no number and is passed over"},
        LongTokensCase{"AWordOfFourByteLettersIsCutBetweenLetters",
                       [](const std::string& written) {
                           // The same with four bytes per letter: 1 + 14 * 4 = 57 bytes fit, and a
                           // 15th letter would end at 61.
                           return replaced(written, "s 7\n", "x" + repeated("\U0001F600", 30'000) + "\n");
                       },
                       std::string(kTenTokens) + "; line 8 ('x" + repeated("\U0001F600", 14) +
                           "'\u2026) holds no number and is passed over"},
        // Bytes that are no UTF-8 must still show, not cut back to nothing.
        LongTokensCase{
            "AWordOfBytesThatAreNoUtf8IsQuotedAsReplacementCharacters",
            [](const std::string& written) { return replaced(written, "s 7\n", std::string(100, '\xB0') + "\n"); },
            std::string(kTenTokens) + "; line 8 ('" + repeated("\uFFFD", 60) +
                "'\u2026) holds no number and is passed over"},
        LongTokensCase{"ANumberOfAHundredThousandDigits",
                       [](const std::string& written) {
                           // Far too large for any integer type, so the value has to be clamped
                           // while reading. The message gives the start of the number as written
                           // and then the value used.
                           return replaced(written, "s 7\n", "s 1" + std::string(100'000, '0') + "\n");
                       },
                       "tokens.txt line 8 numbers a token 100000000000000000000000\u2026 (read as 2147483647), "
                       "beyond the last, 10"},
        // The digits that make the value are past the excerpt.
        LongTokensCase{"ABlankNumberedWithManyLeadingZeros",
                       [](const std::string& written) {
                           // The excerpt shows nothing but zeros here, so only "(read as 7)" tells
                           // the user which number is wrong.
                           return replaced(written, "<blk> 10", "<blk> " + std::string(41, '0') + "7");
                       },
                       "tokens.txt line 11 numbers '<blk>' 000000000000000000000000\u2026 (read as 7), but it must be "
                       "the last token, 10"},
        LongTokensCase{
            "ANumberGivenTwiceWithManyLeadingZeros",
            [](const std::string& written) { return replaced(written, "s 7", "s " + std::string(41, '0') + "6"); },
            std::string(kTenTokens) + "; the number 000000000000000000000000\u2026 (read as 6) on line 8 was "
                                      "given before, and only its first line counts"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the encoder's metadata ------------------------------------------------------------

// One more "metadata_props" entry of an ONNX model (key and value shorter than
// 60 bytes): the last entry of a key is the one that counts.
std::string metadata_entry(const std::string& key, const std::string& value) {
    // Key and value each follow a tag byte and a length byte. A length fits in one byte only below
    // 128, which explains the limit of 60: with 59 bytes each, the entry has 4 + 59 + 59 = 122.
    // For "feat_dim" and "0" it has 2 + 8 + 2 + 1 = 13.
    const std::string entry = "\x0a" + std::string(1, static_cast<char>(key.size())) + key + "\x12" +
                              std::string(1, static_cast<char>(value.size())) + value;
    // The outer field around the entry, again with a tag and a one-byte length. It can be appended
    // to a finished model because protobuf reads concatenated messages as one merged message.
    return "\x72" + std::string(1, static_cast<char>(entry.size())) + entry;
}

struct MetadataCase {
    const char* name;
    std::string key;
    std::string value;
    std::string expected;
};

class EncoderMetadata : public SyntheticModelCopy, public ::testing::WithParamInterface<MetadataCase> {};

// The library reads each whole number of the encoder's metadata as a 32-bit
// number that may carry blanks around it and a sign, and ends its process on
// anything else or a negative value. A model it reads must pass here, with
// the number it reads; one it refuses must be refused.
TEST_P(EncoderMetadata, IsReadAsTheRecogniserLibraryReadsIt) {
    const MetadataCase& c = GetParam();
    const fs::path encoder = model / "encoder.int8.onnx";
    // The original entry stays in the file, and the new one overrides it by coming later.
    write_file(encoder, read_file(encoder) + metadata_entry(c.key, c.value));
    // Makes sure that the override took effect before the verdict is judged. Otherwise a row
    // expecting "passes" could succeed on the model's original value.
    ASSERT_EQ(read_onnx_summary(encoder).metadata_value(c.key), c.value);
    EXPECT_EQ(verdict(files_of(model)), c.expected);
}

// Any "is_giga_am" but 0 gives the encoder 64 features where it takes 80.
const char* const kGigaAmFeatures =
    "encoder.int8.onnx input 'audio_signal' has shape (?, 80, ?), but the feature size of a GigaAM model "
    "('is_giga_am') is 64";
// Used for negative values too, even those beyond 32 bits: the sign is reported and not the size.
const char* const kNotAVocabSize = "encoder.int8.onnx metadata 'vocab_size' is not a positive whole number: ";
const char* const kNotAFeatureSize = "encoder.int8.onnx metadata 'feat_dim' is not a whole number of 0 or more: ";
const char* const kFeatureSizeOutOfRange =
    "encoder.int8.onnx metadata 'feat_dim' is out of range, beyond the 32-bit numbers the recogniser reads: ";

// 4294967306 is 2^32 + 10, which would wrap round to a fitting 10 if the upper bits were dropped.
// 1000000001 fits in 32 bits but lies above the check's own bound for vocab_size. "010" between
// blanks is decimal ten; read as octal it would be 8 and not match the tokens. The rows ending in
// "IsUsed" give a readable but wrong value, since a "passes" alone would not show that the parsed
// number reaches the shape checks.
INSTANTIATE_TEST_SUITE_P(
    Table, EncoderMetadata,
    ::testing::Values(
        MetadataCase{"VocabSizeAfterABlank", "vocab_size", " 10", "passes"},
        MetadataCase{"VocabSizeBeforeABlank", "vocab_size", "10 ", "passes"},
        MetadataCase{"VocabSizeWithAPlusSign", "vocab_size", "+10", "passes"},
        MetadataCase{"VocabSizeAmidTabsAndLineEnds", "vocab_size", "\t010\r\n", "passes"},
        MetadataCase{"VocabSizeWithAFraction", "vocab_size", "10.0", std::string(kNotAVocabSize) + "'10.0'"},
        MetadataCase{"VocabSizeFollowedByLetters", "vocab_size", "10abc", std::string(kNotAVocabSize) + "'10abc'"},
        MetadataCase{"VocabSizeWithAnExponent", "vocab_size", "1e1", std::string(kNotAVocabSize) + "'1e1'"},
        MetadataCase{"VocabSizeInTwoParts", "vocab_size", "1 0", std::string(kNotAVocabSize) + "'1 0'"},
        MetadataCase{"VocabSizeBlanksOnly", "vocab_size", "  ", std::string(kNotAVocabSize) + "'  '"},
        MetadataCase{"VocabSizeBeyond32Bits", "vocab_size", "4294967306",
                     "encoder.int8.onnx metadata 'vocab_size' is out of range, beyond the 32-bit numbers the "
                     "recogniser reads: '4294967306'"},
        MetadataCase{"VocabSizeAboveABillion", "vocab_size", "1000000001",
                     "encoder.int8.onnx metadata 'vocab_size' is out of range, above 1000000000: '1000000001'"},
        MetadataCase{"VocabSizeNegativeBeyond32Bits", "vocab_size", "-4294967306",
                     std::string(kNotAVocabSize) + "'-4294967306'"},
        MetadataCase{"VocabSizeEmpty", "vocab_size", "", "encoder.int8.onnx lacks the metadata entry 'vocab_size'"},
        MetadataCase{"SubsamplingFactorAmidBlanks", "subsampling_factor", " +8 ", "passes"},
        MetadataCase{"SubsamplingFactorWithAnExponent", "subsampling_factor", "8e0",
                     "encoder.int8.onnx metadata 'subsampling_factor' is not a positive whole number: '8e0'"},
        MetadataCase{"RnnLayersWithAPlusSign", "pred_rnn_layers", "+1", "passes"},
        MetadataCase{"RnnLayersWithAPlusSignIsUsed", "pred_rnn_layers", "+2",
                     "decoder.int8.onnx input 'states.1' has shape (1, ?, 8), but the encoder's pred_rnn_layers is "
                     "2"},
        MetadataCase{"HiddenSizeBeforeABlank", "pred_hidden", "8 ", "passes"},
        MetadataCase{"HiddenSizeAfterABlankIsUsed", "pred_hidden", " 16",
                     "decoder.int8.onnx input 'states.1' has shape (1, ?, 8), but the encoder's pred_hidden is 16"},
        MetadataCase{"FeatureSizeAfterABlank", "feat_dim", " 80", "passes"},
        MetadataCase{"FeatureSizeWithAPlusSignIsUsed", "feat_dim", "+64",
                     "encoder.int8.onnx input 'audio_signal' has shape (?, 80, ?), but the feature size is 64"},
        MetadataCase{"FeatureSizeZeroKeepsTheConfiguredOne", "feat_dim", "0", "passes"},
        MetadataCase{"FeatureSizeNegative", "feat_dim", "-1", std::string(kNotAFeatureSize) + "'-1'"},
        MetadataCase{"FeatureSizeWithAFraction", "feat_dim", "80.0", std::string(kNotAFeatureSize) + "'80.0'"},
        MetadataCase{"FeatureSizeBeyond32Bits", "feat_dim", "2147483648",
                     std::string(kFeatureSizeOutOfRange) + "'2147483648'"},
        MetadataCase{"FeatureSizeBeyond32BitsAmidBlanksWithAPlusSign", "feat_dim", " +2147483648\t",
                     std::string(kFeatureSizeOutOfRange) + "' +2147483648\\t'"},
        MetadataCase{"FeatureSizeLargest32BitNumber", "feat_dim", "2147483647",
                     "encoder.int8.onnx input 'audio_signal' has shape (?, 80, ?), but the feature size is "
                     "2147483647"},
        MetadataCase{"FeatureSizeNegativeBeyond32Bits", "feat_dim", "-2147483649",
                     std::string(kNotAFeatureSize) + "'-2147483649'"},
        MetadataCase{"GigaAmEmpty", "is_giga_am", "", "passes"},
        MetadataCase{"GigaAmZero", "is_giga_am", "0", "passes"},
        MetadataCase{"GigaAmZeroWithBlanksAndSign", "is_giga_am", " -0\t", "passes"},
        MetadataCase{"GigaAmOne", "is_giga_am", "1", kGigaAmFeatures},
        MetadataCase{"GigaAmLargest32BitNumber", "is_giga_am", "2147483647", kGigaAmFeatures},
        MetadataCase{"GigaAmNegative", "is_giga_am", "-1",
                     "encoder.int8.onnx metadata 'is_giga_am' is not a whole number of 0 or more: '-1'"},
        MetadataCase{"GigaAmBeyond32Bits", "is_giga_am", "2147483648",
                     "encoder.int8.onnx metadata 'is_giga_am' is out of range, beyond the 32-bit numbers the "
                     "recogniser reads: '2147483648'"},
        MetadataCase{"GigaAmWord", "is_giga_am", "yes",
                     "encoder.int8.onnx metadata 'is_giga_am' is not a whole number of 0 or more: 'yes'"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the broken models of the generator ------------------------------------------------

struct BrokenCase {
    // Serves both as the folder to open and, with its hyphens replaced, as the test's name.
    const char* name;  // a folder of BROKEN_VARIANTS in tools/make_test_model.py
    std::string expected;
};

// Needs no copy of the synthetic model: the broken models are only read, in their own folders.
class BrokenModel : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenModel, IsRefusedWithWhatIsWrongWithIt) {
    EXPECT_EQ(verdict(files_of(vantrel_test::broken_models_dir() / GetParam().name)), GetParam().expected);
}

// Each model has one thing wrong, and the message must name that one and not a consequence of it.
// With "vocabulary-mismatch" the last valid number is 9, so '<blk>' 10 is one too high. A joiner
// with 20 scores is refused when the model is not marked as TDT, which needs exactly 11, while one
// with 11 is refused when it is marked, because nothing is left for the durations.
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
        BrokenCase{"vocabulary-mismatch", "tokens.txt line 11 numbers '<blk>' 10, but it must be the last token, 9"},
        BrokenCase{"state-size-mismatch",
                   "decoder.int8.onnx input 'states.1' has shape (1, ?, 8), but the encoder's pred_hidden is 16"},
        BrokenCase{"feature-size-mismatch",
                   "encoder.int8.onnx input 'audio_signal' has shape (?, 80, ?), but the feature size is 64"},
        BrokenCase{"giga-am-features", kGigaAmFeatures},
        BrokenCase{"negative-giga-am",
                   "encoder.int8.onnx metadata 'is_giga_am' is not a whole number of 0 or more: '-1'"},
        BrokenCase{"duplicate-blank",
                   "tokens.txt line 8 numbers '<blk>' 7, but it must be the last token, 10 (2 lines name '<blk>', and "
                   "the first counts)"},
        // Well-formed as far as these checks see: the library itself refuses it.
        BrokenCase{"unknown-operator", "passes"},
        // Networks whose signatures do not fit what the recogniser passes them.
        BrokenCase{"encoder-integer-features",
                   "encoder.int8.onnx input 'audio_signal' has int32 values, but the recogniser uses float values"},
        BrokenCase{"encoder-float-lengths",
                   "encoder.int8.onnx output 'encoded_lengths' has float values, but the recogniser uses int64 "
                   "values"},
        BrokenCase{"decoder-float-targets",
                   "decoder.int8.onnx input 'targets' has float values, but the recogniser uses int32 values"},
        BrokenCase{"joiner-double-scores",
                   "joiner.int8.onnx output 'outputs' has values of element type 11, but the recogniser uses float "
                   "values"},
        BrokenCase{"encoder-features-of-rank-2",
                   "encoder.int8.onnx input 'audio_signal' has shape (?, 80), but the recogniser passes 3 "
                   "dimensions"},
        BrokenCase{"decoder-state-of-rank-2",
                   "decoder.int8.onnx input 'states.1' has shape (1, 8), but the recogniser passes 3 dimensions"},
        BrokenCase{"encoder-extra-input",
                   "encoder.int8.onnx has 3 inputs and 2 outputs, but a transducer encoder has 2 inputs and 2 "
                   "outputs"},
        BrokenCase{"joiner-one-input",
                   "joiner.int8.onnx has 1 inputs and 1 outputs, but a transducer joiner has 2 inputs and an output"},
        BrokenCase{"decoder-state-initialised",
                   "decoder.int8.onnx has 3 inputs and 4 outputs, but a transducer decoder has 4 of each (targets, "
                   "length, two states)"},
        BrokenCase{"state-layers-mismatch",
                   "decoder.int8.onnx input 'states.1' has shape (1, ?, 8), but the encoder's pred_rnn_layers is 2"},
        BrokenCase{"joiner-encoder-size-mismatch",
                   "joiner.int8.onnx input 'encoder_outputs' has shape (?, 21, 1), but the encoder's output size is "
                   "20"},
        BrokenCase{"joiner-decoder-size-mismatch",
                   "joiner.int8.onnx input 'decoder_outputs' has shape (?, 16, 1), but the decoder's output is 8"},
        BrokenCase{"joiner-scores-without-shape",
                   "joiner.int8.onnx does not declare the shape of its output 'outputs'"},
        BrokenCase{"joiner-without-durations",
                   "joiner.int8.onnx gives 11 scores per step, but a TDT model needs the vocabulary with '<blk>' (11) "
                   "plus its durations"}),
    [](const auto& info) {
        std::string name = info.param.name;
        // GoogleTest does not accept hyphens in the name of a parameterised test, so
        // "missing-vocab-size" becomes "missing_vocab_size".
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// One protobuf field of wire type 2 (length-delimited) with a payload
// shorter than 128 bytes.
std::string bytes_field(int number, const std::string& payload) {
    // The tag is the field number shifted by three bits plus the wire type: number 5 gives 5 * 8 +
    // 2 = 42. It fits in one byte only for numbers up to 15, since 16 would give 130 and need a
    // second byte. The payload's size is likewise written as a single byte.
    return std::string(1, static_cast<char>(number << 3 | 2)) + std::string(1, static_cast<char>(payload.size())) +
           payload;
}

// A graph input that is also an initializer has a stored value: the runtime
// does not ask for it, so it is not counted among the network's inputs.
// Appended to the encoder, such a graph fragment merges into its graph.
TEST_F(SyntheticModelCopy, AnInputThatIsAlsoAnInitializerIsNotCounted) {
    const fs::path encoder = model / "encoder.int8.onnx";
    const std::string original = read_file(encoder);
    constexpr int kGraph = 7;
    constexpr int kGraphInitializer = 5;
    constexpr int kGraphInput = 11;
    constexpr int kValueInfoName = 1;
    constexpr int kTensorName = 8;
    // A graph input that has a name and nothing else. It shares the name "bias" with the
    // initializer below, and that shared name is what links the two.
    const std::string input = bytes_field(kGraphInput, bytes_field(kValueInfoName, "bias"));
    const std::string initializer = bytes_field(kGraphInitializer, bytes_field(kTensorName, "bias"));

    // The merged graph now lists three inputs, one of which has a stored value, so two must
    // remain.
    write_file(encoder, original + bytes_field(kGraph, input + initializer));
    EXPECT_EQ(read_onnx_summary(encoder).inputs.size(), 2u);
    EXPECT_EQ(verdict(files_of(model)), "passes");

    // Starts again from the original bytes, so the fragments do not add up. With the order
    // reversed, the names must still be matched, whichever of the two is read first.
    write_file(encoder, original + bytes_field(kGraph, initializer + input));
    EXPECT_EQ(verdict(files_of(model)), "passes") << "the initializer comes first";

    // The counter-check: without the initializer the same input is counted as the third. This
    // shows that the appended fragment really reaches the encoder's graph, and that the two passes
    // above are not due to its being ignored.
    write_file(encoder, original + bytes_field(kGraph, input));
    EXPECT_EQ(verdict(files_of(model)),
              "encoder.int8.onnx has 3 inputs and 2 outputs, but a transducer encoder has 2 inputs and 2 outputs");
}

}  // namespace
}  // namespace vantrel_subtitles::core::parakeet
