#pragma once

// What a terminating signal must undo before the process ends. SIGINT
// (Ctrl-C), SIGQUIT (Ctrl-\), SIGTERM (kill, a service manager), SIGHUP (a
// closing terminal) and SIGPIPE (a reader that went away) would otherwise
// end the process on the spot, leaving a decoding ffmpeg running and
// temporary folders and files behind. Whatever makes such a thing registers
// it here for as long as it exists. Once install_interrupt_cleanup() has
// run, one of those signals makes a watcher thread end every registered
// child process and remove every registered file and folder; the process
// then ends by the first of those signals it received, so that a shell
// still sees 130 after Ctrl-C and 143 after SIGTERM, and SIGQUIT still dumps
// core where the limits allow. The same clean-up runs when the process ends
// through exit() with work under way. Children are ended together with
// every process still descended from them: a wrapper script given as ffmpeg
// takes its own children with it. A process whose parent ended before the
// clean-up came (a double fork, setsid -f, a subshell ended by the same
// Ctrl-C) has been handed to init and is out of reach.

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace vantrel_subtitles::core {

// Installs the clean-up for each of the five signals that the process was
// not started with ignored (nohup, or a background job of a shell without
// job control, sets that on purpose; it stays so). The handler itself only
// writes the signal's number to a pipe; a watcher thread started here reads
// it and does the work; the clean-up at exit() is arranged here too, and
// the early end of a run (RunUnderWay) for an exit() called on this thread.
// Call it first thing in main: a signal that arrives before it ends the
// process without clean-up. Later calls do nothing.
// Throws OsError when the pipe or the thread cannot be made. Without it the
// registry only records, and the signals keep their usual effect.
void install_interrupt_cleanup();

// Whether a watched signal has arrived since install_interrupt_cleanup():
// the clean-up is then on its way and the process is about to end.
bool interrupt_arrived();

// Whether the process ignores the signal now (SIG_IGN). One it was started
// with ignored is never caught here, so that state is told by this too.
// Throws OsError when it cannot be asked.
bool signal_ignored(int signal_number);

// A run of work on a thread of its own (the desktop's background run), for
// the life of the object. Should the thread that installed the clean-up
// call exit() meanwhile (Qt does when the X display goes away), the process
// does the clean-up and ends there with exit()'s status, before any exit
// handler or static destructor runs: those of the recogniser library would
// pull its state from under the run's thread, which is still inside it, and
// the process would die by a signal instead. An exit() with no run under
// way ends as usual.
class RunUnderWay {
public:
    RunUnderWay();
    ~RunUnderWay();
    RunUnderWay(const RunUnderWay&) = delete;
    RunUnderWay& operator=(const RunUnderWay&) = delete;
};

// Once a watched signal has arrived, waits here until the clean-up has ended
// the process; returns at once otherwise. Called before anything is reported
// or started, so that nothing is said or begun after a Ctrl-C: a decoder
// the clean-up ended must not read as a failed file, and the next file must
// not start. Never call it while holding a CleanupRegistry.
void halt_if_interrupted();

// The lock on the process-wide registry, held for the life of the object.
// Make or start a thing and register it under one lock, and likewise remove
// or reap it and unregister it, so that a signal never finds a thing that
// exists but is not registered. Once a clean-up has begun the lock is never
// released: any thread that asks for it then waits until the process has
// ended, so nothing new is started and nothing that was undone is reported
// as a failure on the way out.
class CleanupRegistry {
public:
    CleanupRegistry();
    CleanupRegistry(const CleanupRegistry&) = delete;
    CleanupRegistry& operator=(const CleanupRegistry&) = delete;

    // A child process; the clean-up kills (SIGKILL) it together with every
    // process it started, and reaps it. Reap it only while
    // holding this lock, and unregister it in the same hold: its id may be
    // given to another process as soon as it is reaped.
    void add_child(pid_t pid);
    void remove_child(pid_t pid);
    // A folder, removed with everything in it.
    void add_folder(const std::filesystem::path& path);
    void remove_folder(const std::filesystem::path& path);
    // A file, unlinked.
    void add_file(const std::filesystem::path& path);
    void remove_file(const std::filesystem::path& path);

    // What is registered now, in the order of registration.
    std::vector<pid_t> children() const;
    std::vector<std::filesystem::path> folders() const;
    std::vector<std::filesystem::path> files() const;

private:
    std::unique_lock<std::mutex> lock_;
};

// Removes a folder the process made, with everything in it; a path that
// does not exist is not an error. Subfolders its owner cannot write to or
// search (a copied read-only tree) are opened up first, as far as that
// helps. Returns the error of the last attempt, or none when the path is
// gone. Used by TemporaryDirectory and by the clean-up.
std::error_code remove_tree(const std::filesystem::path& path);

}  // namespace vantrel_subtitles::core
