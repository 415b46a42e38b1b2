/*
 * Renders a CompileError as text: display gives a readable message per kind and debug a tagged
 * form, with an Exchange error nesting its cause's matching text.
 */
#include "vuq/compiler/error.hpp"

#include <fmt/format.h>

namespace vuq::compiler {

std::string CompileError::display() const {
    switch (kind_) {
        case Kind::Graph:
            return fmt::format("invalid graph: {}", text_);
        case Kind::Memory:
            return fmt::format("SRAM allocation failed: {}", text_);
        case Kind::Exchange:
            return fmt::format("exchange lowering failed: {}", cause_->display());
    }
    // Reached only when kind_ holds none of the listed kinds; the result is then empty.
    return {};
}

std::string CompileError::debug() const {
    switch (kind_) {
        case Kind::Graph:
            // The {:?} spec writes text_ quoted and escaped.
            return fmt::format("Graph({:?})", text_);
        case Kind::Memory:
            return fmt::format("Memory({:?})", text_);
        case Kind::Exchange:
            return fmt::format("Exchange({})", cause_->debug());
    }
    return {};
}

}  // namespace vuq::compiler
