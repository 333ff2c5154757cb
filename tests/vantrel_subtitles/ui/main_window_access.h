/*
 * Wraps a live MainWindow so a test can read its inner widgets and state and call its slots
 * without going through a dialog or a drop. The getters read the window's members at the time of
 * the call, so a test can act, then ask again and see the new state. Nothing is copied into the
 * wrapper, which is why it has to be destroyed before, or together with, its window.
 */
#pragma once

// The window's inner parts, for tests that drive it the way its own slots
// and signals do.

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include "vantrel_subtitles/ui/main_window.h"
#include "vantrel_subtitles/ui/worker.h"

namespace vantrel_test {

struct MainWindowAccess {
    using Window = vantrel_subtitles::ui::MainWindow;

    explicit MainWindowAccess(Window& window) : w(window) {}

    QWidget* banner() const { return w._model_banner; }
    QLabel* banner_label() const { return w._model_banner_label; }
    QPushButton* recheck() const { return w._recheck_button; }
    QListWidget* list() const { return w._list; }
    QPushButton* add() const { return w._add_button; }
    QCheckBox* srt() const { return w._srt_check; }
    QCheckBox* vtt() const { return w._vtt_check; }
    QCheckBox* txt() const { return w._txt_check; }
    QRadioButton* next_to_source() const { return w._next_to_source_radio; }
    QRadioButton* chosen_folder() const { return w._chosen_folder_radio; }
    QLabel* folder_label() const { return w._folder_label; }
    QPushButton* browse() const { return w._browse_button; }
    QSpinBox* chars() const { return w._chars_spin; }
    QSpinBox* lines() const { return w._lines_spin; }
    QSpinBox* maxdur() const { return w._maxdur_spin; }
    QLabel* status() const { return w._status; }
    QProgressBar* progress() const { return w._progress; }
    QPushButton* generate() const { return w._generate_button; }
    QPushButton* cancel() const { return w._cancel_button; }
    QPushButton* open_output() const { return w._open_output_button; }

    // Null while no run is active. Tests check it after a click on Generate and poll it until it
    // is null again to learn that a run has ended.
    vantrel_subtitles::ui::TranscribeWorker* worker() const { return w._worker; }
    const std::vector<std::filesystem::path>& jobs() const { return w._jobs; }
    const std::optional<std::filesystem::path>& output_dir() const { return w._output_dir; }
    const std::optional<std::filesystem::path>& last_output_dir() const { return w._last_output_dir; }
    bool has_model() const { return w._has_model; }
    // Counts the entries of the job-to-row map, which tests compare with the number of jobs to see
    // that the map was rebuilt or emptied along with the list.
    std::size_t mapped_rows() const { return w._row_for_job.size(); }

    void add_paths(const std::vector<std::filesystem::path>& paths) { w._add_paths(paths); }
    void update_row(int index, const QString& text) { w._update_row(index, text); }
    // Writes the member directly, without starting a run.
    void set_run_total(int total) { w._run_total = total; }
    void file_progress(int index, double fraction) { w._on_file_progress(index, fraction); }
    void save_settings() { w._save_settings(); }
    // The Generate slot itself, also while its button is disabled.
    void on_generate() { w._on_generate(); }

    // The texts of the list's rows, top to bottom.
    QStringList rows() const {
        QStringList texts;
        for (int i = 0; i < w._list->count(); ++i) texts << w._list->item(i)->text();
        return texts;
    }

    // A reference, not an owner.
    Window& w;
};

}  // namespace vantrel_test
