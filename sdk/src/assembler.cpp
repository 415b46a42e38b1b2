/*
 * Turns preprocessed assembly text into a Module in a single pass. run feeds each line to
 * statement, which peels off leading labels and then hands the rest to a directive handler or to
 * instruction encoding. Every handler writes into the section chosen by current_, appending bytes
 * and growing its size, so a label's offset is simply that size at the moment the label is
 * defined. Operands that name a symbol encode as 0 and leave a Fixup at the current offset, while
 * .equ constants live in constants_ and are substituted through lookup. finish runs after the last
 * line, rejects fixups and bindings that name constants, and trims external_order.
 */
#include "assembler.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "expression.hpp"
#include "isa.hpp"
#include "util.hpp"

namespace qub {

// Linear search in definition order; define_label rejects duplicates, so the first match is the
// only one.
const Label* Module::find_label(std::string_view name) const {
    for (const Label& l : labels) {
        if (l.name == name)
            return &l;
    }
    return nullptr;
}

// Names never mentioned by .global, .globl, .weak or .func come back as Local.
Binding Module::binding(std::string_view name) const {
    auto found = bindings.find(std::string(name));
    return found == bindings.end() ? Binding::Local : found->second;
}

namespace {

// Largest value .align accepts; align_directive also requires a power of two.
constexpr std::uint32_t max_alignment = 16;

// The first character must be a name start and every character a name character; the empty string
// is never a name.
bool is_name(std::string_view s) {
    return !s.empty() && is_name_start(s[0]) && std::ranges::all_of(s, is_name_char);
}

// Operands are separated by commas outside parentheses.
std::vector<std::string> split_operands(std::string_view text) {
    std::vector<std::string> out;
    // Blank text yields no operands at all rather than one empty operand.
    if (trim(text).empty())
        return out;
    int depth = 0;
    std::size_t start = 0;
    // Running i up to text.size() inclusive flushes the last operand, so "m1, f(2, 3)" yields "m1"
    // and "f(2, 3)"; an empty slot as in "a,,b" yields an empty middle operand.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || (text[i] == ',' && depth == 0)) {
            out.push_back(trim(text.substr(start, i - start)));
            start = i + 1;
        } else if (text[i] == '(') {
            ++depth;
        } else if (text[i] == ')') {
            --depth;
        }
    }
    return out;
}

