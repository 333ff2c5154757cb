#pragma once

// Ending a child process together with everything it started. The decoder
// shares the program's process group, so that a terminal's Ctrl-Z, Ctrl-C
// and a SIGKILL to the job reach it as they reach the program; a wrapper
// script given as ffmpeg may start the real one without exec, and ending
// the wrapper alone would leave that one running.

#include <sys/types.h>

namespace vantrel_subtitles::core {

// Stops `root` and every process descended from it, then kills them all
// (SIGKILL). Each is stopped before its children are looked for, so none can
// start another unseen or leave its children to init by ending first. Does
// not reap `root`: that stays its parent's job. Descendants already handed
// to init (their parent ended earlier) are out of reach. Uses /proc; never
// throws.
void kill_process_tree(pid_t root) noexcept;

}  // namespace vantrel_subtitles::core
