// Desktop start-up: the logging-rule default, the application object's
// names, the start record and the exit status, in process and through the
// real executable.

#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "support/qt_test_main.h"
#include "support/started_process.h"
#include "vantrel_subtitles/app.h"
#include "vantrel_subtitles/core/temporary_directory.h"
#include "vantrel_subtitles/settings.h"
#include "vantrel_subtitles/ui/main_window.h"
#include "vantrel_subtitles/ui/main_window_access.h"
#include "vantrel_subtitles/ui/ui_fixtures.h"
#include "vantrel_subtitles/ui/worker.h"
#include "vantrel_subtitles/version.h"

using vantrel_subtitles::core::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path log_file() { return vantrel_subtitles::get_app_paths().cache_dir / "logs" / "vantrel-subtitles.log"; }

int start_records() {
    const QRegularExpression record(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} "
                                                   "INFO vantrel_subtitles\\.app event=app_start version=") +
                                    QRegularExpression::escape(QString::fromUtf8(vantrel_subtitles::VERSION)) +
                                    QStringLiteral("$"));
    int count = 0;
    for (const QString& line : QString::fromStdString(read_all(log_file())).split('\n')) {
        if (record.match(line).hasMatch()) ++count;
    }
    return count;
}

// A virtual X server of the test's own, on the first free display; ended
// with the object, or earlier by end().
class XServer {
public:
    explicit XServer(const fs::path& folder)
        : display_file_(folder / "display"),
          process_({"/bin/sh", "-c", "exec Xvfb -displayfd 3 -nolisten tcp 3>\"$0\"", display_file_.string()},
                   folder / "server") {}

    // ":N" once the server takes connections (it then writes its number
    // and a line feed); empty when it has not within a minute.
    std::string display() {
        using namespace std::chrono_literals;
        if (!vantrel_test::wait_until([&] { return read_all(display_file_).ends_with("\n"); }, 60s)) return "";
        std::string number = read_all(display_file_);
        number.pop_back();
        return ":" + number;
    }
    std::string errors() const { return process_.standard_error(); }
    void end() { process_.send(SIGTERM); }

private:
    const fs::path display_file_;
    vantrel_test::StartedProcess process_;
};

// What a desktop run started from a test needs around it: a folder of its
// own, temporary folders in "tmp" there, the test model, and a stand-in
// decoder that records its process id and waits `decoder_delay_s` before
// it hands over to ffmpeg.
struct RunScene {
    explicit RunScene(double decoder_delay_s)
        : decoder(dir.path() / "decoder", decoder_delay_s),
          decoder_env("VANTREL_SUBTITLES_FFMPEG_BIN", decoder.script.string()) {
        fs::create_directory(tmp);
    }

    const TemporaryDirectory dir{"app-"};
    const fs::path tmp = dir.path() / "tmp";
    const vantrel_test::ScopedEnv tmpdir{"TMPDIR", tmp.string()};
    const vantrel_test::ScopedModelsDir models;
    const vantrel_test::SlowDecoder decoder;
    const vantrel_test::ScopedEnv decoder_env;
};

// Empty when a program whose display went away ended as it must: through
// exit(1) with Qt's word on why, never by a signal; otherwise what it did.
QString fault_of_end_without_display(const std::optional<int>& status, const std::string& errors) {
    if (!status) return QStringLiteral("still running without its display");
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 1) {
        return QString("wait status %1: %2").arg(*status).arg(QString::fromStdString(errors));
    }
    if (errors.find("The X11 connection broke") == std::string::npos) return QString::fromStdString(errors);
    return {};
}

}  // namespace

class TestApp : public QObject {
    Q_OBJECT

private slots:
    void init() { vantrel_test::clear_preferences(); }

