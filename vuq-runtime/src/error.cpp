/*
 * Builds the fixed message for a failed integer conversion, and renders an error as text: a stored
 * string as it is, any other held error through its own `display()`.
 */
#include "vuq/runtime/error.hpp"

namespace vuq::runtime {

RuntimeError RuntimeError::integer_conversion() {
    return message("out of range integral type conversion attempted");
}

std::string RuntimeError::display() const {
    return std::visit(
        [](const auto& v) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
                return v;
            } else {
                return v.display();
            }
        },
        value_);
}

}  // namespace vuq::runtime
