// The main window as built, its output-location controls, its preferences
// and its model probe.

#include <QColor>
#include <QFileDialog>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <optional>

#include "support/qt_test_main.h"
#include "vantrel_subtitles/core/temporary_directory.h"
#include "vantrel_subtitles/ui/main_window.h"
#include "vantrel_subtitles/ui/main_window_access.h"
#include "vantrel_subtitles/ui/ui_fixtures.h"
#include "vantrel_subtitles/version.h"

using vantrel_subtitles::core::TemporaryDirectory;
using vantrel_subtitles::ui::MainWindow;
using vantrel_test::MainWindowAccess;

namespace {

// Searches nested widgets as well, so labels inside group boxes are included.
QStringList label_texts(const QWidget& root) {
    QStringList texts;
    for (const QLabel* label : root.findChildren<QLabel*>()) texts << label->text();
    return texts;
}

// Needs an exact match, including case and punctuation, and returns the first one, or null if
// there is none. Callers check for null before they use the result.
const QLabel* label_with_text(const QWidget& root, const QString& text) {
    for (const QLabel* label : root.findChildren<QLabel*>()) {
        if (label->text() == text) return label;
    }
    return nullptr;
}

// The same search for push buttons, used for "Remove selected" and "Clear", which MainWindowAccess
// does not offer.
const QPushButton* button_with_text(const QWidget& root, const QString& text) {
    for (const QPushButton* button : root.findChildren<QPushButton*>()) {
        if (button->text() == text) return button;
    }
    return nullptr;
}

// Left edge of a widget in window coordinates.
int left_of(const QWidget* widget, const QWidget& window) { return widget->mapTo(&window, QPoint(0, 0)).x(); }

// Width a label needs for `text` shown as plain text, and as markup.
int plain_width(const QString& text) {
    // A throwaway label that is never shown; its size hint alone tells how wide the text would be
    // when drawn this way.
    QLabel label;
    label.setTextFormat(Qt::PlainText);
    label.setText(text);
    return label.sizeHint().width();
}
int markup_width(const QString& text) {
    QLabel label;
    // Set explicitly because a label's default format guesses from the text whether it is markup.
    label.setTextFormat(Qt::RichText);
    label.setText(text);
    return label.sizeHint().width();
}

}  // namespace

// Tests start with empty preferences and without a model. One that wants a model calls
// use_synthetic_model() before it builds its window, since the window probes while it is being
// built.
class TestMainWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<TemporaryDirectory> empty_models_;
    // Optional so that a test can swap the setting halfway. emplace() destroys the old guard
    // before it builds the new one, so whatever the old one restores cannot overwrite the new
    // setting.
    std::optional<vantrel_test::ScopedModelsDir> models_env_;

    // Points the models folder at an empty directory, so empty_models_ has to exist first; init()
    // keeps that order.
    void use_no_model() { models_env_.emplace(empty_models_->path()); }
    void use_synthetic_model() { models_env_.emplace(); }

