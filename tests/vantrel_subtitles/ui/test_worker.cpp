// The background worker: the order and content of its six signals for
// normal, failing, set-up-failed and cancelled runs, with the synthetic
// model and generated media.

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <map>
#include <memory>
#include <optional>

#include "support/qt_test_main.h"
#include "vantrel_subtitles/core/temporary_directory.h"
#include "vantrel_subtitles/ui/ui_fixtures.h"
#include "vantrel_subtitles/ui/worker.h"

using vantrel_subtitles::core::SubtitleOptions;
using vantrel_subtitles::core::SubtitleResult;
using vantrel_subtitles::core::TemporaryDirectory;
using vantrel_subtitles::ui::TranscribeWorker;
namespace fs = std::filesystem;

namespace {

// Every signal of one run as it reached the test's thread, in order. Runs
// of progress reports for one file collapse into one "progress i" entry;
// their fractions are kept per file.
struct Recorder : QObject {
    QStringList events;
    // Keyed by file index, with fractions in order of arrival. Reading a missing index with []
    // adds an empty vector, so a file without reports compares as empty.
    std::map<int, std::vector<double>> fractions;
    std::map<int, SubtitleResult> results;
    QStringList messages;
    bool done = false;

    // Must be built before the worker starts, or early signals are lost. Passing this as context
    // makes Qt queue signals emitted in the worker's thread and run the lambdas in the test's
    // thread, so the fields need no lock but fill only while the event loop runs.
    explicit Recorder(TranscribeWorker& worker) {
        connect(&worker, &TranscribeWorker::file_started, this,
                [this](int i, const QString& name) { events << QStringLiteral("started %1 %2").arg(i).arg(name); });
        connect(&worker, &TranscribeWorker::file_progress, this, [this](int i, double fraction) {
            const QString entry = QStringLiteral("progress %1").arg(i);
            // Only the latest entry is compared, so reports of 0.0 and 0.05 for file 1 give one
            // "progress 1" and two fractions, while another event in between would start a second
            // entry.
            if (events.isEmpty() || events.back() != entry) events << entry;
            fractions[i].push_back(fraction);
        });
        connect(&worker, &TranscribeWorker::file_finished, this, [this](int i, const SubtitleResult& result) {
            events << QStringLiteral("finished %1").arg(i);
            results[i] = result;
        });
        connect(&worker, &TranscribeWorker::file_failed, this, [this](int i, const QString& message) {
            events << QStringLiteral("failed %1").arg(i);
            messages << message;
        });
        connect(&worker, &TranscribeWorker::setup_failed, this, [this](const QString& message) {
            events << QStringLiteral("setup failed");
            messages << message;
        });
        connect(&worker, &TranscribeWorker::all_finished, this, [this] {
            events << QStringLiteral("all finished");
            done = true;
        });
    }
};

// Lets the queued signals arrive until the run's last one has.
bool wait_for(Recorder& recorder, TranscribeWorker& worker) {
    const QDeadlineTimer deadline(120000);
    while (!recorder.done && !deadline.hasExpired()) QTest::qWait(10);
    // all_finished is emitted before the thread has ended, so the thread is joined too; callers
    // can then check files and flags that no longer change. After a timeout the join is skipped
    // and the result is false.
    return recorder.done && worker.wait(30000);
}

}  // namespace

// Qt Test runs the private slots as tests, apart from init, cleanup and the _data function, so the
// helpers are kept outside that section.
class TestWorker : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryDirectory> dir_;
    // Optional so that a test can swap the models folder set up by init for another one while it
    // runs.
    std::optional<vantrel_test::ScopedModelsDir> models_;

    fs::path path(const std::string& name) const { return dir_->path() / name; }
    // Writes speech0.wav, speech1.wav and so on. One failed write gives an empty list, which the
    // callers' size check turns into a test failure.
    std::vector<fs::path> speech_files(int count) const {
        std::vector<fs::path> files;
        for (int i = 0; i < count; ++i) {
            files.push_back(path("speech" + std::to_string(i) + ".wav"));
            if (!vantrel_test::write_speech(files.back())) return {};
        }
        return files;
    }

