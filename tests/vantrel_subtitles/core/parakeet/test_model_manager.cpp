#include "vantrel_subtitles/core/parakeet/model_manager.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <latch>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/process_environment.h"
#include "support/synthetic_speech.h"
#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/logging.h"
#include "vantrel_subtitles/core/temporary_directory.h"

namespace vantrel_subtitles::core::parakeet {

// Found by argument-dependent lookup, so it must live in the record's own
// namespace.
void PrintTo(const ParakeetModelInfo& model, std::ostream* out) {
    *out << "{" << model.name << ", " << model.path << ", " << model.location << ", " << model.model_type << ", "
         << model.quantization << "}";
}

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& content = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// What a model directory needs to be listed, and to be loaded.
const std::vector<std::string> kListed = {"tokens.txt"};
const std::vector<std::string> kWhole = {"tokens.txt", "encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx"};

// A model directory holding the given files. The tokens file and the networks
// are the synthetic model's, so that a whole model passes the model check as
// staging requires; any other file holds a line of text.
fs::path make_model(const fs::path& dir, const std::vector<std::string>& files = kListed) {
    fs::create_directories(dir);
    for (const std::string& file : files) {
        if (std::find(kWhole.begin(), kWhole.end(), file) != kWhole.end()) {
            fs::copy_file(vantrel_test::synthetic_model_dir() / file, dir / file, fs::copy_options::overwrite_existing);
        } else {
            write_file(dir / file, file + " content");
        }
    }
    return dir;
}

std::vector<std::string> names_of(const std::vector<ParakeetModelInfo>& models) {
    std::vector<std::string> names;
    for (const ParakeetModelInfo& model : models) names.push_back(model.name + "@" + model.location);
    return names;
}

std::vector<std::string> entries_of(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives every folder under `root` its owner's full access again, never
// following a link, so that the test folder can be removed whatever modes a
// test left in it.
void make_writable(const fs::path& root) {
    struct stat info {};
    if (::lstat(root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    ::chmod(root.c_str(), (info.st_mode & 07777) | S_IRWXU);
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) make_writable(it->path());
}

void hand_over(const fs::path& root, uid_t user, gid_t group) {
    if (::lchown(root.c_str(), user, group) != 0) throw std::runtime_error("cannot hand over " + root.string());
    if (fs::is_directory(fs::symlink_status(root))) {
        for (const fs::directory_entry& entry : fs::directory_iterator(root)) hand_over(entry.path(), user, group);
    }
}

// Runs `scenario` in a child process, first calling `become` there (false
// to give up), and returns the child's exit status: 0 when the scenario
// returned true. What the scenario changes in the process (a file-size
// limit, its ids) stays in the child.
int run_in_child(
    const std::function<bool()>& scenario, const std::function<bool()>& become = [] { return true; }) {
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("cannot start a child process");
    if (child == 0) {
        bool held = false;
        try {
            held = become() && scenario();
        } catch (...) {
        }
        ::_exit(held ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) throw std::runtime_error("lost the child process");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `scenario` in a child process as an ordinary user and returns its exit
// status: 0 when the scenario returned true. Root may write into read-only
// folders and remove their entries, so when this process is root the child
// becomes "nobody" first, and `tree` is handed over to that user;
// `after_hand_over` then runs here, where it may take an entry back.
int run_as_ordinary_user(
    const fs::path& tree, const std::function<bool()>& scenario, const std::function<void()>& after_hand_over = [] {}) {
    if (::geteuid() != 0) return run_in_child(scenario);
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) throw std::runtime_error("there is no user 'nobody' to run as");
    const group* nogroup = ::getgrnam("nogroup");
    const uid_t user = nobody->pw_uid;
    const gid_t group = nogroup != nullptr ? nogroup->gr_gid : nobody->pw_gid;
    hand_over(tree, user, group);
    after_hand_over();
    return run_in_child(scenario, [&] {
        return ::setgroups(0, nullptr) == 0 && ::setresgid(group, group, group) == 0 &&
               ::setresuid(user, user, user) == 0;
    });
}

class ModelManager : public ::testing::Test {
protected:
    void TearDown() override { make_writable(dir.path()); }

    fs::path user() const { return dir.path() / "data" / "parakeet-models"; }
    fs::path bundled() const { return dir.path() / "install" / "models" / "parakeet"; }

    TemporaryDirectory dir;
    vantrel_test::CapturedLog logs;
};

// --- discovery ---------------------------------------------------------------------

TEST_F(ModelManager, WithNeitherRootThereNothingIsAvailableAndNothingIsLogged) {
    const ParakeetModelManager manager(user(), bundled());
    EXPECT_TRUE(fs::is_directory(user()));  // created with its parents
    EXPECT_TRUE(manager.available_models().empty());
    EXPECT_EQ(manager.ensure_model(""), std::nullopt);
    EXPECT_EQ(manager.ensure_model("anything"), std::nullopt);
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(ModelManager, AUserModelsDirectoryThatCannotBeCreatedFailsConstruction) {
    write_file(dir.path() / "data");
    EXPECT_THROW(ParakeetModelManager(dir.path() / "data" / "parakeet-models", bundled()), OsError);
}

TEST_F(ModelManager, ARootThatIsAModelComesFirstThenItsSubdirectoriesInCodePointOrder) {
    make_model(bundled());
    for (const char* name : {"b", "B", ".hidden", "a", "_x", "\xC3\xA9t\xC3\xA9"}) make_model(bundled() / name);
    // The root is named as the caller wrote it, trailing separator or not.
    const ParakeetModelManager manager(user(), bundled().string() + "/");
    const auto models = manager.available_models();
    EXPECT_EQ(names_of(models),
              (std::vector<std::string>{"parakeet@bundled", ".hidden@bundled", "B@bundled", "_x@bundled", "a@bundled",
                                        "b@bundled", "\xC3\xA9t\xC3\xA9@bundled"}));
    EXPECT_EQ(models[0].path, fs::path(bundled().string() + "/"));
    EXPECT_EQ(models[1].path, fs::path(bundled().string() + "/") / ".hidden");
}

TEST_F(ModelManager, OnlyFoldersWithATokensEntryOneLevelDownAreModels) {
    make_model(bundled() / "deep" / "inner");  // two levels down
    make_model(bundled() / "networks", {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx"});
    make_model(bundled() / "tokens-only");
    fs::create_directories(bundled() / "odd" / "tokens.txt");  // any kind of entry counts
    write_file(bundled() / "plain-file");
    make_model(dir.path() / "elsewhere" / "linked-target");
    fs::create_directory_symlink(dir.path() / "elsewhere" / "linked-target", bundled() / "via-link");
    fs::create_directory_symlink(dir.path() / "gone", bundled() / "dangling");
    fs::create_directories(bundled() / "dangling-tokens");
    fs::create_symlink(dir.path() / "gone", bundled() / "dangling-tokens" / "tokens.txt");

    const auto models = ParakeetModelManager(user(), bundled()).available_models();
    EXPECT_EQ(names_of(models), (std::vector<std::string>{"odd@bundled", "tokens-only@bundled", "via-link@bundled"}));
    EXPECT_EQ(models[1].quantization, "");
    EXPECT_EQ(models[1].model_type, "nemo_transducer");
    EXPECT_EQ(models[2].path, bundled() / "via-link");
}

TEST_F(ModelManager, ARootThatIsAFileIsAnErrorNotAnEmptyListing) {
    write_file(bundled());
    const ParakeetModelManager manager(user(), bundled());
    EXPECT_THROW(manager.available_models(), OsError);
    EXPECT_THROW(manager.ensure_model(""), OsError);
}

TEST_F(ModelManager, TheModelTypeComesFromConfigJsonOrIsTheDefault) {
    struct Case {
        const char* name;
        std::optional<std::string> config;  // none: no config.json
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, "nemo_transducer"},
        {"word with blanks", R"({"model_type": "  tdt_ctc  "})", "tdt_ctc"},
        {"ideographic spaces", "{\"model_type\": \"\u3000rnnt\u3000\"}", "rnnt"},
        {"last duplicate wins", R"({"model_type": "a", "other": 1, "model_type": "b"})", "b"},
        {"number as text", R"({"model_type": 5})", "5"},
        {"true as text", R"({"model_type": true})", "True"},
        {"empty text", R"({"model_type": ""})", "nemo_transducer"},
        {"blank text", R"({"model_type": "   "})", "nemo_transducer"},
        {"null", R"({"model_type": null})", "nemo_transducer"},
        {"false", R"({"model_type": false})", "nemo_transducer"},
        {"zero", R"({"model_type": 0.0})", "nemo_transducer"},
        {"empty list", R"({"model_type": []})", "nemo_transducer"},
        {"empty object value", R"({"model_type": {}})", "nemo_transducer"},
        {"empty object", "{}", "nemo_transducer"},
        {"top-level list", R"([{"model_type": "x"}])", "nemo_transducer"},
        {"top-level number", "3", "nemo_transducer"},
        {"not JSON", "model_type = x", "nemo_transducer"},
        {"text after the value", R"({"model_type": "x"} y)", "nemo_transducer"},
        {"byte-order mark", "\xEF\xBB\xBF{\"model_type\": \"x\"}", "nemo_transducer"},
        {"invalid UTF-8", "{\"model_type\": \"x\xFF\"}", "nemo_transducer"},
    };
    for (const Case& c : cases) {
        const fs::path model = make_model(dir.path() / c.name);
        if (c.config) write_file(model / "config.json", *c.config);
        EXPECT_EQ(read_model_type(model), c.expected) << c.name;
    }
    const fs::path odd = make_model(dir.path() / "config is a folder");
    fs::create_directories(odd / "config.json");
    EXPECT_EQ(read_model_type(odd), "nemo_transducer");
}

TEST_F(ModelManager, QuantisationIsInt8WhenAnEntryDirectlyInsideEndsInInt8Onnx) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"int8 encoder", {"tokens.txt", "encoder.int8.onnx"}, "int8"},
        {"float networks", {"tokens.txt", "encoder.onnx", "decoder.onnx"}, ""},
        {"capitals", {"tokens.txt", "encoder.INT8.onnx"}, ""},
        {"star matches nothing", {".int8.onnx"}, "int8"},
        {"only in a subfolder", {"tokens.txt", "sub/encoder.int8.onnx"}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detect_quantization(make_model(dir.path() / c.name, c.files)), c.expected) << c.name;
    }
    const fs::path folder_named = make_model(dir.path() / "folder named like a network");
    fs::create_directories(folder_named / "x.int8.onnx");
    EXPECT_EQ(detect_quantization(folder_named), "int8");
    EXPECT_EQ(detect_quantization(dir.path() / "missing"), "");
}

TEST_F(ModelManager, AnInstalledModelHidesTheReadOnlyModelOfTheSameName) {
    make_model(user() / "m");
    make_model(bundled() / "m", {"tokens.txt", "encoder.int8.onnx", "config.json"});
    make_model(bundled() / "n");
    const auto models = ParakeetModelManager(user(), bundled()).available_models();
    ASSERT_EQ(names_of(models), (std::vector<std::string>{"m@installed", "n@bundled"}));
    EXPECT_EQ(models[0].path, user() / "m");
    EXPECT_EQ(models[0].quantization, "");

    // Both roots the same folder: exactly the installed listing.
    make_model(user() / "o");
    EXPECT_EQ(names_of(ParakeetModelManager(user(), user()).available_models()),
              (std::vector<std::string>{"m@installed", "o@installed"}));
}

// --- choosing and staging ---------------------------------------------------------------

TEST_F(ModelManager, ThePreferredNameIsTrimmedAndMustMatchExactlyElseTheFirstModelIsUsed) {
    make_model(user() / "alpha");
    make_model(user() / "omega");
    const ParakeetModelManager manager(user(), bundled());
    EXPECT_EQ(manager.ensure_model("  omega\t")->name, "omega");
    EXPECT_EQ(manager.ensure_model("Omega")->name, "alpha");
    EXPECT_EQ(manager.ensure_model("")->name, "alpha");
    EXPECT_EQ(manager.ensure_model("   ")->name, "alpha");
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(ModelManager, AReadOnlyModelIsCopiedOnFirstUseWithItsAttributesAndNeverRefreshed) {
    const fs::path source = make_model(bundled() / "tdt", {"tokens.txt", "encoder.int8.onnx", "decoder.int8.onnx",
                                                           "joiner.int8.onnx", "nested/deeper/readme.txt"});
    write_file(source / "config.json", R"({"model_type": "custom"})");
    write_file(dir.path() / "shared" / "vocab.bin", "linked bytes");
    fs::create_symlink(dir.path() / "shared" / "vocab.bin", source / "vocab.bin");
    ASSERT_EQ(::chmod((source / "encoder.int8.onnx").c_str(), 0640), 0);
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(source / "encoder.int8.onnx", old_time);
    // Folders too, the model's own folder included, even read-only ones.
    for (const fs::path& folder : {source / "nested" / "deeper", source / "nested", source}) {
        fs::last_write_time(folder, old_time - std::chrono::hours(24));
    }
    ASSERT_EQ(::chmod((source / "nested").c_str(), 0555), 0);
    ASSERT_EQ(::chmod(source.c_str(), 0555), 0);

    const ParakeetModelManager manager(user(), bundled());
    const auto staged = manager.ensure_model("tdt");
    ASSERT_TRUE(staged);
    EXPECT_EQ(*staged, (ParakeetModelInfo{"tdt", user() / "tdt", "installed", "custom", "int8"}));
    // No staging leftovers; the stagers' lock file stays.
    EXPECT_EQ(entries_of(user()), (std::vector<std::string>{".vantrel-staging-tdt.lock", "tdt"}));
    EXPECT_EQ(entries_of(user() / "tdt"),
              (std::vector<std::string>{"config.json", "decoder.int8.onnx", "encoder.int8.onnx", "joiner.int8.onnx",
                                        "nested", "tokens.txt", "vocab.bin"}));
    EXPECT_EQ(read_file(user() / "tdt" / "nested" / "deeper" / "readme.txt"), "nested/deeper/readme.txt content");
    EXPECT_FALSE(fs::is_symlink(user() / "tdt" / "vocab.bin"));
    EXPECT_EQ(read_file(user() / "tdt" / "vocab.bin"), "linked bytes");
    struct stat info {};
    ASSERT_EQ(::stat((user() / "tdt" / "encoder.int8.onnx").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(fs::last_write_time(user() / "tdt" / "encoder.int8.onnx"),
              fs::last_write_time(source / "encoder.int8.onnx"));
    ASSERT_EQ(::stat((user() / "tdt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0555u);
    EXPECT_EQ(fs::last_write_time(user() / "tdt"), fs::last_write_time(source));
    ASSERT_EQ(::stat((user() / "tdt" / "nested").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0555u);
    for (const char* folder : {"nested", "nested/deeper"}) {
        EXPECT_EQ(fs::last_write_time(user() / "tdt" / folder), fs::last_write_time(source / folder)) << folder;
    }
    EXPECT_TRUE(logs.records().empty());

    // The copy now hides the read-only model and is not refreshed from it.
    ASSERT_EQ(::chmod(source.c_str(), 0755), 0);
    write_file(source / "tokens.txt", "changed");
    const auto again = manager.ensure_model("");
    EXPECT_EQ(again, staged);
    EXPECT_EQ(read_file(user() / "tdt" / "tokens.txt"), read_file(vantrel_test::synthetic_model_dir() / "tokens.txt"));
    EXPECT_EQ(names_of(manager.available_models()), std::vector<std::string>{"tdt@installed"});
}

TEST_F(ModelManager, AFolderWithoutTokensInTheCopysPlaceIsReplacedByAFreshCopy) {
    make_model(bundled() / "tdt", kWhole);
    make_model(user() / "tdt", {"encoder.int8.onnx", "half-copied.tmp"});
    const auto model = ParakeetModelManager(user(), bundled()).ensure_model("");
    ASSERT_TRUE(model);
    EXPECT_EQ(model->location, "installed");
    EXPECT_EQ(entries_of(user() / "tdt"),
              (std::vector<std::string>{"decoder.int8.onnx", "encoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}));
}

// A read-only model the recogniser cannot load: one of its files is spoiled,
// and the synthetic model's file put back in its place mends it.
struct UnfitModelCase {
    const char* name;
    const char* file;
    std::function<void(const fs::path& file)> spoil;
};

// Each network missing in turn, and files that are there but that the model
// check refuses.
std::vector<UnfitModelCase> unfit_model_cases() {
    const auto removed = [](const fs::path& file) { fs::remove(file); };
    const auto from_broken_model = [](const std::string& variant) {
        return [variant](const fs::path& file) {
            fs::copy_file(vantrel_test::broken_models_dir() / variant / file.filename(), file,
                          fs::copy_options::overwrite_existing);
        };
    };
    return {
        {"no encoder", ENCODER_FILE, removed},
        {"no decoder", DECODER_FILE, removed},
        {"no joiner", JOINER_FILE, removed},
        {"an encoder that is text", ENCODER_FILE, [](const fs::path& file) { write_file(file, "not a network"); }},
        {"an encoder with an input the recogniser does not give", ENCODER_FILE,
         from_broken_model("encoder-extra-input")},
        {"a joiner with one input", JOINER_FILE, from_broken_model("joiner-one-input")},
        {"a tokens file naming the blank twice", TOKENS_FILE, from_broken_model("duplicate-blank")},
    };
}

void mend(const fs::path& model, const UnfitModelCase& c) {
    fs::copy_file(vantrel_test::synthetic_model_dir() / c.file, model / c.file, fs::copy_options::overwrite_existing);
}

TEST_F(ModelManager, AReadOnlyModelTheRecogniserCannotLoadIsUsedInPlaceAndStagedOnceMended) {
    // A copy is never refreshed: staged now, the model would stay broken in
    // the user's data after the read-only one is mended.
    for (const UnfitModelCase& c : unfit_model_cases()) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path() / "data");
        fs::remove_all(dir.path() / "install");
        const fs::path source = make_model(bundled() / "tdt", kWhole);
        c.spoil(source / c.file);
        const ParakeetModelManager manager(user(), bundled());
        const ParakeetModelInfo in_place{"tdt", source, "bundled", "nemo_transducer", "int8"};
        for (int call = 0; call < 2; ++call) EXPECT_EQ(manager.ensure_model(""), in_place);
        EXPECT_TRUE(entries_of(user()).empty());

        mend(source, c);
        EXPECT_EQ(manager.ensure_model(""),
                  (ParakeetModelInfo{"tdt", user() / "tdt", "installed", "nemo_transducer", "int8"}));
        EXPECT_TRUE(vantrel_test::folder_tree(user() / "tdt") == vantrel_test::folder_tree(source));
    }
    EXPECT_TRUE(logs.records().empty()) << ::testing::PrintToString(logs.lines());
}

TEST_F(ModelManager, AnEntryInTheCopysPlaceThatIsNotAFolderOfItsOwnIsLeftAloneWithAWarning) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> place;
    };
    const std::vector<Case> cases = {
        {"plain file", [](const fs::path& p) { write_file(p, "keep me"); }},
        {"link to a folder without tokens",
         [this](const fs::path& p) {
             fs::create_directories(dir.path() / "target");
             fs::create_directory_symlink(dir.path() / "target", p);
         }},
        {"dangling link", [this](const fs::path& p) { fs::create_symlink(dir.path() / "nowhere", p); }},
    };
    make_model(bundled() / "tdt", kWhole);
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(user());
        fs::create_directories(user());
        c.place(user() / "tdt");
        fs::last_write_time(user(), long_ago);
        logs.clear();
        const ParakeetModelManager manager(user(), bundled());
        for (int call = 0; call < 2; ++call) {  // every call, not just the first
            const auto model = manager.ensure_model("");
            ASSERT_TRUE(model);
            EXPECT_EQ(*model, (ParakeetModelInfo{"tdt", bundled() / "tdt", "bundled", "nemo_transducer", "int8"}));
        }
        ASSERT_EQ(logs.records().size(), 2u);
        EXPECT_EQ(logs.records()[0].level, LogLevel::Warning);
        EXPECT_EQ(logs.records()[0].logger, "vantrel_subtitles.core.parakeet.model_manager");
        EXPECT_EQ(logs.records()[0].message, "Failed to stage Parakeet model into user data dir; using bundled path.");
        EXPECT_FALSE(logs.records()[0].trace.empty());
        EXPECT_EQ(entries_of(user()), std::vector<std::string>{"tdt"});  // left alone, nothing else written
        EXPECT_TRUE(fs::is_symlink(user() / "tdt") || read_file(user() / "tdt") == "keep me");
        // Not even a staging folder came and went: the model was not copied
        // only to be thrown away.
        EXPECT_EQ(fs::last_write_time(user()).time_since_epoch().count(), long_ago.time_since_epoch().count());
    }
}

TEST_F(ModelManager, AReadOnlyModelThatCannotBeCopiedIsUsedInPlaceAndStagedOnceMended) {
    const fs::path source = make_model(bundled() / "tdt", kWhole);
    write_file(source / "a-first.bin");
    fs::create_symlink(dir.path() / "lost-vocabulary", source / "vocab.bin");
    const ParakeetModelManager manager(user(), bundled());

    const auto model = manager.ensure_model("");
    ASSERT_TRUE(model);
    EXPECT_EQ(model->location, "bundled");
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_NE(logs.records()[0].trace.find("vocab.bin"), std::string::npos) << logs.records()[0].trace;
    EXPECT_TRUE(entries_of(user()).empty());
    EXPECT_EQ(names_of(manager.available_models()), std::vector<std::string>{"tdt@bundled"});

    // Once the read-only model can be copied, the next use stages it.
    fs::remove(source / "vocab.bin");
    write_file(source / "vocab.bin");
    EXPECT_EQ(manager.ensure_model("")->location, "installed");
}

// A read-only model with an entry that no copy could make.
struct UncopyableCase {
    const char* name;
    const char* entry;  // what the staging warning's trace names
    std::function<void(const fs::path& model)> spoil;
};

TEST_F(ModelManager, AModelWithAnEntryThatCannotBeCopiedIsRefusedBeforeAnythingIsWritten) {
    const std::vector<UncopyableCase> cases = {
        {"dangling link", "vocab.bin",
         [this](const fs::path& m) { fs::create_symlink(dir.path() / "nowhere", m / "vocab.bin"); }},
        {"link to its own folder", "self", [](const fs::path& m) { fs::create_directory_symlink(".", m / "self"); }},
        {"link to a folder further up", "up",
         [](const fs::path& m) {
             fs::create_directories(m / "docs" / "deeper");
             fs::create_directory_symlink("../..", m / "docs" / "deeper" / "up");
         }},
        {"FIFO", "vocab.fifo", [](const fs::path& m) { ASSERT_EQ(::mkfifo((m / "vocab.fifo").c_str(), 0644), 0); }},
        {"unreadable file", "vocab.bin",
         [](const fs::path& m) {
             write_file(m / "vocab.bin");
             ASSERT_EQ(::chmod((m / "vocab.bin").c_str(), 0200), 0);
         }},
        {"folder that cannot be listed", "docs",
         [](const fs::path& m) {
             write_file(m / "docs" / "readme.txt");
             ASSERT_EQ(::chmod((m / "docs").c_str(), 0300), 0);
         }},
        {"folder that cannot be searched", "docs",
         [](const fs::path& m) {
             write_file(m / "docs" / "readme.txt");
             ASSERT_EQ(::chmod((m / "docs").c_str(), 0600), 0);
         }},
    };
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    for (const UncopyableCase& c : cases) {
        SCOPED_TRACE(c.name);
        make_writable(dir.path());
        fs::remove_all(dir.path() / "data");
        fs::remove_all(dir.path() / "install");
        const fs::path source = make_model(bundled() / "tdt", kWhole);
        c.spoil(source);
        fs::create_directories(user());
        fs::last_write_time(user(), long_ago);
        logs.clear();

        // Permissions are the ordinary user's: root reads any file.
        const auto refused_in_place_twice = [&] {
            const ParakeetModelManager manager(user(), bundled());
            const ParakeetModelInfo in_place{"tdt", source, "bundled", "nemo_transducer", "int8"};
            const bool in_place_both_times =
                manager.ensure_model("") == in_place && manager.ensure_model("") == in_place;
            const auto records = logs.records();
            return in_place_both_times && records.size() == 2 &&
                   std::all_of(records.begin(), records.end(), [&](const LogRecord& record) {
                       return record.level == LogLevel::Warning &&
                              record.message ==
                                  "Failed to stage Parakeet model into user data dir; using bundled path." &&
                              record.trace.find(c.entry) != std::string::npos;
                   });
        };
        EXPECT_EQ(run_as_ordinary_user(dir.path(), refused_in_place_twice), 0);
        EXPECT_TRUE(entries_of(user()).empty());
        // Not even a staging folder came and went: nothing was copied.
        EXPECT_EQ(fs::last_write_time(user()).time_since_epoch().count(), long_ago.time_since_epoch().count());
    }
}

TEST_F(ModelManager, ACopyThatFailsPartWayLeavesNoStagingFolderWhateverTheModesInsideTheModel) {
    // A read-only folder in the model, then a file too large for the disk:
    // the copy fails after that folder was copied.
    const fs::path source = make_model(bundled() / "tdt", kWhole);
    write_file(source / "docs" / "readme.txt");
    write_file(source / "large.bin", std::string(64 * 1024, 'x'));
    ASSERT_EQ(::chmod((source / "docs").c_str(), 0555), 0);
    // What a copy cut short by the end of its process left, with such a folder.
    const fs::path leftover = make_model(user() / ".vantrel-staging-tdt-Ab12Cd", {"docs/readme.txt"});
    ASSERT_EQ(::chmod((leftover / "docs").c_str(), 0555), 0);

    const auto in_place_twice = [&] {
        const vantrel_test::FileSizeLimit full_disk(16 * 1024);
        const ParakeetModelManager manager(user(), bundled());
        return manager.ensure_model("").value().location == "bundled" &&
               manager.ensure_model("").value().location == "bundled";
    };
    ASSERT_EQ(run_as_ordinary_user(dir.path(), in_place_twice), 0);
    EXPECT_EQ(entries_of(user()), std::vector<std::string>{".vantrel-staging-tdt.lock"});

    // With room again the model is staged, its folder read-only as it was.
    const auto staged = [&] {
        return ParakeetModelManager(user(), bundled()).ensure_model("").value().location == "installed";
    };
    ASSERT_EQ(run_as_ordinary_user(dir.path(), staged), 0);
    EXPECT_EQ(entries_of(user()), (std::vector<std::string>{".vantrel-staging-tdt.lock", "tdt"}));
    struct stat info {};
    ASSERT_EQ(::stat((user() / "tdt" / "docs").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0555u);
}

// Where a copy fails, and which file its staging warning must name.
struct FailedCopyCase {
    const char* name;
    std::function<void(const fs::path& model)> prepare;
    std::optional<rlim_t> file_size_limit;
    int error_number;
    bool names_the_copy;  // else the read-only file
    const char* file;
};

TEST_F(ModelManager, AFailedCopyNamesTheFileThatFailedOnTheSideThatFailed) {
    const std::vector<FailedCopyCase> cases = {
        {"full disk", [](const fs::path& m) { write_file(m / "large.bin", std::string(64 * 1024, 'x')); }, 16 * 1024,
         EFBIG, true, "large.bin"},
        // Reading the start of a process's memory fails: nothing is mapped there.
        {"unreadable contents", [](const fs::path& m) { fs::create_symlink("/proc/self/mem", m / "memory.bin"); },
         std::nullopt, EIO, false, "memory.bin"},
    };
    for (const FailedCopyCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path() / "data");
        fs::remove_all(dir.path() / "install");
        const fs::path source = make_model(bundled() / "tdt", kWhole);
        c.prepare(source);
        logs.clear();
        const auto warned = [&] {
            std::optional<vantrel_test::FileSizeLimit> limit;
            if (c.file_size_limit) limit.emplace(*c.file_size_limit);
            if (ParakeetModelManager(user(), bundled()).ensure_model("").value().location != "bundled") return false;
            const auto records = logs.records();
            if (records.size() != 1) return false;
            // mkdtemp's six characters are the only ones left open.
            const fs::path folder = c.names_the_copy ? user() / ".vantrel-staging-tdt-XXXXXX" : source;
            const std::string expected = os_error_message(c.error_number, folder / c.file);
            const std::size_t open = std::min(expected.find("XXXXXX"), expected.size());
            const std::string before = expected.substr(0, open);
            const std::string after = open < expected.size() ? expected.substr(open + 6) : "";
            const std::string& trace = records[0].trace;
            const std::size_t at = trace.find(before);
            const bool named = at != std::string::npos &&
                               trace.compare(at + before.size() + (after.empty() ? 0 : 6), after.size(), after) == 0;
            if (!named) std::cerr << "expected " << expected << " in:\n" << trace << "\n";
            return named;
        };
        EXPECT_EQ(run_in_child(warned), 0);
        EXPECT_EQ(entries_of(user()), std::vector<std::string>{".vantrel-staging-tdt.lock"});
    }
}

TEST_F(ModelManager, AUserModelsFolderRemovedAfterStartIsMadeAgainForTheCopy) {
    make_model(bundled() / "tdt", kWhole);
    const ParakeetModelManager manager(user(), bundled());
    fs::remove_all(user());
    EXPECT_EQ(manager.ensure_model("")->location, "installed");
    EXPECT_TRUE(fs::exists(user() / "tdt" / "tokens.txt"));
}

TEST_F(ModelManager, AnUnfinishedStagingFolderIsNeverListedAsAModel) {
    // What a copy interrupted by a crash leaves: the files but not yet the
    // tokens file under its own name.
    make_model(user() / ".vantrel-staging-Ab12Cd", {"encoder.int8.onnx", "tokens.txt.part"});
    make_model(bundled() / "tdt", kWhole);
    const ParakeetModelManager manager(user(), bundled());
    EXPECT_EQ(names_of(manager.available_models()), std::vector<std::string>{"tdt@bundled"});
    EXPECT_EQ(manager.ensure_model("")->path, user() / "tdt");
}

TEST_F(ModelManager, WhatAnInterruptedCopyLeftIsClearedAwayWhenTheModelIsStagedAgain) {
    // A process ended part-way through copying "tdt" leaves its staging
    // folder; staging "tdt" again removes it, and nobody else's.
    make_model(user() / ".vantrel-staging-tdt-Ab12Cd", {"encoder.int8.onnx", "tokens.txt.part"});
    make_model(user() / ".vantrel-staging-tdt-x-Ab12Cd", {"encoder.int8.onnx"});  // model "tdt-x"
    make_model(user() / ".vantrel-staging-other-Zz99Yy", {"encoder.int8.onnx"});
    make_model(bundled() / "tdt", kWhole);
    const ParakeetModelManager manager(user(), bundled());
    EXPECT_EQ(manager.ensure_model("")->path, user() / "tdt");
    EXPECT_EQ(entries_of(user()),
              (std::vector<std::string>{".vantrel-staging-other-Zz99Yy", ".vantrel-staging-tdt-x-Ab12Cd",
                                        ".vantrel-staging-tdt.lock", "tdt"}));
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(ModelManager, StagersOfOneModelAtOnceTakeTurnsAndAllUseTheOneCopy) {
    // Many files widen the window in which one stager's copy is under way.
    const fs::path source = make_model(bundled() / "tdt", kWhole);
    for (int i = 0; i < 300; ++i) write_file(source / "extras" / (std::to_string(i) + ".txt"), std::string(i, 'x'));
    const auto expected = vantrel_test::folder_tree(source);
    const ParakeetModelInfo staged{"tdt", user() / "tdt", "installed", "nemo_transducer", "int8"};
    constexpr std::size_t kStagers = 4;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(user());
        logs.clear();
        // One manager each, as separate windows or programs would have.
        std::vector<ParakeetModelManager> managers(kStagers, ParakeetModelManager(user(), bundled()));
        std::vector<std::optional<ParakeetModelInfo>> results(kStagers);
        std::latch start(kStagers);
        {
            std::vector<std::jthread> stagers;
            for (std::size_t i = 0; i < kStagers; ++i) {
                stagers.emplace_back([&, i] {
                    start.arrive_and_wait();
                    results[i] = managers[i].ensure_model("");
                });
            }
        }
        for (const auto& result : results) EXPECT_EQ(result, staged);
        EXPECT_TRUE(logs.lines().empty()) << ::testing::PrintToString(logs.lines());
        EXPECT_EQ(entries_of(user()), (std::vector<std::string>{".vantrel-staging-tdt.lock", "tdt"}));
        EXPECT_TRUE(vantrel_test::folder_tree(user() / "tdt") == expected);
    }
}

// Stages model "tdt" with `manager` while another thread watches the user
// models folder for its staging folder and hands it to `disturb` until that
// answers that it is done; returns what ensure_model returned, once the
// other thread has ended.
std::optional<ParakeetModelInfo> stage_while(const ParakeetModelManager& manager, const fs::path& user_models,
                                             const std::function<bool(const fs::path& copy)>& disturb) {
    std::jthread disturber([&](const std::stop_token& staged) {
        while (!staged.stop_requested()) {
            std::error_code ec;
            for (fs::directory_iterator it(user_models, ec), end; !ec && it != end; it.increment(ec)) {
                if (it->path().filename().string().starts_with(".vantrel-staging-tdt-") && disturb(it->path())) return;
            }
        }
    });
    return manager.ensure_model("");
}

TEST_F(ModelManager, ACopyDisturbedWhileItIsMadeIsNeverPutInPlace) {
    // Stagers of this program take turns, but anything else may still remove
    // a file from a copy under way. Many files keep the copy going after the
    // first network is copied.
    const fs::path source = make_model(bundled() / "tdt", kWhole);
    for (int i = 0; i < 5000; ++i) write_file(source / "parts" / std::to_string(i));
    const ParakeetModelManager manager(user(), bundled());
    const auto model = stage_while(manager, user(), [](const fs::path& copy) {
        std::error_code ec;
        return fs::remove(copy / "decoder.int8.onnx", ec);
    });

    ASSERT_TRUE(model);
    EXPECT_EQ(model->location, "bundled");
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_NE(logs.records()[0].trace.find("decoder.int8.onnx"), std::string::npos) << logs.records()[0].trace;
    EXPECT_EQ(entries_of(user()), std::vector<std::string>{".vantrel-staging-tdt.lock"});
}

TEST_F(ModelManager, AFileWrittenInPlaceWhileTheModelIsCopiedKeepsTheCopyOutOfPlace) {
    // "a.bin" is copied first and thousands of files after it, so a write
    // into it once its copy has begun comes before the copy is checked. The
    // write keeps the file's size: only its modification time tells.
    const fs::path source = make_model(bundled() / "tdt", kWhole);
    write_file(source / "a.bin", std::string(std::size_t{8} << 20, 'x'));
    for (int i = 0; i < 5000; ++i) write_file(source / "parts" / std::to_string(i));
    const ParakeetModelManager manager(user(), bundled());
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    bool written_in_time = false;
    for (int attempt = 0; attempt < 20 && !written_in_time; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        fs::remove_all(user());
        logs.clear();
        // Any write then moves the time, however coarse the file system's clock.
        fs::last_write_time(source / "a.bin", long_ago);
        const auto model = stage_while(manager, user(), [&](const fs::path& copy) {
            if (::access((copy / "a.bin").c_str(), F_OK) != 0) return false;
            const int fd = ::open((source / "a.bin").c_str(), O_WRONLY | O_CLOEXEC);
            const bool written = fd >= 0 && ::pwrite(fd, "changed!", 8, 0) == 8;
            if (fd >= 0) ::close(fd);
            // The tokens file is copied last: while the staging folder lacks
            // it, the copy has not been checked yet.
            written_in_time =
                written && ::access((copy / "tokens.txt.part").c_str(), F_OK) != 0 && ::access(copy.c_str(), F_OK) == 0;
            return true;
        });
        if (!written_in_time) continue;

        ASSERT_TRUE(model);
        EXPECT_EQ(model->location, "bundled");
        ASSERT_EQ(logs.records().size(), 1u);
        EXPECT_NE(logs.records()[0].trace.find("a.bin"), std::string::npos) << logs.records()[0].trace;
        EXPECT_EQ(entries_of(user()), std::vector<std::string>{".vantrel-staging-tdt.lock"});
        // Left alone, the model is staged as it now stands.
        EXPECT_EQ(manager.ensure_model("")->location, "installed");
        EXPECT_TRUE(vantrel_test::folder_tree(user() / "tdt") == vantrel_test::folder_tree(source));
    }
    EXPECT_TRUE(written_in_time) << "no write landed while the copy was under way";
}

TEST_F(ModelManager, ANetworkRewrittenAfterTheModelWasCheckedKeepsTheCopyOutOfPlace) {
    // The model is checked once the lock is held, and then copied: "a-parts"
    // and its thousands of files go before the networks, so a network written
    // while they are copied has changed since the check and not yet been
    // copied. Its copy would hold what no check has seen.
    const fs::path source = make_model(bundled() / "tdt", kWhole);
    for (int i = 0; i < 5000; ++i) write_file(source / "a-parts" / std::to_string(i));
    const fs::path encoder = source / "encoder.int8.onnx";
    const std::string broken =
        read_file(vantrel_test::broken_models_dir() / "encoder-extra-input" / "encoder.int8.onnx");
    const ParakeetModelManager manager(user(), bundled());
    const ParakeetModelInfo in_place{"tdt", source, "bundled", "nemo_transducer", "int8"};
    bool written_in_time = false;
    for (int attempt = 0; attempt < 20 && !written_in_time; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        fs::remove_all(user());
        logs.clear();
        fs::copy_file(vantrel_test::synthetic_model_dir() / "encoder.int8.onnx", encoder,
                      fs::copy_options::overwrite_existing);
        const auto model = stage_while(manager, user(), [&](const fs::path& copy) {
            // In place, as an editor or a careless copy would.
            const int fd = ::open(encoder.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            const bool written =
                fd >= 0 && ::write(fd, broken.data(), broken.size()) == static_cast<ssize_t>(broken.size());
            if (fd >= 0) ::close(fd);
            written_in_time = written && ::access((copy / "encoder.int8.onnx").c_str(), F_OK) != 0 &&
                              ::access(copy.c_str(), F_OK) == 0;
            return true;
        });
        if (!written_in_time) continue;

        EXPECT_EQ(model, in_place);
        ASSERT_EQ(logs.records().size(), 1u);
        EXPECT_NE(logs.records()[0].trace.find("encoder.int8.onnx"), std::string::npos) << logs.records()[0].trace;
        EXPECT_EQ(entries_of(user()), std::vector<std::string>{".vantrel-staging-tdt.lock"});
        // As it now stands the model fails the check: used in place, unwarned.
        EXPECT_EQ(manager.ensure_model(""), in_place);
        EXPECT_EQ(logs.records().size(), 1u);
        EXPECT_EQ(entries_of(user()), std::vector<std::string>{".vantrel-staging-tdt.lock"});
    }
    EXPECT_TRUE(written_in_time) << "no write landed before the encoder's copy began";
}

// An exclusive flock held by the test, as another stager would hold it.
class HeldLock {
public:
    explicit HeldLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path.string());
    }
    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Whether someone waits for a flock on the file `path` ("->" marks a waiter
// in the kernel's list, which names the file by its inode).
bool someone_waits_for_lock(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    const std::string inode = ":" + std::to_string(info.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
    }
    return false;
}

// Asks `manager` for the model "tdt" while the test holds its staging lock,
// and calls `meanwhile` once the stager waits for the lock.
std::optional<ParakeetModelInfo> ensure_model_changed_while_waiting(const ParakeetModelManager& manager,
                                                                    const std::function<void()>& meanwhile) {
    const fs::path lock_file = manager.models_dir() / ".vantrel-staging-tdt.lock";
    std::optional<ParakeetModelInfo> model;
    std::jthread stager;  // joined after the lock is released, whatever fails
    HeldLock lock(lock_file);
    stager = std::jthread([&] { model = manager.ensure_model(""); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!someone_waits_for_lock(lock_file) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (someone_waits_for_lock(lock_file)) {
        meanwhile();
    } else {
        ADD_FAILURE() << "the stager never waited for the lock";
    }
    lock.release();
    stager.join();
    return model;
}

TEST_F(ModelManager, EntriesAddedWhileAStagerWaitsForTheLockAreInItsCopy) {
    const fs::path source = make_model(bundled() / "tdt", kWhole);
    const ParakeetModelManager manager(user(), bundled());
    const auto model = ensure_model_changed_while_waiting(manager, [&] {
        write_file(source / "added.txt", "added while the stager waited");
        write_file(source / "added" / "inner.txt", "inner");
    });

    EXPECT_EQ(model, (ParakeetModelInfo{"tdt", user() / "tdt", "installed", "nemo_transducer", "int8"}));
    EXPECT_TRUE(vantrel_test::folder_tree(user() / "tdt") == vantrel_test::folder_tree(source));
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(ModelManager, AModelSpoiledWhileAStagerWaitsForTheLockIsUsedInPlaceAndStagedOnceMended) {
    for (const UnfitModelCase& c : unfit_model_cases()) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path() / "data");
        fs::remove_all(dir.path() / "install");
        logs.clear();
        const fs::path source = make_model(bundled() / "tdt", kWhole);
        const ParakeetModelManager manager(user(), bundled());

        const auto model = ensure_model_changed_while_waiting(manager, [&] { c.spoil(source / c.file); });

        EXPECT_EQ(model, (ParakeetModelInfo{"tdt", source, "bundled", "nemo_transducer", "int8"}));
        EXPECT_EQ(entries_of(user()), std::vector<std::string>{".vantrel-staging-tdt.lock"});
        EXPECT_TRUE(logs.records().empty()) << ::testing::PrintToString(logs.lines());

        mend(source, c);
        EXPECT_EQ(manager.ensure_model(""),
                  (ParakeetModelInfo{"tdt", user() / "tdt", "installed", "nemo_transducer", "int8"}));
        EXPECT_TRUE(vantrel_test::folder_tree(user() / "tdt") == vantrel_test::folder_tree(source));
    }
}

TEST_F(ModelManager, ALockFileTheUserMayReadButNotWriteServesForStaging) {
    struct Case {
        const char* name;
        mode_t mode;
        bool root_owns_it;  // left by a run as root with the same data folder
    };
    const std::vector<Case> cases = {{"read-only", 0444, false}, {"root's", 0644, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_writable(dir.path());
        fs::remove_all(dir.path() / "data");
        fs::remove_all(dir.path() / "install");
        make_model(bundled() / "tdt", kWhole);
        const fs::path lock_file = user() / ".vantrel-staging-tdt.lock";
        write_file(lock_file, "");
        ASSERT_EQ(::chmod(lock_file.c_str(), c.mode), 0);
        logs.clear();

        const auto staged = [&] {
            const auto model = ParakeetModelManager(user(), bundled()).ensure_model("");
            if (!logs.records().empty()) std::cerr << logs.records()[0].trace << "\n";
            return model && model->location == "installed" && logs.records().empty();
        };
        const auto give_back_to_root = [&] {
            if (c.root_owns_it) {
                EXPECT_EQ(::lchown(lock_file.c_str(), 0, 0), 0);
            }
        };
        EXPECT_EQ(run_as_ordinary_user(dir.path(), staged, give_back_to_root), 0);
        EXPECT_EQ(entries_of(user()), (std::vector<std::string>{".vantrel-staging-tdt.lock", "tdt"}));
    }
}

TEST_F(ModelManager, AFifoAtTheLockPathIsNoLockAndTheModelIsUsedInPlaceWithAWarning) {
    struct Case {
        const char* name;
        mode_t mode;
        bool root_owns_it;
    };
    // Opened for reading only, as a lock file the user may not write is, a
    // FIFO waits for a writer that never comes; opened for writing it would
    // not wait, but it is no file to lock either.
    const std::vector<Case> cases = {
        {"root's, read-only to the user", 0644, true},
        {"the user's, read-only", 0444, false},
        {"root's, anyone may write it", 0666, true},
        {"the user's", 0644, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_writable(dir.path());
        fs::remove_all(dir.path() / "data");
        fs::remove_all(dir.path() / "install");
        const fs::path source = make_model(bundled() / "tdt", kWhole);
        const fs::path lock_file = user() / ".vantrel-staging-tdt.lock";
        fs::create_directories(user());
        ASSERT_EQ(::mkfifo(lock_file.c_str(), c.mode), 0);
        ASSERT_EQ(::chmod(lock_file.c_str(), c.mode), 0);
        logs.clear();

        const auto refused_in_place = [&] {
            // A stager stuck opening the FIFO is ended here, failing the case,
            // instead of hanging the test.
            ::alarm(60);
            const auto model = ParakeetModelManager(user(), bundled()).ensure_model("");
            const auto records = logs.records();
            const bool warned =
                records.size() == 1 && records[0].level == LogLevel::Warning &&
                records[0].message == "Failed to stage Parakeet model into user data dir; using bundled path." &&
                records[0].trace.find(".vantrel-staging-tdt.lock") != std::string::npos;
            if (!warned) std::cerr << ::testing::PrintToString(logs.lines()) << "\n";
            return warned && model == ParakeetModelInfo{"tdt", source, "bundled", "nemo_transducer", "int8"};
        };
        const auto give_back_to_root = [&] {
            if (c.root_owns_it) {
                EXPECT_EQ(::lchown(lock_file.c_str(), 0, 0), 0);
            }
        };
        EXPECT_EQ(run_as_ordinary_user(dir.path(), refused_in_place, give_back_to_root), 0);
        EXPECT_EQ(entries_of(user()), std::vector<std::string>{".vantrel-staging-tdt.lock"});
        struct stat info {};
        ASSERT_EQ(::lstat(lock_file.c_str(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
    }
}

TEST_F(ModelManager, AReadOnlyRootNamedDotDotIsUsedInPlaceAndNothingIsWritten) {
    make_model(dir.path() / "ro");
    fs::create_directories(dir.path() / "ro" / "sub");
    const fs::path root = dir.path() / "ro" / "sub" / "..";
    const ParakeetModelManager manager(user(), root);
    const auto model = manager.ensure_model("");
    ASSERT_TRUE(model);
    EXPECT_EQ(*model, (ParakeetModelInfo{"..", root, "bundled", "nemo_transducer", ""}));
    EXPECT_TRUE(entries_of(user()).empty());
    EXPECT_EQ(entries_of(dir.path()), (std::vector<std::string>{"data", "ro"}));
    EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace vantrel_subtitles::core::parakeet
