// Template stubs and bodies. A body keeps a 16-byte frame below m11: word 0 is
// the record cursor, word 1 the body's own return address. Everything that
// differs between instances is read through the cursor, so one body serves
// every instance; an exchange stub consumes the plan address (and maybe the
// activity flag) at the cursor and advances it.
//
// Forward branches are emitted with target 0 and patched once the target's
// word index is known, so the word count never depends on `generated_base`.
#include "codegen/static_template_code.hpp"

#include "codegen/static_codegen_internal.hpp"
#include "vuq/exchange/instructions.hpp"
#include "vuq/runtime/codegen/static_runtime_symbols.hpp"
#include "vuq/support/try.hpp"

namespace vuq::runtime::static_codegen {

using namespace reg;

namespace {

// A `brz` emitted before its target is known.
class ForwardBranch {
  public:
    static Result<ForwardBranch> emit(TileCode& code, u8 reg) {
        ForwardBranch branch(code.words.size(), reg);
        VUQ_TRY(code.brz(reg, 0));
        return branch;
    }

    // Points the branch at the word that comes next.
    Result<void> land_here(TileCode& code, u32 generated_base) const {
        VUQ_TRY_ASSIGN(const u32 target, generated_address(generated_base, code.words.size()));
        VUQ_TRY_ASSIGN(code.words[word_], exchange::encode_brz_m_immediate(reg_, target));
        return {};
    }

  private:
    ForwardBranch(usize word, u8 reg) : word_(word), reg_(reg) {}

