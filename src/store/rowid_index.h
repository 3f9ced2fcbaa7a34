#pragma once

#include <cstdint>
#include <vector>

namespace tarnwick {

// Maps row positions of a table to rowids without holding every rowid: only the
// first rowid of each page of rows is kept, so a page of any position is one
// indexed range read, whatever gaps the rowids have. A million rows cost a
// few thousand entries.
class RowidIndex {
public:
    explicit RowidIndex(int pageRows) : pageRows_(pageRows) { }

    void clear();
    // Rows are appended in increasing rowid order.
    void append(std::int64_t rowid);
    // Every rowid from first to first + count - 1, none missing: the page
    // starts follow without reading a single row.
    void assignDense(std::int64_t first, std::int64_t count);

    std::int64_t count() const { return count_; }
    int pageRows() const { return pageRows_; }
    std::int64_t pageCount() const { return std::int64_t(starts_.size()); }
    std::int64_t pageOf(std::int64_t row) const { return row / pageRows_; }
    std::int64_t pageStart(std::int64_t page) const { return starts_[std::size_t(page)]; }
    // Rows held by a page: pageRows for all but the last.
    int rowsInPage(std::int64_t page) const;

private:
    int pageRows_;
    std::int64_t count_ = 0;
    std::vector<std::int64_t> starts_;
};

} // namespace tarnwick
