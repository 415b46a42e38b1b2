/*
 * Parses and evaluates an operand expression in one pass by precedence climbing. binary reads an
 * operand through unary, then takes in each operator whose precedence is at least its bound, and
 * reads the right side with a higher bound so that equal precedences group to the left. apply
 * combines two values and allows a symbol only under + and -. The Parser keeps its position and
 * nesting depth across these calls, and parse requires that the whole text is consumed.
 */
#include "expression.hpp"

#include <cctype>

#include "util.hpp"

namespace qub {

namespace {

using Result = std::expected<Value, std::string>;

// Arithmetic wraps at 64 bits, so no expression can overflow.
std::uint64_t u(std::int64_t v) {
    return static_cast<std::uint64_t>(v);
}
std::int64_t wrap(std::uint64_t v) {
    return static_cast<std::int64_t>(v);
}

class Parser {
  public:
    Parser(std::string_view text, const NameLookup& lookup) : text_(text), lookup_(lookup) {}

    // Text left after the top-level expression is an error: '1 2' stops after 1 and reports
    // "unexpected '2'".
    Result parse() {
        auto v = binary(0);
        if (!v)
            return v;
        skip();
        if (pos_ != text_.size()) {
            return std::unexpected("unexpected '" + std::string(text_.substr(pos_)) + "'");
        }
        return v;
    }

  private:
    struct Op {
        std::string_view token;
        int precedence;
    };

