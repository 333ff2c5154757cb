#pragma once

// The desktop program's only window: the file queue, output and cue-style
// choices, the model banner, run control with progress and cancel, and the
// preferences carried from one start to the next.

#include <QMainWindow>
#include <QString>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel_subtitles/core/subtitles.h"
#include "vantrel_subtitles/core/transcriber.h"

class QCheckBox;
class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QFrame;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSettings;
class QSpinBox;

namespace vantrel_test {
struct MainWindowAccess;
}

namespace vantrel_subtitles::ui {

class TranscribeWorker;

// Accepted media extensions, lower case without the dot, in filter order.
inline constexpr std::array<std::string_view, 8> AUDIO_EXTS{"wav", "mp3", "flac", "m4a", "ogg", "opus", "aac", "wma"};
inline constexpr std::array<std::string_view, 10> VIDEO_EXTS{"mp4", "mov", "mkv", "webm", "avi",
                                                             "m4v", "flv", "wmv", "mpg",  "mpeg"};
// AUDIO_EXTS followed by VIDEO_EXTS: both the extension test and the order
// of the open-files filter.
inline constexpr std::array<std::string_view, AUDIO_EXTS.size() + VIDEO_EXTS.size()> ALL_EXTS = [] {
    std::array<std::string_view, AUDIO_EXTS.size() + VIDEO_EXTS.size()> all{};
    std::size_t at = 0;
    for (const std::string_view ext : AUDIO_EXTS) all[at++] = ext;
    for (const std::string_view ext : VIDEO_EXTS) all[at++] = ext;
    return all;
}();

// The open-files dialog's filter: the media filter first, then all files.
QString media_file_filter();

// Shown in the banner when the probe finds no model.
inline constexpr char BANNER_NO_MODEL_MESSAGE[] =
    "No transcription model found. Run 'scripts/download_models' to fetch the Parakeet model, "
    "then choose Re-check (or restart).";

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    MainWindow();
    ~MainWindow() override;

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    friend struct vantrel_test::MainWindowAccess;

    // Layout.
    void _build_ui();
    QListWidget* _build_file_list();
    QHBoxLayout* _build_file_buttons();
    QGroupBox* _build_output_group();
    QGroupBox* _build_style_group();
    QHBoxLayout* _build_action_buttons();
    static QFrame* _horizontal_rule();

    // File queue.
    void _on_add_files();
    void _add_paths(const std::vector<std::filesystem::path>& paths);
    void _on_remove_selected();
    void _on_clear();
    void _rebuild_list();
    void _update_row(int index, const QString& text);

    // Output location.
    void _on_output_mode_changed();
    void _on_browse_folder();

    // Run control.
    std::vector<std::string> _selected_formats() const;
    core::SubtitleOptions _subtitle_options() const;
    void _on_generate();
    void _on_cancel();
    void _on_file_started(int index, const QString& name);
    void _on_file_progress(int index, double fraction);
    void _on_file_finished(int index, const core::SubtitleResult& result);
    void _on_file_failed(int index, const QString& message);
    void _on_setup_failed(const QString& message);
    void _on_all_finished();
    void _on_open_output();
    void _set_running(bool running);

    // Preferences and the model probe.
    void _refresh_generate_enabled();
    void _check_model_available();
    void _on_recheck_model();
    static std::unique_ptr<QSettings> _settings();
    void _restore_settings();
    void _save_settings();

    // A modal message box whose text is never read as markup, so a file
    // name in it shows as typed.
    void _show_message(bool critical, const QString& text);
    QString _job_name(int index) const;

    TranscribeWorker* _worker = nullptr;
    std::vector<std::filesystem::path> _jobs;
    std::map<int, QListWidgetItem*> _row_for_job;

    QWidget* _model_banner = nullptr;
    QLabel* _model_banner_label = nullptr;
    QPushButton* _recheck_button = nullptr;
    QListWidget* _list = nullptr;
    QPushButton* _add_button = nullptr;
    QCheckBox* _srt_check = nullptr;
    QCheckBox* _vtt_check = nullptr;
    QCheckBox* _txt_check = nullptr;
    QRadioButton* _next_to_source_radio = nullptr;
    QRadioButton* _chosen_folder_radio = nullptr;
    QLabel* _folder_label = nullptr;
    QPushButton* _browse_button = nullptr;
    std::optional<std::filesystem::path> _output_dir;
    QSpinBox* _chars_spin = nullptr;
    QSpinBox* _lines_spin = nullptr;
    QSpinBox* _maxdur_spin = nullptr;
    QLabel* _status = nullptr;
    QProgressBar* _progress = nullptr;
    QPushButton* _generate_button = nullptr;
    QPushButton* _cancel_button = nullptr;
    QPushButton* _open_output_button = nullptr;

    // Counts as found until the first probe answers.
    bool _has_model = true;
    std::optional<std::filesystem::path> _last_output_dir;
    int _completed = 0;
    int _failed = 0;
    bool _setup_failed = false;
    int _run_total = 0;
};

}  // namespace vantrel_subtitles::ui
