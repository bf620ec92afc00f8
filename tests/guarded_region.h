// Test memory with a PROT_NONE page right behind it, to catch reads and writes past a buffer.
#pragma once

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zrtest {

// Memory whose last usable byte sits right before a PROT_NONE page, so a routine that reads or
// writes one byte more than it may dies with SIGSEGV at the faulty access.
class GuardedRegion {
  public:
    explicit GuardedRegion(size_t capacity) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        usable_ = (capacity + page - 1) / page * page;
        if (usable_ == 0) usable_ = page;
        void *p = mmap(nullptr, usable_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        if (p == MAP_FAILED) return;
        base_ = static_cast<unsigned char *>(p);
        if (mprotect(base_ + usable_, page, PROT_NONE) != 0) {
            munmap(base_, usable_ + page);
            base_ = nullptr;
            return;
        }
        total_ = usable_ + page;
    }
    ~GuardedRegion() {
        if (base_ != nullptr) munmap(base_, total_);
    }
    GuardedRegion(const GuardedRegion &) = delete;
    GuardedRegion &operator=(const GuardedRegion &) = delete;

    bool ok() const { return base_ != nullptr; }
    // The last n usable bytes; tail(0) is the first byte of the guard page itself.
    unsigned char *tail(size_t n) { return base_ + usable_ - n; }
    unsigned char *place(const std::vector<uint8_t> &bytes) {
        unsigned char *p = tail(bytes.size());
        if (!bytes.empty()) memcpy(p, bytes.data(), bytes.size());
        return p;
    }
    char *place_text(const std::string &text) {  // no terminator
        return reinterpret_cast<char *>(place(std::vector<uint8_t>(text.begin(), text.end())));
    }

  private:
    unsigned char *base_ = nullptr;
    size_t usable_ = 0;
    size_t total_ = 0;
};

}  // namespace zrtest
