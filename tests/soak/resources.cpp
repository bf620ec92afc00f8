/*
 * Takes a snapshot of the process from /proc and holds later snapshots to a baseline. The first
 * warmed-up sample becomes both the baseline and the starting maximum; later ones only raise the
 * maxima, field by field, so a short peak still counts after it has passed. The verdict and the
 * report read those values under the same mutex the sampling takes, so they can run beside a
 * sampling thread.
 */
#include "tests/soak/resources.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace soak {

Resources resources_now() {
    Resources r;
    if (FILE *f = fopen("/proc/self/status", "re")) {
        char line[256];
        while (fgets(line, sizeof line, f)) {
            if (strncmp(line, "VmRSS:", 6) == 0) r.rss_kb = strtol(line + 6, nullptr, 10);
            if (strncmp(line, "Threads:", 8) == 0) r.threads = strtol(line + 8, nullptr, 10);
        }
        fclose(f);
    }
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') r.fds++;
        closedir(d);
        // With three descriptors open, the listing shows four, since opendir holds one itself;
        // this brings the count back to three.
        r.fds--;  // the listing's own
    }
    return r;
}

void Flatness::sample(bool warmed_up) {
    Resources now = resources_now();
    std::lock_guard<std::mutex> lock(m_);
    last_ = now;
    if (!warmed_up) return;
    if (!have_base_) {
        have_base_ = true;
        base_ = max_ = now;
        return;
    }
    samples_++;
    max_.rss_kb = std::max(max_.rss_kb, now.rss_kb);
    max_.fds = std::max(max_.fds, now.fds);
    max_.threads = std::max(max_.threads, now.threads);
}

bool Flatness::flat() const {
    std::lock_guard<std::mutex> lock(m_);
    // Growth equal to the bound still passes: from 5000 kB, a bound of 4096 allows a peak of 9096.
    // Without a baseline the answer is false.
    return have_base_ && max_.rss_kb - base_.rss_kb <= bounds_.rss_kb &&
           max_.fds - base_.fds <= bounds_.fds && max_.threads - base_.threads <= bounds_.threads;
}

std::string Flatness::report() const {
    std::lock_guard<std::mutex> lock(m_);
    if (!have_base_) return "no sample after the warm-up";
    char t[400];
    snprintf(t, sizeof t,
             "RSS %ld kB at the baseline, at most %ld (%+ld, bound +%ld), last %ld; descriptors "
             "%ld, at most %ld "
             "(bound +%ld), last %ld; threads %ld, at most %ld (bound +%ld), last %ld; %ld samples",
             base_.rss_kb, max_.rss_kb, max_.rss_kb - base_.rss_kb, bounds_.rss_kb, last_.rss_kb,
             base_.fds, max_.fds, bounds_.fds, last_.fds, base_.threads, max_.threads,
             bounds_.threads, last_.threads, samples_);
    return t;
}

}  // namespace soak
