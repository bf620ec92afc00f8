/*
 * Gathers the result of each exchange in a repeated run and turns them into the closing summary.
 * Answered exchanges leave their time, failed ones only raise the count of their kind, so the
 * times say nothing about failures.
 */
#include "tools/exchange_stats.h"

#include <algorithm>
#include <utility>

#include "tools/tool_common.h"

namespace tool {

namespace {

// Nearest-rank percentile of sorted values.
uint64_t percentile(const std::vector<uint64_t> &sorted, int p) {
    // Rounds the rank up: of 5 values the median is (250 + 99) / 100 = rank 3, and p90 is rank 5,
    // the largest. The list must not be empty; summary() checks that first.
    size_t rank = (sorted.size() * size_t(p) + 99) / 100;
    return sorted[rank > 0 ? rank - 1 : 0];
}

}  // namespace

void RepeatStats::add(const zr::Exchanged &x, uint64_t ns) {
    ++made_;
    if (x.ok()) {
        answered_ns_.push_back(ns);
    } else {
        ++failures_[zr::failure_kind(x)];
    }
}

std::string RepeatStats::summary() const {
    std::string text = field("answered", std::to_string(answered_ns_.size()) + " of " +
                                             plural(size_t(made_), "exchange"));
    if (answered_ns_.empty()) {
        text += field("time", "no exchange was answered");
    } else {
        std::vector<uint64_t> sorted = answered_ns_;
        std::sort(sorted.begin(), sorted.end());
        text += field("time", "min " + ms_text(sorted.front()) + ", median " +
                                  ms_text(percentile(sorted, 50)) + ", p90 " +
                                  ms_text(percentile(sorted, 90)) + ", max " +
                                  ms_text(sorted.back()) + " (answered exchanges)");
    }
    if (!failures_.empty()) {
        std::vector<std::pair<long, std::string>> by_count;
        // Negated counts make the ascending sort put the most frequent kind first, and equal
        // counts fall in order of name.
        for (const auto &f : failures_) by_count.emplace_back(-f.second, f.first);
        std::sort(by_count.begin(), by_count.end());
        std::string kinds;
        for (size_t i = 0; i < by_count.size(); ++i) {
            kinds +=
                (i > 0 ? ", " : "") + std::to_string(-by_count[i].first) + " " + by_count[i].second;
        }
        text += field("failed", kinds);
    }
    return text;
}

}  // namespace tool
