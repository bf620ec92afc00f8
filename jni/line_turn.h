// One fixed exchange at a time on each line, any number at once on different lines. Two
// threads on one line would take each other's answers; threads on two lines have nothing to
// share but the port's state, which has a lock of its own (entry_lock.h) held only while that
// state is read or written.
#pragma once

#include <pthread.h>
#include <sys/stat.h>

namespace zr {

// A fixed exchange's turn on the line `path` names, held from construction (which waits for
// the exchanges on that line that came first, in the order they came) until destruction. One
// line is one device: two names of it (a link in /dev/serial/by-id and the node it points to)
// take turns too. A lone exchange looks at nothing; only one that finds others running looks
// up which device its path names (and theirs), with a stat each.
class LineTurn {
  public:
    explicit LineTurn(const char *path);
    ~LineTurn();
    LineTurn(const LineTurn &) = delete;
    LineTurn &operator=(const LineTurn &) = delete;

  private:
    void look();
    // Whether `other` is on the same line as this turn; looks up which device either path
    // names when that is not known yet. Under the turns' lock.
    bool same_line(LineTurn &other);
    // Whether an older turn is on this one's line. Under the turns' lock.
    bool awaits_older();

    const char *path_;
    bool looked_ = false;  // the device has been looked up (known_ says whether it was found)
    bool known_ = false;
    // In the types of struct stat's own fields (Android's 32-bit one has wider ones than dev_t).
    decltype(stat::st_rdev) device_ = 0;
    decltype(stat::st_ino) node_ = 0;
    bool waiting_ = false;
    pthread_cond_t ready_ = PTHREAD_COND_INITIALIZER;  // signalled when no older turn holds it up
    LineTurn *next_ = nullptr;  // the turns held or awaited, in the order they were asked for
};

}  // namespace zr
