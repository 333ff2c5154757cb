/*
 * The main window: it queues media files, collects output and style choices, and runs one worker
 * thread at a time over the queue. Files from the dialog and from drops meet in _add_paths, which
 * filters them into _jobs. _on_generate hands the queue to a worker, whose signals update rows,
 * status and progress until _on_all_finished lets it go. A non-null _worker means "a run is
 * active", and the slots that change the queue return early then. A job's index in _jobs is also
 * its list row and its key in _row_for_job, so the three must change together.
 */
#include "vantrel_subtitles/ui/main_window.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSpinBox>
#include <QTextDocument>
#include <QUrl>
#include <QVBoxLayout>
#include <QVariant>

#include <climits>
#include <cmath>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <system_error>

#include "vantrel_subtitles/core/loose_values.h"
#include "vantrel_subtitles/core/paths.h"
#include "vantrel_subtitles/core/subtitles.h"
#include "vantrel_subtitles/core/unicode_text.h"
#include "vantrel_subtitles/settings.h"
#include "vantrel_subtitles/ui/worker.h"
#include "vantrel_subtitles/version.h"

namespace vantrel_subtitles::ui {
namespace {

// Settings keys, in the order they are read and written.
constexpr char KEY_SRT[] = "output/srt";
constexpr char KEY_VTT[] = "output/vtt";
constexpr char KEY_TXT[] = "output/txt";
constexpr char KEY_CHARS[] = "style/charsPerLine";
constexpr char KEY_LINES[] = "style/maxLines";
constexpr char KEY_SECONDS[] = "style/maxSeconds";
constexpr char KEY_FOLDER[] = "output/folder";

// The style controls start at, and fall back to, the cue builder's defaults.
constexpr core::SubtitleOptions DEFAULT_STYLE{};
constexpr int DEFAULT_CHARS = static_cast<int>(DEFAULT_STYLE.max_chars_per_line);
constexpr int DEFAULT_LINES = static_cast<int>(DEFAULT_STYLE.max_lines);
// The cue builder counts in milliseconds and the spin box in whole seconds, so any remainder is
// dropped here.
constexpr int DEFAULT_SECONDS = static_cast<int>(DEFAULT_STYLE.max_cue_duration_ms / 1000);

const QString ROW_SEPARATOR = QStringLiteral("  ·  ");

QString qtext(const char* utf8) { return QString::fromUtf8(utf8); }

QString qpath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

std::filesystem::path to_path(const QString& text) { return std::filesystem::path(text.toStdString()); }

// A queued path's text form, used for its tooltip and the duplicate test.
std::string path_text(const std::filesystem::path& path) { return core::lexical_path(path.native()).string(); }

// A tooltip is read as markup when it looks like markup; a file name such as
// "<b>.mp4" must still show as typed.
QString plain_tooltip(const QString& text) {
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNoWrap) : text;
}

// A stored style value as a whole number within the spin boxes' integer type;
// none for anything else (text that is not a whole number, a boolean, a list,
// a fraction, a number out of range), which then falls back to the default.
std::optional<int> stored_whole_number(const QVariant& value) {
    // Stays empty unless a case below finds a whole number, so an unlisted type ends as none.
    std::optional<std::int64_t> number;
    switch (value.typeId()) {
        case QMetaType::Int:
        case QMetaType::Long:
        case QMetaType::LongLong:
        case QMetaType::Short:
        case QMetaType::SChar: number = value.toLongLong(); break;
        case QMetaType::UInt:
        case QMetaType::ULong:
        case QMetaType::ULongLong:
        case QMetaType::UShort:
        case QMetaType::UChar: {
            const qulonglong unsigned_value = value.toULongLong();
            // A value above INT64_MAX would turn negative in the cast, so it is left out.
            if (unsigned_value <= static_cast<qulonglong>(INT64_MAX))
                number = static_cast<std::int64_t>(unsigned_value);
            break;
        }
        case QMetaType::Double:
        case QMetaType::Float: {
            const double real = value.toDouble();
            // Infinity equals its own truncation, so finiteness needs its own test. 42.0 passes as
            // 42, while 42.5 does not.
            if (std::isfinite(real) && real == std::trunc(real)) number = core::to_int64(real);
            break;
        }
        case QMetaType::QString:
        case QMetaType::QByteArray: {
            try {
                number = core::read_integer_text(value.toString().toStdString());
            } catch (const std::out_of_range&) {
                // Beyond 64 bits is beyond the spin boxes too: the default holds.
            }
            break;
        }
        default: break;
    }
    // The range test comes before the narrowing cast, which would otherwise turn a large number
    // into an unrelated one.
    if (!number || *number < INT_MIN || *number > INT_MAX) return std::nullopt;
    return static_cast<int>(*number);
}

}  // namespace

