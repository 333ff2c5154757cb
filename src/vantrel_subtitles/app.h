#pragma once

// Desktop start-up: build the application object, show the main window and
// run the event loop.

namespace vantrel_subtitles {

// The logging rule the process gets unless it brings its own: silences the
// toolkit's warnings about future continuations.
inline constexpr char QT_LOGGING_RULES_DEFAULT[] = "qt.core.qfuture.continuations.warning=false";
inline constexpr char DESKTOP_FILE_NAME[] = "vantrel-subtitles";

// Sets QT_LOGGING_RULES to QT_LOGGING_RULES_DEFAULT when the variable is
// absent; a present one, empty or not, is kept. The toolkit reads the rules
// once, at its first start, so this must run before any toolkit code.
void apply_logging_rules_default();

// Launch the desktop UI and return the process exit code. Uses the existing
// application object when there is one, else creates one from the
// arguments. Errors are not caught.
int run(int& argc, char** argv);

// Run the desktop app and exit with its status code: the process entry. It
// settles what the process inherited (core/process_start.h) and installs the
// interrupt clean-up (core/interrupt_cleanup.h) before anything else
// starts. An error that escapes the start-up is printed with its trace on
// standard error and gives status 1.
int main_entry(int argc, char** argv);

}  // namespace vantrel_subtitles
