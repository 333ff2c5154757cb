// The main window's file queue: which paths enter it through the dialog's
// list and through drops, the rows and status line, remove and clear, and
// that nothing changes while a run is active.

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QTextDocument>
#include <QUrl>

#include <memory>

#include "support/qt_test_main.h"
#include "vantrel_subtitles/core/temporary_directory.h"
#include "vantrel_subtitles/ui/main_window.h"
#include "vantrel_subtitles/ui/main_window_access.h"
#include "vantrel_subtitles/ui/ui_fixtures.h"
#include "vantrel_subtitles/ui/worker.h"

using vantrel_subtitles::core::TemporaryDirectory;
using vantrel_subtitles::ui::MainWindow;
using vantrel_test::MainWindowAccess;
namespace fs = std::filesystem;

namespace {

QString qs(const fs::path& path) { return QString::fromStdString(path.string()); }

// The row text of a file that waits, e.g. "a.wav  ·  queued". Tests also use it to recognise a
// rebuilt row, since a rebuild brings back this text.
QString queued_row(const QString& name) { return name + QStringLiteral("  ·  queued"); }

// Sends a drag-enter and a drop carrying `mime` to the window, as the
// toolkit would; returns whether each was accepted.
std::pair<bool, bool> drag_and_drop(MainWindow& window, const QMimeData& mime) {
    const QPoint at(window.width() / 2, window.height() / 2);
    // The event keeps a bare pointer to the mime data, so the caller's object has to live until
    // both events are handled. sendEvent delivers synchronously, which makes that the end of this
    // function.
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &enter);
    // Sent second because Qt passes a drop on to the widget that accepted the drag before it. If
    // the enter was refused, the drop reaches no handler and stays unaccepted.
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&window, &drop);
    return {enter.isAccepted(), drop.isAccepted()};
}

// Returns a heap object that the caller owns. The tests hold it in a unique_ptr that outlives the
// events pointing to it.
QMimeData* urls_mime(const QList<QUrl>& urls) {
    auto* mime = new QMimeData();
    mime->setUrls(urls);
    return mime;
}

}  // namespace

// Each test gets an empty preference store and a folder of its own from init(), and builds its
// window as a local, so the window is gone before cleanup() deletes the folder. Q_OBJECT inside a
// .cpp file is why the .moc file is included at the end.
class TestFileQueue : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryDirectory> dir_;
    // Only joins the path and creates nothing, so tests also use it to name files that do not
    // exist. Needs dir_, which init() sets.
    fs::path media(const std::string& name) const { return dir_->path() / name; }
    // One byte of content is enough here: the queue looks at the path and the kind of file, and
    // takes a.wav holding just "x".
    fs::path touch(const std::string& name) const {
        vantrel_test::write_file(media(name), "x");
        return media(name);
    }