// Builds a filter of the form "Media files (*.a *.b);;All files (*)". The entries of ALL_EXTS
// carry no dot, so it is added here. The second filter lets the user pick any file, which is why
// _add_paths tests the extension again.
QString media_file_filter() {
    QStringList patterns;
    for (const std::string_view ext : ALL_EXTS) {
        patterns << QStringLiteral("*.") + QString::fromUtf8(ext.data(), static_cast<qsizetype>(ext.size()));
    }
    return QStringLiteral("Media files (") + patterns.join(QLatin1Char(' ')) + QStringLiteral(");;All files (*)");
}

MainWindow::MainWindow() : QMainWindow(nullptr) {
    setWindowTitle(qtext(APP_NAME) + QLatin1Char(' ') + qtext(VERSION));
    setMinimumSize(640, 560);
    setAcceptDrops(true);
    // The order matters: restoring writes into widgets that _build_ui creates, and the model probe
    // shows or hides the banner and settles whether "Generate subtitles" is enabled.
    _build_ui();
    _restore_settings();
    _check_model_available();
}

MainWindow::~MainWindow() {
    // A window destroyed without being closed must still not leave a running
    // worker without an owner.
    if (_worker != nullptr) {
        // Cutting the connections first keeps the run's remaining signals from reaching a window
        // that is being destroyed.
        QObject::disconnect(_worker, nullptr, this, nullptr);
        _worker->cancel();
        keep_until_finished(_worker);
        _worker = nullptr;
    }
}

// ---------------------------------------------------------------- layout

void MainWindow::_build_ui() {
    // Many widgets below are created without a parent. Adding them to a layout that ends up on
    // `central` gives them one, so the window's widget tree owns and deletes them.
    auto* central = new QWidget(this);
    auto* root = new QVBoxLayout(central);
    root->setContentsMargins(16, 16, 16, 16);
    root->setSpacing(12);

    auto* heading = new QLabel(QStringLiteral("Turn video and audio into subtitles"));
    heading->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 600;"));
    root->addWidget(heading);

    auto* subtitle = new QLabel(QStringLiteral("Everything runs on this computer. No file leaves the machine."));
    subtitle->setStyleSheet(QStringLiteral("color: palette(mid);"));
    root->addWidget(subtitle);

    // The banner's colours are scoped to the banner itself: left unscoped they
    // also paint the "Re-check" button, black text on dark red, frameless.
    _model_banner = new QWidget();
    _model_banner->setObjectName(QStringLiteral("modelBanner"));
    _model_banner->setStyleSheet(QStringLiteral("#modelBanner { background: #5a1d1d; border-radius: 6px; }"));
    auto* banner_layout = new QHBoxLayout(_model_banner);
    banner_layout->setContentsMargins(8, 8, 8, 8);
    _model_banner_label = new QLabel();
    _model_banner_label->setTextFormat(Qt::PlainText);
    _model_banner_label->setWordWrap(true);
    _model_banner_label->setStyleSheet(QStringLiteral("color: #ffd7d7;"));
    banner_layout->addWidget(_model_banner_label, 1);
    _recheck_button = new QPushButton(QStringLiteral("Re-check"));
    connect(_recheck_button, &QPushButton::clicked, this, [this] { _on_recheck_model(); });
    banner_layout->addWidget(_recheck_button);
    // Hidden until _check_model_available finds no model at the end of construction.
    _model_banner->hide();
    root->addWidget(_model_banner);

    root->addWidget(_build_file_list());
    root->addLayout(_build_file_buttons());
    root->addWidget(_build_output_group());
    root->addWidget(_build_style_group());
    root->addWidget(_horizontal_rule());

    // File names and error texts appear here: never read them as markup.
    _status = new QLabel(QStringLiteral("Add files to begin."));
    _status->setTextFormat(Qt::PlainText);
    root->addWidget(_status);

    _progress = new QProgressBar();
    _progress->setRange(0, 100);
    _progress->setValue(0);
    _progress->setTextVisible(true);
    root->addWidget(_progress);

    root->addLayout(_build_action_buttons());

    setCentralWidget(central);
}