    usize word_;
    u8 reg_;
};

Result<void> emit_exchange_patch(TileCode& code, const StaticTemplateStep::Exchange& step,
                                 u32 generated_base) {
    VUQ_TRY(code.ld32(m1, m11, m15, 0));
    if (step.dynamic_sender_offset) {
        VUQ_TRY(code.ld32(m8, m1, m15, 0));  // word address
        VUQ_TRY(code.ld32(m3, m1, m15, 1));  // instruction
        VUQ_TRY(code.add_immediate(m1, m1, 8));
    } else {
        VUQ_TRY(code.ld32(m3, m1, m15, 0));
        VUQ_TRY(code.add_immediate(m1, m1, 4));
    }
    VUQ_TRY(code.st32(m1, m11, m15, 0));
    // A sender instruction is never 0: 0 marks an instance without a patch.
    VUQ_TRY_ASSIGN(const ForwardBranch skip, ForwardBranch::emit(code, m3));
    if (step.dynamic_sender_offset) {
        VUQ_TRY(code.st32(m3, m8, m15, 0));
    } else {
        // The plan address is the next record word; the stub consumes it.
        VUQ_TRY(code.ld32(m8, m1, m15, 0));
        VUQ_TRY(code.st32(m3, m8, m15, *step.sender_word_offset));
    }
    VUQ_TRY(skip.land_here(code, generated_base));
    return {};
}

Result<void> emit_exchange_step(TileCode& code, const StaticTemplateStep::Exchange& step,
                                const TemplateStubs& stubs, u32 generated_base) {
    if (step.sender_word_offset)
        VUQ_TRY(emit_exchange_patch(code, step, generated_base));
    const u32 stub = step.dynamic_active ? stubs.from_record
                     : step.active       ? stubs.active
                                         : stubs.inactive;
    VUQ_TRY(code.call(stub, m9));
    return {};
}

Result<void> emit_compute_step(TileCode& code, const StaticTemplateStep::Compute& step,
                               const SymbolMap& symbols, u32 generated_base) {
    u16 record_words = (step.conditional ? 1 : 0) + (step.dynamic_kernel ? 1 : 0);
    u16 offset = record_words;
    for (const bool dynamic : step.dynamic_operands)
        record_words += dynamic ? 1 : 0;

    if (record_words > 0)
        VUQ_TRY(code.ld32(m1, m11, m15, 0));
    if (step.conditional)
        VUQ_TRY(code.ld32(m0, m1, m15, 0));
    if (step.dynamic_kernel)
        VUQ_TRY(code.ld32(m8, m1, m15, step.conditional ? 1 : 0));
    for (usize k = 0; k < step.operands.size(); ++k) {
        const u8 target = static_cast<u8>(m2 + k);
        if (k < step.dynamic_operands.size() && step.dynamic_operands[k]) {
            VUQ_TRY(code.ld32(target, m1, m15, offset++));
        } else {
            VUQ_TRY(code.setzi(target, step.operands[k]));
        }
    }
    if (record_words > 0) {
        VUQ_TRY(code.add_immediate(m1, m1, 4 * i32{record_words}));
        VUQ_TRY(code.st32(m1, m11, m15, 0));
    }
    std::optional<ForwardBranch> skip;
    if (step.conditional) {
        VUQ_TRY_ASSIGN(skip, ForwardBranch::emit(code, m0));
    }
    if (step.dynamic_kernel) {
        VUQ_TRY_ASSIGN(const u32 back, generated_address(generated_base, code.words.size() + 2));
        VUQ_TRY(code.setzi(m10, back));
        VUQ_TRY(code.branch(m8));
    } else {
        VUQ_TRY_ASSIGN(const u32 kernel, symbol(symbols, kernel_symbol(step.operation)));
        VUQ_TRY(code.call(kernel, m10));
    }
    if (skip)
        VUQ_TRY(skip->land_here(code, generated_base));
    return {};
}

}  // namespace

Result<void> emit_static_template_exchange(TileCode& code, u32 worker_barrier, u32 generated_base,
                                           std::optional<bool> active) {
    VUQ_TRY(code.ld32(m2, m11, m15, 0));
    VUQ_TRY(code.ld32(m8, m2, m15, 0));
    if (active) {
        VUQ_TRY(code.setzi(m0, *active ? 1 : 0));
        VUQ_TRY(code.add_immediate(m2, m2, 4));
    } else {
        VUQ_TRY(code.ld32(m0, m2, m15, 1));
        VUQ_TRY(code.add_immediate(m2, m2, 8));
    }
    VUQ_TRY(code.st32(m2, m11, m15, 0));
    code.instruction(exchange::entry_sync_word);
    // The inactive stub keeps the barrier call; its branch always skips it.
    VUQ_TRY_ASSIGN(const ForwardBranch skip_barrier, ForwardBranch::emit(code, m0));
    VUQ_TRY(code.call(worker_barrier, m7));
    VUQ_TRY(skip_barrier.land_here(code, generated_base));
    // The plan returns through m10 to the branch back into the body.
    VUQ_TRY_ASSIGN(const u32 back, generated_address(generated_base, code.words.size() + 2));
    VUQ_TRY(code.setzi(m10, back));
    VUQ_TRY(code.branch(m8));
    VUQ_TRY(code.branch(m9));
    return {};
}

Result<void> emit_static_template_body(TileCode& code, const StaticTemplatePlan& plan,
                                       const SymbolMap& symbols, const TemplateStubs& stubs,
                                       u32 generated_base) {
    VUQ_TRY(code.add_immediate(m11, m11, -16));
    VUQ_TRY(code.st32(m2, m11, m15, 0));
    VUQ_TRY(code.st32(m9, m11, m15, 1));
    for (const StaticTemplateStep& step : plan.steps) {
        if (const auto* exchange = step.exchange()) {
            VUQ_TRY(emit_exchange_step(code, *exchange, stubs, generated_base));
        } else if (const auto* compute = step.compute()) {
            VUQ_TRY(emit_compute_step(code, *compute, symbols, generated_base));
        }
    }
    VUQ_TRY(code.ld32(m9, m11, m15, 1));
    VUQ_TRY(code.add_immediate(m11, m11, 16));
    VUQ_TRY(code.branch(m9));
    return {};
}

}  // namespace vuq::runtime::static_codegen
