#pragma once

// Logical-to-physical tile mapping of the K310 board and the exchange route
// model. A physical id holds the row (0..22) from bit 6 up, the raw column in
// bits 2..5, the lane (low bit of the logical tile) in bit 1 and the low bit of
// the logical block in bit 0.

#include <span>
#include <vector>

#include "vuq/exchange/error.hpp"
#include "vuq/exchange/plan_rows.hpp"
#include "vuq/support/types.hpp"

namespace vuq::exchange {

u16 k310_logical_to_physical(u16 logical);

class Topology {
  public:
    // The K310 preset: 1472 logical tiles.
    static Topology k310();

    usize tile_count() const { return logical_to_physical_.size(); }
    // Physical id of a logical tile, or Tile(logical) when out of range.
    Result<u16> physical(u16 logical) const;
    const std::vector<u16>& logical_to_physical() const { return logical_to_physical_; }

    // The timed rows of one exchange of `count` words between two tiles.
    Result<Plan> point_to_point(u16 sender_logical, u16 receiver_logical, u32 count) const;
    // The timed rows of one send to several tiles, starting `schedule_offset`
    // cycles after the earliest start the routes allow.
    Result<MulticastPlan> multicast(u16 sender_logical, std::span<const u16> receiver_logical,
                                    u32 count, u32 schedule_offset) const;

  private:
    explicit Topology(std::vector<u16> map) : logical_to_physical_(std::move(map)) {}
    std::vector<u16> logical_to_physical_;
};

inline constexpr u16 k310_tile_count = 1472;

// Signed route displacement from source to destination (physical ids).
i32 route_displacement(u32 source, u32 destination);
// Send direction: 1 for a positive displacement, else 2.
u32 direction(u32 source, u32 destination);
// Exchange cycles from the sender's send until the data reaches the
// receiver's mux; may be negative.
i32 time_to_mux(u32 source, u32 destination);

}  // namespace vuq::exchange
