#pragma once

// The desktop's background run: the queued files go through one Transcriber
// on a thread of their own, so that decoding, model loading and recognition
// never hold up the window. Everything the window learns arrives as queued
// signals; the only state shared with the window's thread is the cancel flag.

#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "vantrel_subtitles/core/subtitles.h"
#include "vantrel_subtitles/core/transcriber.h"

namespace vantrel_subtitles::ui {

// Shown when a run finds no model; names the installation's download script.
inline constexpr char WORKER_NO_MODEL_MESSAGE[] =
    "No transcription model is installed. Run 'scripts/download_models' to fetch the Parakeet model, "
    "or reinstall Vantrel Subtitles.";

class TranscribeWorker : public QThread {
    Q_OBJECT

public:
    // `output_dir` empty means next to each source file. The lists are copied,
    // so later changes to the caller's queue never reach the run.
    TranscribeWorker(std::vector<std::filesystem::path> jobs, std::filesystem::path output_dir,
                     std::vector<std::string> formats, core::SubtitleOptions subtitle_options,
                     QObject* parent = nullptr);
    // Destroying a QThread whose thread still runs aborts the process, so a
    // worker that is destroyed early asks its run to stop and waits for it.
    ~TranscribeWorker() override;

    // Any thread, any number of times; the file in progress stops at its next
    // checkpoint. Never cleared: one worker serves one run.
    void cancel();
    // Whether cancel was called (not whether a file was cut short).
    bool cancelled() const;

signals:
    void file_started(int index, const QString& name);
    // The facade's fraction as reported: neither clamped nor rounded.
    void file_progress(int index, double fraction);
    void file_finished(int index, const vantrel_subtitles::core::SubtitleResult& result);
    void file_failed(int index, const QString& message);
    void setup_failed(const QString& message);
    // The last signal of every run.
    void all_finished();

protected:
    void run() override;

private:
    const std::vector<std::filesystem::path> _jobs;
    const std::filesystem::path _output_dir;
    const std::vector<std::string> _formats;
    const core::SubtitleOptions _subtitle_options;
    std::atomic<bool> _cancel{false};
};

// Workers the window let go of while their thread may still run. They are
// kept on the application object (as "_lingering_workers") so that none is
// destroyed while its thread runs. Takes ownership; the caller has connected
// the worker's `finished` to its deleteLater, so a kept worker leaves once
// its thread has ended and control is back in the event loop.
void keep_until_finished(TranscribeWorker* worker);

// The workers still kept, oldest first.
std::vector<TranscribeWorker*> lingering_workers();

// Waits for every kept worker's thread to end and destroys the workers. The
// desktop start-up calls it after the event loop so that the process ends
// only once no worker (and so no decoder child of one) is left.
void finish_lingering_workers();

}  // namespace vantrel_subtitles::ui
