// scripts/download_models against local archives of the synthetic model (no
// network): what it installs is what the command line then uses, and a
// failed download installs nothing.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "support/job_fixtures.h"
#include "support/synthetic_speech.h"
#include "vantrel_subtitles/cli.h"
#include "vantrel_subtitles/core/subprocess_utils.h"
#include "vantrel_subtitles/core/temporary_directory.h"

namespace {

namespace fs = std::filesystem;
using vantrel_subtitles::core::ProcessResult;
using vantrel_subtitles::core::run_captured;
using vantrel_subtitles::core::TemporaryDirectory;
using vantrel_test::folder_entries;
using vantrel_test::read_file;
using vantrel_test::ScopedEnv;

// parent_path() is applied twice to strip the last two components, so /src/tests/data would give
// /src.
const fs::path kSourceRoot = fs::path(VANTREL_TEST_DATA_DIR).parent_path().parent_path();
// Kept in alphabetical order, because the repeated-install test compares this list directly with
// the sorted result of folder_entries.
const char* const kModelFiles[] = {"decoder.int8.onnx", "encoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"};

// For steps that have to succeed: a nonzero exit becomes an exception carrying the program's
// standard error, so a broken fixture is not taken for a result of the script.
ProcessResult run_checked(const std::vector<std::string>& argv) {
    const ProcessResult result = run_captured(argv, {.timeout = std::chrono::minutes(5)});
    if (result.returncode != 0) throw std::runtime_error(argv[0] + " failed: " + result.stderr_bytes);
    return result;
}

// Hands back the result without checking the exit status, since the failure tests examine it
// themselves.
ProcessResult download(const std::vector<std::string>& args) {
    std::vector<std::string> argv{(kSourceRoot / vantrel_subtitles::cli::MODEL_DOWNLOAD_COMMAND).string(), "--quiet"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_captured(argv, {.timeout = std::chrono::minutes(5)});
}

// A tar archive written by Python's tarfile from (member name, content)
// pairs, so that names a careful tar would refuse to write can be tested.
void write_tar(const fs::path& archive, const std::vector<std::pair<std::string, std::string>>& members) {
    // With -c, sys.argv[0] is "-c" itself, so the archive is sys.argv[1], the names sit at 2, 4, 6
    // and the contents at 3, 5, 7. The size has to be set by hand: a new TarInfo has size 0 and
    // addfile copies just that many bytes.
    std::vector<std::string> argv{"/usr/bin/python3", "-c",
                                  "import io, sys, tarfile\n"
                                  "with tarfile.open(sys.argv[1], 'w:bz2') as t:\n"
                                  "    for name, data in zip(sys.argv[2::2], sys.argv[3::2]):\n"
                                  "        info = tarfile.TarInfo(name); info.size = len(data.encode())\n"
                                  "        t.addfile(info, io.BytesIO(data.encode()))\n",
                                  archive.string()};
    for (const auto& [name, content] : members) {
        argv.push_back(name);
        argv.push_back(content);
    }
    run_checked(argv);
}

// Gives each test its own temporary folder with a freshly packed archive of the synthetic model in
// it.
class DownloadModels : public ::testing::Test {
protected:
    void SetUp() override {
        // The release archive's layout: one folder holding the model files.
        run_checked({"/usr/bin/python3", "-c",
                     "import sys, tarfile\n"
                     "with tarfile.open(sys.argv[1], 'w:bz2') as t:\n"
                     "    t.add(sys.argv[2], arcname=sys.argv[3])\n",
                     archive_.string(), vantrel_test::synthetic_model_dir().string(), model_name_});
    }

    // Declared before archive_, which is built from its path; members are initialised in
    // declaration order.
    TemporaryDirectory dir_{"vantrel-download-test-"};
    const fs::path archive_ = dir_.path() / "parakeet-tdt-synthetic.tar.bz2";
    // Serves both as the top folder inside the archive and as the folder name expected after an
    // install.
    const std::string model_name_ = vantrel_test::synthetic_model_dir().filename().string();
};

// Resolves the command constant against the source root and checks that a regular file with the
// owner's execute bit is there.
TEST_F(DownloadModels, TheNoModelMessageNamesThisScript) {
    const fs::path script = kSourceRoot / vantrel_subtitles::cli::MODEL_DOWNLOAD_COMMAND;
    struct stat info {};
    // Fatal on failure, because the mode bits in info mean nothing unless stat succeeded.
    ASSERT_EQ(::stat(script.c_str(), &info), 0) << script;
    EXPECT_TRUE(S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR)) << "not an executable file";
}

// Installs with no explicit folder, then transcribes a clip with no model option, so the two
// programs have to agree on the location by themselves. Both environment guards must last until
// the second program has run.
TEST_F(DownloadModels, InstallsIntoTheUserModelsFolderWhereTheCommandLineFindsIt) {
    const fs::path data = dir_.path() / "data";
    const ScopedEnv data_home("XDG_DATA_HOME", data.string());
    // An existing but empty folder, so the recogniser cannot take a model from there and a correct
    // transcript has to come from the installed copy.
    const fs::path no_read_only = dir_.path() / "no-read-only-models";
    fs::create_directory(no_read_only);
    const ScopedEnv read_only("VANTREL_SUBTITLES_PARAKEET_MODELS_DIR", no_read_only.string());

    const ProcessResult installed = download({"--url", "file://" + archive_.string()});

    const fs::path models = data / "Vantrel Subtitles" / "parakeet-models";
    ASSERT_EQ(installed.returncode, 0) << installed.stderr_bytes;
    // The whole output is compared, so --quiet must leave this one line and nothing more.
    EXPECT_EQ(installed.stdout_bytes, "Installed the model into " + (models / model_name_).string() + "\n");
    // An exact listing, so a work folder forgotten beside the model would fail the test as well.
    EXPECT_EQ(folder_entries(models), std::vector<std::string>{model_name_});
    for (const char* file : kModelFiles) {
        EXPECT_EQ(read_file(models / model_name_ / file), read_file(vantrel_test::synthetic_model_dir() / file));
    }
    // Nothing but the models folder is left beside it.
    EXPECT_EQ(folder_entries(data / "Vantrel Subtitles"), std::vector<std::string>{"parakeet-models"});

    const fs::path clip = dir_.path() / "clip.wav";
    // The starts at 420 and 820 ms lie 20 ms after the 80 ms frame edges at 400 and 800.
    vantrel_test::write_speech_file(clip, {{"hello", 420, 320}, {"world", 820, 320}}, 2000);
    const ProcessResult run =
        run_captured({std::string(VANTREL_BUILD_DIR) + "/vantrel-subtitles-cli", clip.string(), "--format", "txt"},
                     {.timeout = std::chrono::minutes(5)});
    EXPECT_EQ(run.returncode, 0) << run.stderr_bytes;
    // The transcript is expected beside the clip, with .wav replaced by .txt.
    EXPECT_EQ(read_file(dir_.path() / "clip.txt"), "hello world\n");
}

TEST_F(DownloadModels, ARepeatedInstallReplacesTheEarlierCopyWhole) {
    const fs::path models = dir_.path() / "models";
    ASSERT_EQ(download({"--url", archive_.string(), "--models-dir", models.string()}).returncode, 0);
    // Marks the first copy. An install that merely wrote over the files of the same name would
    // leave this one behind.
    vantrel_test::write_file(models / model_name_ / "stale.txt", "left from before\n");

    const ProcessResult again = download({"--url", archive_.string(), "--models-dir", models.string()});

    EXPECT_EQ(again.returncode, 0) << again.stderr_bytes;
    EXPECT_EQ(folder_entries(models / model_name_),
              (std::vector<std::string>(std::begin(kModelFiles), std::end(kModelFiles))));
    // Covers the whole temporary folder, so a backup of the replaced copy or an unpacking folder
    // left there is noticed too.
    EXPECT_EQ(folder_entries(dir_.path()), (std::vector<std::string>{"models", archive_.filename().string()}));
}

// Runs one table of bad addresses and archives through the same checks: exit status 1, empty
// standard output, and an error with a fixed start, a fixed end and the expected cause between
// them.
TEST_F(DownloadModels, AFailedDownloadReportsTheCauseAndInstallsNothing) {
    const fs::path garbage = dir_.path() / "garbage.tar.bz2";
    vantrel_test::write_file(garbage, "<html>rate limited</html>\n");
    const fs::path no_model = dir_.path() / "no-model.tar.bz2";
    // Holds only two of the four model files, so the archive itself is readable but its folder is
    // no model.
    write_tar(no_model, {{"some-model/tokens.txt", "a 0\n"}, {"some-model/encoder.int8.onnx", "x"}});
    const fs::path escaping = dir_.path() / "escaping.tar.bz2";
    // The harmless member comes first, so the refusal has to take account of later members as
    // well.
    write_tar(escaping, {{"m/tokens.txt", "a 0\n"}, {"../../escaped.txt", "outside\n"}});
    const fs::path absolute = dir_.path() / "absolute.tar.bz2";
    // The absolute name points into this test's own folder, where the check after the loop can
    // look for it.
    write_tar(absolute, {{(dir_.path() / "planted.txt").string(), "outside\n"}});

    // The name labels failures through SCOPED_TRACE; the cause is a fragment that standard error
    // must contain.
    struct Case {
        const char* name;
        std::string url;
        std::string cause;
    };
    const Case cases[] = {
        {"MissingArchive", (dir_.path() / "nowhere.tar.bz2").string(), "cannot open"},
        {"MissingFileAddress", "file://" + (dir_.path() / "nowhere.tar.bz2").string(), "cannot download"},
        {"NotAnArchive", garbage.string(), "not a readable tar archive"},
        {"ArchiveWithoutAModel", no_model.string(), "no single Parakeet model folder"},
        {"MemberOutsideTheFolder", escaping.string(), "unsafe path"},
        {"AbsoluteMember", absolute.string(), "unsafe path"},
        {"UnsupportedScheme", "ftp://example.invalid/model.tar.bz2", "unsupported address"},
    };
    // Neither level exists at first, so the parent can show what a failed run leaves next to the
    // models folder. The cases share it, so leftovers of one would also fail those after it.
    const fs::path models = dir_.path() / "install" / "models";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult result = download({"--url", c.url, "--models-dir", models.string()});
        EXPECT_EQ(result.returncode, 1);
        EXPECT_EQ(result.stdout_bytes, "");
        EXPECT_TRUE(result.stderr_bytes.starts_with("download_models: error: ")) << result.stderr_bytes;
        EXPECT_NE(result.stderr_bytes.find(c.cause), std::string::npos) << result.stderr_bytes;
        EXPECT_TRUE(result.stderr_bytes.ends_with("; nothing was installed.\n")) << result.stderr_bytes;
        // The script may fail before or after making the folder, and both are accepted. The check
        // is needed because folder_entries throws for a folder that does not exist.
        if (fs::exists(models)) {
            EXPECT_EQ(folder_entries(models), std::vector<std::string>{});
        }
        if (fs::exists(models.parent_path())) {
            EXPECT_EQ(folder_entries(models.parent_path()), std::vector<std::string>{"models"});
        }
    }
    // Where "../../escaped.txt" would land depends on the unpacking folder: from install/models it
    // is this test's folder, from install it is the folder above. Both places are checked.
    EXPECT_FALSE(fs::exists(dir_.path() / "escaped.txt"));
    EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "escaped.txt"));
    EXPECT_FALSE(fs::exists(dir_.path() / "planted.txt"));
}

