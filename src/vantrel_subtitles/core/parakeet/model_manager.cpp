#include "vantrel_subtitles/core/parakeet/model_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/interrupt_cleanup.h"
#include "vantrel_subtitles/core/logging.h"
#include "vantrel_subtitles/core/loose_values.h"
#include "vantrel_subtitles/core/temporary_directory.h"
#include "vantrel_subtitles/core/unicode_text.h"

namespace vantrel_subtitles::core::parakeet {
namespace {

namespace fs = std::filesystem;

const Logger log{"vantrel_subtitles.core.parakeet.model_manager"};

constexpr char QUANTIZATION_SUFFIX[] = ".int8.onnx";
// The staged copy's tokens file travels under this name until the copied
// directory is in place, so no folder ever counts as a model before its copy
// is complete.
const std::string TOKENS_PART_FILE = std::string(TOKENS_FILE) + ".part";
constexpr const char* NETWORK_FILES[] = {ENCODER_FILE, DECODER_FILE, JOINER_FILE};
constexpr char STAGING_PREFIX[] = ".vantrel-staging-";

// Whether anything exists at `path`, following symbolic links. "Not there"
// errors mean no; any other error (a permission problem) is raised.
bool path_exists(const fs::path& path, struct stat* info = nullptr) {
    struct stat local {};
    struct stat* target = info != nullptr ? info : &local;
    if (::stat(path.c_str(), target) == 0) return true;
    const int error_number = errno;
    if (error_number == ENOENT || error_number == ENOTDIR || error_number == EBADF || error_number == ELOOP) {
        return false;
    }
    throw_os_error(error_number, path);
}

bool is_directory_following_links(const fs::path& path) {
    struct stat info {};
    return path_exists(path, &info) && S_ISDIR(info.st_mode);
}

// Whether any entry bears the name, a dangling symbolic link included.
bool entry_exists(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return true;
    const int error_number = errno;
    if (error_number == ENOENT || error_number == ENOTDIR) return false;
    throw_os_error(error_number, path);
}

// Whether the three networks are there, by the recogniser's own test.
bool holds_networks(const fs::path& model_path) {
    return std::all_of(std::begin(NETWORK_FILES), std::end(NETWORK_FILES), [&](const char* name) {
        struct stat info {};
        return ::stat((model_path / name).c_str(), &info) == 0;
    });
}

// Entry names of a directory, without "." and "..", in byte order (which is
// code-point order for UTF-8 names). Throws OsError when it cannot be read.
std::vector<std::string> sorted_entry_names(const fs::path& directory) {
    DIR* handle = ::opendir(directory.c_str());
    if (handle == nullptr) throw_os_error(errno, directory);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(handle)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(handle);
    std::sort(names.begin(), names.end());
    return names;
}

// The last component of a path as given, the way the rest of the system
// names a root: trailing separators and "." components do not count, so
// "models/parakeet/" is "parakeet" and "." or "/" has no name.
std::string last_component(const fs::path& path) {
    std::string name;
    for (const fs::path& part : path) {
        const std::string text = part.string();
        if (text.empty() || text == "." || text == "/") continue;
        name = text;
    }
    return name;
}

ParakeetModelInfo describe(const fs::path& path, std::string name, const std::string& location) {
    return ParakeetModelInfo{std::move(name), path, location, read_model_type(path), detect_quantization(path)};
}

void copy_attributes(const fs::path& destination, const struct stat& info, std::vector<std::string>& errors) {
    if (::chmod(destination.c_str(), info.st_mode & 07777) != 0) {
        errors.push_back(os_error_message(errno, destination));
    }
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (::utimensat(AT_FDCWD, destination.c_str(), times, 0) != 0) {
        errors.push_back(os_error_message(errno, destination));
    }
}

// What a staging copy gathers as it goes.
struct StagingCopy {
    // Each copied folder (by its path inside the copy, the model's own folder
    // empty) with the attributes of the folder it copies, children before
    // their parents. Copied folders stay writable until the copy is in
    // place: a read-only one would keep a failed copy from being removed.
    std::vector<std::pair<fs::path, struct stat>> folders;
    std::vector<std::string> errors;  // the entries that could not be copied
};

// Copies the entries of `source` into the existing directory `destination`
// (`relative` inside the copy), following symbolic links and keeping the
// permission bits and time stamps of files. An entry that fails is recorded
// and the others are still copied.
void copy_tree(const fs::path& source, const fs::path& destination, const fs::path& relative, StagingCopy& copy) {
    const bool model_root = relative.empty();
    std::vector<std::string>& errors = copy.errors;
    std::vector<std::string> names;
    try {
        names = sorted_entry_names(source);
    } catch (const std::exception& error) {
        errors.push_back(error.what());
        return;
    }
    if (model_root) {
        // The tokens file last: it is what makes a folder a model.
        std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return n != TOKENS_FILE; });
    }
    for (const std::string& name : names) {
        const fs::path from = source / name;
        const fs::path to = destination / (model_root && name == TOKENS_FILE ? TOKENS_PART_FILE : name);
        struct stat info {};
        if (::stat(from.c_str(), &info) != 0) {
            errors.push_back(os_error_message(errno, from));
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            if (::mkdir(to.c_str(), 0700) != 0) {
                errors.push_back(os_error_message(errno, to));
                continue;
            }
            copy_tree(from, to, relative / name, copy);
        } else if (S_ISREG(info.st_mode)) {
            std::error_code ec;
            fs::copy_file(from, to, fs::copy_options::none, ec);
            if (ec) {
                errors.push_back(os_error_message(ec.value(), from));
                continue;
            }
            copy_attributes(to, info, errors);
        } else {
            errors.push_back("not a regular file or directory: " + quote_text(from.string()));
        }
    }
    // Applied once the whole copy is in place.
    struct stat info {};
    if (::stat(source.c_str(), &info) != 0) {
        errors.push_back(os_error_message(errno, source));
    } else {
        copy.folders.emplace_back(relative, info);
    }
}

