/*
 * Filters structured log events and writes each one as a line of text or JSON. A Filter parsed
 * from comma-separated directives holds a default threshold and per-target thresholds. install
 * sets the single process-wide output once, and dispatch formats and flushes every event that
 * output's filter enables. While a Capture lives, it takes events instead: captures stack, and
 * only the innermost one's filter and store are used. Captures must be destroyed in the reverse
 * order of their construction.
 */
#include "vuq/support/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "vuq/support/quote.hpp"
#include "vuq/support/utf8.hpp"

namespace vuq::log {

namespace {

// Stays empty until install succeeds; install never replaces it afterwards.
std::optional<OutputConfig>& installed() {
    static std::optional<OutputConfig> output;
    return output;
}

// Head of the stack of live captures, linked through each one's outer_; null when none is alive.
Capture*& innermost_capture() {
    static Capture* capture = nullptr;
    return capture;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// nullopt: not a level word; inner nullopt: "off".
std::optional<std::optional<Level>> parse_level(std::string_view word) {
    // Case-insensitive, so "WARN" and "Warn" both give Level::Warn.
    std::string w = lower(word);
    if (w == "trace")
        return std::optional<Level>(Level::Trace);
    if (w == "debug")
        return std::optional<Level>(Level::Debug);
    if (w == "info")
        return std::optional<Level>(Level::Info);
    if (w == "warn")
        return std::optional<Level>(Level::Warn);
    if (w == "error")
        return std::optional<Level>(Level::Error);
    if (w == "off")
        return std::optional<std::optional<Level>>(std::optional<Level>());
    return std::nullopt;
}

// One or more letters, digits, '_', ':' or '-': "a::b-c" passes, while "a.b" and "" fail.
bool valid_target(std::string_view t) {
    if (t.empty())
        return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
    });
}

// Matches only whole segments: "net" matches "net" and "net::tcp" but not "network".
bool target_matches(std::string_view pattern, std::string_view target) {
    if (!target.starts_with(pattern))
        return false;
    return target.size() == pattern.size() || target.substr(pattern.size()).starts_with("::");
}

void append_quoted(std::string& out, std::string_view text, bool json) {
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += json ? fmt::format("\\u{:04x}", c) : fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

// Strings are quoted in both formats; Display text is bare in text and quoted in JSON.
void append_value(std::string& out, const Value& value, bool json) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                append_quoted(out, v, json);
            } else if constexpr (std::is_same_v<T, Display>) {
                if (json) {
                    append_quoted(out, v.text, true);
                } else {
                    out += v.text;
                }
            } else if constexpr (std::is_same_v<T, double>) {
                // JSON has no infinities or NaN.
                out += (json && !std::isfinite(v)) ? "null" : fmt::format("{}", v);
            } else {
                // Integers of up to 128 bits and bool read the same in both.
                out += fmt::format("{}", v);
            }
        },
        value);
}

// Unknown levels get "", so no color code is emitted for them.
std::string_view level_color(Level level) {
    switch (level) {
        case Level::Trace:
            return "\x1b[35m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Error:
            return "\x1b[31m";
    }
    return "";
}

}  // namespace

Field display_path(std::string_view name, std::string_view bytes) {
    return display(name, shown_text(bytes));
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
    }
    return "INFO";
}

// Returns the first field with that name, as a pointer into fields.
const Value* Event::field(std::string_view name) const {
    for (const Field& f : fields) {
        if (f.name == name)
            return &f.value;
    }
    return nullptr;
}

// By default, Info and above pass for every target.
Filter::Filter() : default_(Level::Info) {}

std::optional<Filter> Filter::parse(std::string_view directives) {
    Filter filter;
    // Left unset unless a bare level word appears; the last such word wins.
    filter.default_ = std::nullopt;
    bool any_default = false;
    usize start = 0;
    while (start <= directives.size()) {
        usize end = directives.find(',', start);
        if (end == std::string_view::npos)
            end = directives.size();
        std::string_view d = directives.substr(start, end - start);
        start = end + 1;
        if (d.empty())
            continue;
        usize eq = d.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(d)) {
                filter.default_ = *level;
                any_default = true;
            } else if (valid_target(d)) {
                // A bare target passes everything under it, since its level is Trace.
                filter.targets_.emplace_back(std::string(d), Level::Trace);
            } else {
                return std::nullopt;
            }
            continue;
        }
        std::string_view target = d.substr(0, eq);
        // "net=off" gives an unset threshold, which silences that target even where the default
        // would pass it.
        auto level = parse_level(d.substr(eq + 1));
        if (!valid_target(target) || !level)
            return std::nullopt;
        filter.targets_.emplace_back(std::string(target), *level);
    }
    // No directives at all keeps the default; without a bare level only the
    // named targets pass. More specific target directives are tried first.
    if (!any_default && filter.targets_.empty())
        return Filter();
    // Ties keep their written order, and the first match wins. With "net=warn,net::tcp=trace",
    // target "net::tcp::x" gets Trace. With "net=warn,net=debug", Warn applies.
    std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return filter;
}

