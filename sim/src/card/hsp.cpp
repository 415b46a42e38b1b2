// The HSP mark registers GS1 (0x302c) and GS2 (0x3030). A non-zero host store
// is a token offered at once to the register's consumer: the bootloader
// service while loading, then the tiles (the final mark completes with the
// initial barrier, a later GS1 mark with the next host point, a GS2 mark is
// the acknowledgement of the next host point), or the card itself under the
// auto policy. Consuming a token schedules the register's clear on the virtual
// clock: latency plus the device time the tiles took.

#include <fmt/format.h>

#include "card_state.hpp"
#include "vuq/support/le.hpp"

namespace vuq::sim {

// The token is cleared at once, so a later store is no longer counted as an overrun; the value
// stays in place and only `clear_at` records when, on the virtual clock, the register is to clear.
void Card::State::consume(Mark& m, Nanoseconds answer) {
    m.token = false;
    m.clear_at = now() + answer;
}

void Card::State::store_mark(Card& card, u32 reg, u32 value) {
    Mark& m = mark(reg);
    // Only the low 16 bits count: a store of 0x12345 keeps 0x2345.
    const u32 v = value & 0xFFFF;
    // A store over a live token is journalled whatever it carries (zero withdraws, non-zero
    // overruns), and the new value then replaces the old one.
    if (m.token)
        record(JournalCode::J3,
               fmt::format("HSP register 0x{:x}: {} (0x{:x} over an unconsumed 0x{:x})", reg,
                           v == 0 ? "mark withdrawn" : "mark overrun", v, m.value));
    // Any clear scheduled for the previous token is dropped, so an earlier consumption cannot
    // clear the value stored now.
    m.clear_at.reset();
    m.value = v;
    m.token = v != 0;
    // A zero store offers nothing to a consumer; a matching MarkStuck fault replaces the zero with
    // its own value while the token stays false.
    if (v == 0) {
        if (auto fault = fire(FaultKind::MarkStuck, [&](const Fault& f) { return f.reg == reg; }))
            m.value = fault->value;
        return;
    }
    if (reg == kGs1)
        offer_gs1(card);
    else
        offer_gs2(card);
}

// A MarkUpper fault sets the upper 16 bits from its value and keeps the low half, so the mark's
// own test below still looks at the low 16 bits only.
u32 Card::State::load_mark(u32 reg) {
    Mark& m = mark(reg);
    u32 value = m.value;
    if (auto fault = armed(FaultKind::MarkUpper, [&](const Fault& f) { return f.reg == reg; }))
        value = (value & 0xFFFF) | fault->value << 16;
    // The raise faults below are checked only when the host reads the register as clear.
    if ((value & 0xFFFF) != 0)
        return value;
    if (reg == kGs1 && load.bootloader_active && load.boot_tiles != 0 &&
        load.loaded_tiles == load.boot_tiles) {
        // The last batch's clear is seen: the wait before the sentinel comes next.
        if (auto fault = fire(FaultKind::Gs1Raise))
            raise_gs1_at_next_access = fault->value;
    }
    // Only after at least one consumption and with no clear still pending; `seen` is the index of
    // the last consumption, so after three consumptions a fault with count 2 matches.
    if (reg == kGs2 && gs2_consumptions != 0 && !m.clear_at) {
        const auto seen = static_cast<i64>(gs2_consumptions - 1);
        if (auto fault = fire(FaultKind::Gs2Raise, [&](const Fault& f) { return f.count == seen; }))
            raise_gs2_at_next_access = fault->value;
    }
    return value;
}

void Card::State::offer_gs1(Card& card) {
    if (load.bootloader_active) {
        serve_bootloader();
        return;
    }
    // Under Auto every GS1 mark is a later mark; under Tiles only those after the final mark. The
    // first of them is the startup mark, and a Gs2Raise fault with count -1 targets that moment,
    // putting the low 16 bits of its value into GS2.
    const bool later_mark = policy == HspPolicy::Auto || load.final_mark_consumed;
    if (later_mark && !startup_mark_seen) {
        // The host exchange session's startup mark.
        startup_mark_seen = true;
        if (auto fault = fire(FaultKind::Gs2Raise, [](const Fault& f) { return f.count == -1; }))
            gs2.value = fault->value & 0xFFFF;
    }
    if (policy == HspPolicy::Auto) {
        consume_auto(card, kGs1);
        return;
    }
    if (!load.started)
        return;  // nothing loaded: nobody consumes it
    if (!load.final_mark_consumed) {
        try_final_mark();
        return;
    }
    // The mark waits: the count of completed host points is noted, and `retry_tokens` consumes it
    // once that count has grown.
    gs1_posted_at_point = tiles().host_points_completed();
}

void Card::State::try_final_mark() {
    // Once InitialSyncStuck has fired, this flag stays set, so every later retry returns here and
    // the final mark is never consumed.
    if (load.final_mark_stuck)
        return;
    if (fire(FaultKind::InitialSyncStuck)) {
        load.final_mark_stuck = true;
        return;
    }
    if (tiles().barrier_generations() == 0)
        return;  // not every tile has reached the initial barrier
    // The clear comes after the barrier latency plus the device time of the sentinel's cycles.
    consume(gs1, latency().barrier + device_time(load.sentinel_cycles));
    load.final_mark_consumed = true;
    if (strict()) {
        guard_parked("the final mark");
        if (gs1.value != load.batches_served)
            record(JournalCode::J5,
                   fmt::format("final mark {} after {} batches", gs1.value, load.batches_served));
    }
}

void Card::State::offer_gs2(Card& card) {
    if (policy == HspPolicy::Auto) {
        consume_auto(card, kGs2);
        return;
    }
    if (!load.started)
        return;
    // The index this consumption will get; `complete_gs2` increments the counter.
    const u64 number = gs2_consumptions;
    if (gs2_held(number))
        return;
    Engine& engine = tiles();
    if (auto fault = fire(FaultKind::WorkerException,
                          [&](const Fault& f) { return f.count == static_cast<i64>(number); }))
        engine.inject_worker_exception(fault->tile, fault->context, static_cast<u8>(fault->value));
    // From the second consumption on, the card counts as serving the host, which the strict check
    // in host memory reads use.
    serving_host = number >= 1;
    const HostAck ack = engine.offer_host_ack();
    after_run(ack.run, fmt::format("GS2 consumption {}", number));
    // When the tiles do not take the acknowledgement, the token stays set and `retry_tokens`
    // offers it again after the next completion.
    if (ack.consumed) {
        complete_gs2(card, ack.run.cycles);
        return;
    }
    // A Gs2Auto fault completes the mark with no device time when no tile has arrived at a host
    // point.
    if (armed(FaultKind::Gs2Auto) && engine.host_point_arrivals() == 0)
        complete_gs2(card, 0);
}

void Card::State::complete_gs2(Card& card, u64 cycles) {
    // Post-increment: `number` is this consumption's own index, starting at 0.
    const u64 number = gs2_consumptions++;
    consume(gs2, latency().barrier + device_time(cycles));
    if (strict() && number == 0) {
        xb_controls_are(kXbSecondary, "the session start");
        if (load.ccsr_before_guard && registers[kCcsr / 4] != *load.ccsr_before_guard)
            record(JournalCode::J7, fmt::format("CCSR is 0x{:x} at the session start, was 0x{:x}",
                                                registers[kCcsr / 4], *load.ccsr_before_guard));
    }
    if (strict() && number == 1 && first_attached_after_detach_all) {
        const u8* command = host_bytes(*first_attached_after_detach_all, 0, 4);
        if (command != nullptr && load_le32({command, 4}, 0) != 0)
            record(JournalCode::J8, fmt::format("command word 0x{:x} at the first call",
                                                load_le32({command, 4}, 0)));
    }
    gs2_consumed_faults(number);
    // `consume` has just cleared the GS2 token, so this retry cannot re-offer the same mark; it
    // may consume a waiting GS1 mark.
    retry_tokens(card);
}

bool Card::State::gs2_held(u64 number) {
    // Once a Gs2Stuck fault fires for a consumption, `gs2_stuck_at` keeps it held on every later
    // offer without firing again.
    if (gs2_stuck_at == number)
        return true;
    if (!fire(FaultKind::Gs2Stuck,
              [&](const Fault& f) { return f.count == static_cast<i64>(number); }))
        return false;
    gs2_stuck_at = number;
    return true;
}

void Card::State::gs2_consumed_faults(u64 number) {
    // Trap-at and sram-flip faults act in the order they were armed.
    fire_each(
        [&](const Fault& fault) {
            return (fault.kind == FaultKind::TrapAt || fault.kind == FaultKind::SramFlip) &&
                   fault.count == static_cast<i64>(number);
        },
        [&](const Fault& fault) {
            Engine& engine = tiles();
            if (fault.kind == FaultKind::TrapAt) {
                engine.force_completion_trap(fault.tile);
            } else if (auto word = engine.read_word(fault.tile, fault.address)) {
                engine.write_word(fault.tile, fault.address, *word ^ fault.mask);
            }
        });
}

void Card::State::consume_auto(Card& card, u32 reg) {
    Mark& m = mark(reg);
    // GS1 consumptions carry number 0; only GS2 consumptions are counted. The clear here costs the
    // barrier latency only, and the hook sees the value before any fault acts.
    HspConsumption consumption{reg, m.value, 0};
    if (reg == kGs2) {
        if (gs2_held(gs2_consumptions))
            return;
        consumption.number = gs2_consumptions++;
    }
    consume(m, latency().barrier);
    if (hook)
        hook(card, consumption);
    if (reg == kGs2)
        gs2_consumed_faults(consumption.number);
}

void Card::State::retry_tokens(Card& card) {
    // Under Auto every token is consumed when offered, so there is nothing to retry.
    if (policy != HspPolicy::Tiles || !load.started)
        return;
    if (gs1.token) {
        if (!load.final_mark_consumed) {
            try_final_mark();
        } else if (gs1_posted_at_point && tiles().host_points_completed() > *gs1_posted_at_point) {
            consume(gs1, latency().barrier);
            gs1_posted_at_point.reset();
        }
    }
    // The held consumption is not offered again; any other waiting GS2 token is.
    if (gs2.token && gs2_stuck_at != gs2_consumptions)
        offer_gs2(card);
}

}  // namespace vuq::sim