private slots:
    void init() {
        // Comes before any window is built, so that no setting stored by an earlier test shapes
        // this one's window.
        vantrel_test::clear_preferences();
        dir_ = std::make_unique<TemporaryDirectory>("queue-");
    }
    void cleanup() { dir_.reset(); }

    void theOpenFilesFilterListsTheEighteenExtensionsInOrder() {
        // The two semicolons separate the filters, so a file dialog given this string offers two
        // of them, as the next test checks.
        QCOMPARE(vantrel_subtitles::ui::media_file_filter(),
                 QStringLiteral("Media files (*.wav *.mp3 *.flac *.m4a *.ogg *.opus *.aac *.wma *.mp4 *.mov *.mkv "
                                "*.webm *.avi *.m4v *.flv *.wmv *.mpg *.mpeg);;All files (*)"));
    }

    void filesChosenInTheDialogAreQueuedInItsOrder() {
        const fs::path a = touch("a.wav");
        const fs::path b = touch("b.mkv");
        touch("notes.txt");
        MainWindow window;
        MainWindowAccess access(window);

        QString caption;
        QStringList filters;
        // Registered before the click because the checks directly after the click need the dialog
        // to have been answered already.
        vantrel_test::on_next_dialog<QFileDialog>([&](QFileDialog* dialog) {
            caption = dialog->windowTitle();
            filters = dialog->nameFilters();
            // Several quoted names in the name field select several files. b.mkv is typed before
            // a.wav so that a queue sorted by name would fail the comparison below.
            vantrel_test::type_into_dialog(dialog, qs(dir_->path()),
                                           QStringLiteral("\"b.mkv\" \"a.wav\" \"notes.txt\""));
        });
        QTest::mouseClick(access.add(), Qt::LeftButton);
        QCOMPARE(caption, QStringLiteral("Choose video or audio files"));
        QCOMPARE(filters.size(), 2);
        QVERIFY(filters[0].startsWith("Media files (*.wav "));
        QCOMPARE(filters[1], QStringLiteral("All files (*)"));
        // The text file is dropped without a word.
        QCOMPARE(access.jobs(), (std::vector<fs::path>{b, a}));
        QCOMPARE(access.rows(), (QStringList{queued_row("b.mkv"), queued_row("a.wav")}));
        QCOMPARE(access.status()->text(), QStringLiteral("2 file(s) queued."));

        // A cancelled dialog adds nothing.
        vantrel_test::on_next_dialog<QFileDialog>([](QFileDialog* dialog) { static_cast<QDialog*>(dialog)->reject(); });
        QTest::mouseClick(access.add(), Qt::LeftButton);
        QCOMPARE(access.jobs().size(), std::size_t{2});
    }

    void onlyAcceptedExtensionsAreQueued_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("queued");
        // Runs over the window's own table, so an extension added there is tested without a change
        // here. The views need not end in a null byte, hence the explicit size.
        for (const std::string_view ext : vantrel_subtitles::ui::ALL_EXTS) {
            const QString name = QStringLiteral("clip.") + QString::fromUtf8(ext.data(), ext.size());
            QTest::newRow(qPrintable(name)) << name << true;
        }
        // The rows from here on pin the rule: case is ignored and just the part after the last dot
        // counts. So talk.2024.final.flac is taken as flac, while clip.mp4.part counts as part and
        // is refused.
        QTest::newRow("upper case") << "clip.MP4" << true;
        QTest::newRow("several dots") << "talk.2024.final.flac" << true;
        QTest::newRow("partial download") << "clip.mp4.part" << false;
        QTest::newRow("archive") << "archive.tar.gz" << false;
        QTest::newRow("trailing dot") << "clip." << false;
        // A name whose one dot comes first is a hidden file without an extension, the way
        // std::filesystem::path::extension() reads it too.
        QTest::newRow("only a leading dot") << ".mp3" << false;
        QTest::newRow("no dot") << "clip" << false;
        QTest::newRow("subtitle file") << "clip.srt" << false;
    }
    // Runs once for each row above, with init() and cleanup() around each row.
    void onlyAcceptedExtensionsAreQueued() {
        QFETCH(QString, name);
        QFETCH(bool, queued);
        const fs::path path = touch(name.toStdString());
        MainWindow window;
        MainWindowAccess access(window);
        access.add_paths({path});
        QCOMPARE(access.jobs().size(), queued ? std::size_t{1} : std::size_t{0});
        QCOMPARE(access.list()->count(), queued ? 1 : 0);
    }

    void onlyRegularFilesAreQueued() {
        const fs::path real = touch("real.wav");
        fs::create_directory(media("folder.mp4"));
        fs::create_symlink(real, media("link.wav"));
        fs::create_symlink(media("missing.wav"), media("dangling.wav"));
        // Two links that point at each other can't be resolved. The file check has to treat that
        // error as "not a file" and go on, since link.wav comes later in the same batch.
        fs::create_symlink(media("loop-b.wav"), media("loop-a.wav"));
        fs::create_symlink(media("loop-a.wav"), media("loop-b.wav"));
        MainWindow window;
        MainWindowAccess access(window);

        // real / "inside.wav" uses a regular file as if it were a folder, so looking it up gives
        // an error rather than a plain "not found". Of the six paths, one survives.
        access.add_paths({media("folder.mp4"), media("missing.wav"), media("dangling.wav"), media("loop-a.wav"),
                          real / "inside.wav", media("link.wav")});
        // A link counts as its target, and is a path of its own.
        QCOMPARE(access.jobs(), std::vector<fs::path>{media("link.wav")});
    }

    void duplicatesAreJudgedByPathText() {
        const fs::path a = touch("a.wav");
        // The folder has to exist, or the path sub/../a.wav further down would not lead to a file.
        fs::create_directory(media("sub"));
        fs::create_symlink(a, media("alias.wav"));
        MainWindow window;
        MainWindowAccess access(window);

        access.add_paths({a, a});
        QCOMPARE(access.jobs().size(), std::size_t{1});
        // The same text after the lexical clean-up is the same job...
        access.add_paths({fs::path(dir_->path().string() + "//a.wav"), dir_->path() / "." / "a.wav"});
        QCOMPARE(access.jobs().size(), std::size_t{1});
        // ...but another spelling of the same file is another job.
        access.add_paths({media("sub") / ".." / "a.wav", media("alias.wav")});
        // The clean-up drops doubled slashes and single dots but keeps "..": if sub were a link to
        // another folder, removing "sub/.." could name a different file. Comparing paths does not
        // normalise them, so the three entries really differ.
        QCOMPARE(access.jobs(), (std::vector<fs::path>{a, media("sub") / ".." / "a.wav", media("alias.wav")}));
        QCOMPARE(access.list()->item(1)->toolTip(), qs(media("sub") / ".." / "a.wav"));
        QCOMPARE(access.mapped_rows(), std::size_t{3});
    }

    void rowsShowTheNameAndTooltipsTheCleanedPath() {
        const fs::path a = touch("a.wav");
        MainWindow window;
        MainWindowAccess access(window);
        // Joined as text so that the "/./" reaches the window. The tooltip and the job must both
        // come out as the plain path of a.wav.
        access.add_paths({fs::path(dir_->path().string() + "/./a.wav")});
        QCOMPARE(access.rows(), QStringList{queued_row("a.wav")});
        QCOMPARE(access.list()->item(0)->toolTip(), qs(a));
        QCOMPARE(access.jobs(), std::vector<fs::path>{a});
    }

    void aTooltipWithMarkupShowsThePathAsTyped() {
        const fs::path odd = touch("<b>bold<i>.wav");
        MainWindow window;
        MainWindowAccess access(window);
        access.add_paths({odd});
        QCOMPARE(access.rows(), QStringList{queued_row("<b>bold<i>.wav")});
        QTextDocument shown;
        // Reads the tooltip as HTML, as rich text would be shown. Unescaped, the tags would be
        // swallowed and the name would read "bold.wav"; escaped, the whole path comes back.
        shown.setHtml(access.list()->item(0)->toolTip());
        QCOMPARE(shown.toPlainText(), qs(odd));
    }

    void theStatusLineCountsTheWholeQueueAndSkippedBatchesLeaveIt() {
        MainWindow window;
        MainWindowAccess access(window);
        access.add_paths({touch("1.wav"), touch("2.wav"), touch("3.wav")});
        QCOMPARE(access.status()->text(), QStringLiteral("3 file(s) queued."));
        access.add_paths({touch("4.wav"), touch("5.wav")});
        QCOMPARE(access.status()->text(), QStringLiteral("5 file(s) queued."));

        // A marker text: if the next batch wrote the status line at all, even with an unchanged
        // count, the marker would be lost.
        access.status()->setText("Finished. 5 done, 0 failed.");
        // One path for each reason to skip: an extension that is not accepted, a file already
        // queued, and a file that does not exist.
        access.add_paths({touch("notes.txt"), media("1.wav"), media("missing.wav")});
        QCOMPARE(access.status()->text(), QStringLiteral("Finished. 5 done, 0 failed."));
        QCOMPARE(access.jobs().size(), std::size_t{5});
    }

    void dropsQueueOnlyLocalMediaFilesAndAreAlwaysAccepted() {
        const fs::path a = touch("a.wav");
        const fs::path b = touch("b.mp4");
        fs::create_directory(media("folder"));
        vantrel_test::write_file(media("folder") / "inner.wav", "x");
        MainWindow window;
        MainWindowAccess access(window);

        // The folder comes first and holds inner.wav, which must not turn up among the jobs: a
        // dropped folder is skipped, not searched. The web address is skipped although it ends in
        // .mp4.
        const std::unique_ptr<QMimeData> mixed(
            urls_mime({QUrl::fromLocalFile(qs(media("folder"))), QUrl("https://example.invalid/c.mp4"),
                       QUrl::fromLocalFile(qs(a)), QUrl::fromLocalFile(qs(b))}));
        QCOMPARE(drag_and_drop(window, *mixed), std::make_pair(true, true));
        QCOMPARE(access.jobs(), (std::vector<fs::path>{a, b}));

        // Even a drop that adds no job is reported as accepted.
        const std::unique_ptr<QMimeData> nothing_new(urls_mime({QUrl::fromLocalFile(qs(media("folder")))}));
        QCOMPARE(drag_and_drop(window, *nothing_new), std::make_pair(true, true));
        QCOMPARE(access.jobs().size(), std::size_t{2});
    }

    void aDragWithoutUrlsIsRefusedWhenItEnters() {
        MainWindow window;
        QMimeData text;
        // The text looks like the path of a media file, which shows that the window goes by the
        // presence of URLs and not by what the text says.
        text.setText(QStringLiteral("/some/file.wav"));
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&window, &enter);
        QVERIFY(!enter.isAccepted());
    }

    void removeSelectedRebuildsTheRemainingRowsAsQueued() {
        MainWindow window;
        MainWindowAccess access(window);
        const QPushButton* remove = nullptr;
        // Found by its label, since MainWindowAccess has no getter for this button.
        for (const QPushButton* button : window.findChildren<QPushButton*>()) {
            if (button->text() == "Remove selected") remove = button;
        }
        access.add_paths({touch("a.wav"), touch("b.wav"), touch("c.wav"), touch("d.wav")});
        // Gives rows 1 and 3 texts that a rebuild would replace with "queued", so the checks below
        // can tell whether the list was rebuilt.
        access.update_row(1, "b.wav  ·  done (3 cues)");
        access.update_row(3, "d.wav  ·  failed: no audio");

        // Without a selection nothing happens, not even a rebuild.
        QTest::mouseClick(const_cast<QPushButton*>(remove), Qt::LeftButton);
        QCOMPARE(access.rows()[1], QStringLiteral("b.wav  ·  done (3 cues)"));

        // Rows 0 and 2 are not neighbours. Once row 0 is gone, the old row 2 sits at 1, so a
        // removal that used stale indexes would take out d.wav instead of c.wav.
        access.list()->item(0)->setSelected(true);
        access.list()->item(2)->setSelected(true);
        QTest::mouseClick(const_cast<QPushButton*>(remove), Qt::LeftButton);
        QCOMPARE(access.jobs(), (std::vector<fs::path>{media("b.wav"), media("d.wav")}));
        QCOMPARE(access.rows(), (QStringList{queued_row("b.wav"), queued_row("d.wav")}));
        QCOMPARE(access.mapped_rows(), std::size_t{2});
        QCOMPARE(access.status()->text(), QStringLiteral("2 file(s) queued."));
        QCOMPARE(access.list()->item(1)->toolTip(), qs(media("d.wav")));

        // d.wav was job 3 and is now job 1. The update reaches its row only if the map from job to
        // row was rebuilt with the list.
        access.update_row(1, "d.wav  ·  transcribing…");
        QCOMPARE(access.rows()[1], QStringLiteral("d.wav  ·  transcribing…"));

        access.list()->selectAll();
        QTest::mouseClick(const_cast<QPushButton*>(remove), Qt::LeftButton);
        QVERIFY(access.jobs().empty());
        QCOMPARE(access.list()->count(), 0);
        QCOMPARE(access.status()->text(), QStringLiteral("Add files to begin."));
    }

    void clearEmptiesTheQueueAndAnUnknownRowIsLeftAlone() {
        MainWindow window;
        MainWindowAccess access(window);
        const QPushButton* clear = nullptr;
        for (const QPushButton* button : window.findChildren<QPushButton*>()) {
            if (button->text() == "Clear") clear = button;
        }
        // Clear resets the status line even when the queue is already empty.
        access.status()->setText("something else");
        QTest::mouseClick(const_cast<QPushButton*>(clear), Qt::LeftButton);
        QCOMPARE(access.status()->text(), QStringLiteral("Add files to begin."));

        access.add_paths({touch("a.wav")});
        // Index 5 lies past the single row and -1 before it. Both updates must be ignored without
        // adding or changing a row.
        access.update_row(5, "ghost");
        access.update_row(-1, "ghost");
        QCOMPARE(access.rows(), QStringList{queued_row("a.wav")});
        QTest::mouseClick(const_cast<QPushButton*>(clear), Qt::LeftButton);
        QVERIFY(access.jobs().empty());
        QCOMPARE(access.mapped_rows(), std::size_t{0});
        QVERIFY(!access.generate()->isEnabled());
    }

    void nothingChangesTheQueueWhileARunIsActive() {
        const TemporaryDirectory empty_models("models-");
        // Set before the window is built, because the window looks for its model then. Being
        // declared earlier, it is also destroyed after the window.
        const vantrel_test::ScopedModelsDir models;
        // A decoder that takes its time keeps the run active meanwhile.
        const vantrel_test::SlowDecoder slow(dir_->path() / "slow", 3.0);
        const vantrel_test::ScopedEnv decoder("VANTREL_SUBTITLES_FFMPEG_BIN", slow.script.string());
        QVERIFY(vantrel_test::write_speech(media("a.wav"), 1.0));
        const fs::path extra = touch("extra.wav");

        MainWindow window;
        window.show();
        MainWindowAccess access(window);
        access.add_paths({media("a.wav")});
        QTest::mouseClick(access.generate(), Qt::LeftButton);
        // Makes sure a run has really begun; without one, the refusals below would prove nothing.
        QVERIFY(access.worker() != nullptr);
        QVERIFY(!window.acceptDrops());
        QVERIFY(!access.list()->isEnabled());
        QVERIFY(!access.add()->isEnabled());
        const QString status = access.status()->text();

        const std::unique_ptr<QMimeData> drop(urls_mime({QUrl::fromLocalFile(qs(extra))}));
        QCOMPARE(drag_and_drop(window, *drop).second, false);
        // Calls the window's own function, past the disabled button and the refused drop, so the
        // function itself has to turn the file away during a run.
        access.add_paths({extra});
        // Selecting from code works on a disabled list too, and gives "Remove selected" something
        // it could remove.
        access.list()->selectAll();
        for (const QPushButton* button : window.findChildren<QPushButton*>()) {
            if (button->text() == "Remove selected" || button->text() == "Clear") {
                // These two buttons stay enabled during a run, so the clicks do reach their slots,
                // and it is the slots that must leave the queue alone.
                QVERIFY(button->isEnabled());
                QTest::mouseClick(const_cast<QPushButton*>(button), Qt::LeftButton);
            }
        }
        QCOMPARE(access.jobs(), std::vector<fs::path>{media("a.wav")});
        QCOMPARE(access.list()->count(), 1);
        QCOMPARE(access.status()->text(), status);

        QTest::mouseClick(access.cancel(), Qt::LeftButton);
        // Cancelling does not finish at once. This keeps the event loop running until the window
        // has let go of its worker, for at most 30 seconds; only then is the queue open again.
        QTRY_VERIFY_WITH_TIMEOUT(access.worker() == nullptr, 30000);
        QVERIFY(window.acceptDrops());
        access.add_paths({extra});
        QCOMPARE(access.jobs().size(), std::size_t{2});
    }
};

VANTREL_QTEST_MAIN(TestFileQueue)
#include "test_file_queue.moc"
