#include "text_table.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <string_view>

namespace vuq::profile {
namespace {

// Terminal columns of printable UTF-8: one a character.
usize width_of(std::string_view text) {
    return static_cast<usize>(std::ranges::count_if(
        text, [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

}  // namespace

void TextTable::append_to(std::string& out) const {
    const usize count = columns_.size();
    const auto align_of = [&](usize row, usize column) {
        const Column& c = columns_[column];
        return row == 0 ? c.heading_align.value_or(c.align) : c.align;
    };
    std::vector<usize> widths(count);
    std::vector<usize> gaps(count);
    for (usize c = 0; c < count; ++c) {
        widths[c] = columns_[c].width;
        gaps[c] = columns_[c].gap;
        for (const std::vector<std::string>& row : rows_)
            widths[c] = std::max(widths[c], width_of(row[c]));
    }
    // Each pair of neighbouring columns apart in every row: the padding
    // between two entries is the left one's after it and the right one's
    // before it. Widening a column aligned the same way in every row moves
    // its entries as far from that neighbour in every row, and no nearer
    // to its other one.
    for (usize c = 0; c + 1 < count; ++c) {
        usize closest = std::numeric_limits<usize>::max();
        for (usize r = 0; r < rows_.size(); ++r) {
            const usize after =
                align_of(r, c) == Align::left ? widths[c] - width_of(rows_[r][c]) : 0;
            const usize before =
                align_of(r, c + 1) == Align::right ? widths[c + 1] - width_of(rows_[r][c + 1]) : 0;
            closest = std::min(closest, after + gaps[c + 1] + before);
        }
        if (closest >= least_gap)
            continue;
        const usize short_by = least_gap - closest;
        const Column& right = columns_[c + 1];
        const Column& left = columns_[c];
        if (right.align == Align::right &&
            right.heading_align.value_or(Align::right) == Align::right)
            widths[c + 1] += short_by;
        else if (left.align == Align::left &&
                 left.heading_align.value_or(Align::left) == Align::left)
            widths[c] += short_by;
        else
            gaps[c + 1] += short_by;
    }
    for (usize r = 0; r < rows_.size(); ++r) {
        const std::vector<std::string>& row = rows_[r];
        assert(row.size() == count);
        for (usize c = 0; c < count; ++c) {
            out.append(gaps[c], ' ');
            const usize padding = widths[c] - width_of(row[c]);
            const bool left = align_of(r, c) == Align::left;
            if (!left)
                out.append(padding, ' ');
            out += row[c];
            if (left && c + 1 < count)
                out.append(padding, ' ');
        }
        out += '\n';
    }
}

}  // namespace vuq::profile
