// Build the QApplication, show the main window and run the event loop.

#include "vantrel_subtitles/app.h"

#include <QApplication>
#include <QGuiApplication>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "vantrel_subtitles/core/interrupt_cleanup.h"
#include "vantrel_subtitles/core/logging.h"
#include "vantrel_subtitles/core/process_start.h"
#include "vantrel_subtitles/settings.h"
#include "vantrel_subtitles/ui/main_window.h"
#include "vantrel_subtitles/ui/worker.h"
#include "vantrel_subtitles/version.h"

namespace vantrel_subtitles {
namespace {

const core::Logger log{"vantrel_subtitles.app"};

}  // namespace

void apply_logging_rules_default() {
    // overwrite = 0: a variable that is present keeps its value, even empty.
    ::setenv("QT_LOGGING_RULES", QT_LOGGING_RULES_DEFAULT, 0);
}

int run(int& argc, char** argv) {
    configure_logging();
    log.info(std::string("event=app_start version=") + VERSION);

    std::unique_ptr<QApplication> owned_application;
    if (QCoreApplication::instance() == nullptr) owned_application = std::make_unique<QApplication>(argc, argv);
    QCoreApplication::setApplicationName(QString::fromUtf8(APP_NAME));
    QCoreApplication::setOrganizationName(QString::fromUtf8(APP_AUTHOR));
    QGuiApplication::setApplicationDisplayName(QString::fromUtf8(APP_NAME));
    QGuiApplication::setDesktopFileName(QString::fromUtf8(DESKTOP_FILE_NAME));

    auto window = std::make_unique<ui::MainWindow>();
    window->show();
    const int status = QCoreApplication::exec();
    window.reset();
    // A run cancelled by closing the window may still be finishing its
    // current step; the process ends only after it has, so that no thread is
    // cut off and no decoder child is left behind.
    ui::finish_lingering_workers();
    return status;
}

int main_entry(int argc, char** argv) {
    core::prepare_process_start();
    apply_logging_rules_default();
    try {
        // Before the application object and its threads: a signal then
        // ends the process after the clean-up, whatever runs at the time.
        core::install_interrupt_cleanup();
        return run(argc, argv);
    } catch (...) {
        const std::string trace = core::current_exception_trace();
        std::fprintf(stderr, "%s\n", trace.c_str());
        std::fflush(stderr);
        return 1;
    }
}

}  // namespace vantrel_subtitles
