// Runs driven from the main window: starting, following, finishing,
// failing, cancelling, set-up failures, opening the output folder and
// closing the window while a run is active.

#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "support/qt_test_main.h"
#include "vantrel_subtitles/core/temporary_directory.h"
#include "vantrel_subtitles/ui/main_window.h"
#include "vantrel_subtitles/ui/main_window_access.h"
#include "vantrel_subtitles/ui/ui_fixtures.h"
#include "vantrel_subtitles/ui/worker.h"

using vantrel_subtitles::core::TemporaryDirectory;
using vantrel_subtitles::ui::MainWindow;
using vantrel_subtitles::ui::TranscribeWorker;
using vantrel_test::MainWindowAccess;
namespace fs = std::filesystem;

// Receives what the window asks the desktop to open.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Kept in the order of opening, repeats included, so a test can compare the whole list and so
    // prove that exactly one folder was opened.
    QList<QUrl> urls;
public slots:
    // QDesktopServices finds this slot by the name string given in initTestCase, so a rename here
    // compiles but breaks the hand-over at run time.
    void open(const QUrl& url) { urls << url; }
};

namespace {

QString qs(const fs::path& path) { return QString::fromStdString(path.string()); }

// Polls until the window has let go of its worker, which is how these tests see the end of a run.
// qWait keeps the event loop turning, so signals queued from the worker's thread reach the window;
// a plain sleep would block them and the worker pointer would never clear. Returns false if a
// worker is still there after two minutes.
bool wait_until_idle(MainWindowAccess& access) {
    const QDeadlineTimer deadline(120000);
    while (access.worker() != nullptr && !deadline.hasExpired()) QTest::qWait(10);
    return access.worker() == nullptr;
}

}  // namespace

// Qt Test calls the private slots: init and cleanup surround every test function, and once more
// every data row of those with a "_data" partner. QVERIFY and QCOMPARE return from the function on
// failure, so whatever must be undone belongs in cleanup or in a scoped object, not at the end of
// a test.
class TestRunControl : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryDirectory> dir_;
    // Optional so that it can be rebuilt for each test, and replaced halfway through one, as
    // noModelAtRunTimeIsShownInABoxAndTheStatusLine does.
    std::optional<vantrel_test::ScopedModelsDir> models_;
    UrlCatcher opened_;

    fs::path path(const std::string& name) const { return dir_->path() / name; }
    // Writes a speech clip into the test's folder and returns its path, or an empty path if the
    // clip could not be written.
    fs::path speech(const std::string& name, double seconds = 2.0) const {
        if (!vantrel_test::write_speech(path(name), seconds)) return {};
        return path(name);
    }

