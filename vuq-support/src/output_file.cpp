#include "vuq/support/output_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "descriptor_name.hpp"
#include "vuq/support/log.hpp"
#include "vuq/support/try.hpp"

namespace vuq {

namespace {

namespace fs = std::filesystem;

constexpr const char* log_target = "vuq_support";
// Tries before giving up on names that another process holds already.
constexpr int temporary_name_attempts = 16;
// What ".{name}.{16 hex digits}.tmp" adds to the part of the name it keeps.
constexpr std::size_t temporary_name_extra = 22;

// --- Where nothing is created ---

// Whether `directory` lies in /proc or /dev, where nothing is created or
// renamed: on the file system of either, when it is a mount of its own.
bool in_system_tree(int directory) {
    struct stat at {};
    struct stat root {};
    if (::fstat(directory, &at) != 0 || ::stat("/", &root) != 0)
        return false;
    for (const char* tree : {"/proc", "/dev"}) {
        struct stat status {};
        if (::stat(tree, &status) == 0 && status.st_dev != root.st_dev &&
            status.st_dev == at.st_dev)
            return true;
    }
    return false;
}

// --- Removing temporary files on a terminating signal ---

// Every signal that ends the process by default and that another process or
// a limit can send; those that mean a crash are left to end it untouched.
constexpr int cleanup_signals[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,   SIGALRM,
    SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
#ifdef SIGPOLL
    SIGPOLL,
#endif
};
// Temporary files that the handler knows of at once; a later one is still
// removed by its owner, but not on a signal.
constexpr std::size_t registry_slots = 16;

// A slot is filled and freed only under `registry_mutex`, and read by the
// handler only once it has claimed a ready one, which is never freed again.
enum SlotState : int { slot_free, slot_ready, slot_removing };

struct Slot {
    std::atomic<int> state{slot_free};
    int directory = -1;
    char name[NAME_MAX + 1] = {};
};
static_assert(std::atomic<int>::is_always_lock_free);

Slot registry[registry_slots];
// Never taken by the handler.
std::mutex registry_mutex;
std::size_t registered = 0;

// Removes every registered temporary file, then ends the process as the
// signal would have by default. Only async-signal-safe calls.
void remove_temporaries_and_end(int signal) {
    for (Slot& slot : registry) {
        int ready = slot_ready;
        if (slot.state.compare_exchange_strong(ready, slot_removing, std::memory_order_acquire))
            ::unlinkat(slot.directory, slot.name, 0);
    }
    // The action is the default one again (SA_RESETHAND): the signal is
    // delivered with it once the handler returns.
    ::raise(signal);
}

// Whether `action` is `handler`, not a handler that takes the signal's
// information.
bool acts_by(const struct sigaction& action, void (*handler)(int)) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == handler;
}

// Takes over each cleanup signal whose action is the default one.
void install_handler() {
    struct sigaction ours {};
    ours.sa_handler = remove_temporaries_and_end;
    sigemptyset(&ours.sa_mask);
    for (const int signal : cleanup_signals)
        sigaddset(&ours.sa_mask, signal);
    ours.sa_flags = SA_RESTART | SA_RESETHAND;
    for (const int signal : cleanup_signals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && acts_by(current, SIG_DFL))
            ::sigaction(signal, &ours, nullptr);
    }
}

// Gives back the default action where the handler is still ours.
void remove_handler() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (const int signal : cleanup_signals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 &&
            acts_by(current, remove_temporaries_and_end))
            ::sigaction(signal, &default_action, nullptr);
    }
}

// Registers a temporary file for removal on a signal; gives its slot, or -1
// when every slot is taken.
int remember_temporary(int directory, const std::string& name) {
    const std::scoped_lock lock(registry_mutex);
    for (std::size_t i = 0; i < registry_slots; ++i) {
        Slot& slot = registry[i];
        if (slot.state.load(std::memory_order_relaxed) != slot_free)
            continue;
        slot.directory = directory;
        name.copy(slot.name, NAME_MAX);
        slot.name[std::min<std::size_t>(name.size(), NAME_MAX)] = '\0';
        if (registered++ == 0)
            install_handler();
        slot.state.store(slot_ready, std::memory_order_release);
        return static_cast<int>(i);
    }
    return -1;
}

