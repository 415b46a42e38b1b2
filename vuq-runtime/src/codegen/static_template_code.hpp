#pragma once

#include <optional>

#include "vuq/runtime/codegen/static_codegen.hpp"
#include "vuq/runtime/codegen/static_templates.hpp"

namespace vuq::runtime::static_codegen {

// Addresses of the three exchange stubs, in emission order.
struct TemplateStubs {
    u32 inactive = 0;
    u32 active = 0;
    u32 from_record = 0;
};

// One exchange stub: eleven words. `active` absent takes the activity from the
// record.
Result<void> emit_static_template_exchange(TileCode& code, u32 worker_barrier, u32 generated_base,
                                           std::optional<bool> active);

// The body of one template.
Result<void> emit_static_template_body(TileCode& code, const StaticTemplatePlan& plan,
                                       const SymbolMap& symbols, const TemplateStubs& stubs,
                                       u32 generated_base);

}  // namespace vuq::runtime::static_codegen
