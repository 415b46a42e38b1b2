#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "vuq/support/types.hpp"

namespace vuq::exchange {

// The one error of the exchange fabric library. Variants in tag order.
class ExchangeError {
  public:
    enum class Kind : u8 {
        Tile,           // logical tile out of range (payload: the logical tile)
        DuplicateTile,  // exchange endpoints are not distinct
        Count,          // word count outside 1..=4148 (payload: the count)
        ReceiverSet,    // invalid multicast receiver set
        Schedule,       // not encodable (reason: a constant text)
        Address,        // tile address not encodable (payload: the address)
        HostPacket,     // host exchange address or length not encodable
    };

    static constexpr ExchangeError tile(u16 logical) { return {Kind::Tile, logical, {}}; }
    static constexpr ExchangeError duplicate_tile() { return {Kind::DuplicateTile, 0, {}}; }
    static constexpr ExchangeError count(u32 words) { return {Kind::Count, words, {}}; }
    static constexpr ExchangeError receiver_set() { return {Kind::ReceiverSet, 0, {}}; }
    // `reason` must be a string literal: errors keep only the view.
    static constexpr ExchangeError schedule(std::string_view reason) {
        return {Kind::Schedule, 0, reason};
    }
    static constexpr ExchangeError address(u32 address) { return {Kind::Address, address, {}}; }
    static constexpr ExchangeError host_packet() { return {Kind::HostPacket, 0, {}}; }

    constexpr Kind kind() const { return kind_; }
    // The logical tile, count or address of Tile, Count and Address.
    constexpr u32 value() const { return value_; }
    // The reason of a Schedule error.
    constexpr std::string_view reason() const { return reason_; }

    // The message shown to the user, e.g. "logical tile 1500 is out of range".
    std::string display() const;
    // The variant and its payload, e.g. Tile(1500) or Schedule("setzi operand").
    std::string debug() const;

    constexpr bool operator==(const ExchangeError&) const = default;

  private:
    constexpr ExchangeError(Kind kind, u32 value, std::string_view reason)
        : kind_(kind), value_(value), reason_(reason) {}

    Kind kind_;
    u32 value_;
    std::string_view reason_;
};

// Largest word count of one exchange: 4095 + 53, the largest count whose
// receiver XPIC delay field (count - 53) still fits 12 bits.
inline constexpr u32 exchange_transfer_word_limit = 4148;

template <typename T>
using Result = std::expected<T, ExchangeError>;

}  // namespace vuq::exchange