QListWidget* MainWindow::_build_file_list() {
    _list = new QListWidget();
    _list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    _list->setAlternatingRowColors(true);
    _list->setToolTip(QStringLiteral("Drop video or audio files here, or use Add files."));
    return _list;
}

QHBoxLayout* MainWindow::_build_file_buttons() {
    _add_button = new QPushButton(QStringLiteral("Add files"));
    connect(_add_button, &QPushButton::clicked, this, [this] { _on_add_files(); });
    // Only the add button needs a field, since _set_running disables it. "Remove selected" and
    // "Clear" stay clickable during a run, and their slots do nothing then.
    auto* remove_button = new QPushButton(QStringLiteral("Remove selected"));
    connect(remove_button, &QPushButton::clicked, this, [this] { _on_remove_selected(); });
    auto* clear_button = new QPushButton(QStringLiteral("Clear"));
    connect(clear_button, &QPushButton::clicked, this, [this] { _on_clear(); });

    auto* row = new QHBoxLayout();
    row->addWidget(_add_button);
    row->addWidget(remove_button);
    row->addWidget(clear_button);
    row->addStretch(1);
    return row;
}

QGroupBox* MainWindow::_build_output_group() {
    auto* group = new QGroupBox(QStringLiteral("Output"));
    auto* layout = new QVBoxLayout(group);

    auto* formats_row = new QHBoxLayout();
    formats_row->addWidget(new QLabel(QStringLiteral("Formats:")));
    _srt_check = new QCheckBox(QStringLiteral("SRT"));
    _srt_check->setChecked(true);
    _vtt_check = new QCheckBox(QStringLiteral("WebVTT"));
    _vtt_check->setChecked(true);
    _txt_check = new QCheckBox(QStringLiteral("Plain text"));
    formats_row->addWidget(_srt_check);
    formats_row->addWidget(_vtt_check);
    formats_row->addWidget(_txt_check);
    formats_row->addStretch(1);
    layout->addLayout(formats_row);

    // Both radio buttons are children of the group, which makes them
    // mutually exclusive. The mode slot is connected only after the initial
    // check, so building calls no slot before "Choose…" exists.
    _next_to_source_radio = new QRadioButton(QStringLiteral("Save next to each source file"), group);
    _next_to_source_radio->setChecked(true);
    // One connection covers both directions: the buttons exclude each other, so choosing either
    // one toggles this one too. The slot reads the folder button's state and ignores the signal's
    // argument.
    connect(_next_to_source_radio, &QRadioButton::toggled, this, [this](bool) { _on_output_mode_changed(); });
    layout->addWidget(_next_to_source_radio);

    auto* folder_row = new QHBoxLayout();
    _chosen_folder_radio = new QRadioButton(QStringLiteral("Save to a folder:"), group);
    _chosen_folder_radio->setChecked(false);
    _folder_label = new QLabel(QStringLiteral("(none chosen)"));
    _folder_label->setTextFormat(Qt::PlainText);
    _folder_label->setStyleSheet(QStringLiteral("color: palette(mid);"));
    _browse_button = new QPushButton(QStringLiteral("Choose…"));
    // Matches the initial "next to each source file" choice; _on_output_mode_changed enables it
    // once the folder mode is chosen.
    _browse_button->setEnabled(false);
    connect(_browse_button, &QPushButton::clicked, this, [this] { _on_browse_folder(); });
    folder_row->addWidget(_chosen_folder_radio);
    folder_row->addWidget(_folder_label, 1);
    folder_row->addWidget(_browse_button);
    layout->addLayout(folder_row);

    _output_dir.reset();
    return group;
}

