#pragma once

// Static templates: instances of one stretch of a tile program share one body
// of generated code. What is equal in every instance is compiled into the
// body; what differs goes into one record of 32-bit words per instance, which
// the body reads at run time through a cursor in its stack frame.

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vuq/compiler/tile_program.hpp"
#include "vuq/runtime/codegen/static_template_region.hpp"
#include "vuq/runtime/error.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime::static_codegen {

// The sender instruction of one exchange step's shared plan: the stored plan
// holds it with its address field cleared, and the template body writes this
// step's own instruction back before the plan runs.
struct StaticPlanPatch {
    u32 word_address = 0;
    u16 word_offset = 0;
    u32 instruction = 0;

    bool operator==(const StaticPlanPatch&) const = default;
};

// One word of an instance record: the word itself, or a symbol whose address
// the packager writes in its place.
struct StaticTemplateRecordWord {
    struct Value {
        u32 word = 0;
        bool operator==(const Value&) const = default;
    };
    struct Symbol {
        std::string name;
        bool operator==(const Symbol&) const = default;
    };

    std::variant<Value, Symbol> value;

    static StaticTemplateRecordWord word(u32 w) { return {Value{w}}; }
    static StaticTemplateRecordWord symbol(std::string name) { return {Symbol{std::move(name)}}; }

    bool operator==(const StaticTemplateRecordWord&) const = default;
};

using StaticTemplateRecord = std::vector<StaticTemplateRecordWord>;

struct StaticTemplateStep {
    struct Exchange {
        // Word offset of the sender instruction to patch (the first instance
        // that has a patch); absent when no instance has one.
        std::optional<u16> sender_word_offset;
        // The instances' offsets differ: each record carries the word address.
        bool dynamic_sender_offset = false;
        // The first instance's exchange is active.
        bool active = false;
        // Instances differ in activity: each record carries the flag.
        bool dynamic_active = false;
        bool operator==(const Exchange&) const = default;
    };
    struct Compute {
        std::string operation;
        // Output address, the two input addresses, then the arguments.
        std::vector<u32> operands;
        // One per operand: its value comes from the record.
        std::vector<bool> dynamic_operands;
        // Instances call different kernels: each record carries the kernel.
        bool dynamic_kernel = false;
        // Some instance has no command here: each record carries a presence flag.
        bool conditional = false;
        bool operator==(const Compute&) const = default;
    };
    struct Idle {
        bool operator==(const Idle&) const = default;
    };

    std::variant<Exchange, Compute, Idle> value;

    const Exchange* exchange() const { return std::get_if<Exchange>(&value); }
    const Compute* compute() const { return std::get_if<Compute>(&value); }

    bool operator==(const StaticTemplateStep&) const = default;
};

struct StaticTemplatePlan {
    std::string name;
    // Step ranges of the instances, ascending, each ending where the next begins.
    std::vector<IndexRange> instance_steps;
    std::vector<u32> record_addresses;
    std::vector<StaticTemplateRecord> records;
    std::vector<StaticTemplateStep> steps;

    bool operator==(const StaticTemplatePlan&) const = default;
};

struct StaticTemplatePlans {
    // In region order.
    std::vector<StaticTemplatePlan> plans;
    // The first address after the last record.
    u32 cursor = 0;
};

// Plans one template per region, placing the instance records from `cursor`
// on. `plan_addresses` and `plan_patches` hold one entry per Exchange step in
// step order.
Result<StaticTemplatePlans> plan_static_templates(
    const compiler::LoweredTileProgram& program, std::span<const u32> plan_addresses,
    std::span<const std::optional<StaticPlanPatch>> plan_patches,
    std::span<const StaticTemplateRegion> regions, u32 cursor);

// The steps whose phases make up `phases`; they must be contiguous.
Result<IndexRange> phase_range_to_step_range(const compiler::LoweredTileProgram& program,
                                             IndexRange phases);

// The phase index of a lowered step of any kind.
u64 step_phase(const compiler::LoweredTileStep& step);

}  // namespace vuq::runtime::static_codegen
