#pragma once

// Structured logging: an event is a level, a message and ordered, typed fields,
// emitted under a target (one per library: "vuq_exchange", "vuq_compiler", ...).
//
// Use the VUQ_TRACE / VUQ_DEBUG / VUQ_INFO / VUQ_WARN macros: they evaluate the
// message and field expressions only when the event is enabled for its target,
// so a DEBUG event may carry a whole per-tile map at no cost when DEBUG is off.
//
//   VUQ_INFO("vuq_compiler", "lowered exchanges", vuq::log::Field("phases", n),
//            vuq::log::display("cost", cost_text));
//
// Nothing is printed until an output is installed (`install`); tests observe
// events through `Capture`.

#include <chrono>
#include <concepts>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vuq/support/types.hpp"

namespace vuq::log {

enum class Level : u8 { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN" or "ERROR".
std::string_view level_name(Level level);

// A value shown as it is in text lines (a displayed value); a JSON string.
struct Display {
    std::string text;
    bool operator==(const Display&) const = default;
};

// Text (quoted in text lines), displayed value, integers up to 128 bits,
// floating point and bool.
using Value = std::variant<std::string, Display, u128, i128, double, bool>;

struct Field {
    std::string name;
    Value value;

    Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
    Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
    Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
    Field(std::string_view n, Display v) : name(n), value(std::move(v)) {}
    Field(std::string_view n, bool v) : name(n), value(v) {}
    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>) Field(std::string_view n, T v) : name(n), value(u128{v}) {}
    template <std::signed_integral T>
    Field(std::string_view n, T v) : name(n), value(i128{v}) {}
    Field(std::string_view n, u128 v) : name(n), value(v) {}
    Field(std::string_view n, i128 v) : name(n), value(v) {}
    Field(std::string_view n, double v) : name(n), value(v) {}

    bool operator==(const Field&) const = default;
};

// A field whose value is shown unquoted, as its display text.
inline Field display(std::string_view name, std::string text) {
    return Field(name, Display{std::move(text)});
}

// A field whose value is a path or other outside bytes, shown unquoted, on
// one line and apart from every other path: control characters, bidirectional
// controls and backslashes escaped, and every byte outside well-formed UTF-8
// by its value (`shown_text`).
Field display_path(std::string_view name, std::string_view bytes);

struct Event {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;

    // The value of the first field with this name, if any.
    const Value* field(std::string_view name) const;
};

// A per-target level filter in the syntax of VUQ_LOG: comma-separated
// directives, each a level ("debug"), a target ("vuq_driver", meaning every
// level) or "target=level"; levels are trace, debug, info, warn, error and off,
// in any case. The most specific matching target directive decides.
class Filter {
  public:
    Filter();  // "info" for every target
    static std::optional<Filter> parse(std::string_view directives);
    // The filter from an environment variable (VUQ_LOG by default); unset, not
    // UTF-8 or unparsable means "info".
    static Filter from_environment(const char* variable = "VUQ_LOG");

    bool enabled(Level level, std::string_view target) const;
    // Whether some level of some target passes.
    bool passes_any() const;

  private:
    // Least severe level that passes; nullopt means nothing passes.
    using Threshold = std::optional<Level>;
    Threshold default_;
    std::vector<std::pair<std::string, Threshold>> targets_;
};

enum class Format { Text, Json };

// Where and how events are written.
struct OutputConfig {
    Filter filter;
    Format format = Format::Text;
    bool color = true;  // overridden by NO_COLOR, see below
    std::FILE* stream = stdout;
};

// Whether NO_COLOR asks for text lines without colour codes (set and not
// empty). `install` honours it whatever the configuration says.
bool no_color_requested();

// Installs the process-wide output. Returns false, changing nothing, when one
// is already installed.
bool install(OutputConfig config);

// Whether an event of this level and target would be recorded now.
bool enabled(Level level, std::string_view target);

// The descriptor that the installed output writes its lines to, when its
// filter lets some event through; nothing when no output is installed or
// nothing would be written.
std::optional<int> output_descriptor();

// Records an event; callers normally go through the macros below.
void dispatch(Level level, std::string_view target, std::string message, std::vector<Field> fields);

// The two line formats, without the trailing newline.
std::string format_text(const Event& event, std::chrono::system_clock::time_point time, bool color);
std::string format_json(const Event& event, std::chrono::system_clock::time_point time);
// "2026-12-12T13:53:43.123456Z"
std::string format_timestamp(std::chrono::system_clock::time_point time);

// Collects the events of its lifetime instead of writing them, with its own
// filter (everything by default). Captures nest; the innermost one receives.
class Capture {
  public:
    explicit Capture(Filter filter = *Filter::parse("trace"));
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    const std::vector<Event>& events() const { return events_; }
    // Events with this message, in order.
    std::vector<Event> with_message(std::string_view message) const;

  private:
    friend void dispatch(Level, std::string_view, std::string, std::vector<Field>);
    friend bool enabled(Level, std::string_view);
    Filter filter_;
    std::vector<Event> events_;
    Capture* outer_;
};

}  // namespace vuq::log

#define VUQ_LOG_EVENT(level, target, message, ...)                             \
    do {                                                                       \
        if (::vuq::log::enabled((level), (target))) {                          \
            ::vuq::log::dispatch((level), (target), (message), {__VA_ARGS__}); \
        }                                                                      \
    } while (0)

#define VUQ_TRACE(target, message, ...) \
    VUQ_LOG_EVENT(::vuq::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VUQ_DEBUG(target, message, ...) \
    VUQ_LOG_EVENT(::vuq::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VUQ_INFO(target, message, ...) \
    VUQ_LOG_EVENT(::vuq::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VUQ_WARN(target, message, ...) \
    VUQ_LOG_EVENT(::vuq::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