// An unset, non-UTF-8 or unparsable value falls back to Filter(), which passes Info for every
// target.
Filter Filter::from_environment(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || !is_valid_utf8(value))
        return Filter();
    if (auto filter = parse(value))
        return *filter;
    return Filter();
}

bool Filter::enabled(Level level, std::string_view target) const {
    Threshold threshold = default_;
    for (const auto& [pattern, t] : targets_) {
        if (target_matches(pattern, target)) {
            threshold = t;
            break;
        }
    }
    // An unset threshold rejects every level. That happens for "off", or for a target that matches
    // no pattern when there is no default.
    return threshold.has_value() && level >= *threshold;
}

// False only when no threshold is set anywhere, as for "off" or "off,net=off".
bool Filter::passes_any() const {
    return default_.has_value() || std::ranges::any_of(targets_, [](const auto& target) {
               return target.second.has_value();
           });
}

bool no_color_requested() {
    const char* value = std::getenv("NO_COLOR");
    // NO_COLOR set but empty does not turn color off.
    return value != nullptr && value[0] != '\0';
}

bool install(OutputConfig config) {
    auto& output = installed();
    if (output)
        return false;
    // NO_COLOR overrides the config's own color choice.
    if (no_color_requested())
        config.color = false;
    output = std::move(config);
    return true;
}

bool enabled(Level level, std::string_view target) {
    // A live capture decides alone; the installed filter is not consulted.
    if (Capture* capture = innermost_capture())
        return capture->filter_.enabled(level, target);
    auto& output = installed();
    return output && output->filter.enabled(level, target);
}

std::optional<int> output_descriptor() {
    const auto& output = installed();
    // Gives nothing when no output is installed, when its filter passes no event, or when the
    // stream has no descriptor.
    if (!output || !output->filter.passes_any())
        return std::nullopt;
    const int fd = ::fileno(output->stream);
    if (fd < 0)
        return std::nullopt;
    return fd;
}

void dispatch(Level level, std::string_view target, std::string message,
              std::vector<Field> fields) {
    Event event{level, std::string(target), std::move(message), std::move(fields)};
    // Captured events are stored whole and never written to the stream.
    if (Capture* capture = innermost_capture()) {
        if (capture->filter_.enabled(level, target))
            capture->events_.push_back(std::move(event));
        return;
    }
    auto& output = installed();
    if (!output || !output->filter.enabled(level, target))
        return;
    // Each line is stamped at dispatch time and flushed at once.
    auto now = std::chrono::system_clock::now();
    std::string line = output->format == Format::Json ? format_json(event, now)
                                                      : format_text(event, now, output->color);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), output->stream);
    std::fflush(output->stream);
}

std::string format_timestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    long fraction = static_cast<long>(micros % 1'000'000);
    // Division truncates toward zero, so times before the epoch need borrowing: -1 µs gives
    // seconds -1 and fraction 999999, not 0 and -1.
    if (fraction < 0) {
        fraction += 1'000'000;
        seconds -= 1;
    }
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

std::string format_text(const Event& event, std::chrono::system_clock::time_point time,
                        bool color) {
    std::string line;
    // Right-aligned to five characters, so "INFO" becomes " INFO" and messages line up.
    std::string level = fmt::format("{:>5}", level_name(event.level));
    if (color) {
        // The timestamp is dimmed and the level drawn in its color, with a reset after each.
        line += fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m ", format_timestamp(time),
                            level_color(event.level), level);
    } else {
        line += fmt::format("{} {} ", format_timestamp(time), level);
    }
    line += event.message;
    for (const Field& f : event.fields) {
        line.push_back(' ');
        if (color) {
            line += fmt::format("\x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m", f.name);
        } else {
            line += f.name;
            line.push_back('=');
        }
        append_value(line, f.value, false);
    }
    return line;
}

std::string format_json(const Event& event, std::chrono::system_clock::time_point time) {
    // Produces {"timestamp":...,"level":...,"fields":{"message":...,name:value,...}}, with the
    // event's fields in their order.
    std::string line = "{\"timestamp\":";
    append_quoted(line, format_timestamp(time), true);
    line += ",\"level\":";
    append_quoted(line, level_name(event.level), true);
    line += ",\"fields\":{\"message\":";
    append_quoted(line, event.message, true);
    for (const Field& f : event.fields) {
        line.push_back(',');
        append_quoted(line, f.name, true);
        line.push_back(':');
        append_value(line, f.value, true);
    }
    line += "}}";
    return line;
}

// The destructor restores the pointer saved here, so the previous innermost capture becomes
// current again.
Capture::Capture(Filter filter) : filter_(std::move(filter)), outer_(innermost_capture()) {
    innermost_capture() = this;
}

Capture::~Capture() {
    innermost_capture() = outer_;
}

// Returns copies of the events whose message is exactly equal, in capture order.
std::vector<Event> Capture::with_message(std::string_view message) const {
    std::vector<Event> out;
    for (const Event& e : events_) {
        if (e.message == message)
            out.push_back(e);
    }
    return out;
}

}  // namespace vuq::log
