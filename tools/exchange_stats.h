// The repeat statistics of `exchange --count`: the times of the answered exchanges and the
// failures by kind.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "frames/exchange.h"

namespace tool {

class RepeatStats {
  public:
    void add(const zr::Exchanged &x, uint64_t ns);
    long made() const { return made_; }
    bool all_answered() const { return failures_.empty(); }
    // "answered 4 of 5 exchanges", the minimum, median, p90 and maximum time of the answered
    // ones (nearest rank), and the failures counted by kind, most frequent first.
    std::string summary() const;

  private:
    long made_ = 0;
    std::vector<uint64_t> answered_ns_;
    std::map<std::string, long> failures_;
};

}  // namespace tool
