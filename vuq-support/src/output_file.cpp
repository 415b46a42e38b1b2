#include "vuq/support/output_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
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

#include <fmt/format.h>

#include "vuq/support/log.hpp"
#include "vuq/support/parse_number.hpp"
#include "vuq/support/utf8.hpp"

namespace vuq {

namespace {

namespace fs = std::filesystem;

constexpr const char* log_target = "vuq_support";
// Tries before giving up on names that another process holds already.
constexpr int temporary_name_attempts = 16;
// What ".{name}.{16 hex digits}.tmp" adds to the part of the name it keeps.
constexpr std::size_t temporary_name_extra = 22;
// Symbolic links read, at most, on the way to a descriptor's name.
constexpr int link_hops = 40;

// --- Descriptor names ---

// The descriptor numbered by `digits` as the kernel names descriptors
// (decimal, no sign, no leading zero); -1, which no descriptor has, for a
// number too large for one; nothing for any other text.
std::optional<int> descriptor_number(std::string_view digits) {
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0') ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const auto number = parse_unsigned(digits, 10, INT_MAX);
    return number ? static_cast<int>(*number) : -1;
}

// The descriptor that the absolute, normalised path `name` stands for, if it
// is one of the names of the process's descriptors.
std::optional<int> descriptor_of(std::string_view name) {
    static constexpr std::pair<std::string_view, int> standard[] = {{"/dev/stdin", STDIN_FILENO},
                                                                    {"/dev/stdout", STDOUT_FILENO},
                                                                    {"/dev/stderr", STDERR_FILENO}};
    for (const auto& [text, fd] : standard) {
        if (name == text)
            return fd;
    }
    const std::string own = fmt::format("/proc/{}/fd/", ::getpid());
    for (const std::string_view directory :
         {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/"),
          std::string_view("/proc/thread-self/fd/"), std::string_view(own)}) {
        if (name.starts_with(directory))
            return descriptor_number(name.substr(directory.size()));
    }
    return std::nullopt;
}

// The descriptor that `destination` names, itself or at the end of its chain
// of symbolic links. Each name on the way is compared as text and each link
// read, never followed: /proc's links to open files are never opened.
std::optional<int> named_descriptor(const fs::path& destination) {
    std::error_code error;
    fs::path name = fs::absolute(destination, error);
    if (error)
        return std::nullopt;
    for (int hop = 0; hop <= link_hops; ++hop) {
        if (const auto fd = descriptor_of(name.lexically_normal().native()))
            return fd;
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(name.c_str(), target.data(), target.size());
        if (length < 0 || static_cast<std::size_t>(length) == target.size())
            return std::nullopt;
        target.resize(static_cast<std::size_t>(length));
        name = name.parent_path() / target;
    }
    return std::nullopt;
}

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

constexpr int cleanup_signals[] = {SIGHUP, SIGINT, SIGTERM};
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

// Gives a replacing file the replaced one's owner and group where this
// process may set them, then its permission bits.
std::expected<void, int> keep_owner_and_mode(int fd, const struct stat& replaced) {
    if (::fchown(fd, replaced.st_uid, replaced.st_gid) != 0) {
        if (errno != EPERM)
            return std::unexpected(errno);
        if (::fchown(fd, static_cast<uid_t>(-1), replaced.st_gid) != 0 && errno != EPERM)
            return std::unexpected(errno);
    }
    if (::fchmod(fd, replaced.st_mode & 0777) != 0)
        return std::unexpected(errno);
    return {};
}

// The existing file `name` in `directory`, itself and never what a link
// there points to, opened for writing; `status` describes what was opened.
std::expected<UniqueFd, int> open_existing(int directory, const std::string& name,
                                           struct stat& status) {
    UniqueFd fd(::openat(directory, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &status) != 0)
        return std::unexpected(errno);
    return fd;
}

// The existing regular file `name` in `directory`, opened for writing and
// truncated, after a warning that names `destination`: its previous bytes are
// lost whatever happens next.
std::expected<UniqueFd, int> open_in_place(int directory, const std::string& name,
                                           const fs::path& destination, int reason) {
    struct stat status {};
    auto fd = open_existing(directory, name, status);
    if (!fd)
        return fd;
    if (!S_ISREG(status.st_mode))
        return std::unexpected(refusal(status.st_mode));
    VUQ_WARN(log_target, "writing the file in place: this write is not atomic",
             log::display("path", lossy_utf8(destination.native())),
             log::display("reason", std::error_code(reason, std::generic_category()).message()));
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

}  // namespace

std::expected<OutputFile, int> OutputFile::create(const fs::path& destination) {
    if (destination.empty())
        return std::unexpected(ENOENT);
    if (const std::optional<int> named = named_descriptor(destination)) {
        UniqueFd fd(::fcntl(*named, F_DUPFD_CLOEXEC, 0));
        if (!fd)
            return std::unexpected(errno);
        return OutputFile(Way::Descriptor, std::move(fd), destination);
    }

    const std::string name = destination.filename().native();
    if (name.empty())
        return std::unexpected(EISDIR);
    const fs::path parent = destination.parent_path();
    const char* directory_path = parent.empty() ? "." : parent.c_str();
    UniqueFd directory(::open(directory_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const bool readable = static_cast<bool>(directory);
    // A directory that may be written but not listed cannot be flushed.
    if (!directory && errno == EACCES)
        directory.reset(::open(directory_path, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory)
        return std::unexpected(errno);

    struct stat status {};
    bool exists = ::fstatat(directory.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT)
        return std::unexpected(errno);
    if (exists && written_directly(status.st_mode)) {
        auto fd = open_existing(directory.get(), name, status);
        if (!fd)
            return std::unexpected(fd.error());
        if (written_directly(status.st_mode))
            return OutputFile(Way::Direct, *std::move(fd), destination);
        // Replaced in between: what is there now decides.
    }
    if (exists && !S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode))
        return std::unexpected(refusal(status.st_mode));
    const bool regular = exists && S_ISREG(status.st_mode);

    OutputFile output(Way::Replace, UniqueFd(), destination);
    output.directory_ = std::move(directory);
    output.directory_readable_ = readable;
    output.name_ = name;
    if (in_system_tree(output.directory_.get())) {
        if (!regular)
            return std::unexpected(EACCES);
    } else {
        auto created = output.create_temporary(regular ? &status : nullptr);
        if (created)
            return output;
        if (!regular || (created.error() != EACCES && created.error() != EPERM))
            return std::unexpected(created.error());
    }
    // A regular file whose directory refuses the temporary file.
    auto in_place = open_in_place(output.directory_.get(), name, destination, EACCES);
    if (!in_place)
        return std::unexpected(in_place.error());
    return OutputFile(Way::InPlace, *std::move(in_place), destination);
}

std::expected<void, int> OutputFile::create_temporary(const struct stat* replaced) {
    const mode_t mode = replaced != nullptr ? replaced->st_mode & 0777 : 0644;
    for (int attempt = 0; attempt < temporary_name_attempts && !fd_; ++attempt) {
        auto temporary = temporary_name(name_);
        if (!temporary)
            return std::unexpected(temporary.error());
        const CleanupSignalsBlocked blocked;
        fd_.reset(::openat(directory_.get(), temporary->c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd_ && errno != EEXIST)
            return std::unexpected(errno);
        if (fd_) {
            registration_ = remember_temporary(directory_.get(), *temporary);
            temporary_ = *std::move(temporary);
        }
    }
    if (!fd_)
        return std::unexpected(EEXIST);
    if (replaced != nullptr) {
        if (auto kept = keep_owner_and_mode(fd_.get(), *replaced); !kept) {
            fd_.reset();
            remove_temporary();
            return kept;
        }
    }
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

void OutputFile::remove_temporary() {
    if (temporary_.empty())
        return;
    // Removed before it is forgotten, so a signal in between finds it.
    ::unlinkat(directory_.get(), temporary_.c_str(), 0);
    forget_temporary(std::exchange(registration_, -1));
    temporary_.clear();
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
    pending_ = false;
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
    if (auto closed = sync_and_close(std::move(fd_)); !closed)
        return closed;
    const int directory = directory_.get();
    if (::renameat(directory, temporary_.c_str(), directory, name_.c_str()) != 0) {
        // A mount point, or a rename the file system does not make.
        if (errno == EBUSY || errno == EXDEV)
            return copy_in_place(errno);
        return std::unexpected(errno);
    }
    temporary_.clear();
    forget_temporary(std::exchange(registration_, -1));
    // The new name survives a power loss only once the directory is on disk.
    if (directory_readable_ && ::fsync(directory) != 0)
        return std::unexpected(errno);
    return {};
}

std::expected<void, int> OutputFile::copy_in_place(int reason) {
    struct stat status {};
    if (::fstatat(directory_.get(), name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode))
        return std::unexpected(reason);
    const UniqueFd source(
        ::openat(directory_.get(), temporary_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source)
        return std::unexpected(errno);
    auto target = open_in_place(directory_.get(), name_, destination_, reason);
    if (!target)
        return std::unexpected(target.error());
    way_ = Way::InPlace;
    for (;;) {
        const ssize_t copied = ::sendfile(target->get(), source.get(), nullptr, 0x7ffff000);
        if (copied == 0)
            break;
        if (copied < 0 && errno != EINTR)
            return std::unexpected(errno);
    }
    return sync_and_close(*std::move(target));
}

}  // namespace vuq
