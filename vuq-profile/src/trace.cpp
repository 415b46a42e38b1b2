#include "vuq/profile/trace.hpp"

#include <nlohmann/json.hpp>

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

    void sample(u32 physical_tile, const package::CycleSampleView& sample) {
        start_event();
        complete_head(sample.operation, step_kind_name(sample.kind), card_process, physical_tile,
                      sample.start_cycle, sample.end_cycle);
        event_ += R"("phase":)";
        append_number(sample.phase);
        event_ += R"(,"epoch":)";
        append_number(sample.epoch);
        event_ += R"(,"local_index":)";
        append_number(sample.local_index);
        event_ += R"(,"kernel":)";
        append_string(sample.kernel);
        for (const package::ProfileMetadataView& entry : sample.metadata) {
            event_ += ',';
            append_string(entry.name);
            event_ += ':';
            append_string(entry.value);
        }
        event_ += "}}";
        finish_event();
    }

    void phase(const PhaseSpan& span, std::string_view name) {
        start_event();
        complete_head(name, "phase", phases_process, span.phase, span.first_start, span.last_end);
        event_ += R"("phase":)";
        append_number(span.phase);
        event_ += R"(,"ends_last_on_tile":)";
        append_number(span.last_tile);
        event_ += "}}";
        finish_event();
    }

  private:
    void start_event() {
        event_.clear();
        if (events_ > 0)
            event_ += ",\n";
    }
    void finish_event() {
        out_.append(event_);
        ++events_;
    }

    // A metadata event with its one argument, a text or a number.
    template <typename Value>
    void metadata(std::string_view name, u32 pid, u32 tid, std::string_view key,
                  const Value& value) {
        start_event();
        event_ += R"({"name":")";
        event_ += name;
        event_ += R"(","ph":"M","pid":)";
        append_number(pid);
        event_ += R"(,"tid":)";
        append_number(tid);
        event_ += R"(,"args":{")";
        event_ += key;
        event_ += R"(":)";
        if constexpr (std::is_same_v<Value, u32>)
            append_number(value);
        else
            append_string(value);
        event_ += "}}";
        finish_event();
    }

    // Everything of a complete event up to its arguments' first member.
    void complete_head(std::string_view name, std::string_view category, u32 pid, u32 tid,
                       u32 start_cycle, u32 end_cycle) {
        event_ += R"({"name":)";
        append_string(name);
        event_ += R"(,"cat":)";
        append_string(category);
        event_ += R"(,"ph":"X","pid":)";
        append_number(pid);
        event_ += R"(,"tid":)";
        append_number(tid);
        const u64 start = time_.steps(start_cycle);
        event_ += R"(,"ts":)";
        time_.append_microseconds(start, event_);
        event_ += R"(,"dur":)";
        time_.append_microseconds(time_.steps(end_cycle) - start, event_);
        event_ += R"(,"args":{)";
    }

    void append_number(u32 value) { fmt::format_to(std::back_inserter(event_), "{}", value); }

    // Texts are UTF-8, as the reader checked; the JSON library escapes them.
    void append_string(std::string_view text) {
        scratch_.get_ref<std::string&>().assign(text);
        event_ += scratch_.dump();
    }

    TextSink& out_;
    CycleTime time_;
    std::string event_;
    nlohmann::json scratch_ = std::string();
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
