/*
 * Makes one temporary folder for the process and points the home and XDG variables into it. The
 * path in g_home is the shared state: while it is empty nothing has been set up, and once it is
 * filled a further call returns at once.
 */
#include "support/isolation.h"

#include <sys/resource.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace vantrel_test {
namespace {

std::filesystem::path g_home;

void remove_home() {
    // The error_code keeps remove_all from throwing during exit.
    std::error_code ec;
    if (!g_home.empty()) std::filesystem::remove_all(g_home, ec);
}

}  // namespace

void isolate_environment() {
    if (!g_home.empty()) return;
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "vantrel-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("cannot create a test home");
    g_home = buffer.data();
    // Registered after g_home was constructed, so the handler runs before that path is destroyed.
    std::atexit(remove_home);

    const auto set = [](const char* name, const std::filesystem::path& value) {
        std::filesystem::create_directories(value);
        ::setenv(name, value.c_str(), 1);
    };
    set("HOME", g_home / "home");
    set("XDG_DATA_HOME", g_home / "home/.local/share");
    set("XDG_CACHE_HOME", g_home / "home/.cache");
    set("XDG_CONFIG_HOME", g_home / "home/.config");
    set("XDG_STATE_HOME", g_home / "home/.local/state");
    set("XDG_RUNTIME_DIR", g_home / "runtime");
    // The XDG convention wants the runtime folder open to its owner alone.
    std::filesystem::permissions(g_home / "runtime", std::filesystem::perms::owner_all, ec);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The programs some tests end by SIGQUIT would otherwise leave core
    // files in the build folder.
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
}

const std::filesystem::path& isolated_home() { return g_home; }

}  // namespace vantrel_test
