#pragma once

// Operand expressions: integers (decimal, 0x, 0b), names, parentheses, unary
// - and ~, and the binary operators of C from * to |. A value is a constant
// plus at most one symbol with a positive sign, which becomes a relocation.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qub {

struct Value {
    std::int64_t constant = 0;
    std::string symbol;  // empty for a plain constant
};

// Answers a name: a constant (an .equ) or nothing, in which case the name is
// a symbol.
using NameLookup = std::function<std::optional<std::int64_t>(std::string_view)>;

std::expected<Value, std::string> evaluate(std::string_view text, const NameLookup& lookup);
std::expected<std::int64_t, std::string> evaluate_constant(std::string_view text);

}  // namespace qub
