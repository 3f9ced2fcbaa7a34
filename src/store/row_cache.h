#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include <QVariant>

namespace tarnwick {

using Row = std::vector<QVariant>;
using RowPage = std::vector<Row>;

// Keeps the few pages of rows a view has looked at lately, so scrolling a
// table of millions of rows holds a bounded number of them in memory.
class RowCache {
public:
    explicit RowCache(std::size_t maxPages) : maxPages_(maxPages ? maxPages : 1) { }

    // The page if held; marks it as the most recently used.
    const RowPage* find(std::int64_t page);
    const RowPage& insert(std::int64_t page, RowPage rows);
    void erase(std::int64_t page);
    void clear();

    std::size_t size() const { return pages_.size(); }

private:
    struct Entry {
        RowPage rows;
        std::list<std::int64_t>::iterator use;
    };
    std::size_t maxPages_;
    std::list<std::int64_t> uses_; // most recent first
    std::unordered_map<std::int64_t, Entry> pages_;
};

} // namespace tarnwick