QGroupBox* MainWindow::_build_style_group() {
    auto* group = new QGroupBox(QStringLiteral("Subtitle style"));
    auto* layout = new QHBoxLayout(group);

    const auto make_spin = [](int minimum, int maximum, int value) {
        auto* spin = new QSpinBox();
        // The range goes in before the value, because a spin box bounds each value to the range it
        // has at that moment. The same bounding later applies to restored settings.
        spin->setRange(minimum, maximum);
        spin->setValue(value);
        return spin;
    };

    layout->addWidget(new QLabel(QStringLiteral("Characters per line:")));
    _chars_spin = make_spin(20, 80, DEFAULT_CHARS);
    layout->addWidget(_chars_spin);
    layout->addSpacing(12);
    layout->addWidget(new QLabel(QStringLiteral("Lines per cue:")));
    _lines_spin = make_spin(1, 3, DEFAULT_LINES);
    layout->addWidget(_lines_spin);
    layout->addSpacing(12);
    layout->addWidget(new QLabel(QStringLiteral("Max seconds per cue:")));
    _maxdur_spin = make_spin(2, 15, DEFAULT_SECONDS);
    layout->addWidget(_maxdur_spin);
    layout->addStretch(1);
    return group;
}

QFrame* MainWindow::_horizontal_rule() {
    auto* rule = new QFrame();
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Sunken);
    return rule;
}

QHBoxLayout* MainWindow::_build_action_buttons() {
    _generate_button = new QPushButton(QStringLiteral("Generate subtitles"));
    _generate_button->setStyleSheet(QStringLiteral("font-weight: 600; padding: 8px 16px;"));
    connect(_generate_button, &QPushButton::clicked, this, [this] { _on_generate(); });
    _cancel_button = new QPushButton(QStringLiteral("Cancel"));
    _cancel_button->setEnabled(false);
    connect(_cancel_button, &QPushButton::clicked, this, [this] { _on_cancel(); });
    _open_output_button = new QPushButton(QStringLiteral("Open output folder"));
    // Stays disabled until a run ends with at least one finished file.
    _open_output_button->setEnabled(false);
    connect(_open_output_button, &QPushButton::clicked, this, [this] { _on_open_output(); });

    auto* row = new QHBoxLayout();
    row->addStretch(1);
    row->addWidget(_open_output_button);
    row->addWidget(_cancel_button);
    row->addWidget(_generate_button);
    return row;
}

// ------------------------------------------------------- output location

void MainWindow::_on_output_mode_changed() { _browse_button->setEnabled(_chosen_folder_radio->isChecked()); }

void MainWindow::_on_browse_folder() {
    const QString chosen = QFileDialog::getExistingDirectory(this, QStringLiteral("Choose an output folder"));
    // A cancelled dialog gives an empty string; the folder chosen earlier and its label then stay
    // as they were.
    if (chosen.isEmpty()) return;
    _output_dir = to_path(chosen);
    _folder_label->setText(chosen);
    _chosen_folder_radio->setChecked(true);
}

// ------------------------------------------------------------- file queue

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    // Any URL is welcome at this point; dropEvent picks out the local files and _add_paths judges
    // each one.
    if (event->mimeData() != nullptr && event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void MainWindow::dropEvent(QDropEvent* event) {
    // _set_running already turns drops off during a run; this test also holds for a drop that
    // still gets through.
    if (_worker != nullptr) {
        event->ignore();
        return;
    }
    std::vector<std::filesystem::path> paths;
    if (event->mimeData() != nullptr) {
        for (const QUrl& url : event->mimeData()->urls()) {
            // Web addresses and other non-local URLs have no path to queue and are passed over.
            if (url.isLocalFile()) paths.push_back(to_path(url.toLocalFile()));
        }
    }
    _add_paths(paths);
    event->acceptProposedAction();
}

void MainWindow::_on_add_files() {
    if (_worker != nullptr) return;
    const QStringList names = QFileDialog::getOpenFileNames(this, QStringLiteral("Choose video or audio files"),
                                                            QString(), media_file_filter());
    std::vector<std::filesystem::path> paths;
    paths.reserve(static_cast<std::size_t>(names.size()));
    for (const QString& name : names) paths.push_back(to_path(name));
    _add_paths(paths);
}

// The single entry to the queue for dropped and picked files. Each path must be a regular file
// with a known extension and not be queued yet; others are skipped without a message. An accepted
// file gets a job, a list row and an entry in _row_for_job in the same step, which keeps their
// indexes equal.
void MainWindow::_add_paths(const std::vector<std::filesystem::path>& paths) {
    if (_worker != nullptr) return;
    int added = 0;
    // Rebuilt from _jobs at each call, so files removed from the queue can be added again.
    std::set<std::string> queued;
    for (const auto& job : _jobs) queued.insert(path_text(job));

    for (const auto& given : paths) {
        std::error_code error;
        // Follows links; a dangling link, a loop or an unreadable status all
        // count as "not a file".
        if (!std::filesystem::is_regular_file(given, error) || error) continue;

        // The cleaned path is what gets queued and compared, so two spellings that lexical_path
        // maps to the same text count as one file.
        const std::string text = path_text(given);
        const std::filesystem::path cleaned(text);
        const std::string name = cleaned.filename().string();
        const std::size_t dot = name.rfind('.');
        // Rejects names without a usable extension: "clip" has no dot, ".mp4" only a leading one,
        // and "clip." nothing after it. "Talk.MP4" goes on with "mp4" after lower-casing.
        if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) continue;
        const std::string ext = core::to_lower(name.substr(dot + 1));
        bool accepted = false;
        for (const std::string_view known : ALL_EXTS) accepted = accepted || ext == known;
        if (!accepted) continue;

        // insert both tests and records the path, so a file given twice in one call is caught as
        // well as one already queued.
        if (!queued.insert(text).second) continue;
        _jobs.push_back(cleaned);
        auto* item = new QListWidgetItem(QString::fromStdString(name) + ROW_SEPARATOR + QStringLiteral("queued"));
        item->setToolTip(plain_tooltip(QString::fromStdString(text)));
        _list->addItem(item);
        // The key is the index of the job just appended: the first file gets 0.
        _row_for_job[static_cast<int>(_jobs.size()) - 1] = item;
        ++added;
    }
    // When nothing was added, the status text stays, so an earlier result is not overwritten.
    if (added != 0) _status->setText(QString::number(_jobs.size()) + QStringLiteral(" file(s) queued."));
    _refresh_generate_enabled();
}

