// vuq-profile: reads the cycle and memory profiles that vuq-gemm-e2e writes
// and shows where a run spends its time and its tile memory. Status 0 when
// the command did its work, 1 when a file was wrong, could not be written,
// memory ran out or a closed standard descriptor could not be filled (one
// line on standard error, no output file left), 2 for a command line it does
// not take (with the usage text). An output named `-` is standard output.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vuq/profile/commands.hpp"
#include "vuq/support/log.hpp"
#include "vuq/support/quote.hpp"
#include "vuq/support/standard_descriptors.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int failure_status = 1;
constexpr int usage_status = 2;

// By the convention of command-line tools, an output named `-` is standard
// output; a file of that name is `./-`.
constexpr std::string_view standard_output_name = "-";

// A file named by nothing: refused with the command line, not when a file
// of no name cannot be opened or made.
constexpr std::string_view empty_file_name = "the file name is empty";
const CLI::Validator named_file(
    [](const std::string& name) { return name.empty() ? std::string(empty_file_name) : ""; }, "");

// Whether CLI11 reads a word as the name of an option, `--name` or `-n`, a
// value joined on or not: a name starts with no `-`, `!`, space or line
// break, and a short one with no digit, which CLI11 takes for a negative
// number since the program has no such option.
bool is_option_word(std::string_view word) {
    const auto starts_name = [](char c) { return c != '-' && c != '!' && c != ' ' && c != '\n'; };
    if (word.starts_with("--"))
        return word.size() > 2 && starts_name(word[2]);
    return word.size() > 1 && word[0] == '-' && starts_name(word[1]) &&
           !(word[1] >= '0' && word[1] <= '9');
}

// An option word as the user wrote it, but for a value joined on by `=`.
std::string option_word_without_value(std::string_view word) {
    return std::string(word.substr(0, word.find('=', word.starts_with("--") ? 3 : 2)));
}

// An option word as CLI11 reads it: the option of `command` that it names,
// if any, and the value joined on to it (`--svg=a.svg`, `-oa.json`), if any.
struct OptionWord {
    const CLI::Option* option = nullptr;
    std::optional<std::string_view> joined;
};

std::optional<OptionWord> own_option(const CLI::App& command, std::string_view word) {
    if (!is_option_word(word))
        return std::nullopt;
    const bool long_name = word.starts_with("--");
    const std::size_t name_end = long_name ? word.find('=') : 2;
    const std::string name(word.substr(long_name ? 2 : 1, name_end - (long_name ? 2 : 1)));
    const std::vector<const CLI::Option*> options = command.get_options();
    const auto named = std::ranges::find_if(options, [&](const CLI::Option* option) {
        return long_name ? option->check_lname(name) : option->check_sname(name);
    });
    if (named == options.end())
        return std::nullopt;
    if (name_end >= word.size())
        return OptionWord{.option = *named, .joined = std::nullopt};
    return OptionWord{.option = *named, .joined = word.substr(long_name ? name_end + 1 : name_end)};
}

// An option by all its names, as the usage text lists them: -o/--output.
std::string option_names(const CLI::Option& option) {
    std::string names;
    for (const std::string& name : option.get_snames())
        names += (names.empty() ? "-" : "/-") + name;
    for (const std::string& name : option.get_lnames())
        names += (names.empty() ? "--" : "/--") + name;
    return names;
}

// What a flag takes after its `=`, in any case. CLI11 by itself would also
// take any word that starts with a number ("7x", "0x10" for false).
const std::vector<std::string> flag_values = {"true", "false", "yes", "no", "on", "off", "1", "0"};

bool is_flag_value(std::string_view value) {
    return std::ranges::any_of(flag_values, [&](const std::string& taken) {
        return std::ranges::equal(value, taken, [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == b;
        });
    });
}

// A message of a command line the program does not take, and the command
// (or the program) whose usage text follows it.
struct UsageError {
    std::string message;
    const CLI::App* command = nullptr;
};