private slots:
    // Runs before every test and every data row, so no outputs or installed model copies carry
    // over from the one before.
    void init() {
        vantrel_test::remove_installed_models();
        dir_ = std::make_unique<TemporaryDirectory>("worker-");
        models_.emplace();
    }
    void cleanup() {
        models_.reset();
        dir_.reset();
    }

    void aFailedFileIsReportedAndTheRunGoesOnWithTheNext() {
        // The unreadable file comes first, so the good one is reached only if the run survives the
        // failure.
        vantrel_test::make_undecodable(path("broken.wav"));
        QVERIFY(vantrel_test::write_speech(path("clip.take2.wav")));
        TranscribeWorker worker({path("broken.wav"), path("clip.take2.wav")}, {}, {"srt", "txt"}, SubtitleOptions{});
        Recorder recorder(worker);
        QSignalSpy failed(&worker, &TranscribeWorker::file_failed);
        worker.start();
        QVERIFY(wait_for(recorder, worker));

        QCOMPARE(recorder.events,
                 (QStringList{"started 0 broken.wav", "progress 0", "failed 0", "started 1 clip.take2.wav",
                              "progress 1", "finished 1", "all finished"}));
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed[0][0].toInt(), 0);
        QVERIFY2(failed[0][1].toString().startsWith("Could not read audio from 'broken.wav'."),
                 qPrintable(failed[0][1].toString()));
        QVERIFY(!worker.cancelled());

        // Every report of the facade, unclamped and in order: start, decoded,
        // the recogniser's three, the end.
        const std::vector<double> expected{0.0, 0.05, 0.145, 0.8575, 1.0, 1.0};
        const std::vector<double>& got = recorder.fractions[1];
        // A mismatch returns from the test here, which keeps the indexing in the loop below within
        // both vectors.
        QCOMPARE(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) QVERIFY(std::abs(got[i] - expected[i]) < 1e-12);
        // The unreadable file gets no further than its start report, so the decoded report of 0.05
        // is missing.
        QCOMPARE(recorder.fractions[0], std::vector<double>{0.0});

        // Written next to the source, in the order asked for.
        const SubtitleResult& result = recorder.results[1];
        QVERIFY(result.cue_count > 0);
        // Only the last suffix is replaced: clip.take2.wav becomes clip.take2.srt, not clip.srt.
        // The empty folder argument given to the worker puts the outputs beside the source.
        QCOMPARE(result.outputs, (std::vector<fs::path>{path("clip.take2.srt"), path("clip.take2.txt")}));
        QVERIFY(fs::file_size(path("clip.take2.srt")) > 0);
        QVERIFY(!fs::exists(path("broken.srt")));
    }

    void anEmptyQueueStillChecksForAModelAndFinishes() {
        TranscribeWorker worker({}, {}, {"srt"}, SubtitleOptions{});
        Recorder recorder(worker);
        worker.start();
        QVERIFY(wait_for(recorder, worker));
        // The model from init is in place, so no setup failure is expected, and with no files
        // all_finished is the only signal left.
        QCOMPARE(recorder.events, QStringList{"all finished"});
    }

    // Each row fails set-up in a different way. The second keeps the model so that the blocked
    // data folder is what stops the run.
    void setUpFailuresEndTheRunBeforeAnyFile_data() {
        QTest::addColumn<bool>("model");
        QTest::addColumn<bool>("data_folder_blocked");
        QTest::addColumn<QString>("message_start");
        QTest::newRow("no model") << false << false
                                  << QString::fromUtf8(vantrel_subtitles::ui::WORKER_NO_MODEL_MESSAGE);
        QTest::newRow("no Transcriber") << true << true << QStringLiteral("[Errno 20] Not a directory: '");
    }
    void setUpFailuresEndTheRunBeforeAnyFile() {
        QFETCH(bool, model);
        QFETCH(bool, data_folder_blocked);
        QFETCH(QString, message_start);
        const TemporaryDirectory empty("models-");
        if (!model) {
            // emplace destroys the guard from init before it builds the new one, so the two never
            // overlap.
            models_.emplace(empty.path());
        }
        vantrel_test::write_file(path("blocker"), "x");
        // Held by pointer so that the override is made only for the rows that need it, yet lasts
        // until the test returns, beyond the inner block and the whole run.
        std::unique_ptr<vantrel_test::ScopedEnv> data_home;
        if (data_folder_blocked) {
            // blocker is a regular file, so no folder can be made beneath it; the system answers
            // with error 20, not a directory, which the row's message expects.
            data_home = std::make_unique<vantrel_test::ScopedEnv>("XDG_DATA_HOME", (path("blocker") / "data").string());
        }
        const std::vector<fs::path> files = speech_files(2);
        QCOMPARE(files.size(), std::size_t{2});

        TranscribeWorker worker(files, {}, {"srt"}, SubtitleOptions{});
        Recorder recorder(worker);
        QSignalSpy setup(&worker, &TranscribeWorker::setup_failed);
        worker.start();
        QVERIFY(wait_for(recorder, worker));
        QCOMPARE(recorder.events, (QStringList{"setup failed", "all finished"}));
        QCOMPARE(setup.size(), 1);
        QVERIFY2(setup[0][0].toString().startsWith(message_start), qPrintable(setup[0][0].toString()));
        QVERIFY(!fs::exists(path("speech0.srt")));
    }

    void aCancelBeforeTheStartRunsNoFile() {
        const std::vector<fs::path> files = speech_files(3);
        QCOMPARE(files.size(), std::size_t{3});
        TranscribeWorker worker(files, {}, {"srt"}, SubtitleOptions{});
        Recorder recorder(worker);
        // The request comes before the thread exists, so starting the worker must not clear it.
        worker.cancel();
        worker.start();
        QVERIFY(wait_for(recorder, worker));
        QCOMPARE(recorder.events, QStringList{"all finished"});
        QVERIFY(worker.cancelled());
        QVERIFY(!fs::exists(path("speech0.srt")));
    }

    void aCancelDuringTheSecondFileEndsTheRunQuietly() {
        const std::vector<fs::path> files = speech_files(3);
        QCOMPARE(files.size(), std::size_t{3});
        const fs::path out = path("out");
        TranscribeWorker worker(files, out, {"srt", "vtt"}, SubtitleOptions{});
        Recorder recorder(worker);
        // Set in the worker's own thread as the second file starts, so the
        // pipeline's first abort check inside that file sees it.
        connect(
            &worker, &TranscribeWorker::file_started, &worker,
            [&worker](int index, const QString&) {
                // Index 1 is the second file. The direct connection runs this before the emit
                // returns, whereas a queued call would arrive at some later point of the run.
                if (index == 1) worker.cancel();
            },
            Qt::DirectConnection);
        worker.start();
        QVERIFY(wait_for(recorder, worker));

        // File 1 still makes its start report before the abort is noticed, hence "progress 1" with
        // neither "finished 1" nor "failed 1" after it.
        QCOMPARE(recorder.events, (QStringList{"started 0 speech0.wav", "progress 0", "finished 0",
                                               "started 1 speech1.wav", "progress 1", "all finished"}));
        // Holds the texts of both failure signals, so an empty list shows that a cancel is not
        // reported as an error.
        QVERIFY(recorder.messages.isEmpty());
        QVERIFY(worker.cancelled());
        QVERIFY(fs::exists(out / "speech0.srt"));
        QVERIFY(fs::exists(out / "speech0.vtt"));
        for (const char* name : {"speech1.srt", "speech1.vtt", "speech2.srt", "speech2.vtt"}) {
            QVERIFY2(!fs::exists(out / name), name);
        }
    }

    void aCancelAfterTheLastCheckStillFinishesThatFile() {
        const std::vector<fs::path> files = speech_files(3);
        QCOMPARE(files.size(), std::size_t{3});
        TranscribeWorker worker(files, {}, {"srt"}, SubtitleOptions{});
        Recorder recorder(worker);
        // The second closing report of 1.0 is the facade's own, made after
        // the recogniser's last abort check.
        int closing_reports = 0;
        connect(
            &worker, &TranscribeWorker::file_progress, &worker,
            [&worker, &closing_reports](int index, double fraction) {
                // For reports of 0.0, 0.05, 0.145, 0.8575, 1.0 and 1.0, the first 1.0 raises the
                // count to 1 and the second to 2, which cancels. The count comes last in the
                // condition so that other reports leave it alone.
                if (index == 1 && fraction == 1.0 && ++closing_reports == 2) worker.cancel();
            },
            Qt::DirectConnection);
        worker.start();
        QVERIFY(wait_for(recorder, worker));

        // The cancel comes too late for file 1, which is written and finished, but still in time
        // to keep file 2 from starting.
        QCOMPARE(recorder.events, (QStringList{"started 0 speech0.wav", "progress 0", "finished 0",
                                               "started 1 speech1.wav", "progress 1", "finished 1", "all finished"}));
        QVERIFY(worker.cancelled());
        QVERIFY(fs::exists(path("speech1.srt")));
        QVERIFY(!fs::exists(path("speech2.srt")));
    }

    void aWorkerDestroyedMidRunStopsAndWaitsInsteadOfAborting() {
        const vantrel_test::SlowDecoder slow(path("slow"), 1.0);
        const vantrel_test::ScopedEnv decoder("VANTREL_SUBTITLES_FFMPEG_BIN", slow.script.string());
        const std::vector<fs::path> files{path("a.wav")};
        QVERIFY(vantrel_test::write_speech(files[0]));
        auto worker =
            std::make_unique<TranscribeWorker>(files, fs::path{}, std::vector<std::string>{"srt"}, SubtitleOptions{});
        // Connected before the start so that the signal cannot be missed.
        QSignalSpy started(worker.get(), &TranscribeWorker::file_started);
        worker->start();
        QVERIFY(started.wait(60000));
        // Qt aborts the program when a running QThread is destroyed, so getting past this line
        // means that the destructor ended the thread first.
        worker.reset();
        QVERIFY(!fs::exists(path("a.srt")));
        // The script's exec keeps its process id, so the recorded id covers both the sleeping
        // script and the real decoder. An ended child stays under /proc until it is reaped, so
        // this also requires the worker to have collected it.
        for (const long pid : slow.pids()) QVERIFY(!vantrel_test::process_exists(pid));
    }
};

VANTREL_QTEST_MAIN(TestWorker)
#include "test_worker.moc"
