#include "vantrel_subtitles/core/parakeet/model_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "vantrel_subtitles/core/errors.h"
#include "vantrel_subtitles/core/file_descriptor.h"
#include "vantrel_subtitles/core/interrupt_cleanup.h"
#include "vantrel_subtitles/core/logging.h"
#include "vantrel_subtitles/core/loose_values.h"
#include "vantrel_subtitles/core/parakeet/model_check.h"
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

// Whether the three networks are there, by the recogniser's own test.
bool holds_networks(const fs::path& model_path) {
    return std::all_of(std::begin(NETWORK_FILES), std::end(NETWORK_FILES), [&](const char* name) {
        struct stat info {};
        return ::stat((model_path / name).c_str(), &info) == 0;
    });
}

// Whether the recogniser could load the model as it stands: its networks
// there and its files passing the model check. A staged copy is never
// refreshed, so a model it could not load is not staged: the copy would stay
// broken in the user's data after the read-only model was mended. Never
// throws; a file that cannot be read fails the check.
bool loadable(const fs::path& model_path) {
    if (!holds_networks(model_path)) return false;
    try {
        check_transducer_model(
            {model_path / ENCODER_FILE, model_path / DECODER_FILE, model_path / JOINER_FILE, model_path / TOKENS_FILE},
            FEATURE_DIM);
    } catch (const std::exception&) {
        return false;
    }
    return true;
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

// One entry of a read-only model as its copy will hold it.
struct ModelEntry {
    fs::path relative;  // inside the model; empty for the model's own folder
    struct stat info;   // of what the entry leads to, links followed, as the survey found it
};

bool is_folder(const ModelEntry& entry) { return S_ISDIR(entry.info.st_mode); }

// Where an entry of the model goes in a copy: the tokens file under its
// travelling name until the copy is in place.
fs::path copied_path(const fs::path& copy_root, const fs::path& relative) {
    auto part = relative.begin();
    if (part == relative.end() || *part != TOKENS_FILE) return copy_root / relative;
    fs::path copied = copy_root / TOKENS_PART_FILE;  // a folder, too, may bear the name
    for (++part; part != relative.end(); ++part) copied /= *part;
    return copied;
}

// Whether a read-only file is still as the survey found it. A file written in
// place keeps its size, so its time tells the change.
bool unchanged(const struct stat& now, const struct stat& surveyed) {
    return now.st_size == surveyed.st_size && now.st_mtim.tv_sec == surveyed.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == surveyed.st_mtim.tv_nsec;
}

std::runtime_error changed_during_copy(const fs::path& read_only) {
    return std::runtime_error("the read-only file changed while the model was copied: " +
                              quote_text(read_only.string()));
}

[[noreturn]] void fail_copy(const fs::path& source, const std::vector<std::string>& errors) {
    std::string message = "copying " + quote_text(source.string()) + " failed:";
    for (const std::string& error : errors) message += "\n  " + error;
    throw std::runtime_error(message);
}

// Walks the folder `relative` of the model the way its copy follows it,
// links included, without reading any file, and adds its entries in the
// order of the copy: each folder before what it holds. `ancestors` are the
// folders on the way down, by device and inode, so that a link back to one
// of them is found instead of followed until the path is too long.
void survey_folder(const fs::path& source, const fs::path& relative, std::vector<std::pair<dev_t, ino_t>>& ancestors,
                   std::vector<ModelEntry>& entries, std::vector<std::string>& errors) {
    const fs::path folder = source / relative;
    std::vector<std::string> names;
    try {
        names = sorted_entry_names(folder);
    } catch (const std::exception& error) {
        errors.push_back(error.what());
        return;
    }
    if (relative.empty()) {
        // The tokens file last: it is what makes a folder a model.
        std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return n != TOKENS_FILE; });
    }
    for (const std::string& name : names) {
        const fs::path from = folder / name;
        ModelEntry entry{relative / name, {}};
        if (::stat(from.c_str(), &entry.info) != 0) {
            errors.push_back(os_error_message(errno, from));
            continue;
        }
        if (S_ISDIR(entry.info.st_mode)) {
            const std::pair<dev_t, ino_t> id{entry.info.st_dev, entry.info.st_ino};
            if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) {
                errors.push_back("a link to a folder that holds it: " + quote_text(from.string()));
                continue;
            }
            if (::faccessat(AT_FDCWD, from.c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
                errors.push_back(os_error_message(errno, from));
                continue;
            }
            entries.push_back(entry);
            ancestors.push_back(id);
            survey_folder(source, entry.relative, ancestors, entries, errors);
            ancestors.pop_back();
        } else if (S_ISREG(entry.info.st_mode)) {
            if (::faccessat(AT_FDCWD, from.c_str(), R_OK, AT_EACCESS) != 0) {
                errors.push_back(os_error_message(errno, from));
                continue;
            }
            entries.push_back(entry);
        } else {
            errors.push_back("not a regular file or directory: " + quote_text(from.string()));
        }
    }
}