void MainWindow::_on_remove_selected() {
    if (_worker != nullptr) return;
    std::set<int> rows;
    // Row numbers double as job indexes. With three jobs and row 1 selected, jobs 0 and 2 are
    // kept, and the rebuild numbers them 0 and 1.
    for (QListWidgetItem* item : _list->selectedItems()) rows.insert(_list->row(item));
    if (rows.empty()) return;
    std::vector<std::filesystem::path> kept;
    for (std::size_t i = 0; i < _jobs.size(); ++i) {
        if (rows.count(static_cast<int>(i)) == 0) kept.push_back(_jobs[i]);
    }
    _jobs = std::move(kept);
    _rebuild_list();
}

void MainWindow::_on_clear() {
    if (_worker != nullptr) return;
    _jobs.clear();
    _rebuild_list();
}

// Makes the list match _jobs again after a removal. Every row goes back to "queued", including
// those that showed a result from an earlier run.
void MainWindow::_rebuild_list() {
    _list->clear();
    // Clearing the list widget deletes its items, so the pointers held here must go too before new
    // ones are stored.
    _row_for_job.clear();
    for (std::size_t i = 0; i < _jobs.size(); ++i) {
        const std::string text = path_text(_jobs[i]);
        auto* item = new QListWidgetItem(qpath(_jobs[i].filename()) + ROW_SEPARATOR + QStringLiteral("queued"));
        item->setToolTip(plain_tooltip(QString::fromStdString(text)));
        _list->addItem(item);
        _row_for_job[static_cast<int>(i)] = item;
    }
    if (_jobs.empty()) {
        _status->setText(QStringLiteral("Add files to begin."));
    } else {
        _status->setText(QString::number(_jobs.size()) + QStringLiteral(" file(s) queued."));
    }
    _refresh_generate_enabled();
}

void MainWindow::_update_row(int index, const QString& text) {
    const auto found = _row_for_job.find(index);
    // An index without a row is ignored.
    if (found != _row_for_job.end()) found->second->setText(text);
}

// ------------------------------------------------------------ run control

std::vector<std::string> MainWindow::_selected_formats() const {
    // The order is fixed as SRT, WebVTT, text. An empty result means no box is ticked, which
    // _on_generate refuses.
    std::vector<std::string> formats;
    if (_srt_check->isChecked()) formats.emplace_back(core::FORMAT_SRT);
    if (_vtt_check->isChecked()) formats.emplace_back(core::FORMAT_VTT);
    if (_txt_check->isChecked()) formats.emplace_back(core::FORMAT_TXT);
    return formats;
}

