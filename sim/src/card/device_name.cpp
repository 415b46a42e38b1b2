/*
 * Parses simulated-card device names of the form "sim:<card>?<key>=<value>&..." into a card name
 * and card options. An empty card name becomes the default card. Options set latency, strictness,
 * SRAM fill and thread count, and each fault option adds a Fault. parse_fault looks up the fault
 * kind in kFaults, checks the number of arguments against that kind's syntax, and has set_argument
 * put each argument into the field the kind uses. The first error ends parsing with a message that
 * quotes the offending text.
 */
#include "vuq/sim/device_name.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <limits>
#include <utility>

#include "hex_or_decimal.hpp"
#include "vuq/support/parse_number.hpp"

namespace vuq::sim {
namespace {

constexpr std::string_view kPrefix = "sim:";
// The card used when nothing comes between the prefix and '?'.
constexpr std::string_view kDefaultCard = "vuq0";

// What the arguments of a fault kind are, in order. 'E' an errno, 'N' a
// number, 'S' a signed number; an upper-case letter is required, lower-case
// ('n', 's') optional.
struct FaultSyntax {
    FaultKind kind;
    std::string_view name;
    std::string_view arguments;
};

// Example: "NEns" for ioctl means a required request and errno, then an optional count and an
// optional signed result.
constexpr std::array<FaultSyntax, 27> kFaults{{
    {FaultKind::Open, "open", "E"},
    {FaultKind::Map, "map", "E"},
    {FaultKind::Ioctl, "ioctl", "NEns"},
    {FaultKind::MailboxReply, "mailbox-reply", "N"},
    {FaultKind::MarkStuck, "mark-stuck", "NN"},
    {FaultKind::MarkUpper, "mark-upper", "NN"},
    {FaultKind::AutoloaderStuck, "autoloader-stuck", "N"},
    {FaultKind::BatchStuck, "batch-stuck", "N"},
    {FaultKind::Gs1Raise, "gs1-raise", "N"},
    {FaultKind::SentinelStuck, "sentinel-stuck", ""},
    {FaultKind::InitialSyncStuck, "initial-sync-stuck", ""},
    {FaultKind::Gs2Stuck, "gs2-stuck", "N"},
    {FaultKind::Gs2Raise, "gs2-raise", "SN"},
    {FaultKind::Gs2Auto, "gs2-auto", ""},
    {FaultKind::NoTrap, "no-trap", "n"},
    {FaultKind::CompletionWord, "completion-word", "Nn"},
    {FaultKind::TrapAt, "trap-at", "Nn"},
    {FaultKind::TdiBusy, "tdi-busy", "N"},
    {FaultKind::TdiStatus, "tdi-status", "NN"},
    {FaultKind::StopNever, "stop-never", "NN"},
    {FaultKind::Running, "running", "NN"},
    {FaultKind::WorkerException, "worker-exception", "NNNN"},
    {FaultKind::D2hFlip, "d2h-flip", "NNN"},
    {FaultKind::D2hDrop, "d2h-drop", "N"},
    {FaultKind::H2dFlip, "h2d-flip", "NN"},
    {FaultKind::SramFlip, "sram-flip", "NNNN"},
    {FaultKind::TdiDataFlip, "tdi-data-flip", "NNN"},
}};

struct ErrnoName {
    std::string_view name;
    int value;
};

// The errno names accepted as symbols; any other errno must be given as a number.
constexpr std::array<ErrnoName, 24> kErrnos{{
    {"EPERM", EPERM},         {"ENOENT", ENOENT},
    {"EINTR", EINTR},         {"EIO", EIO},
    {"ENXIO", ENXIO},         {"E2BIG", E2BIG},
    {"EBADF", EBADF},         {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM},       {"EACCES", EACCES},
    {"EFAULT", EFAULT},       {"EBUSY", EBUSY},
    {"EEXIST", EEXIST},       {"ENODEV", ENODEV},
    {"EINVAL", EINVAL},       {"ENFILE", ENFILE},
    {"EMFILE", EMFILE},       {"ENOTTY", ENOTTY},
    {"ENOSPC", ENOSPC},       {"ERANGE", ERANGE},
    {"ENOSYS", ENOSYS},       {"ETIMEDOUT", ETIMEDOUT},
    {"EOVERFLOW", EOVERFLOW}, {"EOPNOTSUPP", EOPNOTSUPP},
}};

std::expected<u64, std::string> parse_number(std::string_view text, u64 limit) {
    auto value = parse_hex_or_decimal(text, limit);
    if (!value)
        return std::unexpected(fmt::format("'{}': {}", text, describe(value.error())));
    return *value;
}

// Accepts only a leading '-'. The magnitude is bounded by the largest i64, so negating it cannot
// overflow, and the smallest i64 cannot be written.
std::expected<i64, std::string> parse_signed(std::string_view text) {
    const bool negative = text.starts_with('-');
    auto magnitude =
        parse_number(negative ? text.substr(1) : text, u64{std::numeric_limits<i64>::max()});
    if (!magnitude)
        return std::unexpected(magnitude.error());
    const auto value = static_cast<i64>(*magnitude);
    return negative ? -value : value;
}

// Names are tried first, then a number up to 4095; 0 is rejected because it is not an error.
std::expected<int, std::string> parse_errno(std::string_view text) {
    for (const ErrnoName& entry : kErrnos) {
        if (entry.name == text)
            return entry.value;
    }
    auto value = parse_number(text, 4095);
    if (!value || *value == 0)
        return std::unexpected(fmt::format("'{}' is not an errno", text));
    return static_cast<int>(*value);
}

// Always returns at least one part: "" gives one empty part, and "a::b" gives "a", "", "b".
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text = text.substr(at + 1);
    }
}