// The entries of a read-only model, its own folder first, when every one of
// them can be copied; otherwise throws, naming each one that cannot. A
// lasting fault of the read-only model then costs this walk at every use,
// not a whole copy made and thrown away.
std::vector<ModelEntry> survey_model(const fs::path& source) {
    std::vector<ModelEntry> entries{ModelEntry{{}, {}}};
    if (::stat(source.c_str(), &entries.front().info) != 0) throw_os_error(errno, source);
    std::vector<std::pair<dev_t, ino_t>> ancestors{{entries.front().info.st_dev, entries.front().info.st_ino}};
    std::vector<std::string> errors;
    survey_folder(source, {}, ancestors, entries, errors);
    if (!errors.empty()) fail_copy(source, errors);
    return entries;
}

// Moves the rest of `in` into `out`. The kernel copies where it can (and may
// share the blocks); after any refusal or error the rest goes through read
// and write, which tell which of the two files failed.
void copy_contents(const FileDescriptor& in, const FileDescriptor& out, const fs::path& from, const fs::path& to) {
    constexpr std::size_t CHUNK = std::size_t{1} << 20;
    bool copied_any = false;
    ssize_t copied = 0;
    while ((copied = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, CHUNK, 0)) > 0) copied_any = true;
    // Some file systems answer "nothing to copy" for files they cannot copy
    // this way; after a first success it means the end.
    if (copied == 0 && copied_any) return;
    constexpr std::size_t BUFFER = std::size_t{128} << 10;
    const auto buffer = std::make_unique_for_overwrite<char[]>(BUFFER);
    while (true) {
        const ssize_t got = ::read(in.get(), buffer.get(), BUFFER);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw_os_error(errno, from);
        if (got == 0) return;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out.get(), buffer.get() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) throw_os_error(errno, to);
            done += put;
        }
    }
}

// Copies one regular file with its permission bits and time stamps, when it
// is still as `surveyed` says: the model was checked as the survey found it.
// An error names the file that failed: the read-only one when it cannot be
// opened or read or has changed, the copy when it cannot be made or written
// (a full disk).
void copy_one_file(const fs::path& from, const fs::path& to, const struct stat& surveyed) {
    // Not blocking: should a FIFO have taken the file's place since the walk,
    // the open must not wait for a writer.
    const FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!in.is_open()) throw_os_error(errno, from);
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) throw_os_error(errno, from);
    if (!S_ISREG(info.st_mode))
        throw std::runtime_error("not a regular file or directory: " + quote_text(from.string()));
    if (!unchanged(info, surveyed)) throw changed_during_copy(from);
    FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out.is_open()) throw_os_error(errno, to);
    copy_contents(in, out, from, to);
    if (::fchmod(out.get(), info.st_mode & 07777) != 0) throw_os_error(errno, to);
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (::futimens(out.get(), times) != 0) throw_os_error(errno, to);
    if (const int error_number = out.close(); error_number != 0) throw_os_error(error_number, to);
}

// Copies the surveyed entries into the existing, empty folder `copy_root`,
// following links. Copied folders stay writable until the copy is in place:
// a read-only one would keep a failed copy from being removed. The first
// failure ends the copy: the walk found every lasting fault, so what fails
// now (a full disk, a changed source) would fail again for every later file.
void copy_entries(const fs::path& source, const std::vector<ModelEntry>& entries, const fs::path& copy_root) {
    for (const ModelEntry& entry : entries) {
        if (entry.relative.empty()) continue;
        const fs::path to = copied_path(copy_root, entry.relative);
        try {
            if (is_folder(entry)) {
                if (::mkdir(to.c_str(), 0700) != 0) throw_os_error(errno, to);
            } else {
                copy_one_file(source / entry.relative, to, entry.info);
            }
        } catch (const std::exception& error) {
            fail_copy(source, {error.what()});
        }
    }
}