// A local web server that answers every request badly, in one of two ways:
// a chunked body that breaks off mid-chunk, or a reply that is not HTTP at
// all. The script runs against it and its exit status and standard error
// come back as "<status>\n<stderr>".
std::pair<int, std::string> download_from_broken_server(const std::string& fault, const fs::path& models) {
    // Port 0 lets the system pick a free port, and the constructor is already listening before the
    // script starts. The chunk size 100 is hexadecimal, so 256 bytes are announced but 19 follow
    // before the connection closes. Any fault other than "garbage" gets this truncated reply. The
    // daemon thread does not keep Python alive once the script's result is written.
    const std::string driver =
        "import http.server, subprocess, sys, threading\n"
        "fault, script, models = sys.argv[1:4]\n"
        "class Handler(http.server.BaseHTTPRequestHandler):\n"
        "    protocol_version = 'HTTP/1.1'\n"
        "    def do_GET(self):\n"
        "        if fault == 'garbage':\n"
        "            self.wfile.write(b'NOT HTTP\\r\\n\\r\\n')\n"
        "        else:\n"
        "            self.send_response(200)\n"
        "            self.send_header('Transfer-Encoding', 'chunked')\n"
        "            self.end_headers()\n"
        "            self.wfile.write(b'100\\r\\nonly a little of it')\n"
        "        self.wfile.flush()\n"
        "        self.close_connection = True\n"
        "    def log_message(self, *args):\n"
        "        pass\n"
        "server = http.server.HTTPServer(('127.0.0.1', 0), Handler)\n"
        "threading.Thread(target=server.serve_forever, daemon=True).start()\n"
        "url = 'http://127.0.0.1:%d/model.tar.bz2' % server.server_port\n"
        "run = subprocess.run([script, '--quiet', '--url', url, '--models-dir', models],\n"
        "                     capture_output=True, text=True, timeout=120)\n"
        "sys.stdout.write('%d\\n%s' % (run.returncode, run.stderr))\n";
    // run_checked looks at the driver's own exit status. The script's status travels in the
    // driver's output, so a failing script does not throw here. The three arguments must keep the
    // order in which the driver unpacks them.
    const ProcessResult result =
        run_checked({"/usr/bin/python3", "-c", driver, fault,
                     (kSourceRoot / vantrel_subtitles::cli::MODEL_DOWNLOAD_COMMAND).string(), models.string()});
    // Only the first line feed separates the parts; later ones belong to the error text.
    // "1\ndownload_models: error: x" gives 1 and "download_models: error: x".
    const std::size_t line_end = result.stdout_bytes.find('\n');
    return {std::stoi(result.stdout_bytes.substr(0, line_end)), result.stdout_bytes.substr(line_end + 1)};
}

// The server is reached and then breaks off, unlike the cases above that fail on a local file or
// an address.
TEST_F(DownloadModels, AServerThatAnswersBadlyGivesTheUsualErrorAndInstallsNothing) {
    const fs::path models = dir_.path() / "install" / "models";
    for (const char* fault : {"truncated", "garbage"}) {
        SCOPED_TRACE(fault);
        const auto [status, err] = download_from_broken_server(fault, models);
        EXPECT_EQ(status, 1);
        EXPECT_TRUE(err.starts_with("download_models: error: ")) << err;
        EXPECT_TRUE(err.ends_with("; nothing was installed.\n")) << err;
        // No existence check here: folder_entries throws for an absent folder, so the script must
        // have made this one before the download failed.
        EXPECT_EQ(folder_entries(models), std::vector<std::string>{});
        EXPECT_EQ(folder_entries(models.parent_path()), std::vector<std::string>{"models"});
    }
}

}  // namespace