void forget_temporary(int index) {
    if (index < 0)
        return;
    const std::scoped_lock lock(registry_mutex);
    int ready = slot_ready;
    // A handler removing it now ends the process: the slot stays taken.
    registry[index].state.compare_exchange_strong(ready, slot_free, std::memory_order_acq_rel);
    if (--registered == 0)
        remove_handler();
}

// Blocks the cleanup signals in this thread for its lifetime, so that a
// temporary file is registered before a signal here can end the process.
class CleanupSignalsBlocked {
  public:
    CleanupSignalsBlocked() {
        sigset_t signals;
        sigemptyset(&signals);
        for (const int signal : cleanup_signals)
            sigaddset(&signals, signal);
        ::pthread_sigmask(SIG_BLOCK, &signals, &previous_);
    }
    ~CleanupSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    CleanupSignalsBlocked(const CleanupSignalsBlocked&) = delete;
    CleanupSignalsBlocked& operator=(const CleanupSignalsBlocked&) = delete;

  private:
    sigset_t previous_{};
};

// --- Files ---

// ".{name}.{16 hex digits}.tmp", with as much of the name as fits in a name.
std::expected<std::string, int> temporary_name(std::string_view name) {
    u64 random = 0;
    if (::getrandom(&random, sizeof random, 0) != sizeof random)
        return std::unexpected(errno == 0 ? EIO : errno);
    return fmt::format(".{}.{:016x}.tmp", name.substr(0, NAME_MAX - temporary_name_extra), random);
}

// The errno for a destination of this type that is neither replaced nor
// written.
int refusal(mode_t mode) {
    return S_ISDIR(mode) ? EISDIR : EOPNOTSUPP;
}

bool written_directly(mode_t mode) {
    return S_ISCHR(mode) || S_ISFIFO(mode);
}

// The errno for a destination that ends in a slash, as the system gives it
// for a file created by that name: a directory or a missing name is refused
// as a directory, anything else is not one.
int trailing_slash_refusal(const fs::path& destination) {
    struct stat status {};
    if (::stat(destination.c_str(), &status) == 0)
        return S_ISDIR(status.st_mode) ? EISDIR : ENOTDIR;
    return errno == ENOENT ? EISDIR : errno;
}

bool denied(int error) {
    return error == EACCES || error == EPERM;
}

// Whether a temporary file that could not be created, or renamed over the
// destination, tells that the directory lets the destination be written but
// not replaced: no permission (a sticky directory, an append-only one), a
// read-only file system (a file bound into a read-only directory), a mount
// point, or another device.
bool refuses_new_file(int error) {
    return denied(error) || error == EROFS;
}
bool refuses_rename(int error) {
    return denied(error) || error == EBUSY || error == EXDEV;
}

// `error` as the reason to write the regular file in place when `in_place`
// holds, else as the failure it is.
std::expected<std::optional<int>, int> in_place_for(int error, bool in_place) {
    if (in_place)
        return error;
    return std::unexpected(error);
}

// Whether the directory is append-only or immutable: a temporary file made
// there could be neither renamed nor removed. Read without opening the
// directory, so it holds for one that may be written but not listed.
bool entries_fixed(int directory) {
    struct statx status {};
    if (::statx(directory, "", AT_EMPTY_PATH, 0, &status) != 0)
        return false;
    return (status.stx_attributes & status.stx_attributes_mask &
            (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0;
}

std::string error_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Gives a replacing file the replaced one's owner and group where this
// process may set them.
std::expected<void, int> keep_owner(int fd, const struct stat& replaced) {
    if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0) {
        if (errno != EPERM)
            return std::unexpected(errno);
        if (::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid) != 0 && errno != EPERM)
            return std::unexpected(errno);
    }
    return {};
}

// --- Extended attributes ---

// The bytes that `get(buffer, size)` fills, a list or value of the system's
// whose size it gives when asked with no buffer; asked again when it grew in
// between (ERANGE). The errno of any other failure.
template <typename Get>
std::expected<std::string, int> variable_size(Get get) {
    for (;;) {
        const ssize_t size = get(nullptr, 0);
        if (size < 0)
            return std::unexpected(errno);
        std::string bytes(static_cast<std::size_t>(size), '\0');
        const ssize_t filled = size == 0 ? 0 : get(bytes.data(), bytes.size());
        if (filled >= 0) {
            bytes.resize(static_cast<std::size_t>(filled));
            return bytes;
        }
        if (errno != ERANGE)
            return std::unexpected(errno);
    }
}

