// One fixed exchange at a time on each line, any number at once on different lines. Two
// threads on one line would take each other's answers; threads on two lines have nothing to
// share but the port's state, which has a lock of its own (entry_lock.h) held only while that
// state is read or written.
#pragma once

#include <pthread.h>
#include <sys/stat.h>

#include <atomic>

namespace zr {

// A fixed exchange's turn on the line `path` names, held from construction (which waits for
// the exchanges on that line that came first, in the order they came) until destruction. One
// line is one device: two names of it (a link in /dev/serial/by-id and the node it points to)
// take turns too. A lone exchange looks at nothing; only one that finds others running looks
// up which device its path names (and theirs), with a stat each. A path may come to name another
// device meanwhile (a link pointed elsewhere): a turn that waited looks at its path again before
// its line is opened, and a turn whose line is open is on the device it opened.
class LineTurn {
  public:
    explicit LineTurn(const char *path);
    ~LineTurn();
    LineTurn(const LineTurn &) = delete;
    LineTurn &operator=(const LineTurn &) = delete;

    // The turn's line is open on `fd`, until closed(): another turn that looks which device
    // this one is on looks at the descriptor, not at what the path names by then.
    void opened(int fd);
    void closed();

  private:
    void look();
    // Sets what the turn is known to be on from a look (`found`: whether `st` holds one).
    void know(bool found, const struct stat &st);
    // Looks at the path again once the turn no longer waits; true when it names another device
    // now, and then the turns that waited behind this one look again whether they still must.
    // Under the turns' lock, which it lets go during the look.
    bool names_another_device();
    // Whether `other` is on the same line as this turn; looks up which device either path
    // names when that is not known yet. Under the turns' lock.
    bool same_line(LineTurn &other);
    // Whether an older turn is on this one's line, or a younger one holds it. Under the turns'
    // lock.
    bool held_up();

    const char *path_;
    bool looked_ = false;  // the device has been looked up (known_ says whether it was found)
    bool known_ = false;
    // In the types of struct stat's own fields (Android's 32-bit one has wider ones than dev_t).
    decltype(stat::st_rdev) device_ = 0;
    decltype(stat::st_ino) node_ = 0;
    decltype(stat::st_dev) fs_ = 0;  // a pseudo-terminal's devpts instance
    std::atomic<int> fd_{-1};        // the descriptor the line is open on
    bool waiting_ = false;
    bool holding_ = false;                             // the turn is held (its line may be open)
    pthread_cond_t ready_ = PTHREAD_COND_INITIALIZER;  // signalled when no older turn holds it up
    LineTurn *next_ = nullptr;  // the turns held or awaited, in the order they were asked for
};

}  // namespace zr
