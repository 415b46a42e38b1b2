// Timing of the exchange plan rows. A point-to-point sender sends at cycle
// 112 - mux time after the sync, so that its data reaches the receiver's mux
// just as the receiver's first XPIC (113 cycles) ends; a multicast starts late
// enough for its fastest route and each receiver waits for its own route. The
// receive window stays open for exactly the word count, split over XPIC and PIC
// waits whose fields are 12 and 7 bits wide: hence the three body forms.
#include "vuq/exchange/plan_rows.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cassert>
#include <functional>
#include <limits>
#include <vector>

#include "vuq/exchange/instructions.hpp"
#include "vuq/exchange/topology.hpp"
#include "vuq/support/log.hpp"
#include "vuq/support/try.hpp"

namespace vuq::exchange {

namespace {

constexpr u32 first_send_words = 64;
constexpr u32 receive_flags = 0x1'4000;
// XPIC operand of the second receive wait; not a tile id.
constexpr u32 released_mux = 1600;
constexpr i64 largest_multicast_cycle = 4095;
constexpr u32 receive_window_base = 0x5'0000;
constexpr u32 receive_window_last_word = 0x1FFF;

// Appends words to a row; the rows built here never exceed nine words.
class RowWriter {
  public:
    void push(u32 word) {
        assert(size_ < plan_row_words);
        row_[size_++] = word;
    }
    const PlanRow& row() const { return row_; }

