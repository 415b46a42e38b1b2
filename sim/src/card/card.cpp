/*
 * This file simulates a card whose public Card methods forward to a State held behind a
 * unique_ptr. State holds the registers, the autoloader and load state, the faults armed at open,
 * a mutex-guarded journal of protocol violations, and an engine that is made on first use.
 * Register loads, stores and ioctls first go through access(). access() applies timed events that
 * are due, then installs marks posted for the next access. An open via attach_descriptor replaces
 * the options and faults. A close is split into release_descriptor, which detaches buffers, and
 * report_release, which journals what was still attached.
 */
#include <fmt/format.h>

#include <algorithm>

#include "card_state.hpp"
#include "vuq/support/log.hpp"

namespace vuq::sim {

using vuq::log::Field;

// Instances 0..7 start at 0x5404 and instances 8..15 start at 0x1B804, each 0x400 apart. For
// example, instance 9 gives 0x1BC04.
u32 xb_address(u32 instance) {
    return instance < 8 ? 0x5404 + 0x400 * instance : 0x1B804 + 0x400 * (instance - 8);
}

Latencies latencies(Latency latency) {
    using std::chrono::microseconds;
    // Zero makes every field of Latencies zero. Otherwise the five values fill its fields in
    // declaration order.
    if (latency == Latency::Zero)
        return {Nanoseconds{0}, Nanoseconds{0}, Nanoseconds{0}, Nanoseconds{0}, Nanoseconds{0}};
    return {microseconds{250}, microseconds{200}, microseconds{50}, microseconds{3},
            microseconds{2}};
}

std::string journal_code_name(JournalCode code) {
    return fmt::format("J{}", static_cast<int>(code));
}

Card::State::State(std::string card_name, Nanoseconds (*clock_function)())
    : name(std::move(card_name)), clock(clock_function) {
    host_memory = make_host_memory(*this);
}

// The warning is logged before the lock is taken. Only the append happens under the journal mutex.
void Card::State::record(JournalCode code, std::string message) {
    VUQ_WARN("vuq_sim", "card protocol violation", Field("card", name),
             Field("code", journal_code_name(code)), Field("what", message));
    std::lock_guard lock(journal_mutex);
    journal.push_back({code, std::move(message)});
}

usize Card::State::journal_size() const {
    std::lock_guard lock(journal_mutex);
    return journal.size();
}

// This only shrinks the journal. A size at or above the current length changes nothing.
void Card::State::truncate_journal(usize size) {
    std::lock_guard lock(journal_mutex);
    if (journal.size() > size)
        journal.erase(journal.begin() + static_cast<std::ptrdiff_t>(size), journal.end());
}

namespace {

// The first fault of `kind` in `faults` that applies now and that `matches`
// accepts; `faults` is the card's list, const or not.
template <typename Faults>
auto find_fault(Faults& faults, u32 open_count, FaultKind kind,
                const std::function<bool(const Fault&)>& matches) {
    // An empty `matches` accepts every fault of the kind that applies under the current open
    // count.
    return std::find_if(faults.begin(), faults.end(), [&](const ArmedFault& armed) {
        return armed.fault.kind == kind && armed.applies(open_count) &&
               (!matches || matches(armed.fault));
    });
}

}  // namespace

// A matched fault is marked spent unless it is `always`. armed() finds the same fault without
// marking it.
std::optional<Fault> Card::State::fire(FaultKind kind,
                                       const std::function<bool(const Fault&)>& matches) {
    const auto found = find_fault(faults, open_count, kind, matches);
    if (found == faults.end())
        return std::nullopt;
    if (!found->fault.always)
        found->spent = true;
    return found->fault;
}

std::optional<Fault> Card::State::armed(FaultKind kind,
                                        const std::function<bool(const Fault&)>& matches) const {
    const auto found = find_fault(faults, open_count, kind, matches);
    if (found == faults.end())
        return std::nullopt;
    return found->fault;
}

EngineOptions Card::State::wanted_engine_options() const {
    EngineOptions wanted = engine_options;
    // SRAM starts as zeros or as kPoisonFill. A thread count of 0 keeps the thread count from
    // engine_options.
    wanted.fill = options.sram == SramFill::Zero ? 0 : kPoisonFill;
    wanted.strict = strict();
    if (options.threads != 0)
        wanted.threads = options.threads;
    return wanted;
}

Engine& Card::State::tiles() {
    // The engine is built on first use from the current options and wired to this card's host
    // memory.
    if (!engine) {
        engine = std::make_unique<Engine>(wanted_engine_options());
        engine->set_host_memory(host_memory.get());
    }
    return *engine;
}

Nanoseconds Card::State::device_time(u64 cycles) const {
    // u128 keeps cycles·1e9 from overflowing. For example, 1000 cycles at a configured clock of
    // 500000000 Hz gives 2000 ns. An unconfigured clock falls back to kDefaultClockHz.
    const u64 hz = registers[kConfigClock / 4] != 0 ? registers[kConfigClock / 4] : kDefaultClockHz;
    return Nanoseconds{static_cast<i64>(u128{cycles} * 1'000'000'000u / hz)};
}

void Card::State::icu_reset() {
    // What needs memory first, so that a reset that cannot get it changes
    // nothing.
    Autoloader fresh_autoloader;
    LoadState fresh_load;
    std::fill(registers.begin(), registers.end(), 0);
    autoloader = std::move(fresh_autoloader);
    gs1 = Mark{};
    gs2 = Mark{};
    raise_gs1_at_next_access.reset();
    raise_gs2_at_next_access.reset();
    gs2_consumptions = 0;
    gs2_stuck_at.reset();
    gs1_posted_at_point.reset();
    startup_mark_seen = false;
    serving_host = false;
    load = std::move(fresh_load);
    std::fill(debug.begin(), debug.end(), DebugBlock{});
    pending_stops.clear();
    // If strictness and thread count are unchanged, the engine is kept and only its memory is
    // refilled. Otherwise it is dropped, and tiles() builds a new one.
    if (engine) {
        // Strictness and threads are the engine's from its start: a reset
        // that changes them starts a new one.
        const EngineOptions& current = engine->options();
        const EngineOptions wanted = wanted_engine_options();
        if (current.strict != wanted.strict || current.threads != wanted.threads)
            engine.reset();
        else
            engine->reset(wanted.fill);
    }
}

void Card::State::apply_due() {
    const Nanoseconds current = now();
    for (Mark* m : {&gs1, &gs2}) {
        // A mark whose clear time is now or earlier drops to 0.
        if (m->clear_at && *m->clear_at <= current) {
            m->value = 0;
            m->clear_at.reset();
        }
    }
    // In place: every register access comes here, and one needs no memory.
    if (!pending_stops.empty()) {
        // Stops that are due are removed. If no engine exists yet, they are dropped without
        // effect.
        std::erase_if(pending_stops, [&](const PendingStop& stop) {
            if (stop.at > current)
                return false;
            if (engine)
                engine->stop_context(stop.tile, stop.context);
            return true;
        });
    }
}

void Card::State::after_run(const RunResult& result, std::string_view what) {
    if (result.budget_exhausted)
        record(JournalCode::J11, fmt::format("device work budget exhausted in {}", what));
}

Card::Card(std::string name, Nanoseconds (*clock)())
    : state_(std::make_unique<State>(std::move(name), clock)) {}

Card::~Card() = default;

const std::string& Card::name() const {
    return state_->name;
}

const CardOptions& Card::options() const {
    return state_->options;
}

void Card::set_hsp_policy(HspPolicy policy,
                          std::function<void(Card&, const HspConsumption&)> hook) {
    state_->policy = policy;
    state_->hook = std::move(hook);
}

std::vector<JournalEntry> Card::journal() const {
    std::lock_guard lock(state_->journal_mutex);
    return state_->journal;
}

void Card::clear_journal() {
    std::lock_guard lock(state_->journal_mutex);
    state_->journal.clear();
}

std::vector<Attachment> Card::attachments() const {
    std::vector<Attachment> out;
    for (const auto& [index, attachment] : state_->attachments)
        out.push_back(attachment);
    return out;
}

bool Card::is_open() const {
    return state_->open;
}
u32 Card::opens() const {
    return state_->open_count;
}

void Card::reset() {
    state_->icu_reset();
}

u32 Card::peek_register(u32 offset) const {
    return state_->registers.at(offset / 4);
}

u64 Card::gs2_consumptions() const {
    return state_->gs2_consumptions;
}

u32 Card::context_state(u32 tile, u32 context) {
    // Each context has two bits. For example, context 3 is bits 6..7.
    return (state_->context_states(tile) >> (2 * context)) & 3;
}

std::optional<u32> Card::read_sram(u32 tile, u32 address) {
    return state_->tiles().read_word(tile, address);
}

bool Card::write_sram(u32 tile, u32 address, u32 value) {
    return state_->tiles().write_word(tile, address, value);
}

Engine& Card::engine() {
    return state_->tiles();
}

HostMemory& Card::host_memory() {
    return *state_->host_memory;
}

void Card::set_engine_options(const EngineOptions& options) {
    state_->engine_options = options;
    // The engine is dropped, so the next tiles() call builds one with these options.
    state_->engine.reset();
}

int Card::attach_descriptor(const CardOptions& options) {
    State& s = *state_;
    // EBUSY is returned as a positive errno value.
    if (s.open)
        return EBUSY;
    // What needs memory first: an open that cannot get it changes nothing.
    CardOptions copied = options;
    std::vector<ArmedFault> faults;
    faults.reserve(options.faults.size());
    for (const Fault& fault : options.faults)
        faults.push_back({fault, false});
    // The open count rises, and options and faults are replaced, before the Open fault can fail
    // the open. A failed open still counts and still leaves its faults armed.
    s.open_count += 1;
    s.options = std::move(copied);
    s.faults = std::move(faults);
    if (auto fault = s.fire(FaultKind::Open))
        return fault->error;
    s.open = true;
    s.vuq_attached = false;
    s.ioctl_step = 0;
    s.ioctl_counts.clear();
    s.attachments.clear();
    s.attachment_generation += 1;
    s.first_attached_after_detach_all.reset();
    s.detach_all_seen = false;
    return 0;
}

usize Card::release_descriptor() {
    State& s = *state_;
    // The count is returned so that report_release can journal it. Registers and load state are
    // left untouched.
    const usize attached = s.attachments.size();
    s.attachments.clear();
    s.attachment_generation += 1;
    s.open = false;
    s.vuq_attached = false;
    return attached;
}

void Card::report_release(usize attached) {
    State& s = *state_;
    if (attached != 0)
        s.record(JournalCode::J10,
                 fmt::format("{} host buffers still attached at close", attached));
    if (vuq::log::enabled(vuq::log::Level::Debug, "vuq_sim")) {
        // The lock is held only to read the journal size for the debug line.
        std::lock_guard lock(s.journal_mutex);
        VUQ_DEBUG("vuq_sim", "card closed", Field("card", s.name),
                  Field("journal_entries", u64{s.journal.size()}));
    }
}

IoctlResult Card::ioctl(unsigned long request, u64 argument) {
    access();
    return state_->ioctl(request, argument);
}

u32 Card::load(u32 offset) {
    access();
    return state_->read_register(offset);
}

void Card::store(u32 offset, u32 value) {
    access();
    state_->write_register(*this, offset, value);
}

void Card::tick() {
    state_->apply_due();
}

void Card::access() {
    State& s = *state_;
    // Due events are applied first. Then a mark posted for this access replaces the current value,
    // keeping its low 16 bits.
    s.apply_due();
    if (s.raise_gs1_at_next_access) {
        s.gs1.value = *s.raise_gs1_at_next_access & 0xFFFF;
        s.raise_gs1_at_next_access.reset();
    }
    if (s.raise_gs2_at_next_access) {
        s.gs2.value = *s.raise_gs2_at_next_access & 0xFFFF;
        s.raise_gs2_at_next_access.reset();
    }
}

std::optional<Fault> Card::take_fault(FaultKind kind) {
    // The fault is fired through fire(), so a fault that is not `always` is spent once taken.
    return state_->fire(kind);
}

}  // namespace vuq::sim