bool card_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Puts argument `position` of a fault of `kind` into its field.
std::expected<void, std::string> set_argument(Fault& fault, usize position, std::string_view text,
                                              char type) {
    // An errno argument goes to fault.error whatever its position.
    if (type == 'E' || type == 'e') {
        auto error = parse_errno(text);
        if (!error)
            return std::unexpected(error.error());
        fault.error = *error;
        return {};
    }
    if (type == 'S' || type == 's') {
        auto value = parse_signed(text);
        if (!value)
            return std::unexpected(value.error());
        // An ioctl's signed argument is its result, which must fit an int; the other signed
        // argument, the first one of gs2-raise, goes to count.
        if (fault.kind == FaultKind::Ioctl) {
            if (*value < std::numeric_limits<int>::min() ||
                *value > std::numeric_limits<int>::max())
                return std::unexpected(fmt::format("'{}': number too large", text));
            fault.result = static_cast<int>(*value);
        } else {
            fault.count = *value;
        }
        return {};
    }
    // Only the ioctl request may be wider than 32 bits, so the cast to word loses nothing for the
    // other arguments.
    const u64 limit = fault.kind == FaultKind::Ioctl && position == 0
                          ? std::numeric_limits<unsigned long>::max()
                          : std::numeric_limits<u32>::max();
    auto parsed = parse_number(text, limit);
    if (!parsed)
        return std::unexpected(parsed.error());
    const u64 value = *parsed;
    const auto word = static_cast<u32>(value);
    switch (fault.kind) {
        case FaultKind::Ioctl:
            // Position 1 of an ioctl is the errno, handled above, so the only other position
            // reaching here is the count of the call, which starts at 1.
            if (position == 0)
                fault.request = value;
            else if (value == 0)
                return std::unexpected("the ioctl count starts at 1");
            else
                fault.nth = word;
            return {};
        case FaultKind::MailboxReply:
        case FaultKind::Gs1Raise:
            fault.value = word;
            return {};
        case FaultKind::MarkStuck:
        case FaultKind::MarkUpper:
            if (position == 0) {
                // Only these two register offsets are accepted as HSP marks.
                if (word != 0x302C && word != 0x3030)
                    return std::unexpected(fmt::format("0x{:x} is not an HSP register", word));
                fault.reg = word;
            } else {
                fault.value = word;
            }
            return {};
        case FaultKind::AutoloaderStuck:
            if (word != 1 && word != 2)
                return std::unexpected("the autoloader command is 1 or 2");
            fault.count = word;
            return {};
        case FaultKind::BatchStuck:
        case FaultKind::Gs2Stuck:
            fault.count = word;
            return {};
        case FaultKind::Gs2Raise:
            fault.value = word;
            return {};
        case FaultKind::NoTrap:
        case FaultKind::TdiBusy:
        case FaultKind::D2hDrop:
            fault.tile = word;
            return {};
        // completion-word takes a word and then a tile; trap-at takes a count and then a tile.
        case FaultKind::CompletionWord:
        case FaultKind::TrapAt:
            if (position == 0 && fault.kind == FaultKind::CompletionWord)
                fault.value = word;
            else if (position == 0)
                fault.count = word;
            else
                fault.tile = word;
            return {};
        case FaultKind::TdiStatus:
            if (position == 0)
                fault.tile = word;
            else if (word == 0 || word > 7)
                return std::unexpected("a TDI failure code is 1 to 7");
            else
                fault.value = word;
            return {};
        case FaultKind::StopNever:
        case FaultKind::Running:
            if (position == 0)
                fault.tile = word;
            else if (word > 6)
                return std::unexpected("a context is 0 to 6");
            else
                fault.context = word;
            return {};
        case FaultKind::WorkerException:
            if (position == 0) {
                fault.tile = word;
            } else if (position == 1) {
                if (word == 0 || word > 6)
                    return std::unexpected("a worker context is 1 to 6");
                fault.context = word;
            } else if (position == 2) {
                if (word > 15)
                    return std::unexpected("an exception code is 0 to 15");
                fault.value = word;
            } else {
                fault.count = word;
            }
            return {};
        // The arguments are tile, address, mask, then count; only sram-flip's syntax has the
        // fourth.
        case FaultKind::D2hFlip:
        case FaultKind::TdiDataFlip:
        case FaultKind::SramFlip:
            if (position == 0)
                fault.tile = word;
            else if (position == 1)
                fault.address = word;
            else if (position == 2)
                fault.mask = word;
            else
                fault.count = word;
            return {};
        case FaultKind::H2dFlip:
            if (position == 0)
                fault.address = word;
            else
                fault.mask = word;
            return {};
        // These kinds have only an errno argument or none, so the argument-count check in
        // parse_fault keeps them from reaching here.
        case FaultKind::Open:
        case FaultKind::Map:
        case FaultKind::SentinelStuck:
        case FaultKind::InitialSyncStuck:
        case FaultKind::Gs2Auto:
            break;
    }
    return std::unexpected("unexpected argument");
}