private slots:
    void init() {
        vantrel_test::clear_preferences();
        // Needed besides the empty models folder: a model left installed by an earlier test would
        // otherwise let the probe succeed.
        vantrel_test::remove_installed_models();
        empty_models_ = std::make_unique<TemporaryDirectory>("models-");
        use_no_model();
    }
    void cleanup() {
        // The setting goes first, while the folder it names still exists.
        models_env_.reset();
        empty_models_.reset();
    }

    // ----------------------------------------------------------- layout

    void builtWindowShowsItsTitleTextsAndGroups() {
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QCOMPARE(window.windowTitle(),
                 QStringLiteral("Vantrel Subtitles ") + QString::fromUtf8(vantrel_subtitles::VERSION));
        QCOMPARE(window.minimumSize(), QSize(640, 560));
        QVERIFY(window.acceptDrops());

        const QLabel* heading = label_with_text(window, "Turn video and audio into subtitles");
        QVERIFY(heading != nullptr);
        QCOMPARE(heading->styleSheet(), QStringLiteral("font-size: 18px; font-weight: 600;"));
        const QLabel* subtitle =
            label_with_text(window, "Everything runs on this computer. No file leaves the machine.");
        QVERIFY(subtitle != nullptr);
        QCOMPARE(subtitle->styleSheet(), QStringLiteral("color: palette(mid);"));

        const QStringList labels = label_texts(window);
        // QVERIFY2 prints the text that was looked for; without it, a failure in this loop would
        // not say which label is missing.
        for (const char* text : {"Formats:", "(none chosen)", "Characters per line:", "Lines per cue:",
                                 "Max seconds per cue:", "Add files to begin."}) {
            QVERIFY2(labels.contains(QString::fromUtf8(text)), text);
        }

        QStringList groups;
        for (const QGroupBox* group : window.findChildren<QGroupBox*>()) groups << group->title();
        // Compares the order as well as the titles, and fails if a third group box appears.
        QCOMPARE(groups, (QStringList{"Output", "Subtitle style"}));

        MainWindowAccess access(window);
        QCOMPARE(access.list()->selectionMode(), QAbstractItemView::ExtendedSelection);
        QVERIFY(access.list()->alternatingRowColors());
        QCOMPARE(access.list()->toolTip(), QStringLiteral("Drop video or audio files here, or use Add files."));
        QCOMPARE(access.list()->count(), 0);
        QCOMPARE(access.progress()->minimum(), 0);
        QCOMPARE(access.progress()->maximum(), 100);
        QCOMPARE(access.progress()->value(), 0);
        QVERIFY(access.progress()->isTextVisible());
        QCOMPARE(access.generate()->styleSheet(), QStringLiteral("font-weight: 600; padding: 8px 16px;"));
    }

    void builtWindowHasEveryControlInItsInitialState() {
        MainWindow window;
        MainWindowAccess access(window);

        // One row for each button with its expected text and state. QAbstractButton is the common
        // base of push buttons, check boxes and radio buttons, so one loop can test them all.
        struct Check {
            const char* name;
            QAbstractButton* button;
            const char* text;
            bool enabled;
            bool checked;
        };
        const Check checks[] = {
            {"Re-check", access.recheck(), "Re-check", true, false},
            {"Add files", access.add(), "Add files", true, false},
            {"SRT", access.srt(), "SRT", true, true},
            {"WebVTT", access.vtt(), "WebVTT", true, true},
            {"Plain text", access.txt(), "Plain text", true, false},
            {"next to source", access.next_to_source(), "Save next to each source file", true, true},
            {"chosen folder", access.chosen_folder(), "Save to a folder:", true, false},
            {"Choose", access.browse(), "Choose…", false, false},
            // Disabled by the probe's Generate rule: the queue is empty.
            {"Generate", access.generate(), "Generate subtitles", false, false},
            {"Cancel", access.cancel(), "Cancel", false, false},
            {"Open output", access.open_output(), "Open output folder", false, false},
        };
        for (const Check& check : checks) {
            QVERIFY2(check.button->text() == QString::fromUtf8(check.text), check.name);
            QVERIFY2(check.button->isEnabled() == check.enabled, check.name);
            QVERIFY2(check.button->isChecked() == check.checked, check.name);
        }
        // Unlike Generate, these two are enabled although the queue is still empty.
        for (const char* text : {"Remove selected", "Clear"}) {
            const QPushButton* button = button_with_text(window, QString::fromUtf8(text));
            QVERIFY2(button != nullptr && button->isEnabled(), text);
        }

        // The range and the starting value of each number field. The starting values 42, 2 and 6
        // are also what the preference tests expect when a stored value can't be read.
        struct Spin {
            const char* name;
            QSpinBox* spin;
            int minimum;
            int maximum;
            int value;
        };
        const Spin spins[] = {
            {"characters per line", access.chars(), 20, 80, 42},
            {"lines per cue", access.lines(), 1, 3, 2},
            {"seconds per cue", access.maxdur(), 2, 15, 6},
        };
        for (const Spin& spin : spins) {
            QVERIFY2(spin.spin->minimum() == spin.minimum, spin.name);
            QVERIFY2(spin.spin->maximum() == spin.maximum, spin.name);
            QVERIFY2(spin.spin->value() == spin.value, spin.name);
            QVERIFY2(spin.spin->singleStep() == 1, spin.name);
            // Typed values stay inside the range.
            spin.spin->setValue(spin.maximum + 50);
            // For characters per line, 80 + 50 = 130 is held at 80, and 20 - 50 = -30 is held at
            // 20.
            QVERIFY2(spin.spin->value() == spin.maximum, spin.name);
            spin.spin->setValue(spin.minimum - 50);
            QVERIFY2(spin.spin->value() == spin.minimum, spin.name);
        }
        QCOMPARE(access.status()->text(), QStringLiteral("Add files to begin."));
        QCOMPARE(access.folder_label()->text(), QStringLiteral("(none chosen)"));
        QVERIFY(!access.output_dir());
    }

    void queueButtonsSitLeftAndRunButtonsRightWithGenerateRightmost() {
        MainWindow window;
        // A fixed size, above the minimum of 640 by 560, so that the comparisons with the middle
        // of the window have room to hold.
        window.resize(900, 700);
        window.show();
        // Positions mean something only after the layout has run, so the window has to be on
        // screen before they are measured.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        MainWindowAccess access(window);

        const QPushButton* remove = button_with_text(window, "Remove selected");
        const QPushButton* clear = button_with_text(window, "Clear");
        QVERIFY(left_of(access.add(), window) < left_of(remove, window));
        QVERIFY(left_of(remove, window) < left_of(clear, window));
        // The right edge of Clear, not just its left one, has to lie in the left half. As Clear is
        // the last of the three, this covers the whole group.
        QVERIFY(left_of(clear, window) + clear->width() < window.width() / 2);

        QVERIFY(left_of(access.open_output(), window) < left_of(access.cancel(), window));
        QVERIFY(left_of(access.cancel(), window) < left_of(access.generate(), window));
        QVERIFY(left_of(access.open_output(), window) > window.width() / 2);
        // Generate ends at the root layout's right margin of 16 pixels.
        QCOMPARE(left_of(access.generate(), window) + access.generate()->width(), window.width() - 16);
    }

    // -------------------------------------------------- output location

    void chooseButtonFollowsTheFolderRadioAndKeepsTheChosenFolder() {
        const TemporaryDirectory folder("out-");
        // Stored before the window is built, because the window reads its preferences then.
        vantrel_test::preferences().setValue("output/folder", QString::fromStdString(folder.path().string()));
        MainWindow window;
        MainWindowAccess access(window);
        // A restored folder does not switch the mode: "Save next to each source file" stays
        // chosen, so the Choose button stays disabled.
        QVERIFY(!access.browse()->isEnabled());

        QTest::mouseClick(access.chosen_folder(), Qt::LeftButton);
        QVERIFY(access.chosen_folder()->isChecked());
        QVERIFY(!access.next_to_source()->isChecked());
        QVERIFY(access.browse()->isEnabled());

        QTest::mouseClick(access.next_to_source(), Qt::LeftButton);
        QVERIFY(access.next_to_source()->isChecked());
        QVERIFY(!access.chosen_folder()->isChecked());
        QVERIFY(!access.browse()->isEnabled());
        // Switching back to the source folders turns off the button but does not forget the
        // folder.
        QCOMPARE(access.folder_label()->text(), QString::fromStdString(folder.path().string()));
        QCOMPARE(access.output_dir(), std::optional(folder.path()));
    }

    void folderDialogChoiceIsShownAsReturnedAndCancelChangesNothing() {
        const TemporaryDirectory base("out-");
        const auto first = base.path() / "first";
        const auto second = base.path() / "second";
        std::filesystem::create_directories(first);
        std::filesystem::create_directories(second);

        MainWindow window;
        MainWindowAccess access(window);
        // Needed first, because Choose is disabled until this radio button is selected.
        QTest::mouseClick(access.chosen_folder(), Qt::LeftButton);

        QString caption;
        // Set up before the click, as the folder is checked right after it.
        vantrel_test::on_next_dialog<QFileDialog>([&](QFileDialog* dialog) {
            caption = dialog->windowTitle();
            vantrel_test::type_into_dialog(dialog, QString::fromStdString(base.path().string()),
                                           QString::fromStdString(first.string()));
        });
        QTest::mouseClick(access.browse(), Qt::LeftButton);
        QCOMPARE(caption, QStringLiteral("Choose an output folder"));
        QCOMPARE(access.output_dir(), std::optional(first));
        QCOMPARE(access.folder_label()->text(), QString::fromStdString(first.string()));
        QVERIFY(access.chosen_folder()->isChecked());

        vantrel_test::on_next_dialog<QFileDialog>([&](QFileDialog* dialog) {
            // Moves the dialog to another folder before it is cancelled. A window that took over
            // the dialog's current folder regardless of the result would now show "second".
            dialog->setDirectory(QString::fromStdString(second.string()));
            static_cast<QDialog*>(dialog)->reject();
        });
        QTest::mouseClick(access.browse(), Qt::LeftButton);
        QCOMPARE(access.output_dir(), std::optional(first));
        QCOMPARE(access.folder_label()->text(), QString::fromStdString(first.string()));
        QVERIFY(access.chosen_folder()->isChecked());
    }

    // ------------------------------------------------------ preferences

    void firstCloseStoresTheSixFormatAndStyleKeysButNoFolder() {
        {
            // The inner scope destroys the window before the store is read.
            MainWindow window;
            window.show();
            window.close();
        }
        // output/folder is missing from the list because no folder was chosen; an empty entry for
        // it would fail this comparison.
        QCOMPARE(vantrel_test::stored_keys(),
                 (QStringList{"output/srt", "output/txt", "output/vtt", "style/charsPerLine", "style/maxLines",
                              "style/maxSeconds"}));
        QSettings store = vantrel_test::preferences();
        QCOMPARE(store.value("output/srt").toBool(), true);
        QCOMPARE(store.value("output/vtt").toBool(), true);
        QCOMPARE(store.value("output/txt").toBool(), false);
        QCOMPARE(store.value("style/charsPerLine").toInt(), 42);
        QCOMPARE(store.value("style/maxLines").toInt(), 2);
        QCOMPARE(store.value("style/maxSeconds").toInt(), 6);
    }

    void preferencesSurviveACloseAndANewWindow() {
        const TemporaryDirectory folder("out-");
        {
            MainWindow window;
            MainWindowAccess access(window);
            // Each value set here differs from its default, e.g. 30 instead of 42 characters and 9
            // instead of 6 seconds. A second window that ignored the store would therefore be
            // noticed. WebVTT is left on, to show that an untouched setting survives too.
            access.srt()->setChecked(false);
            access.txt()->setChecked(true);
            access.chars()->setValue(30);
            access.lines()->setValue(1);
            access.maxdur()->setValue(9);
            QTest::mouseClick(access.chosen_folder(), Qt::LeftButton);
            vantrel_test::on_next_dialog<QFileDialog>([&](QFileDialog* dialog) {
                vantrel_test::type_into_dialog(dialog, QString::fromStdString(folder.path().parent_path().string()),
                                               QString::fromStdString(folder.path().string()));
            });
            QTest::mouseClick(access.browse(), Qt::LeftButton);
            // The folder stays a preference after switching back.
            QTest::mouseClick(access.next_to_source(), Qt::LeftButton);
            window.show();
            // Closing the window is what saves the preferences.
            window.close();
        }
        // Built after the first window is gone, so what it shows can come only from the store.
        MainWindow window;
        MainWindowAccess access(window);
        QVERIFY(!access.srt()->isChecked());
        QVERIFY(access.vtt()->isChecked());
        QVERIFY(access.txt()->isChecked());
        QCOMPARE(access.chars()->value(), 30);
        QCOMPARE(access.lines()->value(), 1);
        QCOMPARE(access.maxdur()->value(), 9);
        QCOMPARE(access.output_dir(), std::optional(folder.path()));
        QCOMPARE(access.folder_label()->text(), QString::fromStdString(folder.path().string()));
        // The output mode is not a preference.
        QVERIFY(access.next_to_source()->isChecked());
        QVERIFY(!access.browse()->isEnabled());
    }

    // Three outcomes are covered: a whole number within the range is used as it is, one outside is
    // moved to the nearest limit, and anything that is no whole number gives the field's default.
    void storedStyleValuesAreBoundedOrFallBack_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<int>("shown");

        QTest::newRow("text 36") << "style/charsPerLine" << QVariant(QStringLiteral("36")) << 36;
        // Blanks around the number, a leading sign and a single underscore between digits are
        // allowed, so " +4_0 " reads as 40.
        QTest::newRow("text with blanks, sign, underscore")
            << "style/charsPerLine" << QVariant(QStringLiteral(" +4_0 ")) << 40;
        QTest::newRow("above the range") << "style/charsPerLine" << QVariant(100) << 80;
        QTest::newRow("below the range") << "style/charsPerLine" << QVariant(5) << 20;
        QTest::newRow("lines 0") << "style/maxLines" << QVariant(0) << 1;
        QTest::newRow("seconds 60") << "style/maxSeconds" << QVariant(60) << 15;
        // "-3" is a valid number, so it is raised to the minimum of 2 and does not fall back to
        // the default of 6.
        QTest::newRow("negative text") << "style/maxSeconds" << QVariant(QStringLiteral("-3")) << 2;
        QTest::newRow("letters") << "style/charsPerLine" << QVariant(QStringLiteral("wide")) << 42;
        QTest::newRow("decimal point") << "style/maxLines" << QVariant(QStringLiteral("2.5")) << 2;
        QTest::newRow("empty text") << "style/maxSeconds" << QVariant(QString()) << 6;
        // Two underscores in a row make the text unreadable, so the result is the default 42 and
        // not 36.
        QTest::newRow("double underscore") << "style/charsPerLine" << QVariant(QStringLiteral("3__6")) << 42;
        QTest::newRow("a list") << "style/charsPerLine" << QVariant(QStringList{"30", "40"}) << 42;
        // Too large for a 32-bit integer, so it counts as unreadable and gives 42. It is not
        // lowered to the maximum of 80, as 100 is above.
        QTest::newRow("beyond the integer type")
            << "style/charsPerLine" << QVariant(QStringLiteral("99999999999")) << 42;
    }
    void storedStyleValuesAreBoundedOrFallBack() {
        QFETCH(QString, key);
        QFETCH(QVariant, stored);
        QFETCH(int, shown);
        // The temporary settings object is destroyed at the end of this statement, which writes
        // the value out before the window is built.
        vantrel_test::preferences().setValue(key, stored);

        MainWindow window;
        MainWindowAccess access(window);
        // Each key belongs to one field; whatever is neither of the first two is style/maxSeconds.
        const QSpinBox* spin = key == "style/charsPerLine" ? access.chars()
                               : key == "style/maxLines"   ? access.lines()
                                                           : access.maxdur();
        QCOMPARE(spin->value(), shown);

        access.save_settings();
        // Saving writes back what the field shows, so a stored 100 becomes 80 and "wide" becomes
        // 42.
        QCOMPARE(vantrel_test::preferences().value(key).toInt(), shown);
    }

    void storedFormatFlagsUseTheStoresBooleanReading() {
        QSettings store = vantrel_test::preferences();
        // Stored as text on purpose. The texts "false" and "0" must read as off, although a test
        // for "not empty" would take both as on.
        store.setValue("output/srt", QStringLiteral("false"));
        store.setValue("output/vtt", QStringLiteral("0"));
        store.setValue("output/txt", QStringLiteral("true"));
        // The store object stays open during the test, so its pending values are written out
        // explicitly before the window reads them.
        store.sync();
        MainWindow window;
        MainWindowAccess access(window);
        QVERIFY(!access.srt()->isChecked());
        QVERIFY(!access.vtt()->isChecked());
        QVERIFY(access.txt()->isChecked());
    }

    void aFolderThatNoLongerExistsIsNotRestoredAndStaysStored() {
        // Named but never created, so the stored preference points to nothing.
        const std::string gone = (vantrel_test::isolated_home() / "gone-folder").string();
        vantrel_test::preferences().setValue("output/folder", QString::fromStdString(gone));
        {
            MainWindow window;
            MainWindowAccess access(window);
            QVERIFY(!access.output_dir());
            QCOMPARE(access.folder_label()->text(), QStringLiteral("(none chosen)"));
            window.show();
            window.close();
        }
        // The window closed without a folder of its own. It must leave the old entry in place
        // rather than clear it, so that the folder can be restored if it comes back.
        QCOMPARE(vantrel_test::preferences().value("output/folder").toString(), QString::fromStdString(gone));
    }

    void aStoredFolderWithTrailingSeparatorIsShownAsStoredAndSavedWithout() {
        const TemporaryDirectory folder("out-");
        // Two slashes at the end: the label must repeat them, while the saved value must lose
        // both.
        const QString stored = QString::fromStdString(folder.path().string()) + "//";
        vantrel_test::preferences().setValue("output/folder", stored);
        MainWindow window;
        MainWindowAccess access(window);
        QCOMPARE(access.folder_label()->text(), stored);
        access.save_settings();
        QCOMPARE(vantrel_test::preferences().value("output/folder").toString(),
                 QString::fromStdString(folder.path().string()));
    }

    void aFolderNameWithMarkupIsShownAsTyped() {
        const TemporaryDirectory base("out-");
        // A legal folder name that also reads as markup, with an image tag that would take up
        // space of its own.
        const auto folder = base.path() / "<b>bold<img src=x>";
        std::filesystem::create_directories(folder);
        vantrel_test::preferences().setValue("output/folder", QString::fromStdString(folder.string()));
        MainWindow window;
        MainWindowAccess access(window);
        const QString text = QString::fromStdString(folder.string());
        QCOMPARE(access.folder_label()->text(), text);
        // text() returns the raw string however it is drawn, so the check above can't tell plain
        // text from markup. The width can.
        QCOMPARE(access.folder_label()->sizeHint().width(), plain_width(text));
        // Confirms that the two ways of drawing differ in width for this name; if they were equal,
        // the check before would prove nothing.
        QVERIFY(plain_width(text) != markup_width(text));
    }

    // ------------------------------------------------------ model probe

    void withoutAModelTheBannerNamesTheDownloadCommandAndGenerateStaysOff() {
        const TemporaryDirectory media("media-");
        QVERIFY(vantrel_test::write_speech(media.path() / "clip.wav"));
        MainWindow window;
        // isVisible() is false for any child of a window that is not shown, so the banner checks
        // need this.
        window.show();
        MainWindowAccess access(window);
        QVERIFY(!access.has_model());
        QVERIFY(access.banner()->isVisible());
        QCOMPARE(access.banner_label()->text(),
                 QStringLiteral("No transcription model found. Run 'scripts/download_models' to fetch the Parakeet "
                                "model, then choose Re-check (or restart)."));
        QVERIFY(access.banner_label()->wordWrap());
        // The banner is dark red, but its red stays off the "Re-check" button,
        // which would otherwise show black text on that red with no frame.
        const QColor banner_red(0x5a, 0x1d, 0x1d);
        // Renders the banner into an image, so the test sees the colour as painted, whatever the
        // style sheet says. The sample is taken near the left edge, halfway down.
        const QImage banner = access.banner()->grab().toImage();
        QCOMPARE(banner.pixelColor(4, banner.height() / 2), banner_red);
        // Asks for the colour of the role the label draws its text with, after the style sheet has
        // been applied to the palette.
        QCOMPARE(access.banner_label()->palette().color(access.banner_label()->foregroundRole()),
                 QColor(0xff, 0xd7, 0xd7));
        const QImage button = access.recheck()->grab().toImage();
        qsizetype red_pixels = 0;
        for (int y = 0; y < button.height(); ++y) {
            for (int x = 0; x < button.width(); ++x) red_pixels += button.pixelColor(x, y) == banner_red ? 1 : 0;
        }
        // Up to a tenth of the pixels may match: a button of 80 by 24 has 1920 pixels, so fewer
        // than 192 may be red. A background that was inherited would colour far more.
        QVERIFY2(red_pixels < button.width() * button.height() / 10,
                 qPrintable(QStringLiteral("%1 of the button's pixels are banner red").arg(red_pixels)));

        access.add_paths({media.path() / "clip.wav"});
        // Files can be queued without a model, so at this point the missing model is what keeps
        // Generate disabled.
        QCOMPARE(access.jobs().size(), std::size_t{1});
        QVERIFY(!access.generate()->isEnabled());
    }

    void withTheSyntheticModelTheBannerHidesAndGenerateWaitsForAFile() {
        use_synthetic_model();
        const TemporaryDirectory media("media-");
        QVERIFY(vantrel_test::write_speech(media.path() / "clip.wav"));
        MainWindow window;
        window.show();
        MainWindowAccess access(window);
        QVERIFY(access.has_model());
        QVERIFY(!access.banner()->isVisible());
        QCOMPARE(access.banner_label()->text(), QString());
        // The model alone is not enough. Together with the check after add_paths() this shows that
        // Generate needs both a model and a queued file.
        QVERIFY(!access.generate()->isEnabled());

        access.add_paths({media.path() / "clip.wav"});
        QVERIFY(access.generate()->isEnabled());
    }

    void recheckFindsAModelInstalledWhileTheWindowIsOpen() {
        const TemporaryDirectory media("media-");
        QVERIFY(vantrel_test::write_speech(media.path() / "clip.wav"));
        MainWindow window;
        window.show();
        MainWindowAccess access(window);
        // Queued before the model appears, so that the re-check alone has to enable Generate,
        // without another change to the queue.
        access.add_paths({media.path() / "clip.wav"});
        QVERIFY(access.banner()->isVisible());
        QVERIFY(!access.generate()->isEnabled());

        // The read-only models folder may hold model folders one level down.
        std::filesystem::create_directory_symlink(vantrel_test::synthetic_model_dir(),
                                                  empty_models_->path() / "synthetic");
        // The window does not watch the folder; the click makes it probe again.
        QTest::mouseClick(access.recheck(), Qt::LeftButton);
        QVERIFY(access.has_model());
        QVERIFY(!access.banner()->isVisible());
        QVERIFY(access.generate()->isEnabled());

        // And a model that goes away is noticed at the next re-check.
        std::filesystem::remove(empty_models_->path() / "synthetic");
        // Rules out an installed model that could take the place of the removed link.
        vantrel_test::remove_installed_models();
        QTest::mouseClick(access.recheck(), Qt::LeftButton);
        QVERIFY(access.banner()->isVisible());
        QVERIFY(!access.generate()->isEnabled());
    }

    void aProbeThatFailsCountsAsNoModel() {
        // A usable model is on offer, so the result below comes from the failing probe and not
        // from an empty models folder.
        use_synthetic_model();
        const TemporaryDirectory media("media-");
        QVERIFY(vantrel_test::write_speech(media.path() / "clip.wav"));
        // The per-user data folder cannot be created beneath a regular file,
        // so the probe's Transcriber cannot be built.
        const auto blocker = media.path() / "not-a-folder";
        vantrel_test::write_file(blocker, "x");
        // Declared before the window, so it is in force when the window probes and is destroyed
        // after it. Creating "data" beneath the regular file has to fail.
        const vantrel_test::ScopedEnv data_home("XDG_DATA_HOME", (blocker / "data").string());

        MainWindow window;
        window.show();
        MainWindowAccess access(window);
        // Reaching this line already shows that the failure did not leave the window's constructor
        // as an exception.
        QVERIFY(!access.has_model());
        QVERIFY(access.banner()->isVisible());
        access.add_paths({media.path() / "clip.wav"});
        // The file is queued, yet Generate stays off, just as when no model is found.
        QVERIFY(!access.generate()->isEnabled());
    }
};

VANTREL_QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