// The names of the extended attributes of `fd`, each ending in a NUL; none
// on a file system that keeps none.
std::expected<std::string, int> attribute_names(int fd) {
    auto names =
        variable_size([fd](char* list, std::size_t size) { return ::flistxattr(fd, list, size); });
    if (!names && names.error() == ENOTSUP)
        return std::string();
    return names;
}

// The value of the attribute `name` of `fd`; nothing once it is removed.
std::expected<std::optional<std::string>, int> attribute_value(int fd, const char* name) {
    auto value = variable_size(
        [fd, name](char* bytes, std::size_t size) { return ::fgetxattr(fd, name, bytes, size); });
    if (!value && value.error() == ENODATA)
        return std::nullopt;
    if (!value)
        return std::unexpected(value.error());
    return *std::move(value);
}

std::vector<std::string_view> split_names(std::string_view names) {
    std::vector<std::string_view> split;
    for (std::size_t at = 0; at < names.size();) {
        const std::size_t end = std::min(names.find('\0', at), names.size());
        split.push_back(names.substr(at, end - at));
        at = end + 1;
    }
    return split;
}

// Gives the file `to` exactly the extended attributes of `from`, the POSIX
// ACL (`system.posix_acl_access`) among them: those `to` inherited from its
// directory and `from` lacks are removed, so that a default ACL never grants
// what the replaced file denied. One already equal is not set again, so that
// a security label the system gave both needs no permission to relabel.
std::expected<void, int> copy_attributes(int from, int to) {
    VUQ_TRY_ASSIGN(const std::string kept, attribute_names(from));
    const std::vector<std::string_view> names = split_names(kept);
    for (const std::string_view name : names) {
        const std::string key(name);
        VUQ_TRY_ASSIGN(const std::optional<std::string> value, attribute_value(from, key.c_str()));
        if (!value)
            continue;
        VUQ_TRY_ASSIGN(const std::optional<std::string> present, attribute_value(to, key.c_str()));
        if (present != value && ::fsetxattr(to, key.c_str(), value->data(), value->size(), 0) != 0)
            return std::unexpected(errno);
    }
    VUQ_TRY_ASSIGN(const std::string inherited, attribute_names(to));
    for (const std::string_view name : split_names(inherited)) {
        if (std::ranges::find(names, name) != names.end())
            continue;
        if (::fremovexattr(to, std::string(name).c_str()) != 0 && errno != ENODATA)
            return std::unexpected(errno);
    }
    return {};
}

// --- Writing ---

// The existing file `name` in `directory`, itself and never what a link
// there points to, opened with `flags`; `status` describes what was opened.
std::expected<UniqueFd, int> open_existing(int directory, const std::string& name, int flags,
                                           struct stat& status) {
    UniqueFd fd(::openat(directory, name.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &status) != 0)
        return std::unexpected(errno);
    return fd;
}

// The existing regular file `name` in `directory`, opened for writing and
// truncated, after a warning that names `destination`, why it is not
// replaced, and a temporary file that could not be removed: its previous
// bytes are lost whatever happens next.
std::expected<UniqueFd, int> open_in_place(int directory, const std::string& name,
                                           const fs::path& destination, int reason,
                                           const std::optional<fs::path>& left = std::nullopt) {
    struct stat status {};
    auto fd = open_existing(directory, name, O_WRONLY, status);
    if (!fd)
        return fd;
    if (!S_ISREG(status.st_mode))
        return std::unexpected(refusal(status.st_mode));
    if (log::enabled(log::Level::Warn, log_target)) {
        std::vector<log::Field> fields{log::display_path("path", destination.native()),
                                       log::display("reason", error_text(reason))};
        if (left)
            fields.push_back(log::display_path("temporary", left->native()));
        log::dispatch(log::Level::Warn, log_target,
                      "writing the file in place: this write is not atomic", std::move(fields));
    }
    if (::ftruncate(fd->get(), 0) != 0)
        return std::unexpected(errno);
    return fd;
}

// Closes `fd`, reporting a failure other than an interruption (after which
// the descriptor is closed all the same).
std::expected<void, int> close_checked(UniqueFd fd) {
    if (::close(fd.release()) != 0 && errno != EINTR)
        return std::unexpected(errno);
    return {};
}

