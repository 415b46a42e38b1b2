#include "vuq/profile/trace.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <type_traits>

#include "vuq/profile/cycle_time.hpp"
#include "vuq/profile/phase_spans.hpp"
#include "vuq/profile/step_kinds.hpp"
#include "vuq/support/try.hpp"

namespace vuq::profile {
namespace {

constexpr u32 card_process = 1;
constexpr u32 phases_process = 2;

// The bytes that may need escaping: those of the characters JSON escapes,
// DEL, and the lead byte of U+0080 to U+00BF, among which the C1 controls.
constexpr std::array<bool, 256> maybe_escaped = [] {
    std::array<bool, 256> bytes{};
    for (usize byte = 0; byte < 0x20; ++byte)
        bytes[byte] = true;
    for (const unsigned char byte : {'"', '\\', '\x7f', '\xc2'})
        bytes[byte] = true;
    return bytes;
}();

// Appends `text` to `out` as a JSON string. Texts are UTF-8, as the reader
// checked, and go out as they are but for what JSON escapes, a quote, a
// backslash and the control characters below U+0020 (by their short forms
// where JSON has one), and the other control characters, DEL and C1 (U+0080
// to U+009F), which JSON lets through but a terminal that shows the trace
// would act on. A long text goes out in pieces, never copied whole.
void append_json_string(TextSink& out, std::string_view text) {
    constexpr usize piece = usize{1} << 16;
    const auto byte_at = [&](usize at) { return static_cast<unsigned char>(text[at]); };
    // Whether the character at `at` goes out escaped.
    const auto escaped = [&](usize at) {
        return maybe_escaped[byte_at(at)] &&
               (byte_at(at) != 0xc2 || (at + 1 < text.size() && byte_at(at + 1) < 0xa0));
    };
    out.append("\"");
    for (usize at = 0; at < text.size();) {
        usize end = at;
        while (end < text.size() && !escaped(end))
            ++end;
        for (usize from = at; from < end; from += piece)
            out.append(text.substr(from, std::min(piece, end - from)));
        if (end == text.size())
            break;
        const unsigned char byte = byte_at(end);
        at = end + 1;
        switch (byte) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            case 0xc2:
                // A C1 control: its second byte is its code point.
                out.format("\\u{:04x}", byte_at(at));
                ++at;
                break;
            default:
                out.format("\\u{:04x}", byte);
        }
    }
    out.append("\"");
}

// Writes the events straight into the sink, piece by piece: an event is as
// long as its texts, which a file may make long.
class TraceWriter {
  public:
    TraceWriter(TextSink& out, u64 clock_hz) : out_(out), time_(clock_hz) {}

    void begin() { out_.append("{\"traceEvents\":[\n"); }
    void end() { out_.append("\n]}\n"); }

    void process(u32 pid, std::string_view name, u32 sort_index) {
        metadata("process_name", pid, 0, "name", name);
        metadata("process_sort_index", pid, 0, "sort_index", sort_index);
    }

    void thread(u32 pid, u32 tid, std::string_view name) {
        metadata("thread_name", pid, tid, "name", name);
        metadata("thread_sort_index", pid, tid, "sort_index", tid);
    }

    // The step's metadata is an object of its own among the arguments, so
    // that no name of it can stand for one of the event's own arguments (the
    // reader refuses a name given twice in one step).
    void sample(u32 physical_tile, const package::CycleSampleView& sample) {
        start_event();
        complete_head(sample.operation, step_kind_name(sample.kind), card_process, physical_tile,
                      sample.start_cycle, sample.end_cycle);
        out_.format(R"("phase":{},"epoch":{},"local_index":{},"kernel":)", sample.phase,
                    sample.epoch, sample.local_index);
        append_json_string(out_, sample.kernel);
        out_.append(R"(,"metadata":{)");
        bool first = true;
        for (const package::ProfileMetadataView& entry : sample.metadata) {
            if (!first)
                out_.append(",");
            first = false;
            append_json_string(out_, entry.name);
            out_.append(":");
            append_json_string(out_, entry.value);
        }
        out_.append("}}}");
        ++events_;
    }

    void phase(const PhaseSpan& span, std::string_view name) {
        start_event();
        complete_head(name, "phase", phases_process, span.phase, span.first_start, span.last_end);
        out_.format(R"("phase":{},"ends_last_on_tile":{}}}}})", span.phase, span.last_tile);
        ++events_;
    }

  private:
    void start_event() {
        if (events_ > 0)
            out_.append(",\n");
    }

    // A metadata event with its one argument, a text or a number.
    template <typename Value>
    void metadata(std::string_view name, u32 pid, u32 tid, std::string_view key,
                  const Value& value) {
        start_event();
        out_.format(R"({{"name":"{}","ph":"M","pid":{},"tid":{},"args":{{"{}":)", name, pid, tid,
                    key);
        if constexpr (std::is_same_v<Value, u32>)
            out_.format("{}", value);
        else
            append_json_string(out_, value);
        out_.append("}}");
        ++events_;
    }

    // Everything of a complete event up to its arguments' first member.
    void complete_head(std::string_view name, std::string_view category, u32 pid, u32 tid,
                       u32 start_cycle, u32 end_cycle) {
        out_.append(R"({"name":)");
        append_json_string(out_, name);
        out_.append(R"(,"cat":)");
        append_json_string(out_, category);
        out_.format(R"(,"ph":"X","pid":{},"tid":{},"ts":)", pid, tid);
        const u64 start = time_.steps(start_cycle);
        number_.clear();
        time_.append_microseconds(start, number_);
        number_ += R"(,"dur":)";
        time_.append_microseconds(time_.steps(end_cycle) - start, number_);
        number_ += R"(,"args":{)";
        out_.append(number_);
    }

    TextSink& out_;
    CycleTime time_;
    std::string number_;
    u64 events_ = 0;
};

}  // namespace

package::Result<void> write_trace(const package::CycleProfileFile& profile, TextSink& out) {
    TraceWriter writer(out, profile.clock_hz());
    const std::vector<u32>& tiles = profile.physical_tiles();
    writer.begin();
    writer.process(card_process, "card", 0);
    for (const u32 tile : tiles)
        writer.thread(card_process, tile, fmt::format("tile {}", tile));
    PhaseSpans phases;
    VUQ_TRY(profile.for_each_sample([&](usize tile, const package::CycleSampleView& sample) {
        phases.add(sample.phase, sample.start_cycle, sample.end_cycle, tiles[tile]);
        writer.sample(tiles[tile], sample);
        return !out.failed();
    }));
    writer.process(phases_process, "phases", 1);
    for (const PhaseSpan& span : phases.spans()) {
        const std::string name = fmt::format("phase {}", span.phase);
        writer.thread(phases_process, span.phase, name);
        writer.phase(span, name);
    }
    writer.end();
    return {};
}

}  // namespace vuq::profile
