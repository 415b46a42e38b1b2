// vuq-profile: reads the cycle and memory profiles that vuq-gemm-e2e writes
// and shows where a run spends its time and its tile memory. Status 0 when
// the command did its work, 1 when a file was wrong, could not be written or
// memory ran out (one line on standard error, no output file left), 2 for a
// command line it does not take (with the usage text). An output named `-`
// is standard output.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vuq/profile/commands.hpp"
#include "vuq/support/log.hpp"
#include "vuq/support/quote.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int failure_status = 1;
constexpr int usage_status = 2;

// By the convention of command-line tools, an output named `-` is standard
// output; a file of that name is `./-`.
constexpr std::string_view standard_output_name = "-";

// A file named by nothing: refused with the command line, not when a file
// of no name cannot be opened or made.
const CLI::Validator named_file(
    [](const std::string& name) { return name.empty() ? "the file name is empty" : std::string(); },
    "");

struct CommandLine {
    CLI::App app{"Shows where a profiled GEMM run spends its cycles and its tile memory.",
                 "vuq-profile"};
    CLI::App* trace = nullptr;
    CLI::App* summary = nullptr;
    CLI::App* memory = nullptr;
    CLI::App* timeline = nullptr;
    fs::path profile;
    std::optional<fs::path> output;
    std::optional<fs::path> svg;
    vuq::profile::TimelineOptions timeline_options;

    CommandLine() {
        app.require_subcommand(1);
        app.set_version_flag("--version", "vuq-profile " VUQ_VERSION);
        trace =
            app.add_subcommand("trace", "a cycle profile's timeline, for Perfetto or speedscope");
        trace->add_option("PROFILE", profile, "the cycle profile (VUQ_PROFILE_OUTPUT)")
            ->required()
            ->type_name("FILE")
            ->check(named_file);
        trace
            ->add_option("-o,--output", output,
                         "the JSON file to write; - or none: standard output")
            ->type_name("FILE")
            ->check(named_file);
        summary = app.add_subcommand("summary", "where a cycle profile's cycles went, as a table");
        summary->add_option("PROFILE", profile, "the cycle profile (VUQ_PROFILE_OUTPUT)")
            ->required()
            ->type_name("FILE")
            ->check(named_file);
        memory = app.add_subcommand("memory", "tile memory at each tile's peak, as a table");
        memory
            ->add_option("MEMORY_PROFILE", profile,
                         "the memory profile (VUQ_MEMORY_PROFILE_OUTPUT)")
            ->required()
            ->type_name("FILE")
            ->check(named_file);
        memory->add_option("--svg", svg, "also draw it into this SVG file")
            ->type_name("FILE")
            ->check(named_file)
            ->check(CLI::Validator(
                [](const std::string& name) {
                    return name == standard_output_name
                               ? "standard output (-) carries the table, name a file"
                               : std::string();
                },
                ""));
        timeline =
            app.add_subcommand("timeline", "every tile's steps over time, as an SVG picture");
        timeline->add_option("PROFILE", profile, "the cycle profile (VUQ_PROFILE_OUTPUT)")
            ->required()
            ->type_name("FILE")
            ->check(named_file);
        timeline->add_option("--svg", svg, "the SVG file to write")
            ->required()
            ->type_name("FILE")
            ->check(named_file);
        timeline->add_flag("--startup-to-scale", timeline_options.start_up_to_scale,
                           "draw the start-up to the scale of the rest of the run, not narrow "
                           "behind a break");
    }

    // `-o -`, and the timeline's `--svg -`: the output goes to standard
    // output, where `trace` writes without `-o`.
    void resolve_standard_output() {
        if (output && output->native() == standard_output_name)
            output.reset();
        if (timeline->parsed() && svg && svg->native() == standard_output_name)
            svg.reset();
    }

    // The message of a command line without a command: CLI11 keeps the words
    // as extra arguments and reports only that a command is missing. The
    // first word that is no option is a command the program does not have;
    // with none, the options are named.
    std::optional<std::string> unknown_command() const {
        if (!app.get_subcommands().empty())
            return std::nullopt;
        const std::vector<std::string> words = app.remaining();
        for (const std::string& word : words) {
            if (!word.starts_with('-'))
                return "unknown command: " + word;
        }
        if (std::ranges::all_of(words, [](const std::string& word) { return word == "--"; }))
            return std::nullopt;
        return not_expected(words);
    }