// Accepts "m" plus one or two decimal digits, so "m7" gives 7 and "m15" gives 15, while "m" and
// "m123" are not registers; no upper limit on the number is applied here.
std::optional<std::int64_t> register_number(std::string_view text) {
    if (text.size() < 2 || text.size() > 3 || text[0] != 'm')
        return std::nullopt;
    std::int64_t n = 0;
    for (char c : text.substr(1)) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// State carries over between statements and into finish, so one instance serves one run call.
class Assembler {
  public:
    std::expected<Module, Diagnostic> run(std::string_view text) {
        std::size_t line_number = 0;
        while (!text.empty()) {
            ++line_number;
            const auto end = text.find('\n');
            const std::string_view line = text.substr(0, end);
            // A last line without a newline is still processed, and a trailing newline does not
            // produce an extra empty line.
            text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
            if (auto ok = statement(line); !ok) {
                // Stops at the first failing statement, prefixing its 1-based line number; errors
                // from finish carry no line prefix.
                return std::unexpected("line " + std::to_string(line_number) + ": " + ok.error());
            }
        }
        if (auto ok = finish(); !ok)
            return std::unexpected(ok.error());
        return std::move(module_);
    }

  private:
    using Status = std::expected<void, std::string>;

    Status statement(std::string_view line) {
        std::string text = trim(line);
        // Labels come first, possibly several on one line.
        for (;;) {
            // A colon ends a label only when everything before it is a name, so "a: b: nop"
            // defines a and b, while a colon inside operands ends the loop.
            const auto colon = text.find(':');
            if (colon == std::string::npos || !is_name(trim(text.substr(0, colon))))
                break;
            if (auto ok = define_label(trim(text.substr(0, colon))); !ok)
                return ok;
            text = trim(text.substr(colon + 1));
        }
        // A line holding only labels or whitespace emits nothing.
        if (text.empty())
            return {};
        // The mnemonic or directive name ends at the first space or tab; the remainder is split
        // into comma-separated operands.
        const auto space = text.find_first_of(" \t");
        const std::string head = text.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : trim(text.substr(space));
        if (head.starts_with('.'))
            return directive(head, split_operands(rest));
        return instruction(head, split_operands(rest));
    }

    Status directive(const std::string& name, const std::vector<std::string>& args) {
        if (name == ".section")
            return section_directive(args);
        if (name == ".func")
            return func_directive(args);
        // These accept several names; each is also noted in external_order, from which finish
        // drops it again if a label defines it.
        if (name == ".global" || name == ".globl" || name == ".weak") {
            if (args.empty())
                return std::unexpected(name + " needs a name");
            for (const std::string& a : args) {
                if (!is_name(a))
                    return std::unexpected("bad symbol name '" + a + "'");
                // A later directive overwrites an earlier one, so ".weak x" after ".global x"
                // leaves x weak.
                module_.bindings[a] = name == ".weak" ? Binding::Weak : Binding::Global;
                note_external(a);
            }
            return {};
        }
        if (name == ".type")
            return type_directive(args);
        if (name == ".equ" || name == ".set")
            return equ_directive(args);
        if (name == ".align")
            return align_directive(args);
        if (name == ".word")
            return data_directive(args, 4);
        if (name == ".half")
            return data_directive(args, 2);
        if (name == ".byte")
            return data_directive(args, 1);
        if (name == ".zero" || name == ".space")
            return zero_directive(args);
        return std::unexpected("unknown directive " + name);
    }

    Status section_directive(const std::vector<std::string>& args) {
        if (args.empty() || args.size() > 2 || !is_name(args[0])) {
            return std::unexpected(".section needs a name and an optional kind");
        }
        // Without a kind a new section is Text; for an existing section the default is ignored
        // because kind_given is false.
        SectionKind kind = SectionKind::Text;
        if (args.size() == 2) {
            if (args[1] == "text")
                kind = SectionKind::Text;
            else if (args[1] == "data")
                kind = SectionKind::Data;
            else if (args[1] == "rodata")
                kind = SectionKind::Rodata;
            else if (args[1] == "bss")
                kind = SectionKind::Bss;
            else
                return std::unexpected("unknown section kind " + args[1]);
        }
        return enter_section(args[0], kind, args.size() == 2);
    }

    // Reopening a name resumes appending at the end of the existing section; only an explicitly
    // given kind is compared against it.
    Status enter_section(const std::string& name, SectionKind kind, bool kind_given) {
        for (std::size_t i = 0; i < module_.sections.size(); ++i) {
            if (module_.sections[i].name != name)
                continue;
            if (kind_given && module_.sections[i].kind != kind) {
                return std::unexpected("section " + name + " reopened with another kind");
            }
            current_ = i;
            return {};
        }
        // A new section starts with alignment 4, no bytes, size 0 and no fixups.
        module_.sections.push_back(Section{name, kind, 4, {}, 0, {}});
        current_ = module_.sections.size() - 1;
        return {};
    }

    // One routine, one section: the linker keeps exactly the routines that
    // something reaches.
    Status func_directive(const std::vector<std::string>& args) {
        if (args.size() != 1 || !is_name(args[0]))
            return std::unexpected(".func needs one name");
        const std::string& name = args[0];
        // Each routine gets its own section, so ".func main" enters ".text.main".
        if (auto ok = enter_section(".text." + name, SectionKind::Text, true); !ok)
            return ok;
        // A name already declared weak or global keeps that binding; only a Local one is promoted
        // to Global.
        if (module_.binding(name) == Binding::Local)
            module_.bindings[name] = Binding::Global;
        module_.types[name] = SymbolType::Function;
        note_external(name);
        // The label lands at the section's current size, which is 0 unless the same .func section
        // was entered before.
        return define_label(name);
    }

    Status type_directive(const std::vector<std::string>& args) {
        if (args.size() != 2 || !is_name(args[0])) {
            return std::unexpected(".type needs a name and a type");
        }
        // A later .type for the same name overwrites the earlier one.
        if (args[1] == "function")
            module_.types[args[0]] = SymbolType::Function;
        else if (args[1] == "object")
            module_.types[args[0]] = SymbolType::Object;
        else if (args[1] == "notype")
            module_.types[args[0]] = SymbolType::NoType;
        else
            return std::unexpected("unknown symbol type " + args[1]);
        return {};
    }

    Status equ_directive(const std::vector<std::string>& args) {
        if (args.size() != 2 || !is_name(args[0])) {
            return std::unexpected(".equ needs a name and a value");
        }
        // Constants and labels share one namespace; define_label performs the mirror-image check.
        if (module_.find_label(args[0]) || constants_.contains(args[0])) {
            return std::unexpected("symbol " + args[0] + " is already defined");
        }
        // The value must evaluate without symbols, so it can only use constants defined on earlier
        // lines.
        auto value = constant(args[1]);
        if (!value)
            return std::unexpected(value.error());
        constants_[args[0]] = *value;
        return {};
    }

    Status align_directive(const std::vector<std::string>& args) {
        if (args.size() != 1)
            return std::unexpected(".align needs one value");
        auto value = constant(args[0]);
        if (!value)
            return std::unexpected(value.error());
        // Value & (value - 1) is 0 only for powers of two: 8 passes, 12 fails.
        if (*value < 1 || *value > max_alignment || (*value & (*value - 1)) != 0) {
            return std::unexpected(".align must be a power of two up to 16");
        }
        auto section = current_section();
        if (!section)
            return std::unexpected(section.error());
        Section& s = **section;
        const auto a = static_cast<std::uint32_t>(*value);
        // A section's alignment only grows, keeping the strictest .align seen in it.
        s.align = std::max(s.align, a);
        // Pads to the next multiple: size 6 with .align 4 adds (4 - 2) % 4 = 2 bytes, while size 8
        // adds (4 - 0) % 4 = 0.
        return pad((a - s.size % a) % a);
    }

    Status zero_directive(const std::vector<std::string>& args) {
        if (args.size() != 1)
            return std::unexpected(".zero needs one size");
        auto value = constant(args[0]);
        if (!value)
            return std::unexpected(value.error());
        // The upper limit 1 << 24 is 16777216 bytes.
        if (*value < 0 || *value > (1 << 24))
            return std::unexpected(".zero size out of range");
        return pad(static_cast<std::uint32_t>(*value));
    }

    // Bss sections only grow their size; other kinds also append zero bytes, keeping data.size()
    // equal to size.
    Status pad(std::uint32_t bytes) {
        auto section = current_section();
        if (!section)
            return std::unexpected(section.error());
        Section& s = **section;
        if (s.kind != SectionKind::Bss)
            s.data.insert(s.data.end(), bytes, 0);
        s.size += bytes;
        return {};
    }

    Status data_directive(const std::vector<std::string>& args, unsigned width) {
        if (args.empty())
            return std::unexpected("data directive needs a value");
        auto section = current_section();
        if (!section)
            return std::unexpected(section.error());
        Section& s = **section;
        if (s.kind == SectionKind::Bss)
            return std::unexpected("data in a bss section");
        for (const std::string& a : args) {
            auto value = evaluate(a, lookup());
            if (!value)
                return std::unexpected(value.error());
            std::int64_t v = value->constant;
            // A symbolic value is only allowed in a 32-bit word: it is emitted as 0 with a
            // reloc_word fixup at the word's offset, the constant part becoming the addend.
            if (!value->symbol.empty()) {
                if (width != 4)
                    return std::unexpected("only .word can name a symbol");
                add_fixup(s, reloc_word, value->symbol, v);
                v = 0;
            } else if (v < -(std::int64_t{1} << (8 * width - 1)) ||
                       v >= (std::int64_t{1} << (8 * width))) {
                return std::unexpected("value " + a + " does not fit " + std::to_string(width) +
                                       " bytes");
            }
            // Bytes go out least significant first, so -1 in a .half becomes ff ff.
            for (unsigned i = 0; i < width; ++i) {
                s.data.push_back(
                    static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
            }
            // Size grows per value, so a fixup added for the next value gets that value's own
            // offset.
            s.size += width;
        }
        return {};
    }

    Status instruction(const std::string& mnemonic, const std::vector<std::string>& args) {
        const InstructionSpec* desc = find_instruction(mnemonic);
        if (desc == nullptr)
            return std::unexpected("unknown instruction " + mnemonic);
        if (args.size() != desc->operands.size()) {
            return std::unexpected(mnemonic + " takes " + std::to_string(desc->operands.size()) +
                                   " operands");
        }
        auto section = current_section();
        if (!section)
            return std::unexpected(section.error());
        Section& s = **section;
        // Instructions may only go into Text sections.
        if (s.kind != SectionKind::Text)
            return std::unexpected("instruction outside a text section");
        // Data directives can leave a text section at a size that is not a multiple of 4, for
        // example after one .byte; an .align 4 restores it.
        if (s.size % 4 != 0)
            return std::unexpected("instruction is not word-aligned");
        // The word starts from the spec's base bits, and each operand's stored value is ORed in at
        // the position place_operand gives.
        std::uint32_t word = desc->base;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const OperandSpec& op = desc->operands[i];
            auto stored = operand(s, op, args[i]);
            if (!stored)
                return std::unexpected(mnemonic + " operand " + std::to_string(i + 1) + ": " +
                                       stored.error());
            word |= place_operand(op, *stored);
        }
        // Fixups added by operand used s.size before this increment, so they point at this
        // instruction word.
        put32(s.data, word);
        s.size += 4;
        return {};
    }

    // The stored value of one operand; a symbolic one stores 0 and leaves a
    // relocation at the instruction word.
    std::expected<std::uint32_t, std::string> operand(Section& s, const OperandSpec& op,
                                                      const std::string& text) {
        if (op.kind == OperandKind::Register) {
            auto n = register_number(text);
            if (!n)
                return std::unexpected("expected a register, got '" + text + "'");
            return check_operand(op, *n);
        }
        // A register name where a value is expected is rejected rather than being read as a
        // symbol.
        if (register_number(text))
            return std::unexpected("unexpected register " + text);
        auto value = evaluate(text, lookup());
        if (!value)
            return std::unexpected(value.error());
        if (value->symbol.empty())
            return check_operand(op, value->constant);
        // An operand whose spec has relocation 0 cannot refer to a symbol.
        if (op.relocation == 0)
            return std::unexpected("operand must be a constant");
        add_fixup(s, op.relocation, value->symbol, value->constant);
        return 0u;
    }

    void add_fixup(Section& s, std::uint32_t type, const std::string& symbol, std::int64_t addend) {
        // The offset is the section's current size, which is the start of the word about to be
        // written.
        s.fixups.push_back(Fixup{s.size, type, symbol, addend});
        // Every symbol a fixup names is recorded as a possible external; finish later removes
        // those that turn out to be labels.
        note_external(symbol);
    }

    void note_external(const std::string& name) {
        // Linear scan keeps first-use order and drops duplicates.
        if (std::ranges::find(module_.external_order, name) == module_.external_order.end()) {
            module_.external_order.push_back(name);
        }
    }

    Status define_label(const std::string& name) {
        if (module_.find_label(name) || constants_.contains(name)) {
            return std::unexpected("symbol " + name + " is already defined");
        }
        // Names such as "m3" are rejected because operands would read them as registers.
        if (register_number(name))
            return std::unexpected("a register cannot be a label");
        auto section = current_section();
        if (!section)
            return std::unexpected(section.error());
        // Records the section index and the offset the next byte will take.
        module_.labels.push_back(Label{name, current_, (*section)->size});
        return {};
    }

    std::expected<Section*, std::string> current_section() {
        // Before any .section or .func, every statement that emits bytes or defines a label fails
        // here.
        if (module_.sections.empty())
            return std::unexpected("no .section before this statement");
        return &module_.sections[current_];
    }

    std::expected<std::int64_t, std::string> constant(const std::string& text) {
        auto value = evaluate(text, lookup());
        if (!value)
            return std::unexpected(value.error());
        // A name not yet defined as a constant comes back as a symbol, and here that is an error.
        if (!value->symbol.empty())
            return std::unexpected("undefined constant " + value->symbol);
        return value->constant;
    }

    NameLookup lookup() const {
        // The returned function keeps this, so it must not outlive the Assembler; it sees only
        // constants defined so far.
        return [this](std::string_view name) -> std::optional<std::int64_t> {
            auto found = constants_.find(std::string(name));
            if (found == constants_.end())
                return std::nullopt;
            return found->second;
        };
    }

    Status finish() {
        for (const Section& s : module_.sections) {
            for (const Fixup& f : s.fixups) {
                // A name used before its .equ became a fixup; once .equ defines it later, that
                // fixup is reported instead of being patched.
                if (constants_.contains(f.symbol)) {
                    return std::unexpected("constant " + f.symbol + " is used before its .equ");
                }
            }
        }
        // Names that are only constants never reach the object.
        std::erase_if(module_.external_order, [this](const std::string& n) {
            return module_.find_label(n) != nullptr || constants_.contains(n);
        });
        for (const auto& [name, binding] : module_.bindings) {
            // A .global, .weak or .func on a name later made a constant is rejected here.
            if (constants_.contains(name)) {
                return std::unexpected("constant " + name + " cannot be global");
            }
        }
        return {};
    }

    Module module_;
    // Index into module_.sections of the section receiving output; meaningful only once sections
    // is non-empty.
    std::size_t current_ = 0;
    // Values defined by .equ or .set, consulted by lookup during evaluation.
    std::map<std::string, std::int64_t> constants_;
};

}  // namespace

std::expected<Module, Diagnostic> assemble(std::string_view source, const Defines& defines) {
    // Preprocessor errors are returned unchanged, without going through run.
    auto text = preprocess(source, defines);
    if (!text)
        return std::unexpected(text.error());
    return Assembler().run(*text);
}

}  // namespace qub
