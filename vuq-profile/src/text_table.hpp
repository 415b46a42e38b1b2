#pragma once

// A table for the terminal whose columns stay apart and aligned whatever
// their entries: each column is as wide as its widest entry needs, and at
// least as wide as the table asks, so that a table of usual figures keeps
// its layout and an unusual figure widens its column instead of running
// into its neighbour. Entries are printable UTF-8 (texts of a file are
// escaped first); a character takes one column.

#include <optional>
#include <string>
#include <vector>

#include "vuq/support/types.hpp"

namespace vuq::profile {

class TextTable {
  public:
    enum class Align { left, right };

    struct Column {
        Align align = Align::right;
        // The width the column keeps when its entries are narrower.
        usize width = 0;
        // Spaces before the column, besides its width.
        usize gap = 0;
        // The heading's alignment, where it differs from the entries'.
        std::optional<Align> heading_align = std::nullopt;
    };

    // Entries are at least this many spaces apart.
    static constexpr usize least_gap = 2;

    explicit TextTable(std::vector<Column> columns) : columns_(std::move(columns)) {}

    // The first row added is the heading.
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

    // The rows, a line each; a last column aligned left is not padded.
    void append_to(std::string& out) const;

  private:
    std::vector<Column> columns_;
    std::vector<std::vector<std::string>> rows_;
};

}  // namespace vuq::profile