struct CommandLine {
    CLI::App app{"Shows where a profiled GEMM run spends its cycles and its tile memory.",
                 "vuq-profile"};
    CLI::App* trace = nullptr;
    CLI::App* summary = nullptr;
    CLI::App* memory = nullptr;
    CLI::App* timeline = nullptr;
    CLI::Option* start_up_to_scale = nullptr;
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
        start_up_to_scale =
            timeline
                ->add_flag("--startup-to-scale", timeline_options.start_up_to_scale,
                           "draw the start-up to the scale of the rest of the run, not narrow "
                           "behind a break")
                ->check(CLI::Validator(
                    [](const std::string& value) {
                        return is_flag_value(value) ? std::string() : "not a value of the flag";
                    },
                    ""));
    }

    // `-o -`, and the timeline's `--svg -`: the output goes to standard
    // output, where `trace` writes without `-o`.
    void resolve_standard_output() {
        if (output && output->native() == standard_output_name)
            output.reset();
        if (timeline->parsed() && svg && svg->native() == standard_output_name)
            svg.reset();
    }

    // The message of a command line that CLI11 refuses, in the program's
    // words, and whose usage text follows it. A command after a `--` and an
    // option that nothing has go first: CLI11 reports something else before
    // either, most often that the command, or a word after it, is missing.
    UsageError usage_error(const CLI::ParseError& error, int argc, char** argv) const {
        if (command_after_separator())
            return {"a command must come before --", &app};
        if (std::optional<UsageError> unknown = unknown_option(argc, argv))
            return *unknown;
        if (std::optional<UsageError> misused = misused_option(argc, argv))
            return *misused;
        const CLI::App* about = chosen_command() != nullptr ? chosen_command() : &app;
        std::optional<std::string> message;
        if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr)
            message = option_count(error, *about);
        else if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr)
            message = flag_value();
        else if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr)
            message = unexpected_arguments(argc, argv);
        else if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr)
            message = unknown_command();
        return {message.value_or(vuq::shown_text(error.what())), about};
    }

    // The command that the command line runs, if any.
    const CLI::App* chosen_command() const {
        const std::vector<CLI::App*> commands = app.get_subcommands();
        return commands.empty() ? nullptr : commands.front();
    }

    // A command's name after a `--`: CLI11 reads the words after it as that
    // command's, yet runs no command and reports that one is missing.
    bool command_after_separator() const {
        return chosen_command() == nullptr &&
               !app.get_subcommands([](const CLI::App* command) { return command->parsed(); })
                    .empty();
    }

    // The first word that CLI11 read as an option that neither the program
    // nor its command has, named with the one it is not an option of: the
    // program's words before the command's name (with no command, before the
    // first word that is no option, which stands in its place), then the
    // command's. Words after a `--` are values: CLI11 keeps a `--` among the
    // words that it ends, and the program's words after the command's name
    // follow one that ended the command's.
    std::optional<UsageError> unknown_option(int argc, char** argv) const {
        const CLI::App* command = chosen_command();
        std::vector<std::string> program_words = app.remaining();
        program_words.resize(program_words_before_command(argc, argv));
        if (std::optional<std::string> word = first_option_word(program_words, command == nullptr))
            return UsageError{vuq::shown_word(*word) + " is not an option of " + app.get_name(),
                              &app};
        if (command == nullptr)
            return std::nullopt;
        if (std::optional<std::string> word = first_option_word(command->remaining(), false))
            return UsageError{
                vuq::shown_word(*word) + " is not an option of " + command->get_name(), command};
        return std::nullopt;
    }

    // The first option word up to a `--`, or, `up_to_other_words`, up to the
    // first word that is no option.
    static std::optional<std::string> first_option_word(const std::vector<std::string>& words,
                                                        bool up_to_other_words) {
        for (const std::string& word : words) {
            if (is_option_word(word))
                return option_word_without_value(word);
            if (word == "--" || up_to_other_words)
                break;
        }
        return std::nullopt;
    }

    // The option that CLI11 found without its value at the end of the
    // words. CLI11 names it only in its message: it is the option of which
    // CLI11 would make the same message.
    static std::optional<std::string> option_count(const CLI::Error& error,
                                                   const CLI::App& command) {
        const std::string_view message = error.what();
        for (const CLI::Option* option : command.get_options()) {
            if (message == CLI::ArgumentMismatch::TypedAtLeast(option->get_name(),
                                                               option->get_items_expected_min(),
                                                               option->get_type_name())
                               .what())
                return option_names(*option) + " needs a file name";
        }
        return std::nullopt;
    }

    // A value after `--startup-to-scale=` that the flag does not take.
    std::optional<std::string> flag_value() const {
        const std::vector<std::string>& values = start_up_to_scale->results();
        const auto refused = std::ranges::find_if_not(values, is_flag_value);
        if (refused == values.end())
            return std::nullopt;
        return refused_flag_value(*start_up_to_scale, *refused);
    }

    static std::string refused_flag_value(const CLI::Option& flag, std::string_view value) {
        return fmt::format("{} takes no value, or one of {}; not {}", option_names(flag),
                           fmt::join(flag_values, ", "), vuq::shown_word(value));
    }

    // What CLI11 lets through or tells as something else of the options of
    // the command: first, in the order of the words, an empty value joined on
    // by `=`, for which CLI11 would take the next word or the flag's default,
    // and one of the command's own option words, or the `--` that ends them,
    // in the place of a file name; then an option given more than once.
    std::optional<UsageError> misused_option(int argc, char** argv) const {
        const CLI::App* command = chosen_command();
        if (command == nullptr)
            return std::nullopt;
        if (std::optional<std::string> misread = misread_value(*command, argc, argv))
            return UsageError{*misread, command};
        for (const CLI::Option* option : command->get_options()) {
            if (const std::size_t given = option->count(); given > 1)
                return UsageError{
                    fmt::format("{} is given {}", option_names(*option),
                                given == 2 ? "twice" : fmt::format("{} times", given)),
                    command};
        }
        return std::nullopt;
    }

    // The first value of the command's options that CLI11 would read amiss.
    // Words after a `--` are values; the only flag that takes one is
    // `--startup-to-scale`.
    std::optional<std::string> misread_value(const CLI::App& command, int argc, char** argv) const {
        for (int at = command_word(argc, argv) + 1; at < argc; ++at) {
            const std::string_view word = argv[at];
            if (word == "--")
                break;
            const std::optional<OptionWord> own = own_option(command, word);
            if (!own)
                continue;
            const CLI::Option& option = *own->option;
            const bool flag = option.get_items_expected_max() == 0;
            if (own->joined && own->joined->empty())
                return flag ? refused_flag_value(option, "")
                            : fmt::format("{}: {}", option.get_name(), empty_file_name);
            if (flag || own->joined || at + 1 == argc)
                continue;
            const std::string_view value = argv[++at];
            if (value == "--" || own_option(command, value))
                return fmt::format("{} needs a file name, not {} (a file of that name is {})",
                                   option_names(option), vuq::shown_word(value),
                                   vuq::shown_word(fmt::format("./{}", value)));
        }
        return std::nullopt;
    }

    // The message of a command line without a command: CLI11 keeps the words
    // as extra arguments and reports only that a command is missing. The
    // first word that is no option is a command the program does not have;
    // with none, the words are named, and with no words the commands.
    std::optional<std::string> unknown_command() const {
        if (chosen_command() != nullptr)
            return std::nullopt;
        const std::vector<std::string> words = app.remaining();
        for (const std::string& word : words) {
            if (!word.starts_with('-'))
                return "unknown command: " + vuq::shown_word(word);
        }
        if (std::ranges::all_of(words, [](const std::string& word) { return word == "--"; }))
            return fmt::format("a command is required: {}, {}, {} or {}", trace->get_name(),
                               summary->get_name(), memory->get_name(), timeline->get_name());
        return not_expected(words);
    }

    // Where the chosen command's name is among the words: the program's own
    // options take no value, so its first word of that name.
    int command_word(int argc, char** argv) const {
        const std::string_view name = chosen_command()->get_name();
        return static_cast<int>(std::find(argv + 1, argv + argc, name) - argv);
    }

    // How many of the program's words, kept apart from its command's, come
    // before the command's name; the others follow a `--` that ends the
    // command's words. Without a command, all of them.
    std::size_t program_words_before_command(int argc, char** argv) const {
        const std::size_t words = app.remaining().size();
        if (chosen_command() == nullptr)
            return words;
        return std::min(words, static_cast<std::size_t>(command_word(argc, argv) - 1));
    }

    // The message of arguments that no command takes, every one of them in
    // the order given.
    std::string unexpected_arguments(int argc, char** argv) const {
        const std::vector<std::string> program_words = app.remaining();
        const auto before = static_cast<std::ptrdiff_t>(program_words_before_command(argc, argv));
        std::vector<std::string> words(program_words.begin(), program_words.begin() + before);
        if (const CLI::App* command = chosen_command(); command != nullptr)
            std::ranges::copy(command->remaining(), std::back_inserter(words));
        words.insert(words.end(), program_words.begin() + before, program_words.end());
        return not_expected(words);
    }

    // The words, but for a `--` that ends the options, named as CLI11 names
    // them.
    static std::string not_expected(std::vector<std::string> words) {
        std::erase(words, "--");
        std::string message = words.size() > 1 ? "The following arguments were not expected:"
                                               : "The following argument was not expected:";
        for (const std::string& word : words)
            message += " " + vuq::shown_word(word);
        return message;
    }

    // A command's usage text, or the program's, as --help shows it. The
    // program's help() would show its command's.
    std::string usage(const CLI::App& command) const {
        const std::string name =
            &command == &app ? app.get_name() : app.get_name() + " " + command.get_name();
        return command.get_formatter()->make_help(&command, name, CLI::AppFormatMode::Normal);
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

// Writes a message of the program to standard error as one line. A
// command's failure names its file as already shown for the terminal;
// whatever bytes the rest holds, it reaches the terminal as printable text.
void say(const std::string& message) {
    std::fprintf(stderr, "vuq-profile: %s\n", vuq::escape_controls(message).c_str());
}

// Writes a message of a command line the program does not take, which names
// the user's words as shown words, and the usage text of the command it is
// about.
int refuse(const CommandLine& command_line, const UsageError& error) {
    std::fprintf(stderr, "vuq-profile: %s\n", error.message.c_str());
    std::fputs(command_line.usage(*error.command).c_str(), stderr);
    return usage_status;
}

// The help or the version that the command line asks for, on standard
// output; like any output, one that cannot be written is a failure.
int print_help(const CommandLine& command_line, const CLI::Error& request) {
    std::ostringstream text;
    command_line.app.exit(request, text, text);
    if (const vuq::profile::Outcome printed = vuq::profile::print(text.str()); !printed) {
        say(printed.error().file + ": " + printed.error().what);
        return failure_status;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything opens a file, which would take the place of a closed
    // standard output or error and get the tables or the warnings.
    if (const auto held = vuq::hold_closed_standard_descriptors(); !held) {
        std::fprintf(stderr,
                     "vuq-profile: cannot fill a closed standard descriptor: %s (os error %d)\n",
                     std::strerror(held.error()), held.error());
        return failure_status;
    }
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
                return print_help(command_line, error);
            return refuse(command_line, command_line.usage_error(error, argc, argv));
        }
        if (std::optional<UsageError> misused = command_line.misused_option(argc, argv))
            return refuse(command_line, *misused);
        command_line.resolve_standard_output();
        shown_input = vuq::shown_word(command_line.profile.native());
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
