#pragma once

namespace vantrel_subtitles {

// The program version: written in the start-up log record and shown in the
// main window's title.
inline constexpr char VERSION[] = "0.1.0";

}  // namespace vantrel_subtitles