// Only the first '=' splits the key from the value. A later option of the same key replaces the
// earlier one, while faults accumulate in order; any other key or value is rejected.
std::expected<void, std::string> parse_option(std::string_view option, CardOptions& options) {
    const auto equals = option.find('=');
    if (equals == std::string_view::npos)
        return std::unexpected(fmt::format("option '{}' has no value", option));
    const std::string_view key = option.substr(0, equals);
    const std::string_view value = option.substr(equals + 1);
    if (key == "fault") {
        auto fault = parse_fault(value);
        if (!fault)
            return std::unexpected(fault.error());
        options.faults.push_back(*fault);
    } else if (key == "latency" && (value == "default" || value == "zero")) {
        options.latency = value == "zero" ? Latency::Zero : Latency::Default;
    } else if (key == "strict" && (value == "0" || value == "1")) {
        options.strict = value == "1";
    } else if (key == "sram" && (value == "pattern" || value == "zero")) {
        options.sram = value == "zero" ? SramFill::Zero : SramFill::Pattern;
    } else if (key == "threads" && !value.empty() && !value.starts_with('+') &&
               parse_unsigned(value, 10, 1024)) {
        options.threads = static_cast<u32>(*parse_unsigned(value, 10, 1024));
    } else {
        return std::unexpected(fmt::format("bad option '{}'", option));
    }
    return {};
}

}  // namespace

bool is_sim_path(std::string_view path) {
    return path.starts_with(kPrefix);
}

// A trailing "@n" (n from 1) ties the fault to the nth open. A final "once" or "always" sets how
// often it fires, and once is the default. Example: "tdi-status:3:2:always@2" gives a TdiStatus
// fault for tile 3 with code 2 that fires on every matching instruction during open 2.
std::expected<Fault, std::string> parse_fault(std::string_view definition) {
    Fault fault;
    if (const auto at = definition.rfind('@'); at != std::string_view::npos) {
        auto open = parse_number(definition.substr(at + 1), std::numeric_limits<u32>::max());
        if (!open || *open == 0)
            return std::unexpected(fmt::format("bad open number in fault '{}'", definition));
        fault.open = static_cast<u32>(*open);
        definition = definition.substr(0, at);
    }
    std::vector<std::string_view> parts = split(definition, ':');
    // The size check means a bare "once" is looked up as a fault name and rejected as unknown.
    if (parts.size() > 1 && (parts.back() == "once" || parts.back() == "always")) {
        fault.always = parts.back() == "always";
        parts.pop_back();
    }
    const FaultSyntax* syntax = nullptr;
    for (const FaultSyntax& candidate : kFaults) {
        if (candidate.name == parts.front())
            syntax = &candidate;
    }
    if (syntax == nullptr)
        return std::unexpected(fmt::format("unknown fault '{}'", parts.front()));
    fault.kind = syntax->kind;
    // Optional arguments come last in each syntax, so allowing any count from the required number
    // up to the full length is enough.
    const usize given = parts.size() - 1;
    usize required = 0;
    for (char type : syntax->arguments)
        required += (type >= 'A' && type <= 'Z') ? 1 : 0;
    if (given < required || given > syntax->arguments.size())
        return std::unexpected(fmt::format("fault '{}' takes {} to {} arguments", syntax->name,
                                           required, syntax->arguments.size()));
    for (usize i = 0; i < given; ++i) {
        auto set = set_argument(fault, i, parts[i + 1], syntax->arguments[i]);
        if (!set)
            return std::unexpected(fmt::format("fault '{}': {}", syntax->name, set.error()));
    }
    return fault;
}

// Requires the "sim:" prefix. "sim:" alone gives the default card with default options, while
// "sim:?" fails, because its one empty option has no '='.
std::expected<DeviceName, std::string> parse_device_name(std::string_view path) {
    if (!is_sim_path(path))
        return std::unexpected("not a simulated card's name");
    std::string_view rest = path.substr(kPrefix.size());
    const auto question = rest.find('?');
    const std::string_view card = rest.substr(0, question);
    for (char c : card) {
        if (!card_character(c))
            return std::unexpected(fmt::format("bad card name '{}'", card));
    }
    DeviceName name{card.empty() ? std::string(kDefaultCard) : std::string(card), {}};
    if (question == std::string_view::npos)
        return name;
    for (std::string_view option : split(rest.substr(question + 1), '&')) {
        auto parsed = parse_option(option, name.options);
        if (!parsed)
            return std::unexpected(parsed.error());
    }
    return name;
}

}  // namespace vuq::sim
