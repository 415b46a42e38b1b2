#pragma once

#include <expected>
#include <optional>
#include <string>

#include "vuq/exchange/error.hpp"
#include "vuq/support/types.hpp"

namespace vuq::compiler {

// The one error of the graph compiler. Variants in tag order.
class CompileError {
  public:
    enum class Kind : u8 {
        Graph,     // a schedule or configuration that cannot be compiled
        Memory,    // a tile-memory placement that fails or cannot be found
        Exchange,  // an exchange fabric operation failed (the cause)
    };

    static CompileError graph(std::string text) { return {Kind::Graph, std::move(text)}; }
    static CompileError memory(std::string text) { return {Kind::Memory, std::move(text)}; }
    // Implicit so that exchange fabric failures pass through unchanged in content.
    CompileError(exchange::ExchangeError cause) : kind_(Kind::Exchange), cause_(cause) {}

    Kind kind() const { return kind_; }
    // The text of Graph and Memory; empty for Exchange.
    const std::string& text() const { return text_; }
    // The wrapped exchange error of Exchange; nothing for the other variants.
    std::optional<exchange::ExchangeError> cause() const { return cause_; }

    // The message shown to the user, e.g. "invalid graph: GEMM tile index overflow".
    std::string display() const;
    // The variant and its payload, e.g. Memory("...") or Exchange(Tile(1500)).
    std::string debug() const;

    bool operator==(const CompileError&) const = default;

  private:
    CompileError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::optional<exchange::ExchangeError> cause_;
};

template <typename T>
using Result = std::expected<T, CompileError>;

}  // namespace vuq::compiler