// Flushes the file `fd` to disk, then closes it.
std::expected<void, int> sync_and_close(UniqueFd fd) {
    if (::fsync(fd.get()) != 0)
        return std::unexpected(errno);
    return close_checked(std::move(fd));
}

// The directory that holds `destination`'s last component, opened for
// reading when it may be listed, so that it can be flushed.
struct Directory {
    UniqueFd fd;
    bool readable = false;
};
std::expected<Directory, int> open_directory(const fs::path& destination) {
    const fs::path parent = destination.parent_path();
    const char* path = parent.empty() ? "." : parent.c_str();
    Directory directory{UniqueFd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)), true};
    // A directory that may be written but not listed cannot be flushed.
    if (!directory.fd && errno == EACCES) {
        directory.fd.reset(::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC));
        directory.readable = false;
    }
    if (!directory.fd)
        return std::unexpected(errno);
    return directory;
}

}  // namespace

std::expected<OutputFile, int> OutputFile::create(const fs::path& destination) {
    if (destination.empty())
        return std::unexpected(ENOENT);
    if (const std::optional<int> named = named_descriptor(destination)) {
        // A descriptor of a path only, such as the placeholder of a closed
        // standard descriptor, can never be written: it counts as not open.
        const int flags = ::fcntl(*named, F_GETFL);
        if (flags < 0)
            return std::unexpected(errno);
        if ((flags & O_PATH) != 0)
            return std::unexpected(EBADF);
        UniqueFd fd(::fcntl(*named, F_DUPFD_CLOEXEC, 0));
        if (!fd)
            return std::unexpected(errno);
        return OutputFile(Way::Descriptor, std::move(fd), destination);
    }

    const std::string name = destination.filename().native();
    if (name.empty())
        return std::unexpected(trailing_slash_refusal(destination));
    VUQ_TRY_ASSIGN(Directory directory, open_directory(destination));

    struct stat status {};
    bool exists = ::fstatat(directory.fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT)
        return std::unexpected(errno);
    if (exists && written_directly(status.st_mode)) {
        auto fd = open_existing(directory.fd.get(), name, O_WRONLY, status);
        if (!fd)
            return std::unexpected(fd.error());
        if (written_directly(status.st_mode))
            return OutputFile(Way::Direct, *std::move(fd), destination);
        // Replaced in between: what is there now decides.
    }
    if (exists && !S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode))
        return std::unexpected(refusal(status.st_mode));

    OutputFile output(Way::Replace, UniqueFd(), destination);
    output.directory_ = std::move(directory.fd);
    output.directory_readable_ = directory.readable;
    output.name_ = name;
    VUQ_TRY_ASSIGN(const std::optional<int> refused,
                   output.start_replacing(exists && S_ISREG(status.st_mode)));
    if (!refused)
        return output;
    auto in_place = open_in_place(output.directory_.get(), name, destination, *refused);
    if (!in_place)
        return std::unexpected(in_place.error());
    return OutputFile(Way::InPlace, *std::move(in_place), destination);
}

std::expected<std::optional<int>, int> OutputFile::start_replacing(bool regular) {
    const int directory = directory_.get();
    // Nothing is created in /dev or /proc, as if for lack of permission, nor
    // where it could be neither renamed nor removed.
    const int fixed = in_system_tree(directory) ? EACCES : entries_fixed(directory) ? EPERM : 0;
    if (fixed != 0)
        return in_place_for(fixed, regular);
    if (!regular) {
        VUQ_TRY(create_temporary(0644));
        return std::nullopt;
    }
    // The replaced file, read for its attributes; this and nothing else is
    // what the rename replaces, barring a race that a rename cannot avoid.
    struct stat replaced {};
    auto source = open_existing(directory, name_, O_RDONLY | O_NONBLOCK, replaced);
    if (!source)
        return in_place_for(source.error(), denied(source.error()));
    if (!S_ISREG(replaced.st_mode))
        return std::unexpected(refusal(replaced.st_mode));
    if (auto created = create_temporary(replaced.st_mode & 0777); !created)
        return in_place_for(created.error(), refuses_new_file(created.error()));
    VUQ_TRY(keep_owner(fd_.get(), replaced));
    // Before any byte is written, so that no one the replaced file's ACL
    // denies may read the temporary file.
    if (auto copied = copy_attributes(source->get(), fd_.get()); !copied) {
        fd_.reset();
        remove_temporary();
        return copied.error();
    }
    // After the ACL, which sets the permission bits its own way; only the
    // permission bits: set-user-ID, set-group-ID and sticky are not carried
    // over.
    if (::fchmod(fd_.get(), replaced.st_mode & 0777) != 0)
        return std::unexpected(errno);
    return std::nullopt;
}