private slots:
    // Sends file URLs to the catcher for the whole test class, so clicking the open button records
    // a URL instead of starting a file manager.
    void initTestCase() { QDesktopServices::setUrlHandler("file", &opened_, "open"); }
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler("file"); }
    void init() {
        vantrel_test::clear_preferences();
        vantrel_test::remove_installed_models();
        opened_.urls.clear();
        dir_ = std::make_unique<TemporaryDirectory>("run-");
        models_.emplace();
    }
    // Runs after a failed check too. Workers that outlived their window are finished first,
    // because they may still be using the folders released below.
    void cleanup() {
        vantrel_subtitles::ui::finish_lingering_workers();
        models_.reset();
        dir_.reset();
    }

    void aRunOfTwoFilesWritesBothAndFinishes() {
        // A folder stored earlier is not used while "next to each source"
        // is selected.
        const TemporaryDirectory unused("unused-");
        vantrel_test::preferences().setValue("output/folder", qs(unused.path()));
        const fs::path a = speech("a.wav");
        const fs::path b = speech("b.wav");
        MainWindow window;
        window.show();
        MainWindowAccess access(window);
        access.add_paths({a, b});
        // Attached before the click so that it records the bar's changes from the very start of
        // the run.
        QSignalSpy bar(access.progress(), &QProgressBar::valueChanged);

        QTest::mouseClick(access.generate(), Qt::LeftButton);
        TranscribeWorker* const first = access.worker();
        QVERIFY(first != nullptr);
        // A second press during a run must not start another one: the worker is still the same
        // object.
        QTest::mouseClick(access.generate(), Qt::LeftButton);
        QCOMPARE(access.worker(), first);
        // No event loop has run since the click, so this is the text set by the press itself. The
        // form with the file name, as in "Transcribing 1 of 1: a.wav", comes later.
        QCOMPARE(access.status()->text(), QStringLiteral("Transcribing 1 of 2…"));
        QVERIFY(!access.generate()->isEnabled());
        QVERIFY(access.cancel()->isEnabled());
        QVERIFY(!access.list()->isEnabled());
        QVERIFY(!access.add()->isEnabled());
        QVERIFY(!window.acceptDrops());
        QVERIFY(vantrel_test::stored_keys().contains("style/charsPerLine"));

        QVERIFY(wait_until_idle(access));
        QCOMPARE(access.status()->text(), QStringLiteral("Finished. 2 done, 0 failed."));
        QCOMPARE(access.progress()->value(), 100);
        // The bar may stand still or advance during a run but must not fall back, not even where
        // one file ends and the next begins.
        int previous = 0;
        for (const QList<QVariant>& change : bar) {
            QVERIFY(change[0].toInt() >= previous);
            previous = change[0].toInt();
        }
        // The count must start with a digit from 1 to 9, so a file that is done with 0 cues fails
        // the match.
        const QRegularExpression done(QStringLiteral("^(a|b)\\.wav  ·  done \\([1-9][0-9]* cues\\)$"));
        for (const QString& row : access.rows()) QVERIFY2(done.match(row).hasMatch(), qPrintable(row));
        for (const char* name : {"a.srt", "a.vtt", "b.srt", "b.vtt"}) QVERIFY2(fs::exists(path(name)), name);
        // With preferences cleared, SRT and WebVTT are on and plain text is off.
        QVERIFY(!fs::exists(path("a.txt")));
        QVERIFY(fs::is_empty(unused.path()));
        // No folder is remembered for a run that writes next to the sources, yet the open button
        // works: it leads to the folder that holds the queued files.
        QVERIFY(!access.last_output_dir());

        // Back to idle, with the queue kept.
        QVERIFY(access.generate()->isEnabled());
        QVERIFY(!access.cancel()->isEnabled());
        QVERIFY(access.list()->isEnabled());
        QVERIFY(window.acceptDrops());
        QCOMPARE(access.jobs().size(), std::size_t{2});

        QVERIFY(access.open_output()->isEnabled());
        QTest::mouseClick(access.open_output(), Qt::LeftButton);
        QCOMPARE(opened_.urls, QList<QUrl>{QUrl::fromLocalFile(qs(dir_->path()))});

        // A second run processes every queued file again.
        fs::remove(path("a.srt"));
        // a.srt was removed just before, so finding it again proves that this run wrote it and did
        // not skip a file already marked as done.
        QTest::mouseClick(access.generate(), Qt::LeftButton);
        QVERIFY(wait_until_idle(access));
        QCOMPARE(access.status()->text(), QStringLiteral("Finished. 2 done, 0 failed."));
        QVERIFY(fs::exists(path("a.srt")));
    }

    void failedFilesAreCountedAndShownInTheirRows_data() {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("summary");
        QTest::addColumn<bool>("can_open");
        // The output folder can be opened once at least one file succeeded: one of two is enough
        // here, none of two in the next row.
        QTest::newRow("one undecodable") << QStringList{"broken.wav", "good.wav"} << "Finished. 1 done, 1 failed."
                                         << true;
        QTest::newRow("all undecodable") << QStringList{"broken.wav", "broken2.mp3"} << "Finished. 0 done, 2 failed."
                                         << false;
    }
    void failedFilesAreCountedAndShownInTheirRows() {
        QFETCH(QStringList, files);
        QFETCH(QString, summary);
        QFETCH(bool, can_open);
        std::vector<fs::path> paths;
        for (const QString& name : files) {
            if (name.startsWith("broken")) {
                vantrel_test::make_undecodable(path(name.toStdString()));
                paths.push_back(path(name.toStdString()));
            } else {
                paths.push_back(speech(name.toStdString()));
            }
        }
        MainWindow window;
        MainWindowAccess access(window);
        access.add_paths(paths);
        QTest::mouseClick(access.generate(), Qt::LeftButton);
        QVERIFY(wait_until_idle(access));

        QCOMPARE(access.status()->text(), summary);
        // A failed file counts as finished for the bar, so it reaches 100 even when nothing was
        // transcribed.
        QCOMPARE(access.progress()->value(), 100);
        QCOMPARE(access.open_output()->isEnabled(), can_open);
        // The broken file comes first in both data rows, hence index 0. The message gives the bare
        // file name, not its full path.
        QCOMPARE(access.rows()[0], QStringLiteral("broken.wav  ·  failed: Could not read audio from 'broken.wav'. "
                                                  "Install ffmpeg or supply a supported audio file (WAV, FLAC, OGG, "
                                                  "MP3) or a video file."));
    }

    void aCancelDuringTheSecondOfThreeFilesKeepsWhatWasDone() {
        const TemporaryDirectory out("out-");
        vantrel_test::preferences().setValue("output/folder", qs(out.path()));
        const std::vector<fs::path> files{speech("one.wav"), speech("two.wav"), speech("three.wav")};
        MainWindow window;
        MainWindowAccess access(window);
        access.add_paths(files);
        // Plants a result, as if from an earlier run, in the row of the file this run never
        // reaches. It must survive, which shows that starting a run does not reset the rows of
        // files still waiting.
        access.update_row(2, "three.wav  ·  done (7 cues)");
        // Switches from "next to each source" to the folder stored above, so the results are
        // expected in that folder.
        QTest::mouseClick(access.chosen_folder(), Qt::LeftButton);

        QTest::mouseClick(access.generate(), Qt::LeftButton);
        TranscribeWorker* const worker = access.worker();
        QVERIFY(worker != nullptr);
        // The cancel flag is set in the worker's thread the moment the second
        // file starts (so its first abort check sees it), and the click on
        // Cancel follows as the window handles that start. What the click
        // shows is read right after it: the run's end may be handled in the
        // same turn of the event loop.
        QPushButton* const cancel = access.cancel();
        QLabel* const status = access.status();
        QString status_after_click;
        // Starts as true, and the status text as empty, so that both checks after the run fail if
        // the queued click never happened.
        bool cancel_enabled_after_click = true;
        // The direct connection runs the lambda in the worker's thread while the signal is being
        // emitted, so the worker cannot go on before the flag is set. A queued one would let the
        // second file run on in the meantime.
        connect(
            worker, &TranscribeWorker::file_started, worker,
            [&, worker, cancel, status](int index, const QString&) {
                // Indexes count from 0, so 1 is the second file.
                if (index != 1) return;
                worker->cancel();
                // Widgets may only be touched in the window's thread, so the click is posted there
                // instead of being made from the worker's thread.
                QMetaObject::invokeMethod(
                    cancel,
                    [&, cancel, status] {
                        QTest::mouseClick(cancel, Qt::LeftButton);
                        status_after_click = status->text();
                        cancel_enabled_after_click = cancel->isEnabled();
                    },
                    Qt::QueuedConnection);
            },
            Qt::DirectConnection);
        QVERIFY(wait_until_idle(access));
        QCOMPARE(status_after_click, QStringLiteral("Cancelling…"));
        QVERIFY(!cancel_enabled_after_click);

        QCOMPARE(access.status()->text(), QStringLiteral("Cancelled. 1 done, 0 failed."));
        QVERIFY(access.rows()[0].startsWith("one.wav  ·  done ("));
        // A file cut short gets no result of its own: its row keeps the text it had when
        // cancelled, and neither count includes it.
        QCOMPARE(access.rows()[1], QStringLiteral("two.wav  ·  transcribing…"));
        QCOMPARE(access.rows()[2], QStringLiteral("three.wav  ·  done (7 cues)"));
        QVERIFY(access.progress()->value() < 100);
        // One finished file of three is 33.3 percent, which shows as 33. The bar stays where the
        // cancel left it instead of jumping to 100.
        QVERIFY(access.progress()->value() >= 33);
        QVERIFY(fs::exists(out.path() / "one.srt"));
        for (const char* name : {"two.srt", "two.vtt", "three.srt", "three.vtt"}) {
            QVERIFY2(!fs::exists(out.path() / name), name);
        }
        QVERIFY(access.open_output()->isEnabled());
        QTest::mouseClick(access.open_output(), Qt::LeftButton);
        QCOMPARE(opened_.urls, QList<QUrl>{QUrl::fromLocalFile(qs(out.path()))});
    }

    void aCancelAfterTheLastFileEndedStillReadsCancelledAndCountsTheFile() {
        // One burst of speech: a single cue.
        const fs::path clip = speech("short.wav", 0.5);
        MainWindow window;
        MainWindowAccess access(window);
        access.add_paths({clip});
        QTest::mouseClick(access.generate(), Qt::LeftButton);
        TranscribeWorker* const worker = access.worker();
        QVERIFY(worker != nullptr);
        // Cancel arrives once the only file is done, before the run's last
        // signal is handled.
        QPushButton* const cancel = access.cancel();
        // The click is posted from inside file_finished, so it is queued ahead of anything the
        // worker emits afterwards, including the end of the run.
        connect(
            worker, &TranscribeWorker::file_finished, worker,
            [worker, cancel](int, const vantrel_subtitles::core::SubtitleResult&) {
                worker->cancel();
                QMetaObject::invokeMethod(
                    cancel, [cancel] { QTest::mouseClick(cancel, Qt::LeftButton); }, Qt::QueuedConnection);
            },
            Qt::DirectConnection);
        QVERIFY(wait_until_idle(access));

        QCOMPARE(access.status()->text(), QStringLiteral("Cancelled. 1 done, 0 failed."));
        // The row's wording does not adapt to a single cue, hence "1 cues".
        QCOMPARE(access.rows(), QStringList{QStringLiteral("short.wav  ·  done (1 cues)")});
        QVERIFY(fs::exists(path("short.srt")));
        QVERIFY(access.open_output()->isEnabled());

        // After a run next to the sources the folder comes from the queue:
        // with the queue cleared there is nothing to open.
        const QPushButton* clear = nullptr;
        // The button is found by its caption, so changing the caption "Clear" means changing this
        // search as well.
        for (const QPushButton* button : window.findChildren<QPushButton*>()) {
            if (button->text() == "Clear") clear = button;
        }
        QTest::mouseClick(const_cast<QPushButton*>(clear), Qt::LeftButton);
        // Clearing the queue leaves the button enabled. The press itself finds no folder and opens
        // nothing.
        QVERIFY(access.open_output()->isEnabled());
        QTest::mouseClick(access.open_output(), Qt::LeftButton);
        QVERIFY(opened_.urls.isEmpty());
    }

    void noModelAtRunTimeIsShownInABoxAndTheStatusLine() {
        const fs::path a = speech("a.wav");
        MainWindow window;
        MainWindowAccess access(window);
        access.add_paths({a});
        QVERIFY(access.generate()->isEnabled());

        const TemporaryDirectory empty("models-");
        // Swapped only after the file was queued and the button seen enabled, so the lack of a
        // model shows up at run time and not as a disabled button. emplace destroys the earlier
        // object before it builds the new one.
        models_.emplace(empty.path());
        vantrel_test::remove_installed_models();
        vantrel_test::MessageBoxCatcher box;
        QTest::mouseClick(access.generate(), Qt::LeftButton);
        QVERIFY(wait_until_idle(access));
        // The box may appear only after the worker is gone, so the check is retried while events
        // are processed.
        QTRY_VERIFY(box.caught());

        const QString message = QString::fromUtf8(vantrel_subtitles::ui::WORKER_NO_MODEL_MESSAGE);
        QCOMPARE(box.icon(), QMessageBox::Critical);
        QCOMPARE(box.title(), QStringLiteral("Vantrel Subtitles"));
        QCOMPARE(box.text(), message);
        QVERIFY(message.contains("'scripts/download_models'"));
        QCOMPARE(access.status()->text(), message);
        QCOMPARE(access.progress()->value(), 0);
        QVERIFY(!access.open_output()->isEnabled());
        // The run failed before it reached any file, so the row is still queued and the bar is
        // still at 0.
        QCOMPARE(access.rows()[0], QStringLiteral("a.wav  ·  queued"));
        QVERIFY(!access.cancel()->isEnabled());
        QVERIFY(access.list()->isEnabled());
    }

    void aSetUpFailureNamingAFileShowsItAsTyped() {
        const fs::path a = speech("a.wav");
        MainWindow window;
        MainWindowAccess access(window);
        access.add_paths({a});
        // The worker's Transcriber cannot create its data folder beneath a
        // regular file whose name looks like markup.
        const fs::path blocker = path("<b>bold<img src=x>");
        vantrel_test::write_file(blocker, "x");
        // Set before the click, because the worker reads its data folder when it sets up. The
        // earlier value returns when the test ends.
        const vantrel_test::ScopedEnv data_home("XDG_DATA_HOME", (blocker / "data").string());
        vantrel_test::MessageBoxCatcher box;
        QTest::mouseClick(access.generate(), Qt::LeftButton);
        QVERIFY(wait_until_idle(access));
        QTRY_VERIFY(box.caught());
        QVERIFY2(box.text().contains(qs(blocker)), qPrintable(box.text()));
        // Without plain text, Qt's automatic format detection could take the file name for rich
        // text: "<b>" would turn into bold type and the path shown would no longer be the real
        // one. The status line needs the same setting.
        QCOMPARE(box.format(), Qt::PlainText);
        QCOMPARE(access.status()->text(), box.text());
        QCOMPARE(access.status()->textFormat(), Qt::PlainText);
    }

    void generateRefusesWithoutFilesFormatsOrFolder_data() {
        QTest::addColumn<bool>("queued");
        QTest::addColumn<bool>("formats");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("warning");
        // The rows also fix the order of the checks. This one lacks files, formats and folder, yet
        // only the queue is reported, and in the status line without a box.
        QTest::newRow("empty queue") << false << false << QStringLiteral("Add at least one file first.")
                                     << QStringLiteral("");
        // No folder is chosen here either, since the test selects folder mode for every row. The
        // warning about formats shows that formats are checked before the folder.
        QTest::newRow("no format") << true << false << QStringLiteral("1 file(s) queued.")
                                   << QStringLiteral("Choose at least one output format (SRT, WebVTT or text).");
        QTest::newRow("folder mode without a folder")
            << true << true << QStringLiteral("1 file(s) queued.") << QStringLiteral("Choose an output folder first.");
    }
    void generateRefusesWithoutFilesFormatsOrFolder() {
        QFETCH(bool, queued);
        QFETCH(bool, formats);
        QFETCH(QString, status);
        QFETCH(QString, warning);
        const fs::path a = speech("a.wav");
        MainWindow window;
        MainWindowAccess access(window);
        if (queued) access.add_paths({a});
        if (!formats) {
            // Text output is off by default, so clearing these two leaves no format selected.
            access.srt()->setChecked(false);
            access.vtt()->setChecked(false);
        }
        QTest::mouseClick(access.chosen_folder(), Qt::LeftButton);
        // The button is disabled with an empty queue; the refusal is the
        // slot's own.
        vantrel_test::MessageBoxCatcher box;
        access.on_generate();

        QVERIFY(access.worker() == nullptr);
        QCOMPARE(access.status()->text(), status);
        QCOMPARE(box.caught(), !warning.isEmpty());
        if (box.caught()) {
            QCOMPARE(box.icon(), QMessageBox::Warning);
            QCOMPARE(box.title(), QStringLiteral("Vantrel Subtitles"));
            QCOMPARE(box.text(), warning);
        }
        // A refused press saves nothing.
        QVERIFY(vantrel_test::stored_keys().isEmpty());
    }

    void theBarShowsOverallProgressRoundedHalfToEven_data() {
        QTest::addColumn<int>("total");
        QTest::addColumn<int>("index");
        QTest::addColumn<double>("fraction");
        QTest::addColumn<int>("bar");
        const double nan = std::numeric_limits<double>::quiet_NaN();
        // The bar shows (index + fraction) / total in percent: (0 + 0.5) / 4 is 12.5, halfway
        // between two integers, and goes to the even 12. In the next row (1 + 0.5) / 4 is 37.5 and
        // goes to the even 38.
        QTest::newRow("12.5 rounds down") << 4 << 0 << 0.5 << 12;
        QTest::newRow("37.5 rounds up") << 4 << 1 << 0.5 << 38;
        QTest::newRow("above 1 counts as 1") << 4 << 0 << 1.7 << 25;
        // The fraction is clamped to 0, leaving the one file already finished: 1 / 4 is 25.
        QTest::newRow("below 0 counts as 0") << 4 << 1 << -0.2 << 25;
        // Counted as a complete file: (2 + 1) / 4 is 75. NaN fails every ordered comparison, so a
        // plain clamp cannot be relied on to catch it.
        QTest::newRow("not a number counts as 1") << 4 << 2 << nan << 75;
        QTest::newRow("last file done") << 4 << 3 << 1.0 << 100;
        // A total of 0 is treated as 1, which avoids a division by zero.
        QTest::newRow("no total counts as one file") << 0 << 0 << 0.5 << 50;
        // 0.145 of a single file is 14.5 percent, and 14 is the even neighbour; rounding halves up
        // would give 15.
        QTest::newRow("facade's first recogniser report") << 1 << 0 << 0.145 << 14;
    }
    void theBarShowsOverallProgressRoundedHalfToEven() {
        QFETCH(int, total);
        QFETCH(int, index);
        QFETCH(double, fraction);
        QFETCH(int, bar);
        MainWindow window;
        MainWindowAccess access(window);
        // Sets the total and reports progress directly, without a worker, so that values a real
        // run might never send can be tried.
        access.set_run_total(total);
        access.file_progress(index, fraction);
        QCOMPARE(access.progress()->value(), bar);
    }

    void closingDuringARunSavesStopsAndWaitsAtMostTwoSeconds_data() {
        QTest::addColumn<double>("decode_delay_s");
        QTest::addColumn<bool>("lingers");
        // The numbers are seconds the decoder takes. 0.3 is over well within the two-second wait,
        // while 8.0 keeps the worker busy far beyond it.
        QTest::newRow("stops within the wait") << 0.3 << false;
        QTest::newRow("outlives the wait") << 8.0 << true;
    }
    void closingDuringARunSavesStopsAndWaitsAtMostTwoSeconds() {
        QFETCH(double, decode_delay_s);
        QFETCH(bool, lingers);
        const fs::path a = speech("a.wav");
        const vantrel_test::SlowDecoder slow(path("slow"), decode_delay_s);
        // Makes the slow script the decoder the worker starts, so it has to be in place before the
        // run begins.
        const vantrel_test::ScopedEnv decoder("VANTREL_SUBTITLES_FFMPEG_BIN", slow.script.string());
        MainWindow window;
        window.show();
        MainWindowAccess access(window);
        access.add_paths({a});
        QTest::mouseClick(access.generate(), Qt::LeftButton);
        TranscribeWorker* const worker = access.worker();
        QVERIFY(worker != nullptr);
        // A worker that is to stop within the wait is held, in its own
        // thread, at its first recogniser report until the close cancels it:
        // the recogniser's next abort check then ends the file at once, so
        // the outcome does not hang on how busy the machine is.
        std::atomic<bool> held{false};
        if (!lingers) {
            connect(
                worker, &TranscribeWorker::file_progress, worker,
                [worker, &held](int, double fraction) {
                    // Reports up to 0.05 pass untouched. exchange returns the earlier value, so
                    // only the first report above that is held and later ones go straight through.
                    // The flag is atomic because this thread sets it while the window's thread
                    // reads it.
                    if (fraction <= 0.05 || held.exchange(true)) return;
                    // Ends the hold after a minute if no cancel comes, so a failed check elsewhere
                    // does not leave the worker stuck here.
                    const QDeadlineTimer deadline(60000);
                    while (!worker->cancelled() && !deadline.hasExpired()) QThread::msleep(5);
                },
                Qt::DirectConnection);
        }
        QTRY_COMPARE_WITH_TIMEOUT(access.status()->text(), QStringLiteral("Transcribing 1 of 1: a.wav"), 60000);
        // A recorded process id shows that the decoder has really started. Closing before that
        // would not test what happens to a running decoder.
        QTRY_VERIFY_WITH_TIMEOUT(!slow.pids().empty(), 30000);
        if (!lingers) QTRY_VERIFY_WITH_TIMEOUT(held.load(), 60000);
        // Starting the run has already saved the preferences. Clearing them means that a key found
        // after the close was written by the close.
        vantrel_test::clear_preferences();

        QElapsedTimer clock;
        clock.start();
        QVERIFY(window.close());
        const qint64 took = clock.elapsed();
        QVERIFY(!window.isVisible());
        // The window gives up its worker in both cases, even when the thread is still running;
        // such a worker is then found among the lingering ones.
        QVERIFY(access.worker() == nullptr);
        QVERIFY(vantrel_test::stored_keys().contains("output/srt"));

        const auto kept = vantrel_subtitles::ui::lingering_workers();
        // The wait's end is shown by the worker still running when the
        // close returned, not by a clock, which a busy machine slows.
        if (lingers) {
            // Slightly under the two seconds, to leave room for timer inaccuracy. Only the lower
            // bound is checked, since a busy machine can stretch the time.
            QVERIFY(took >= 1900);
            QCOMPARE(kept, std::vector<TranscribeWorker*>{worker});
            QVERIFY(worker->isRunning());
        } else {
            QVERIFY(kept.empty());
        }
        // Later signals of the worker reach nothing in the window.
        const QString status = access.status()->text();
        // Waits for the worker that outlived the close. The events processed after it give any
        // signal still queued the chance to arrive, so an unchanged status shows that the window
        // is disconnected.
        vantrel_subtitles::ui::finish_lingering_workers();
        QVERIFY(vantrel_subtitles::ui::lingering_workers().empty());
        QTest::qWait(50);
        QCOMPARE(access.status()->text(), status);

        // The cancelled file left no subtitle file, and no decoder is left.
        QVERIFY(!fs::exists(path("a.srt")));
        QVERIFY(!fs::exists(path("a.vtt")));
        // Guards the loop below, which would pass without checking anything if no process had been
        // recorded.
        QVERIFY(!slow.pids().empty());
        for (const long pid : slow.pids()) QVERIFY(!vantrel_test::process_exists(pid));
    }

    void closingWhileIdleOnlySavesThePreferences() {
        MainWindow window;
        window.show();
        // With no worker there is nothing to cancel or wait for: the close is accepted, the
        // preferences are written and no worker is left lingering.
        QVERIFY(window.close());
        QVERIFY(vantrel_test::stored_keys().contains("output/srt"));
        QVERIFY(vantrel_subtitles::ui::lingering_workers().empty());
    }
};

// The moc output is included after this line because the Q_OBJECT classes are declared in this
// source file and not in a header.
VANTREL_QTEST_MAIN(TestRunControl)
#include "test_run_control.moc"
