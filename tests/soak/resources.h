// The process's memory, descriptors and threads, sampled through a soak: flat means no growth
// past the bounds stated for a run, measured from the end of its warm-up to its last sample.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace soak {

struct Resources {
    long rss_kb = 0;
    long fds = 0;
    long threads = 0;
};
Resources resources_now();

struct Bounds {
    long rss_kb;   // growth of the resident set
    long fds;      // more descriptors than at the baseline (lines being made anew, other readers)
    long threads;  // more threads than at the baseline
};

class Flatness {
  public:
    explicit Flatness(Bounds bounds) : bounds_(bounds) {}
    // The first sample after the warm-up is the baseline; the rest are held to it.
    void sample(bool warmed_up);
    bool flat() const;
    std::string report() const;  // the baseline, the largest values and the bounds

  private:
    mutable std::mutex m_;
    Bounds bounds_;
    bool have_base_ = false;
    Resources base_, max_, last_;
    long samples_ = 0;
};

}  // namespace soak