// Whether the copy still holds exactly what the read-only model held when it
// was surveyed: every entry there, of the same kind, and nothing more; each
// file of the size its read-only file had then, and that file unchanged
// since. A copy disturbed by anyone must never be put in place: a staged
// copy counts as complete once its tokens file is there, and is never
// refreshed.
void check_copy(const fs::path& source, const std::vector<ModelEntry>& entries, const fs::path& copy_root) {
    std::map<fs::path, std::size_t> held;  // the number of entries in each folder
    for (const ModelEntry& entry : entries) {
        if (!entry.relative.empty()) ++held[entry.relative.parent_path()];
    }
    std::vector<std::string> errors;
    for (const ModelEntry& entry : entries) {
        const fs::path copied = copied_path(copy_root, entry.relative);
        struct stat copy_info {};
        if (::lstat(copied.c_str(), &copy_info) != 0) {
            errors.push_back(os_error_message(errno, copied));
        } else if (is_folder(entry)) {
            if (!S_ISDIR(copy_info.st_mode)) {
                errors.push_back("not a folder in the copy: " + quote_text(copied.string()));
                continue;
            }
            try {
                if (sorted_entry_names(copied).size() != held[entry.relative]) {
                    errors.push_back("other entries in the copy: " + quote_text(copied.string()));
                }
            } catch (const std::exception& error) {
                errors.push_back(error.what());
            }
        } else {
            const fs::path read_only = source / entry.relative;
            struct stat source_info {};
            if (::stat(read_only.c_str(), &source_info) != 0) {
                errors.push_back(os_error_message(errno, read_only));
            } else if (!unchanged(source_info, entry.info)) {
                errors.push_back(changed_during_copy(read_only).what());
            } else if (!S_ISREG(copy_info.st_mode) || copy_info.st_size != source_info.st_size) {
                errors.push_back("not the size of the read-only file in the copy: " + quote_text(copied.string()));
            }
        }
    }
    if (!errors.empty()) fail_copy(source, errors);
}

// Gives copied folders the modes and time stamps of the folders they copy,
// children before their parents.
void apply_folder_attributes(const fs::path& source, const std::vector<ModelEntry>& entries,
                             const fs::path& destination) {
    std::vector<std::string> errors;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!is_folder(*it)) continue;
        const fs::path folder = it->relative.empty() ? destination : destination / it->relative;
        if (::chmod(folder.c_str(), it->info.st_mode & 07777) != 0) errors.push_back(os_error_message(errno, folder));
        const struct timespec times[2] = {it->info.st_atim, it->info.st_mtim};
        if (::utimensat(AT_FDCWD, folder.c_str(), times, 0) != 0) errors.push_back(os_error_message(errno, folder));
    }
    if (!errors.empty()) fail_copy(source, errors);
}

// Refuses an entry in the destination's place that staging would never
// replace, a symbolic link or anything but a directory: staging only ever
// replaces a folder of its own making.
void refuse_foreign_destination(const fs::path& destination) {
    struct stat info {};
    if (::lstat(destination.c_str(), &info) != 0) {
        if (errno == ENOENT) return;
        throw_os_error(errno, destination);
    }
    if (S_ISLNK(info.st_mode)) {
        throw OsError(ELOOP,
                      "Cannot remove a symbolic link in place of a staged model: " + quote_text(destination.string()));
    }
    if (!S_ISDIR(info.st_mode)) throw_os_error(ENOTDIR, destination);
}

// Removes a folder left in the destination's place.
void remove_leftover(const fs::path& destination) {
    refuse_foreign_destination(destination);
    std::error_code ec;
    fs::remove_all(destination, ec);
    if (ec) throw_os_error(ec.value(), destination);
}

// The staging folders of one model are named after it, so that what a copy
// cut short by the end of the process left can be found and cleared away.
// The name is shortened to leave room within a file name's length limit.
std::string staging_prefix(const std::string& model_name) { return STAGING_PREFIX + model_name.substr(0, 200) + "-"; }

// Beside the staging folders; a file, so never taken for one of them.
fs::path lock_file_path(const fs::path& models_dir, const std::string& model_name) {
    return models_dir / (STAGING_PREFIX + model_name.substr(0, 200) + ".lock");
}

