/*
 * Repairs inherited process state by probing descriptors 0 to 2 in turn, filling the closed ones,
 * then resetting SIGCHLD.
 */
#include "vantrel_subtitles/core/process_start.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace vantrel_subtitles::core {

void reopen_closed_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened < 0) continue;
        // The system hands out the lowest free descriptor, so another number comes back when a
        // lower stream could not be opened.
        if (opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

void restore_child_signal_default() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, nullptr);
}

void prepare_process_start() {
    reopen_closed_standard_streams();
    restore_child_signal_default();
}

}  // namespace vantrel_subtitles::core