core::SubtitleOptions MainWindow::_subtitle_options() const {
    core::SubtitleOptions options;
    options.max_chars_per_line = _chars_spin->value();
    options.max_lines = _lines_spin->value();
    // Widened before multiplying: 7 seconds becomes 7000 milliseconds.
    options.max_cue_duration_ms = static_cast<std::int64_t>(_maxdur_spin->value()) * 1000;
    return options;
}

// Checks everything a run needs before it changes any state, so a refused start leaves the
// previous run's counters and output folder intact. After that it stores the settings, resets the
// counters, creates the worker, connects it and starts it, in that order.
void MainWindow::_on_generate() {
    if (_worker != nullptr) return;
    if (_jobs.empty()) {
        _status->setText(QStringLiteral("Add at least one file first."));
        return;
    }
    const std::vector<std::string> formats = _selected_formats();
    if (formats.empty()) {
        _show_message(false, QStringLiteral("Choose at least one output format (SRT, WebVTT or text)."));
        return;
    }
    // Stays none in the "next to each source file" mode, and the worker is then given an empty
    // path.
    std::optional<std::filesystem::path> output_dir;
    if (_chosen_folder_radio->isChecked()) {
        if (!_output_dir) {
            _show_message(false, QStringLiteral("Choose an output folder first."));
            return;
        }
        output_dir = _output_dir;
    }

    _save_settings();
    // Remembers the folder this run writes to, so that "Open output folder" still leads there if
    // the user picks another one afterwards.
    _last_output_dir = output_dir;
    _completed = 0;
    _failed = 0;
    _setup_failed = false;
    // The total is fixed for the run; the status line and the progress bar both count against it.
    _run_total = static_cast<int>(_jobs.size());

    _worker = new TranscribeWorker(_jobs, output_dir.value_or(std::filesystem::path()), formats, _subtitle_options());
    // The worker outlives its run's last signal by a moment (its thread is
    // still ending); it goes away once the thread has.
    connect(_worker, &QThread::finished, _worker, &QObject::deleteLater);
    // Must follow the assignment of _worker, because the generate button is refreshed from that
    // pointer.
    _set_running(true);
    _progress->setValue(0);
    _status->setText(QStringLiteral("Transcribing 1 of ") + QString::number(_run_total) + QStringLiteral("…"));

    connect(_worker, &TranscribeWorker::file_started, this, &MainWindow::_on_file_started);
    connect(_worker, &TranscribeWorker::file_progress, this, &MainWindow::_on_file_progress);
    connect(_worker, &TranscribeWorker::file_finished, this, &MainWindow::_on_file_finished);
    connect(_worker, &TranscribeWorker::file_failed, this, &MainWindow::_on_file_failed);
    connect(_worker, &TranscribeWorker::setup_failed, this, &MainWindow::_on_setup_failed);
    connect(_worker, &TranscribeWorker::all_finished, this, &MainWindow::_on_all_finished);
    // Started only after all connections are made, so no early signal is lost. The window belongs
    // to the GUI thread, so Qt queues signals emitted on another thread and runs these slots in
    // the GUI thread.
    _worker->start();
}

void MainWindow::_on_cancel() {
    if (_worker == nullptr) return;
    // This only asks the worker to stop. _worker stays set, and the window stays in its running
    // state, until all_finished arrives.
    _worker->cancel();
    _status->setText(QStringLiteral("Cancelling…"));
    _cancel_button->setEnabled(false);
}

// Switches the controls between running and idle. Callers set or clear _worker first, since the
// generate button depends on the pointer and not on `running`.
void MainWindow::_set_running(bool running) {
    _cancel_button->setEnabled(running);
    _list->setEnabled(!running);
    _add_button->setEnabled(!running);
    setAcceptDrops(!running);
    _refresh_generate_enabled();
}

QString MainWindow::_job_name(int index) const {
    // The sign is tested before the cast, which would turn a negative index into a huge one. An
    // index outside the queue gets the neutral name "file".
    if (index >= 0 && static_cast<std::size_t>(index) < _jobs.size()) {
        return qpath(_jobs[static_cast<std::size_t>(index)].filename());
    }
    return QStringLiteral("file");
}