    void skip() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_])))
            ++pos_;
    }

    // Only looks ahead; binary moves past the token. A ')' or the end of text matches no operator,
    // so the enclosing binary call stops there.
    std::optional<Op> peek_operator() {
        skip();
        // Longer tokens first, so that "<<" is not read as "<".
        static constexpr Op ops[] = {{"<<", 7}, {">>", 7}, {"<=", 6}, {">=", 6}, {"==", 5},
                                     {"!=", 5}, {"&&", 1}, {"||", 0}, {"*", 9},  {"/", 9},
                                     {"%", 9},  {"+", 8},  {"-", 8},  {"<", 6},  {">", 6},
                                     {"&", 4},  {"^", 3},  {"|", 2}};
        for (const Op& op : ops) {
            if (text_.substr(pos_).starts_with(op.token))
                return op;
        }
        return std::nullopt;
    }

    // For '1 - 2 - 3' the first '-' has precedence 8 and its right side is read with bound 9,
    // which stops before the second '-', giving (1 - 2) - 3 = -4. In '1 + 2 * 3' the bound 9 still
    // admits '*', giving 7.
    Result binary(int min_precedence) {
        auto left = unary();
        if (!left)
            return left;
        for (;;) {
            auto op = peek_operator();
            if (!op || op->precedence < min_precedence)
                return left;
            pos_ += op->token.size();
            auto right = binary(op->precedence + 1);
            if (!right)
                return right;
            auto combined = apply(op->token, *left, *right);
            if (!combined)
                return combined;
            left = std::move(combined);
        }
    }

    static Result apply(std::string_view op, const Value& a, const Value& b) {
        if (op == "+") {
            // A value carries at most one symbol, so 'a + 4' and '4 + a' both give constant 4 with
            // symbol a, while 'a + b' fails.
            if (!a.symbol.empty() && !b.symbol.empty()) {
                return std::unexpected("cannot add two symbols");
            }
            return Value{wrap(u(a.constant) + u(b.constant)),
                         a.symbol.empty() ? b.symbol : a.symbol};
        }
        if (op == "-") {
            // Only a symbol on the left is kept: 'a - 4' gives -4 with symbol a, while 'a - b' and
            // '4 - a' fail.
            if (!b.symbol.empty())
                return std::unexpected("cannot subtract a symbol");
            return Value{wrap(u(a.constant) - u(b.constant)), a.symbol};
        }
        if (!a.symbol.empty() || !b.symbol.empty()) {
            return std::unexpected("a symbol can only be offset by + or -");
        }
        const std::int64_t x = a.constant;
        const std::int64_t y = b.constant;
        // Both sides are already evaluated, so && and || do not short-circuit: '0 && 1/0' still
        // reports division by zero.
        if ((op == "/" || op == "%") && y == 0)
            return std::unexpected("division by zero");
        if ((op == "<<" || op == ">>") && (y < 0 || y > 63))
            return std::unexpected("bad shift");
        // INT64_MIN / -1 is the one quotient that does not fit in int64.
        if ((op == "/" || op == "%") && x == INT64_MIN && y == -1) {
            return std::unexpected("division overflow");
        }
        if (op == "*")
            return Value{wrap(u(x) * u(y)), {}};
        if (op == "/")
            return Value{x / y, {}};
        if (op == "%")
            return Value{x % y, {}};
        if (op == "<<")
            return Value{wrap(u(x) << y), {}};
        // On a negative x this shifts in sign bits: -8 >> 1 is -4.
        if (op == ">>")
            return Value{x >> y, {}};
        // Comparisons and the logical operators give 1 or 0.
        if (op == "<")
            return Value{x < y, {}};
        if (op == ">")
            return Value{x > y, {}};
        if (op == "<=")
            return Value{x <= y, {}};
        if (op == ">=")
            return Value{x >= y, {}};
        if (op == "==")
            return Value{x == y, {}};
        if (op == "!=")
            return Value{x != y, {}};
        if (op == "&&")
            return Value{x != 0 && y != 0, {}};
        if (op == "||")
            return Value{x != 0 || y != 0, {}};
        if (op == "&")
            return Value{x & y, {}};
        if (op == "^")
            return Value{x ^ y, {}};
        return Value{x | y, {}};
    }

    Result unary() {
        skip();
        if (pos_ >= text_.size())
            return std::unexpected("missing operand");
        const char c = text_[pos_];
        if (c == '-' || c == '~' || c == '+') {
            // Each prefix sign or '(' counts toward a depth of 64, which bounds the recursion that
            // long runs of them cause.
            if (++depth_ > 64)
                return std::unexpected("expression nested too deeply");
            ++pos_;
            auto v = unary();
            --depth_;
            if (!v || c == '+')
                return v;
            if (!v->symbol.empty())
                return std::unexpected("a symbol cannot be negated");
            // Negation goes through unsigned arithmetic, so -INT64_MIN wraps to INT64_MIN.
            return Value{c == '-' ? wrap(0 - u(v->constant)) : ~v->constant, {}};
        }
        if (c == '(') {
            if (++depth_ > 64)
                return std::unexpected("expression nested too deeply");
            ++pos_;
            auto v = binary(0);
            --depth_;
            if (!v)
                return v;
            skip();
            if (pos_ >= text_.size() || text_[pos_] != ')')
                return std::unexpected("missing ')'");
            ++pos_;
            return v;
        }
        if (std::isdigit(static_cast<unsigned char>(c)))
            return number();
        if (is_name_start(c)) {
            const std::size_t start = pos_;
            while (pos_ < text_.size() && is_name_char(text_[pos_]))
                ++pos_;
            const std::string_view name = text_.substr(start, pos_ - start);
            // A name that the lookup answers becomes its constant. Any other name becomes a symbol
            // with constant 0, which + or - can then offset.
            if (auto constant = lookup_(name))
                return Value{*constant, {}};
            return Value{0, std::string(name)};
        }
        return std::unexpected(std::string("unexpected '") + c + "'");
    }

    Result number() {
        int base = 10;
        if (text_.substr(pos_).starts_with("0x") || text_.substr(pos_).starts_with("0X")) {
            base = 16;
            pos_ += 2;
        } else if (text_.substr(pos_).starts_with("0b") || text_.substr(pos_).starts_with("0B")) {
            base = 2;
            pos_ += 2;
        }
        std::uint64_t value = 0;
        std::size_t digits = 0;
        while (pos_ < text_.size()) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text_[pos_])));
            int d = -1;
            if (c >= '0' && c <= '9')
                d = c - '0';
            if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            // Apostrophes between digits are skipped: 1'000 is 1000.
            if (c == '\'') {
                ++pos_;
                continue;
            }
            // A letter that is not a digit of the base ends the loop and then fails the check
            // below: '12ab' and '0b12' are bad numbers.
            if (d < 0 || d >= base)
                break;
            // The check comes before multiplying. Any value up to UINT64_MAX >> 4, times 16 plus
            // 15, still fits, and that also covers bases 2 and 10.
            if (value > (UINT64_MAX >> 4))
                return std::unexpected("number too large");
            value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
            ++digits;
            ++pos_;
        }
        if (digits == 0)
            return std::unexpected("bad number");
        if (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])))) {
            return std::unexpected("bad number");
        }
        // Literals above INT64_MAX are refused; negative values come only from unary minus.
        if (value > static_cast<std::uint64_t>(INT64_MAX))
            return std::unexpected("number too large");
        return Value{static_cast<std::int64_t>(value), {}};
    }

    std::string_view text_;
    // This is a reference, so the lookup must outlive the Parser. evaluate and evaluate_constant
    // meet this by using the Parser only within the call.
    const NameLookup& lookup_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

}  // namespace

std::expected<Value, std::string> evaluate(std::string_view text, const NameLookup& lookup) {
    return Parser(text, lookup).parse();
}

std::expected<std::int64_t, std::string> evaluate_constant(std::string_view text) {
    // This lookup answers no name, so any name in the text ends up as an undefined-name error.
    const NameLookup none = [](std::string_view) { return std::optional<std::int64_t>{}; };
    auto v = evaluate(text, none);
    if (!v)
        return std::unexpected(v.error());
    if (!v->symbol.empty())
        return std::unexpected("undefined name " + v->symbol);
    return v->constant;
}

}  // namespace qub