// Removes a leftover destination. Refuses a symbolic link or anything that is
// not a directory: staging only ever replaces a folder of its own making.
void remove_leftover(const fs::path& destination) {
    struct stat info {};
    if (::lstat(destination.c_str(), &info) != 0) throw_os_error(errno, destination);
    if (S_ISLNK(info.st_mode)) {
        throw OsError(ELOOP,
                      "Cannot remove a symbolic link in place of a staged model: " + quote_text(destination.string()));
    }
    if (!S_ISDIR(info.st_mode)) throw_os_error(ENOTDIR, destination);
    std::error_code ec;
    fs::remove_all(destination, ec);
    if (ec) throw_os_error(ec.value(), destination);
}

// The staging folders of one model are named after it, so that what a copy
// cut short by the end of the process left can be found and cleared away.
// The name is shortened to leave room within a file name's length limit.
std::string staging_prefix(const std::string& model_name) { return STAGING_PREFIX + model_name.substr(0, 200) + "-"; }

// Removes the staging folders of earlier copies of the same model (those
// end with mkdtemp's six characters). Best effort: what cannot be removed
// stays, and never stops the copy.
void remove_unfinished_copies(const fs::path& models_dir, const std::string& prefix) {
    std::vector<std::string> names;
    try {
        names = sorted_entry_names(models_dir);
    } catch (const std::exception&) {
        return;
    }
    for (const std::string& name : names) {
        if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
        const fs::path leftover = models_dir / name;
        struct stat info {};
        if (::lstat(leftover.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        // Opens up folders that a copy cut short left read-only.
        remove_tree(leftover);
    }
}

// Copies a read-only model to `destination` so that it appears there whole
// or not at all: the files go into a temporary folder beside it, which is
// renamed into place when the copy is complete, and the tokens file gets its
// name last; only then do the folders take the read-only folders' modes and
// time stamps. A failed copy leaves nothing behind.
void stage(const fs::path& source, const fs::path& destination, const fs::path& models_dir) {
    // Tested without following links, so that a dangling one fails here and
    // not at the rename, after the whole model was copied for nothing.
    if (entry_exists(destination)) remove_leftover(destination);

    make_dirs(models_dir);  // it may have been removed since the manager made it
    const std::string prefix = staging_prefix(destination.filename().string());
    remove_unfinished_copies(models_dir, prefix);
    const TemporaryDirectory staging(prefix, models_dir);
    StagingCopy copy;
    const auto fail_on_errors = [&] {
        if (copy.errors.empty()) return;
        std::string message = "copying " + quote_text(source.string()) + " failed:";
        for (const std::string& error : copy.errors) message += "\n  " + error;
        throw std::runtime_error(message);
    };
    copy_tree(source, staging.path(), {}, copy);
    fail_on_errors();
    if (::rename(staging.path().c_str(), destination.c_str()) != 0) throw_os_error(errno, destination);
    const fs::path part = destination / TOKENS_PART_FILE;
    if (path_exists(part) && ::rename(part.c_str(), (destination / TOKENS_FILE).c_str()) != 0) {
        throw_os_error(errno, destination / TOKENS_FILE);
    }
    for (const auto& [relative, info] : copy.folders) {
        copy_attributes(relative.empty() ? destination : destination / relative, info, copy.errors);
    }
    fail_on_errors();
}

}  // namespace

ParakeetModelManager::ParakeetModelManager(std::filesystem::path models_dir, std::filesystem::path bundled_dir)
    : models_dir_(std::move(models_dir)), bundled_dir_(std::move(bundled_dir)) {
    make_dirs(models_dir_);
}

std::vector<ParakeetModelInfo> ParakeetModelManager::available_models() const {
    std::vector<ParakeetModelInfo> models = discover_models(models_dir_, LOCATION_INSTALLED);
    std::vector<std::string> installed_names;
    installed_names.reserve(models.size());
    for (const ParakeetModelInfo& model : models) installed_names.push_back(model.name);
    for (ParakeetModelInfo& model : discover_models(bundled_dir_, LOCATION_BUNDLED)) {
        if (std::find(installed_names.begin(), installed_names.end(), model.name) == installed_names.end()) {
            models.push_back(std::move(model));
        }
    }
    return models;
}

std::optional<ParakeetModelInfo> ParakeetModelManager::ensure_model(std::string_view preferred) const {
    const std::vector<ParakeetModelInfo> available = available_models();
    const std::string token = strip(preferred);
    auto target = available.end();
    if (!token.empty()) {
        target = std::find_if(available.begin(), available.end(),
                              [&](const ParakeetModelInfo& model) { return model.name == token; });
    }
    if (target == available.end()) {
        if (available.empty()) return std::nullopt;
        target = available.begin();
    }
    if (target->location == LOCATION_INSTALLED) return *target;
    // Only a read-only root that is itself a model can have such a name;
    // staging it would write outside the model's own folder.
    if (target->name.empty() || target->name == "." || target->name == "..") return *target;

    const fs::path destination = models_dir_ / target->name;
    ParakeetModelInfo installed{target->name, destination, LOCATION_INSTALLED, target->model_type,
                                target->quantization};
    if (path_exists(destination / TOKENS_FILE)) return installed;
    // A staged copy is never refreshed, so a model without its networks is
    // not staged: it would stay incomplete in the user's data after the
    // read-only one was mended. In place, the recogniser's load names what is
    // missing where the user can add it.
    if (!holds_networks(target->path)) return *target;
    try {
        stage(target->path, destination, models_dir_);
        return installed;
    } catch (const std::exception&) {
        log.log(LogLevel::Warning, "Failed to stage Parakeet model into user data dir; using bundled path.",
                current_exception_trace());
        return *target;
    }
}

std::vector<ParakeetModelInfo> discover_models(const std::filesystem::path& base_dir, const std::string& location) {
    std::vector<ParakeetModelInfo> models;
    if (!path_exists(base_dir)) return models;
    if (path_exists(base_dir / TOKENS_FILE)) models.push_back(describe(base_dir, last_component(base_dir), location));
    for (const std::string& name : sorted_entry_names(base_dir)) {
        const fs::path entry = base_dir / name;
        if (is_directory_following_links(entry) && path_exists(entry / TOKENS_FILE))
            models.push_back(describe(entry, name, location));
    }
    return models;
}

std::string read_model_type(const std::filesystem::path& model_path) {
    try {
        const fs::path config_path = model_path / MODEL_CONFIG_FILE;
        if (!path_exists(config_path)) return DEFAULT_MODEL_TYPE;
        std::ifstream in(config_path, std::ios::binary);
        if (!in) return DEFAULT_MODEL_TYPE;
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (in.bad()) return DEFAULT_MODEL_TYPE;
        // Strict UTF-8 JSON: the JSON library would skip a byte-order mark.
        if (text.starts_with("\xEF\xBB\xBF") || sanitize_utf8(text) != text) return DEFAULT_MODEL_TYPE;
        const Json config = Json::parse(text);
        if (!config.is_object() || !config.contains("model_type")) return DEFAULT_MODEL_TYPE;
        const Json& value = config["model_type"];
        if (is_false_like(value)) return DEFAULT_MODEL_TYPE;
        const std::string model_type = strip(value.is_string() ? value.get<std::string>() : text_form(value));
        return model_type.empty() ? std::string(DEFAULT_MODEL_TYPE) : model_type;
    } catch (const std::exception&) {
        return DEFAULT_MODEL_TYPE;
    }
}

std::string detect_quantization(const std::filesystem::path& model_path) {
    try {
        for (const std::string& name : sorted_entry_names(model_path)) {
            if (name.ends_with(QUANTIZATION_SUFFIX)) return "int8";
        }
    } catch (const std::exception&) {
    }
    return "";
}

}  // namespace vantrel_subtitles::core::parakeet
