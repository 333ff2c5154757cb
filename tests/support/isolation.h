#pragma once

#include <filesystem>

namespace vantrel_test {

// Gives this test process its own temporary HOME and XDG_* folders (removed
// at exit), so no test ever reads or writes the real user's settings, models
// or logs. Called first thing in every test main.
void isolate_environment();

// The temporary home made by isolate_environment().
const std::filesystem::path& isolated_home();

}  // namespace vantrel_test