void MainWindow::_on_file_started(int index, const QString& name) {
    _update_row(index, name + ROW_SEPARATOR + QStringLiteral("transcribing…"));
    // Indexes count from 0 but are shown from 1: index 2 in a run of five reads "Transcribing 3 of
    // 5".
    _status->setText(QStringLiteral("Transcribing ") + QString::number(index + 1) + QStringLiteral(" of ") +
                     QString::number(_run_total) + QStringLiteral(": ") + name);
}

void MainWindow::_on_file_progress(int index, double fraction) {
    // At least 1, so the division below never has a zero divisor.
    const int total = std::max(1, _run_total);
    // Not-a-number compares false and so counts as a whole file.
    double clamped = 1.0;
    if (fraction < 1.0) clamped = fraction;
    if (!(clamped > 0.0)) clamped = 0.0;
    // Every file weighs the same, whatever its length. Half of the file at index 1 in a run of
    // four is (1 + 0.5) / 4 = 0.375, and 37.5 rounds half to even to 38.
    const double overall = (static_cast<double>(index) + clamped) / static_cast<double>(total);
    _progress->setValue(static_cast<int>(core::round_half_even(overall * 100.0)));
}

void MainWindow::_on_file_finished(int index, const core::SubtitleResult& result) {
    // The two counters feed the closing summary, and _completed also decides whether the output
    // folder can be opened.
    ++_completed;
    _update_row(index, _job_name(index) + ROW_SEPARATOR + QStringLiteral("done (") + QString::number(result.cue_count) +
                           QStringLiteral(" cues)"));
}

void MainWindow::_on_file_failed(int index, const QString& message) {
    // One failed file only marks its own row and is counted; no dialog interrupts the run.
    ++_failed;
    _update_row(index, _job_name(index) + ROW_SEPARATOR + QStringLiteral("failed: ") + message);
}

void MainWindow::_on_setup_failed(const QString& message) {
    // Set before the message box opens, because the box runs its own event loop and all_finished
    // may be delivered while it is still showing.
    _setup_failed = true;
    _show_message(true, message);
    _status->setText(message);
}

// Ends a run, whether completed, cancelled or stopped by a setup failure. The worker's cancelled
// state is read first, then _worker is cleared so that _set_running can enable the controls again.
void MainWindow::_on_all_finished() {
    TranscribeWorker* const worker = _worker;
    const bool cancelled = worker != nullptr && worker->cancelled();
    _worker = nullptr;
    // The thread may still be winding down after its last signal, so the object must not be
    // deleted here.
    if (worker != nullptr) keep_until_finished(worker);
    _set_running(false);
    // A setup failure keeps its own message in the status line instead of a summary of zero files.
    if (_setup_failed) {
        _open_output_button->setEnabled(false);
        return;
    }
    // A cancelled run leaves the bar where it stopped.
    if (!cancelled) _progress->setValue(100);
    _status->setText((cancelled ? QStringLiteral("Cancelled. ") : QStringLiteral("Finished. ")) +
                     QString::number(_completed) + QStringLiteral(" done, ") + QString::number(_failed) +
                     QStringLiteral(" failed."));
    _open_output_button->setEnabled(_completed > 0);
}

void MainWindow::_on_open_output() {
    std::optional<std::filesystem::path> target = _last_output_dir;
    // Without a chosen folder the results lie beside their sources, so the folder of the first
    // queued job is opened, even when the jobs come from several folders. An empty queue leaves no
    // target and nothing happens.
    if (!target && !_jobs.empty()) {
        const std::filesystem::path parent = _jobs.front().parent_path();
        // A bare file name has no parent path; it lies in the current directory.
        target = parent.empty() ? std::filesystem::path(".") : parent;
    }
    std::error_code error;
    if (!target || !std::filesystem::exists(*target, error)) return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(qpath(*target)));
}

void MainWindow::closeEvent(QCloseEvent* event) {
    _save_settings();
    if (_worker != nullptr) {
        TranscribeWorker* const worker = _worker;
        // Only the window's own connections go: the worker's link to its
        // own deletion must stay.
        QObject::disconnect(worker, nullptr, this, nullptr);
        worker->cancel();
        // Blocks the window for up to two seconds. Once the thread has ended, the worker can be
        // deleted here, which also discards a deferred deletion still waiting for it. A slower
        // worker is handed on to finish by itself.
        if (worker->wait(2000)) {
            delete worker;
        } else {
            keep_until_finished(worker);
        }
        // Cleared so that the destructor does not deal with the same worker again.
        _worker = nullptr;
    }
    QMainWindow::closeEvent(event);
}

