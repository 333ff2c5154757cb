#include "vantrel_subtitles/ui/worker.h"

#include <QCoreApplication>
#include <QPointer>

#include <exception>
#include <memory>
#include <utility>

#include "vantrel_subtitles/core/interrupt_cleanup.h"

namespace vantrel_subtitles::ui {
namespace {

// The text that reaches the user for an error: its own message, empty for
// one raised without a message or of no known kind.
QString error_text() {
    try {
        throw;
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return {};
    }
}

constexpr char KEEPER_NAME[] = "_lingering_workers";

// Parent of the kept workers, itself a child of the application object. Its
// children are destroyed with it; each worker's destructor waits for its
// thread, so even then no running thread loses its object.
class WorkerKeeper : public QObject {
public:
    explicit WorkerKeeper(QObject* application) : QObject(application) { setObjectName(KEEPER_NAME); }
};

WorkerKeeper* find_keeper(bool create) {
    QCoreApplication* const application = QCoreApplication::instance();
    if (application == nullptr) return nullptr;
    auto* keeper = application->findChild<WorkerKeeper*>(KEEPER_NAME, Qt::FindDirectChildrenOnly);
    if (keeper == nullptr && create) keeper = new WorkerKeeper(application);
    return keeper;
}

}  // namespace

TranscribeWorker::TranscribeWorker(std::vector<std::filesystem::path> jobs, std::filesystem::path output_dir,
                                   std::vector<std::string> formats, core::SubtitleOptions subtitle_options,
                                   QObject* parent)
    : QThread(parent),
      _jobs(std::move(jobs)),
      _output_dir(std::move(output_dir)),
      _formats(std::move(formats)),
      _subtitle_options(subtitle_options) {}

TranscribeWorker::~TranscribeWorker() {
    cancel();
    wait();
}

void TranscribeWorker::cancel() { _cancel.store(true); }

bool TranscribeWorker::cancelled() const { return _cancel.load(); }

void TranscribeWorker::run() {
    // Should the window's thread end the process meanwhile (a lost display),
    // it ends with the clean-up before anything is torn down under this run.
    const core::RunUnderWay run_under_way;
    std::unique_ptr<core::Transcriber> transcriber;
    try {
        transcriber = std::make_unique<core::Transcriber>();
    } catch (...) {
        emit setup_failed(error_text());
        emit all_finished();
        return;
    }

    bool has_model = false;
    try {
        has_model = transcriber->has_model();
    } catch (...) {
        emit setup_failed(error_text());
        emit all_finished();
        return;
    }
    if (!has_model) {
        emit setup_failed(QString::fromUtf8(WORKER_NO_MODEL_MESSAGE));
        emit all_finished();
        return;
    }

    for (std::size_t position = 0; position < _jobs.size(); ++position) {
        if (cancelled()) break;
        // After a Ctrl-C or a kill the process is on its way out: no next
        // file, and no failure for the file the clean-up cut short.
        core::halt_if_interrupted();
        const int index = static_cast<int>(position);
        const std::filesystem::path& source = _jobs[position];
        emit file_started(index, QString::fromStdString(source.filename().string()));

        core::GenerateSubtitlesOptions options;
        options.output_dir = _output_dir;
        options.formats = _formats;
        options.subtitle_options = _subtitle_options;
        // The index is copied into the relay so that a late report still
        // names its own file.
        options.on_progress = [this, index](double fraction) { emit file_progress(index, fraction); };
        options.abort_check = [this] { return cancelled(); };

        try {
            const core::SubtitleResult result = transcriber->generate_subtitles(source, options);
            emit file_finished(index, result);
        } catch (...) {
            // Once the user asked to stop, whatever the pipeline throws is
            // the cancel surfacing, not a failure of the file.
            if (cancelled()) break;
            core::halt_if_interrupted();
            emit file_failed(index, error_text());
        }
    }
    emit all_finished();
}

void keep_until_finished(TranscribeWorker* worker) {
    if (worker == nullptr) return;
    WorkerKeeper* const keeper = find_keeper(true);
    if (keeper == nullptr) {
        // No application object: nothing could deliver a deferred deletion,
        // so the only safe end is to wait here.
        delete worker;
        return;
    }
    // Its creator connected `finished` to deleteLater, so a worker that ends
    // while the event loop still runs leaves the keeper by itself.
    worker->setParent(keeper);
    if (worker->isFinished()) worker->deleteLater();
}

std::vector<TranscribeWorker*> lingering_workers() {
    std::vector<TranscribeWorker*> workers;
    if (WorkerKeeper* const keeper = find_keeper(false)) {
        for (QObject* child : keeper->children()) {
            if (auto* worker = qobject_cast<TranscribeWorker*>(child)) workers.push_back(worker);
        }
    }
    return workers;
}

void finish_lingering_workers() {
    for (TranscribeWorker* worker : lingering_workers()) {
        worker->wait();
        delete worker;
    }
}

}  // namespace vantrel_subtitles::ui