// An exclusive advisory lock on staging one model, held for the life of the
// object. Every stager of the model holds it for its copy and its rename,
// whether in another process or in another thread of this one (each opens
// the file anew, and flock locks belong to the open file). The lock file is
// never removed: a stager that opened it just before its removal would lock
// a file that the next stager no longer finds. The kernel drops the lock of
// a process that ends, however it ends. A lock file the user may read but not
// write (one left by a run as another user) serves as well, opened for
// reading: flock needs no more. Where the user may write it, it is opened
// for writing, since flock emulated by byte-range locks (NFS) takes an
// exclusive lock only on a file open for writing. Only a regular file
// serves: anything else in its place is refused, and opened without
// blocking, since a FIFO opened for reading would wait for a writer.
class StagingLock {
public:
    explicit StagingLock(const fs::path& path) : fd_(open_lock_file(path)) {
        if (!fd_.is_open()) throw_os_error(errno, path);
        struct stat info {};
        if (::fstat(fd_.get(), &info) != 0) throw_os_error(errno, path);
        if (!S_ISREG(info.st_mode)) {
            throw std::runtime_error("the staging lock is not a regular file: " + quote_text(path.string()));
        }
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) throw_os_error(errno, path);
        }
    }

private:
    static int open_lock_file(const fs::path& path) {
        constexpr int FLAGS = O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
        const int fd = ::open(path.c_str(), O_RDWR | FLAGS, 0644);
        if (fd >= 0 || (errno != EACCES && errno != EPERM)) return fd;
        return ::open(path.c_str(), O_RDONLY | FLAGS, 0644);
    }

    FileDescriptor fd_;
};

// Removes the staging folders of earlier copies of the same model (those
// end with mkdtemp's six characters). Called with the model's staging lock
// held, so their owners are gone. Best effort: what cannot be removed stays,
// and never stops the copy.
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

// Puts the checked copy in place: the folder under the model's name, then its
// tokens file under its own name, and the folder is no longer one for the
// clean-up to remove. One step under one hold of the clean-up registry, so
// that an interrupt finds either a staging folder to remove or a complete
// model, never a model folder being emptied.
void put_in_place(TemporaryDirectory& staging, const fs::path& destination) {
    const fs::path staged = staging.path();
    CleanupRegistry registry;
    if (::rename(staged.c_str(), destination.c_str()) != 0) throw_os_error(errno, destination);
    if (::rename((destination / TOKENS_PART_FILE).c_str(), (destination / TOKENS_FILE).c_str()) != 0) {
        const int error_number = errno;
        // Back under the name the clean-up and the folder's owner remove;
        // should even that fail, the folder without its tokens file is a
        // leftover that the next staging replaces.
        ::rename(destination.c_str(), staged.c_str());
        throw_os_error(error_number, destination / TOKENS_FILE);
    }
    staging.release(registry);
}

// Copies a read-only model to `destination` so that it appears there whole
// or not at all: the files go into a temporary folder beside it, which is
// renamed into place when the copy is complete and checked, and the tokens
// file gets its name in the same step; only then do the folders take the
// read-only folders' modes and time stamps. A failed copy leaves nothing
// behind. Stagers of one model take turns; one that finds the copy made
// while it waited uses it. Returns false, having copied nothing, when the
// model as it stands once the lock is held could not be loaded.
bool stage(const fs::path& source, const fs::path& destination, const fs::path& models_dir) {
    // Lasting faults first, before anything is written.
    // Tested without following links, so that a dangling one fails here and
    // not at the rename, after the whole model was copied for nothing.
    refuse_foreign_destination(destination);
    survey_model(source);

    make_dirs(models_dir);  // it may have been removed since the manager made it
    const std::string model_name = destination.filename().string();
    const StagingLock lock(lock_file_path(models_dir, model_name));
    if (path_exists(destination / TOKENS_FILE)) return true;  // staged while this one waited
    // Surveyed and checked again: the model may have changed while this
    // stager waited. The check comes after the survey, and every file must
    // still be as the survey found it when its copy begins and when the copy
    // is checked, so the copy holds what was checked.
    const std::vector<ModelEntry> entries = survey_model(source);
    if (!loadable(source)) return false;
    remove_leftover(destination);
    const std::string prefix = staging_prefix(model_name);
    remove_unfinished_copies(models_dir, prefix);

    TemporaryDirectory staging(prefix, models_dir);
    copy_entries(source, entries, staging.path());
    check_copy(source, entries, staging.path());
    put_in_place(staging, destination);
    apply_folder_attributes(source, entries, destination);
    return true;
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
    // In place, the recogniser's load names what is missing or wrong in the
    // folder where it can be mended.
    if (!loadable(target->path)) return *target;
    try {
        return stage(target->path, destination, models_dir_) ? installed : *target;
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
