// The vantrel-subtitles-cli executable: the command line's entry and nothing
// else.

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "vantrel_subtitles/cli.h"
#include "vantrel_subtitles/core/interrupt_cleanup.h"
#include "vantrel_subtitles/core/process_start.h"

int main(int argc, char** argv) {
    // Before any output and before the clean-up's pipe takes a descriptor.
    vantrel_subtitles::core::prepare_process_start();
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        // Ctrl-C, a kill or a closed terminal still ends the batch at once,
        // but no decoder or temporary file outlives it.
        vantrel_subtitles::core::install_interrupt_cleanup();
        return vantrel_subtitles::cli::main(args);
    } catch (const std::exception& error) {
        // Set-up failures (the per-user folders, the model scan) end the run
        // with a message rather than an abort.
        std::cerr << vantrel_subtitles::cli::PROGRAM_NAME << ": error: " << error.what() << std::endl;
        return 1;
    }
}
