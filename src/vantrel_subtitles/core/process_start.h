#pragma once

// What both programs set right before anything else runs: states a process
// can inherit from whoever started it that would break it otherwise.

namespace vantrel_subtitles::core {

// Opens any closed standard stream on the null device (input for reading,
// output and error for writing), so that later writes are discarded instead
// of failing or landing in a file or pipe that happens to get the
// descriptor.
void reopen_closed_standard_streams();

// Puts SIGCHLD back to its default action. It can arrive ignored (some
// supervisors and scripting hosts start programs so, and exec keeps it), and
// then the system reaps every child itself: waiting for ffmpeg fails with
// "No child processes" and no file can be decoded.
void restore_child_signal_default();

// Both of the above; the first call in main.
void prepare_process_start();

}  // namespace vantrel_subtitles::core