    // The message of arguments that no command takes, every one of them in
    // the order given. CLI11 keeps those of the program apart from those of
    // its command: the program's come before the command's name, and after
    // a `--` that ends the command's words.
    std::string unexpected_arguments(int argc, char** argv) const {
        const std::vector<std::string> program_words = app.remaining();
        std::size_t before = 0;
        for (const CLI::App* command : app.get_subcommands()) {
            char* const* name =
                std::find(argv + 1, argv + argc, std::string_view(command->get_name()));
            before = std::min(program_words.size(), static_cast<std::size_t>(name - (argv + 1)));
        }
        std::vector<std::string> words(program_words.begin(),
                                       program_words.begin() + static_cast<std::ptrdiff_t>(before));
        for (const CLI::App* command : app.get_subcommands()) {
            for (const std::string& word : command->remaining())
                words.push_back(word);
        }
        words.insert(words.end(), program_words.begin() + static_cast<std::ptrdiff_t>(before),
                     program_words.end());
        return not_expected(words);
    }

    // The words, but for a `--` that ends the options, named as CLI11 names
    // them.
    static std::string not_expected(std::vector<std::string> words) {
        std::erase(words, "--");
        std::string message = words.size() > 1 ? "The following arguments were not expected:"
                                               : "The following argument was not expected:";
        for (const std::string& word : words)
            message += " " + word;
        return message;
    }

    // The usage text of the command line's subcommand, or of the program
    // when there is none, as --help shows it.
    std::string usage() const {
        for (const CLI::App* command : {trace, summary, memory, timeline}) {
            if (command->parsed())
                return command->help(app.get_name());
        }
        return app.help();
    }
};

// Warnings of the output-file facility (a file written in place, a directory
// not flushed) go to standard error, which carries no output.
void log_warnings() {
    vuq::log::install(vuq::log::OutputConfig{.filter = *vuq::log::Filter::parse("warn"),
                                             .format = vuq::log::Format::Text,
                                             .color = ::isatty(STDERR_FILENO) == 1,
                                             .stream = stderr});
}

// Writes a message of the program to standard error as one line. Its words
// may come from the command line or from a file: whatever bytes they hold,
// they reach the terminal as printable text.
void say(const std::string& message) {
    std::fprintf(stderr, "vuq-profile: %s\n", vuq::escape_controls(message).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // A reader gone from a pipe, or a file-size limit, makes a write fail and
    // be told like any other failure, not end the program by a signal.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // Named when memory runs out, so made while there is memory.
    std::string shown_input;
    try {
        log_warnings();
        CommandLine command_line;
        try {
            command_line.app.parse(argc, argv);
        } catch (const CLI::ParseError& error) {
            if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success))
                return command_line.app.exit(error);
            std::string message = error.what();
            if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr)
                message = command_line.unexpected_arguments(argc, argv);
            else if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr)
                message = command_line.unknown_command().value_or(message);
            say(message);
            std::fputs(command_line.usage().c_str(), stderr);
            return usage_status;
        }
        command_line.resolve_standard_output();
        shown_input = vuq::shown_path(command_line.profile);
        const vuq::profile::Outcome outcome =
            command_line.trace->parsed()
                ? vuq::profile::run_trace(command_line.profile, command_line.output)
            : command_line.summary->parsed() ? vuq::profile::run_summary(command_line.profile)
            : command_line.timeline->parsed()
                ? vuq::profile::run_timeline(command_line.profile, command_line.svg,
                                             command_line.timeline_options)
                : vuq::profile::run_memory(command_line.profile, command_line.svg);
        if (outcome)
            return 0;
        say(outcome.error().file + ": " + outcome.error().what);
    } catch (const std::bad_alloc&) {
        if (!shown_input.empty())
            std::fprintf(stderr, "vuq-profile: %s: out of memory\n", shown_input.c_str());
        else
            std::fprintf(stderr, "vuq-profile: out of memory\n");
    }
    return failure_status;
}
