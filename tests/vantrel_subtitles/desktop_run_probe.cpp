// The desktop program with one media file to subtitle, started by a test:
// the run begins as soon as the window shows, so that the test can do
// something to the program in the middle of a decode.
//
//   desktop_run_probe MEDIA_FILE

#include <QApplication>
#include <QTimer>

#include <filesystem>

#include "vantrel_subtitles/app.h"
#include "vantrel_subtitles/core/interrupt_cleanup.h"
#include "vantrel_subtitles/ui/main_window.h"
#include "vantrel_subtitles/ui/main_window_access.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::filesystem::path media = argv[1];
    // As in the real program, the clean-up is in place before the
    // application object exists.
    vantrel_subtitles::core::install_interrupt_cleanup();
    int qt_argc = 1;
    QApplication application(qt_argc, argv);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* window = qobject_cast<vantrel_subtitles::ui::MainWindow*>(widget);
            if (window == nullptr || !window->isVisible()) continue;
            poll.stop();
            vantrel_test::MainWindowAccess access(*window);
            access.add_paths({media});
            access.generate()->click();
        }
    });
    poll.start(10);
    return vantrel_subtitles::main_entry(qt_argc, argv);
}