std::expected<void, int> OutputFile::create_temporary(mode_t mode) {
    for (int attempt = 0; attempt < temporary_name_attempts && !fd_; ++attempt) {
        auto temporary = temporary_name(name_);
        if (!temporary)
            return std::unexpected(temporary.error());
        const CleanupSignalsBlocked blocked;
        // Readable too, so that it can be copied in place when the rename is
        // refused, whatever its mode.
        fd_.reset(::openat(directory_.get(), temporary->c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd_ && errno != EEXIST)
            return std::unexpected(errno);
        if (fd_) {
            registration_ = remember_temporary(directory_.get(), *temporary);
            temporary_ = *std::move(temporary);
        }
    }
    if (!fd_)
        return std::unexpected(EEXIST);
    return {};
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      destination_(std::move(other.destination_)),
      way_(other.way_),
      directory_(std::move(other.directory_)),
      directory_readable_(other.directory_readable_),
      name_(std::move(other.name_)),
      temporary_(std::exchange(other.temporary_, {})),
      registration_(std::exchange(other.registration_, -1)),
      pending_(std::exchange(other.pending_, false)) {}

OutputFile::~OutputFile() {
    abandon();
}

bool OutputFile::remove_temporary() {
    if (temporary_.empty())
        return true;
    // Removed before it is forgotten, so a signal in between finds it.
    const bool removed = ::unlinkat(directory_.get(), temporary_.c_str(), 0) == 0;
    forget_temporary(std::exchange(registration_, -1));
    temporary_.clear();
    return removed;
}

void OutputFile::abandon() {
    fd_.reset();
    remove_temporary();
    directory_.reset();
    pending_ = false;
}

std::expected<void, int> OutputFile::commit() {
    if (!pending_)
        return std::unexpected(EBADF);
    std::expected<void, int> finished;
    if (way_ == Way::Replace)
        finished = replace();
    else if (way_ == Way::InPlace)
        finished = sync_and_close(std::move(fd_));
    else
        finished = close_checked(std::move(fd_));
    abandon();
    return finished;
}

std::expected<void, int> OutputFile::replace() {
    if (::fsync(fd_.get()) != 0)
        return std::unexpected(errno);
    const int directory = directory_.get();
    if (::renameat(directory, temporary_.c_str(), directory, name_.c_str()) != 0) {
        if (refuses_rename(errno))
            return copy_in_place(errno);
        return std::unexpected(errno);
    }
    // On disk already: closing it can lose nothing.
    fd_.reset();
    temporary_.clear();
    forget_temporary(std::exchange(registration_, -1));
    // The file is replaced: a failure now is no reason to say it was not.
    if (directory_readable_ && ::fsync(directory) != 0) {
        const int reason = errno;
        VUQ_WARN(log_target,
                 "the directory was not flushed: the file's new name may not survive a power loss",
                 log::display_path("path", destination_.native()),
                 log::display("reason", error_text(reason)));
    }
    return {};
}

std::expected<void, int> OutputFile::copy_in_place(int reason) {
    struct stat status {};
    if (::fstatat(directory_.get(), name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode))
        return std::unexpected(reason);
    // Removed first, its bytes still read through `fd_`: nothing is left of
    // it whatever happens next, unless the directory refuses the removal too.
    std::optional<fs::path> left;
    const std::string temporary = temporary_;
    if (!remove_temporary())
        left = destination_.parent_path() / temporary;
    auto target = open_in_place(directory_.get(), name_, destination_, reason, left);
    if (!target)
        return std::unexpected(target.error());
    way_ = Way::InPlace;
    off_t offset = 0;
    for (;;) {
        const ssize_t copied = ::sendfile(target->get(), fd_.get(), &offset, 0x7ffff000);
        if (copied == 0)
            break;
        if (copied < 0 && errno != EINTR)
            return std::unexpected(errno);
    }
    return sync_and_close(*std::move(target));
}

}  // namespace vuq