    void theLoggingRuleDefaultIsSetOnlyWhenTheVariableIsAbsent_data() {
        QTest::addColumn<bool>("present");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::newRow("absent") << false << "" << QString::fromUtf8(vantrel_subtitles::QT_LOGGING_RULES_DEFAULT);
        QTest::newRow("empty") << true << QStringLiteral("") << QStringLiteral("");
        QTest::newRow("own rules") << true << QStringLiteral("*.debug=true") << QStringLiteral("*.debug=true");
    }
    void theLoggingRuleDefaultIsSetOnlyWhenTheVariableIsAbsent() {
        QFETCH(bool, present);
        QFETCH(QString, before);
        QFETCH(QString, after);
        const vantrel_test::ScopedEnv rules("QT_LOGGING_RULES",
                                            present ? std::optional(before.toStdString()) : std::nullopt);
        vantrel_subtitles::apply_logging_rules_default();
        const char* value = std::getenv("QT_LOGGING_RULES");
        QVERIFY(value != nullptr);
        QCOMPARE(QString::fromUtf8(value), after);
    }

    void runNamesTheApplicationShowsTheWindowAndReturnsTheLoopStatus() {
        const int records_before = start_records();
        int argc = 1;
        char program[] = "vantrel-subtitles";
        char* argv[] = {program, nullptr};

        for (int start = 1; start <= 2; ++start) {
            QString title;
            int records_when_shown = -1;
            QTimer poll;
            poll.setInterval(10);
            connect(&poll, &QTimer::timeout, this, [&] {
                for (QWidget* widget : QApplication::topLevelWidgets()) {
                    auto* window = qobject_cast<vantrel_subtitles::ui::MainWindow*>(widget);
                    if (window == nullptr || !window->isVisible()) continue;
                    poll.stop();
                    title = window->windowTitle();
                    records_when_shown = start_records();
                    window->close();
                }
            });
            poll.start();
            QCOMPARE(vantrel_subtitles::run(argc, argv), 0);
            QCOMPARE(title, QStringLiteral("Vantrel Subtitles ") + QString::fromUtf8(vantrel_subtitles::VERSION));
            // One record per start, written before the window is shown.
            QCOMPARE(records_when_shown, records_before + start);
            QCOMPARE(start_records(), records_before + start);
        }
        // The existing application object was taken and named.
        QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Vantrel Subtitles"));
        QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Orlimandrex"));
        QCOMPARE(QGuiApplication::applicationDisplayName(), QStringLiteral("Vantrel Subtitles"));
        QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("vantrel-subtitles"));
    }

    void runEndsOnlyOnceAWorkerCutOffByTheCloseHasStopped() {
        const TemporaryDirectory dir("app-");
        const vantrel_test::ScopedModelsDir models;
        // The decode outlasts the window's two-second wait at close.
        const vantrel_test::SlowDecoder slow(dir.path() / "slow", 4.0);
        const vantrel_test::ScopedEnv decoder("VANTREL_SUBTITLES_FFMPEG_BIN", slow.script.string());
        const fs::path clip = dir.path() / "clip.wav";
        QVERIFY(vantrel_test::write_speech(clip));
        int argc = 1;
        char program[] = "vantrel-subtitles";
        char* argv[] = {program, nullptr};

        bool started = false;
        bool closed = false;
        QTimer poll;
        poll.setInterval(10);
        connect(&poll, &QTimer::timeout, this, [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* window = qobject_cast<vantrel_subtitles::ui::MainWindow*>(widget);
                if (window == nullptr || !window->isVisible()) continue;
                vantrel_test::MainWindowAccess access(*window);
                if (!started) {
                    started = true;
                    access.add_paths({clip});
                    access.generate()->click();
                } else if (!slow.pids().empty()) {
                    poll.stop();
                    closed = window->close();
                }
            }
        });
        poll.start();
        QCOMPARE(vantrel_subtitles::run(argc, argv), 0);
        QVERIFY(closed);

        // By the time run returns, the cut-off worker has ended, been
        // released, and left neither a decoder process nor a subtitle file.
        QVERIFY(vantrel_subtitles::ui::lingering_workers().empty());
        QVERIFY(!slow.pids().empty());
        for (const long pid : slow.pids()) QVERIFY(!vantrel_test::process_exists(pid));
        QVERIFY(!fs::exists(dir.path() / "clip.srt"));
        QVERIFY(!fs::exists(dir.path() / "clip.vtt"));
    }

    void aSignalEndsTheExecutableByThatSignalAndLeavesNoTemporaryFolder_data() {
        QTest::addColumn<int>("signal_number");
        QTest::newRow("Ctrl-C") << SIGINT;
        QTest::newRow("Ctrl-\\") << SIGQUIT;
        QTest::newRow("kill") << SIGTERM;
        QTest::newRow("closed terminal") << SIGHUP;
        QTest::newRow("broken pipe") << SIGPIPE;
    }
    void aSignalEndsTheExecutableByThatSignalAndLeavesNoTemporaryFolder() {
        using namespace std::chrono_literals;
        QFETCH(int, signal_number);
        const TemporaryDirectory dir("app-");
        const fs::path tmp = dir.path() / "tmp";
        fs::create_directory(tmp);
        const vantrel_test::ScopedEnv tmpdir("TMPDIR", tmp.string());
        const int records_before = start_records();

        vantrel_test::StartedProcess app({VANTREL_APP_EXE}, dir.path() / "streams");
        QVERIFY(vantrel_test::wait_until([&] { return start_records() > records_before; }, 30s));
        app.send(signal_number);
        const std::optional<int> status = app.wait(30s);

        QVERIFY2(status.has_value(), "still running after the signal");
        QVERIFY2(WIFSIGNALED(*status) && WTERMSIG(*status) == signal_number,
                 qPrintable(QString("wait status %1").arg(*status)));
        for (const std::string& name : vantrel_test::folder_entries(tmp)) {
            QVERIFY2(!name.starts_with("vantrel-subtitles-"), name.c_str());
        }
    }

    // The X server goes away in the middle of a decode, and Qt ends the
    // program through exit(1): the decoder and the temporary folder go too.
    void losingTheDisplayMidDecodeEndsTheDecoderAndLeavesNoTemporaryFolder() {
        using namespace std::chrono_literals;
        const RunScene scene(600.0);
        const vantrel_test::SlowDecoder& slow = scene.decoder;
        const fs::path clip = scene.dir.path() / "clip.wav";
        QVERIFY(vantrel_test::write_speech(clip));

        XServer server(scene.dir.path() / "x");
        const std::string display_name = server.display();
        QVERIFY2(!display_name.empty(), server.errors().c_str());
        const vantrel_test::ScopedEnv display("DISPLAY", display_name);
        const vantrel_test::ScopedEnv platform("QT_QPA_PLATFORM", "xcb");

        vantrel_test::StartedProcess app({VANTREL_DESKTOP_PROBE_EXE, clip.string()}, scene.dir.path() / "streams");
        QVERIFY2(vantrel_test::wait_until([&] { return !slow.pids().empty(); }, 60s), app.standard_error().c_str());
        server.end();
        const QString fault = fault_of_end_without_display(app.wait(60s), app.standard_error());

        QVERIFY2(fault.isEmpty(), qPrintable(fault));
        for (const long pid : slow.pids()) {
            const bool gone = vantrel_test::wait_until_gone(static_cast<pid_t>(pid));
            if (!gone) ::kill(static_cast<pid_t>(pid), SIGKILL);
            QVERIFY2(gone, qPrintable(QString("decoder %1 left running").arg(pid)));
        }
        QCOMPARE(vantrel_test::folder_entries(scene.tmp), std::vector<std::string>{});
    }

    // The same during recognition, when the run's thread is inside the
    // recogniser library, from loading the model through decoding: the
    // exit() must not tear the library down under it. The display goes at
    // several moments after the decoder has come and gone, on a recording
    // long enough to outlast them all; the program ends with status 1 every
    // time, never by a signal.
    void losingTheDisplayDuringRecognitionEndsWithStatus1NeverByASignal() {
        using namespace std::chrono_literals;
        // The decoder only records its process id before it is ffmpeg.
        const RunScene scene(0.0);
        const vantrel_test::SlowDecoder& decoder = scene.decoder;
        const fs::path& dir = scene.dir.path();
        const fs::path clip = dir / "talk.wav";
        QVERIFY(vantrel_test::write_speech(clip, 600.0));
        const vantrel_test::ScopedEnv platform("QT_QPA_PLATFORM", "xcb");

        const std::vector<int> delays_ms = {0, 20, 40, 60, 80, 100, 120, 150, 200, 300};
        for (int round = 0; round < 2; ++round) {
            for (const int delay_ms : delays_ms) {
                const QString attempt = QString("round %1, %2 ms after the decoder").arg(round).arg(delay_ms);
                const fs::path folder = dir / ("attempt-" + std::to_string(round) + "-" + std::to_string(delay_ms));
                fs::remove(decoder.pid_file);
                XServer server(folder / "x");
                const std::string display_name = server.display();
                QVERIFY2(!display_name.empty(), server.errors().c_str());
                const vantrel_test::ScopedEnv display("DISPLAY", display_name);

                vantrel_test::StartedProcess app({VANTREL_DESKTOP_PROBE_EXE, clip.string()}, folder / "streams");
                QVERIFY2(vantrel_test::wait_until([&] { return !decoder.pids().empty(); }, 60s),
                         app.standard_error().c_str());
                const auto decoder_pid = static_cast<pid_t>(decoder.pids().front());
                QVERIFY2(vantrel_test::wait_until_gone(decoder_pid, 60s), qPrintable(attempt));
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                server.end();
                const QString fault = fault_of_end_without_display(app.wait(60s), app.standard_error());

                QVERIFY2(fault.isEmpty(), qPrintable(attempt + ": " + fault));
                QCOMPARE(vantrel_test::folder_entries(scene.tmp), std::vector<std::string>{});
            }
        }
    }

    // Started by a supervisor or a script with closed standard streams and
    // SIGCHLD ignored: the running program has its streams on the null
    // device and SIGCHLD at its default, so it can wait for its decoders.
    void anInheritedIgnoredSigchldAndClosedStreamsAreSettledAtStart() {
        using namespace std::chrono_literals;
        const TemporaryDirectory dir("app-");
        const int records_before = start_records();
        vantrel_test::StartedProcess app(
            {"/bin/sh", "-c", "exec env --ignore-signal=CHLD \"$0\" <&- >&- 2>&-", VANTREL_APP_EXE},
            dir.path() / "streams");
        QVERIFY(vantrel_test::wait_until([&] { return start_records() > records_before; }, 30s));

        const std::string proc = "/proc/" + std::to_string(app.pid());
        const std::string status = read_all(proc + "/status");
        const std::size_t at = status.find("SigIgn:");
        QVERIFY(at != std::string::npos);
        const unsigned long long ignored = std::stoull(status.substr(at + 7), nullptr, 16);
        QCOMPARE(ignored & (1ull << (SIGCHLD - 1)), 0ull);
        for (int fd = 0; fd <= 2; ++fd) {
            std::error_code ec;
            const fs::path target = fs::read_symlink(proc + "/fd/" + std::to_string(fd), ec);
            QCOMPARE(QString::fromStdString(target.string()), QString("/dev/null"));
        }
        app.send(SIGTERM);
        QVERIFY(app.wait(30s).has_value());
    }

    void anUnwritableCacheFolderEndsTheExecutableWithStatus1AndATrace() {
        const TemporaryDirectory dir("app-");
        vantrel_test::write_file(dir.path() / "blocker", "x");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_CACHE_HOME", QString::fromStdString((dir.path() / "blocker" / "cache").string()));
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(VANTREL_APP_EXE), {});
        // It ends by itself: no window stays open.
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
        const QString errors = QString::fromUtf8(process.readAllStandardError());
        QVERIFY2(errors.contains("Traceback"), qPrintable(errors));
        QVERIFY2(errors.contains("[Errno 20] Not a directory: '"), qPrintable(errors));
        QVERIFY(process.readAllStandardOutput().isEmpty());
    }
};

VANTREL_QTEST_MAIN(TestApp)
#include "test_app.moc"