// Shows a modal box and returns once it is dismissed. The text may come from the worker, so it is
// set as plain text.
void MainWindow::_show_message(bool critical, const QString& text) {
    QMessageBox box(critical ? QMessageBox::Critical : QMessageBox::Warning, qtext(APP_NAME), text, QMessageBox::Ok,
                    this);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// ------------------------------------------------ preferences and probe

void MainWindow::_refresh_generate_enabled() {
    // Depends on three things: no run, a non-empty queue and a usable model. Code that changes any
    // of them must call this afterwards, or the button shows an outdated state.
    _generate_button->setEnabled(_worker == nullptr && !_jobs.empty() && _has_model);
}

void MainWindow::_check_model_available() {
    try {
        core::Transcriber transcriber;
        // The answer is kept in _has_model and asked for again only through "Re-check", so a model
        // added while the window is open is noticed only then.
        _has_model = transcriber.has_model();
    } catch (...) {
        // Whatever keeps the probe from answering means no usable model.
        _has_model = false;
    }
    if (_has_model) {
        _model_banner->hide();
    } else {
        _model_banner_label->setText(qtext(BANNER_NO_MODEL_MESSAGE));
        _model_banner->show();
    }
    _refresh_generate_enabled();
}

void MainWindow::_on_recheck_model() { _check_model_available(); }

// Opens the store anew for each use. The names match those in resolve_num_threads, so the
// processor share is read from this same store. Pending changes are written at the latest when the
// returned object is destroyed.
std::unique_ptr<QSettings> MainWindow::_settings() {
    return std::make_unique<QSettings>(qtext(APP_AUTHOR), qtext(APP_NAME));
}

void MainWindow::_restore_settings() {
    const std::unique_ptr<QSettings> store = _settings();
    _srt_check->setChecked(store->value(KEY_SRT, true).toBool());
    _vtt_check->setChecked(store->value(KEY_VTT, true).toBool());
    _txt_check->setChecked(store->value(KEY_TXT, false).toBool());

    // The spin boxes bound a restored value to their ranges.
    const auto restore_spin = [&store](QSpinBox* spin, const char* key, int fallback) {
        // The fallback serves twice: for a missing key, and for a value that is not a whole
        // number. A stored 200 characters per line is readable and ends up as 80, the top of that
        // box's range.
        spin->setValue(stored_whole_number(store->value(key, fallback)).value_or(fallback));
    };
    restore_spin(_chars_spin, KEY_CHARS, DEFAULT_CHARS);
    restore_spin(_lines_spin, KEY_LINES, DEFAULT_LINES);
    restore_spin(_maxdur_spin, KEY_SECONDS, DEFAULT_SECONDS);

    const QVariant folder_value = store->value(KEY_FOLDER, QString());
    const QString folder = folder_value.isNull() ? QString() : folder_value.toString();
    if (!folder.isEmpty()) {
        std::error_code error;
        const std::filesystem::path folder_path = to_path(folder);
        // A stored folder that is gone or cannot be examined is passed over. The output mode
        // itself is not stored, so the window starts with "next to each source file" and the
        // restored folder applies once the other mode is chosen.
        if (std::filesystem::is_directory(folder_path, error) && !error) {
            _output_dir = folder_path;
            _folder_label->setText(folder);
        }
    }
}

// Called when a run starts and when the window closes. The values come from the controls, so a
// stored number that was out of range is replaced by the bounded one.
void MainWindow::_save_settings() {
    const std::unique_ptr<QSettings> store = _settings();
    store->setValue(KEY_SRT, _srt_check->isChecked());
    store->setValue(KEY_VTT, _vtt_check->isChecked());
    store->setValue(KEY_TXT, _txt_check->isChecked());
    store->setValue(KEY_CHARS, _chars_spin->value());
    store->setValue(KEY_LINES, _lines_spin->value());
    store->setValue(KEY_SECONDS, _maxdur_spin->value());
    // Never cleared: a folder once chosen stays stored even after switching
    // back to "next to each source file".
    if (_output_dir) store->setValue(KEY_FOLDER, QString::fromStdString(path_text(*_output_dir)));
}

}  // namespace vantrel_subtitles::ui