  private:
    PlanRow row_{};
    usize size_ = 0;
};

// Twice the receiver's tile row: later rows open their window later.
constexpr u32 receiver_phase(u32 receiver_physical) {
    return (receiver_physical >> 6) * 2;
}

// Sender row shared by both plan kinds; `sender_delay` -1 means no leading
// delay word.
PlanRow sender_row(i64 sender_delay, u32 count, u32 first_direction, u32 off_direction) {
    RowWriter w;
    w.push(entry_sync_word);
    if (sender_delay >= 0)
        w.push(delay(static_cast<u32>(sender_delay)));
    // Cannot fail: count - 1 <= 63, direction <= 3, base word 0.
    w.push(*encode_send(std::min(count, first_send_words) - 1, first_direction, 0));
    if (count > first_send_words)
        w.push(send_off(count - 65, off_direction, 0));
    const i64 trailing = 4 - sender_delay - i64{count};
    if (trailing >= 0)
        w.push(delay(static_cast<u32>(trailing)));
    w.push(return_word);
    return w.row();
}

// The receive waits after the first XPIC, by count form. `flags` is 0 for a
// point-to-point row (patched later) and the receive flags for a multicast.
void push_receive_body(RowWriter& w, u32 count, u32 phase, u32 flags) {
    if (count <= 51) {
        w.push(delay_xpic(count - 1, 0, released_mux));
        w.push(delay_pic(51 - count + phase, 0, 0) | flags);
        w.push(delay(count + 4));
    } else if (count == 52) {
        w.push(delay_pic(phase + 50, 0, 0) | flags);
        w.push(delay_xpic(0, 0, released_mux));
        w.push(delay(56));
    } else {
        w.push(delay_pic(phase + 51, 0, 0) | flags);
        w.push(delay_xpic(count - 53, 0, released_mux));
        w.push(delay(56));
    }
}

// Whether the receivers are distinct and apart from the sender. Exchange
// lowering hands them in ascending order, which needs no copy to check.
bool distinct_tiles(u16 sender, std::span<const u16> receivers) {
    if (std::adjacent_find(receivers.begin(), receivers.end(), std::greater_equal<>{}) ==
        receivers.end()) {
        return !std::binary_search(receivers.begin(), receivers.end(), sender);
    }
    std::vector<u16> tiles(receivers.begin(), receivers.end());
    tiles.push_back(sender);
    std::sort(tiles.begin(), tiles.end());
    return std::adjacent_find(tiles.begin(), tiles.end()) == tiles.end();
}

std::optional<usize> find_return(const PlanRow& row) {
    const auto it = std::find(row.begin(), row.end(), return_word);
    if (it == row.end())
        return std::nullopt;
    return static_cast<usize>(it - row.begin());
}

}  // namespace

Result<void> validate_count(u32 count) {
    if (count < 1 || count > exchange_transfer_word_limit) {
        return std::unexpected(ExchangeError::count(count));
    }
    return {};
}

Result<Plan> Topology::point_to_point(u16 sender_logical, u16 receiver_logical, u32 count) const {
    VUQ_TRY(validate_count(count));
    if (sender_logical == receiver_logical) {
        return std::unexpected(ExchangeError::duplicate_tile());
    }
    VUQ_TRY_ASSIGN(const u32 sender, physical(sender_logical));
    VUQ_TRY_ASSIGN(const u32 receiver, physical(receiver_logical));

    const u32 dir = direction(sender, receiver);
    const i32 mux = time_to_mux(sender, receiver);
    const i64 sender_delay = 111 - i64{mux};
    if (sender_delay < -1 || sender_delay > 0x7'FFFF) {
        return std::unexpected(ExchangeError::schedule("sender delay"));
    }

    Plan plan{};
    plan.sender = sender_row(sender_delay, count, dir, dir);

    RowWriter r;
    r.push(1);  // patch index: the first XPIC learns the source at finalization
    r.push(entry_sync_word);
    r.push(delay_xpic(112, 0, 0));
    push_receive_body(r, count, receiver_phase(receiver), 0);
    r.push(return_word);
    plan.receiver = r.row();

    VUQ_DEBUG("vuq_exchange", "assembled point-to-point exchange",
              log::Field("sender_logical", sender_logical),
              log::Field("receiver_logical", receiver_logical), log::Field("count", count));
    return plan;
}

Result<MulticastPlan> Topology::multicast(u16 sender_logical, std::span<const u16> receiver_logical,
                                          u32 count, u32 schedule_offset) const {
    VUQ_TRY(validate_count(count));
    VUQ_TRY_ASSIGN(const u32 source, physical(sender_logical));

    if (receiver_logical.empty())
        return std::unexpected(ExchangeError::receiver_set());
    // A receiver that is no tile, the sender or another receiver again.
    if (!distinct_tiles(sender_logical, receiver_logical))
        return std::unexpected(ExchangeError::receiver_set());
    // The earliest mux time. Each receiver's physical id and mux time are
    // worked out again below, which costs less than keeping them.
    i32 earliest_mux = std::numeric_limits<i32>::max();
    for (const u16 logical : receiver_logical) {
        const auto id = physical(logical);
        if (!id)
            return std::unexpected(ExchangeError::receiver_set());
        earliest_mux = std::min(earliest_mux, time_to_mux(source, *id));
    }
    const i64 natural_start = std::max<i64>(-i64{earliest_mux}, 0);
    const i64 start = natural_start + i64{schedule_offset};
    if (start > largest_multicast_cycle) {
        return std::unexpected(ExchangeError::schedule("multicast start cycle"));
    }
    const i64 sender_delay = start - 1;
    const u32 first_direction = receiver_logical.size() == 1
                                    ? direction(source, logical_to_physical_[receiver_logical[0]])
                                    : 3;

    MulticastPlan plan{};
    plan.sender = sender_row(sender_delay, count, first_direction, 3);
    plan.receivers.reserve(receiver_logical.size());
    for (const u16 logical : receiver_logical) {
        const u32 receiver = logical_to_physical_[logical];
        const i64 receive_cycle = i64{time_to_mux(source, receiver)} + start;
        if (receive_cycle < 0 || receive_cycle > largest_multicast_cycle) {
            return std::unexpected(ExchangeError::schedule("multicast receive cycle"));
        }
        const u32 phase = receiver_phase(receiver);
        RowWriter r;
        r.push(entry_sync_word);
        r.push(delay_xpic(static_cast<u32>(receive_cycle), 0, source));
        if (count == 1) {
            // The one-cycle XPIC folds into the PIC.
            r.push(delay_pic(phase + 51, 0, 0) | receive_flags);
            r.push(delay(5));
        } else {
            push_receive_body(r, count, phase, receive_flags);
        }
        r.push(return_word);
        plan.receivers.push_back(r.row());
    }

    VUQ_DEBUG("vuq_exchange", "assembled multicast exchange",
              log::Field("sender_logical", sender_logical),
              log::display("receiver_logical", fmt::format("{}", receiver_logical)),
              log::Field("count", count), log::Field("schedule_offset", schedule_offset));
    return plan;
}

Result<PlanRow> finalize_point_receiver(const PlanRow& row, u16 source_physical) {
    const u32 index = row[0];
    if (index >= plan_row_words - 1 || source_physical > 0x1FFF) {
        return std::unexpected(ExchangeError::schedule("point receiver patch index"));
    }
    PlanRow out{};
    std::copy(row.begin() + 1, row.end(), out.begin());
    out[index] = (out[index] & 0xFFFF'E000) | source_physical;
    return out;
}

Result<void> offset_plan(PlanRow& row, u32 cycles) {
    if (cycles == 0)
        return {};
    if (row[0] != entry_sync_word) {
        return std::unexpected(ExchangeError::schedule("plan offset entry"));
    }
    const auto end = find_return(row);
    if (!end)
        return std::unexpected(ExchangeError::schedule("plan offset return"));
    if (*end + 1 >= plan_row_words || cycles > 0x8'0000) {
        return std::unexpected(ExchangeError::schedule("plan offset range"));
    }
    std::copy_backward(row.begin() + 1, row.begin() + static_cast<std::ptrdiff_t>(*end) + 1,
                       row.begin() + static_cast<std::ptrdiff_t>(*end) + 2);
    row[1] = delay(cycles - 1);
    return {};
}

Result<void> patch_sender_address(PlanRow& row, u32 byte_address) {
    if (byte_address % 4 != 0 || byte_address / 4 > 0x3'FFFF) {
        return std::unexpected(ExchangeError::address(byte_address));
    }
    const auto send = std::find_if(row.begin(), row.end(), is_send);
    if (send == row.end())
        return std::unexpected(ExchangeError::address(byte_address));
    *send = (*send & 0xFFE0'0007) | (byte_address / 4) << 3;
    return {};
}

Result<void> patch_receiver_address(PlanRow& row, u32 byte_address) {
    if (byte_address < receive_window_base || byte_address % 4 != 0) {
        return std::unexpected(ExchangeError::address(byte_address));
    }
    const u32 window_word = (byte_address - receive_window_base) / 4;
    if (window_word > receive_window_last_word) {
        return std::unexpected(ExchangeError::address(byte_address));
    }
    const auto pic = std::find_if(row.begin(), row.end(), is_pic);
    if (pic == row.end())
        return std::unexpected(ExchangeError::address(byte_address));
    // Bits 0-12, 14 and 16 hold the window word and the receive flags.
    *pic = (*pic & 0xFFFE'A000) | receive_flags | window_word;
    return {};
}

std::optional<std::pair<usize, u32>> normalize_sender_instruction(std::span<u32> row) {
    const auto send = std::find_if(row.begin(), row.end(), is_send);
    if (send == row.end())
        return std::nullopt;
    const u32 previous = *send;
    *send = previous & 0xFFE0'0007;
    return std::pair{static_cast<usize>(send - row.begin()), previous};
}

}  // namespace vuq::exchange
