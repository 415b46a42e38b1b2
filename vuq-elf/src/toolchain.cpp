#include "vuq/elf/toolchain.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "vuq/support/log.hpp"
#include "vuq/support/quote.hpp"
#include "vuq/support/system_error.hpp"
#include "vuq/support/try.hpp"
#include "vuq/support/unique_fd.hpp"

extern char** environ;

namespace vuq::elf {

namespace {

// One spawn's file actions or attributes, destroyed with their owner.
template <typename T, auto init, auto destroy>
class SpawnObject {
  public:
    SpawnObject() { init(&object_); }
    ~SpawnObject() { destroy(&object_); }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
    T* get() { return &object_; }

  private:
    T object_;
};

using SpawnActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                 posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// The child starts with no signal blocked and every signal at its default
// action, whatever this process blocks or ignores at the time (a tool
// started during a run would otherwise ignore Ctrl-C and SIGTERM).
int reset_signals(posix_spawnattr_t* attributes) {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    for (int rc :
         {posix_spawnattr_setsigmask(attributes, &none),
          posix_spawnattr_setsigdefault(attributes, &all),
          posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)}) {
        if (rc != 0)
            return rc;
    }
    return 0;
}

// A failed system call around a file or a tool, named by `what` (e.g.
// "start qubc", "create /tmp/w/k.o") in front of the system error.
ElfError io_failure(std::string_view what, int code) {
    const std::error_code error(code, std::system_category());
    return ElfError::io_message(error, fmt::format("{}: {}", what, system_error_text(error)));
}

// A prepared child process: the program, its arguments and, optionally, a
// descriptor that becomes its standard output. It runs in this process's
// working directory with its environment.
struct Command {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    int standard_output = -1;
};

// How a finished process ended, as "exit status: 1" or "signal: 9 (SIGKILL)".
std::string describe_status(int status) {
    if (WIFEXITED(status))
        return fmt::format("exit status: {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        std::string text = fmt::format("signal: {}", signal);
        if (const char* name = sigabbrev_np(signal))
            text += fmt::format(" (SIG{})", name);
        if (WCOREDUMP(status))
            text += " (core dumped)";
        return text;
    }
    return fmt::format("wait status: {}", status);
}

Result<void> run(const Command& command, std::string_view name) {
    std::vector<std::string> argv_text{command.program.string()};
    argv_text.insert(argv_text.end(), command.arguments.begin(), command.arguments.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The tool as the system knows it, whatever the label says of its mode.
    const std::string tool = shown_path(command.program.filename());
    const auto not_started = [&](int rc) {
        return std::unexpected(io_failure(fmt::format("start {}", tool), rc));
    };
    SpawnActions actions;
    if (command.standard_output >= 0) {
        if (int rc = posix_spawn_file_actions_adddup2(actions.get(), command.standard_output, 1);
            rc != 0) {
            return not_started(rc);
        }
    }
    SpawnAttributes attributes;
    if (int rc = reset_signals(attributes.get()); rc != 0)
        return not_started(rc);
    pid_t pid = 0;
    if (int rc = posix_spawn(&pid, argv_text[0].c_str(), actions.get(), attributes.get(),
                             argv.data(), environ);
        rc != 0) {
        return not_started(rc);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return std::unexpected(io_failure(fmt::format("wait for {}", tool), errno));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    return std::unexpected(
        ElfError::tool(fmt::format("{} exited with {}", name, describe_status(status))));
}

// The file `path` names in `directory` made anew: what is there is removed
// (a symbolic link itself, never what it leads to), then the file is created
// exclusively, so that no write goes through a link or into a file that
// something else holds open.
Result<UniqueFd> create_file(int directory, const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto failed = [&](int error) {
        return std::unexpected(io_failure(fmt::format("create {}", shown_path(path)), error));
    };
    if (::unlinkat(directory, name.c_str(), 0) != 0 && errno != ENOENT)
        return failed(errno);
    UniqueFd fd(::openat(directory, name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd)
        return failed(errno);
    return fd;
}

// Runs the dumper on the container `gp` with its standard output written
// into a new `output` file in `directory`.
Result<void> dump(const Toolchain& toolchain, std::string_view mode, int directory,
                  const std::filesystem::path& gp, const std::filesystem::path& output) {
    VUQ_TRY_ASSIGN(const UniqueFd file, create_file(directory, output));
    const Command command{
        toolchain.qub_objdump, {std::string(mode), toolchain.target, gp.string()}, file.get()};
    return run(command, fmt::format("qub-objdump {}", mode));
}

void log_compiling(const Toolchain& toolchain, const std::filesystem::path& source,
                   const std::string& name) {
    VUQ_INFO("vuq_elf", "compiling kernel", log::display_path("source", source.native()),
             log::Field("name", name), log::Field("target", toolchain.target));
}

// Everything of a compile after its log line: the tools get `source` and the
// container's path as they are, the object and the metadata go into the
// directory open as `directory`, which `output_dir` names.
Result<KernelArtifact> compile_there(const Toolchain& toolchain, int directory,
                                     const std::filesystem::path& output_dir,
                                     const std::filesystem::path& source, const std::string& name,
                                     const std::vector<std::string>& flags) {
    KernelArtifact artifact{
        .gp = output_dir / fmt::format("{}.gp", name),
        .object = output_dir / fmt::format("{}.o", name),
        .metadata = output_dir / fmt::format("{}.json", name),
    };

    Command driver{toolchain.qubc, {"--target", toolchain.target}, -1};
    const bool optimisation_given =
        std::ranges::any_of(flags, [](const std::string& f) { return f.starts_with("-O"); });
    if (!optimisation_given)
        driver.arguments.emplace_back("-O2");
    driver.arguments.insert(driver.arguments.end(), flags.begin(), flags.end());
    driver.arguments.insert(driver.arguments.end(), {source.string(), "-o", artifact.gp.string()});
    VUQ_TRY(run(driver, "qubc"));
    VUQ_TRY(dump(toolchain, "extract", directory, artifact.gp, artifact.object));
    VUQ_TRY(dump(toolchain, "metadata", directory, artifact.gp, artifact.metadata));
    VUQ_TRY(artifact.inspect_in(directory));

    VUQ_INFO("vuq_elf", "kernel artifact created",
             log::display_path("object", artifact.object.native()),
             log::display_path("metadata", artifact.metadata.native()));
    return artifact;
}

}  // namespace

Toolchain Toolchain::from_sdk(std::filesystem::path sdk) {
    return Toolchain{
        .qubc = sdk / "bin" / "qubc",
        .qub_objdump = sdk / "bin" / "qub-objdump",
        .target = "vuq21",
    };
}

Result<KernelArtifact> Toolchain::compile(const std::filesystem::path& source,
                                          const std::filesystem::path& output_dir,
                                          const std::string& name,
                                          const std::vector<std::string>& flags) const {
    log_compiling(*this, source, name);
    std::error_code ec;
    std::filesystem::create_directories(output_dir, ec);
    if (ec)
        return std::unexpected(
            io_failure(fmt::format("create directory {}", shown_path(output_dir)), ec.value()));
    const UniqueFd directory(::open(output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory)
        return std::unexpected(
            io_failure(fmt::format("open directory {}", shown_path(output_dir)), errno));
    return compile_there(*this, directory.get(), output_dir, source, name, flags);
}

Result<KernelArtifact> Toolchain::compile_in(int directory, const std::filesystem::path& output_dir,
                                             const std::filesystem::path& source,
                                             const std::string& name,
                                             const std::vector<std::string>& flags) const {
    log_compiling(*this, source, name);
    return compile_there(*this, directory, output_dir, source, name, flags);
}

}  // namespace vuq::elf
