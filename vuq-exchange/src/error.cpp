/*
 * Turns an ExchangeError into text in two forms: a sentence for the user and a
 * variant-with-payload form for debugging. Both switch on the kind and format the payload with
 * fmt. The Count message takes its upper bound from exchange_transfer_word_limit, so it follows
 * that constant.
 */
#include "vuq/exchange/error.hpp"

#include <fmt/format.h>

namespace vuq::exchange {

std::string ExchangeError::display() const {
    switch (kind_) {
        case Kind::Tile:
            return fmt::format("logical tile {} is out of range", value_);
        case Kind::DuplicateTile:
            return "exchange endpoints must be distinct";
        case Kind::Count:
            return fmt::format("exchange count {} is outside 1..={}", value_,
                               exchange_transfer_word_limit);
        case Kind::ReceiverSet:
            return "invalid multicast receiver set";
        case Kind::Schedule:
            return fmt::format("exchange schedule is not encodable: {}", reason_);
        case Kind::Address:
            // The address is shown in hex here but in decimal by debug(), so 0x54000 reads
            // "Address(344064)" there.
            return fmt::format("tile address 0x{:x} is not encodable", value_);
        case Kind::HostPacket:
            return "host exchange address or length is not encodable";
    }
    // Reached only when kind_ holds a value outside the enumerators; it returns an empty string.
    return {};
}

std::string ExchangeError::debug() const {
    switch (kind_) {
        case Kind::Tile:
            return fmt::format("Tile({})", value_);
        case Kind::DuplicateTile:
            return "DuplicateTile";
        case Kind::Count:
            return fmt::format("Count({})", value_);
        case Kind::ReceiverSet:
            return "ReceiverSet";
        case Kind::Schedule:
            // The reason goes inside the quotes as it is, with no escaping.
            return fmt::format("Schedule(\"{}\")", reason_);
        case Kind::Address:
            return fmt::format("Address({})", value_);
        case Kind::HostPacket:
            return "HostPacket";
    }
    return {};
}

}  // namespace vuq::exchange
