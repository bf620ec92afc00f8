#include "jni/line_turn.h"

#include <pthread.h>
#include <string.h>
#include <sys/stat.h>

#include "serial/line_holders.h"

namespace {

// The turns held and awaited, oldest first; a turn is held once no older one is on its line.
pthread_mutex_t turns_mutex = PTHREAD_MUTEX_INITIALIZER;
zr::LineTurn *turns = nullptr;

}  // namespace

namespace zr {

void LineTurn::know(bool found, const struct stat &st) {
    looked_ = true;
    known_ = found;  // if not, compared by the path alone
    if (!found) return;
    // A device node is its device, whichever node names it; any other file is its own. A
    // pseudo-terminal is also its devpts instance's: a container's /dev/pts/0 has the number of
    // this one, and no node made elsewhere opens either.
    const bool node = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
    device_ = node ? st.st_rdev : st.st_dev;
    node_ = node ? 0 : st.st_ino;
    fs_ = S_ISCHR(st.st_mode) && pty_index(st.st_rdev) >= 0 ? st.st_dev : 0;
}

void LineTurn::look() {
    struct stat st;
    const int fd = fd_.load();
    know(fd >= 0 ? fstat(fd, &st) == 0 : path_ != nullptr && stat(path_, &st) == 0, st);
}

bool LineTurn::names_another_device() {
    pthread_mutex_unlock(&turns_mutex);
    struct stat st;
    const bool found = path_ != nullptr && stat(path_, &st) == 0;
    pthread_mutex_lock(&turns_mutex);
    const decltype(device_) device = device_;
    const decltype(node_) node = node_;
    const decltype(fs_) fs = fs_;
    const bool was_known = known_;
    know(found, st);
    if (known_ == was_known && (!known_ || (device_ == device && node_ == node && fs_ == fs))) {
        return false;
    }
    for (LineTurn *t = turns; t != nullptr; t = t->next_) {
        if (t->waiting_) pthread_cond_signal(&t->ready_);
    }
    return true;
}

// Without the turns' lock: the exchange's own steps take no lock but the port's. A look at a
// descriptor that was closed meanwhile (its number even reused) finds the line no longer in use.
void LineTurn::opened(int fd) { fd_.store(fd); }

void LineTurn::closed() { fd_.store(-1); }

bool LineTurn::same_line(LineTurn &other) {
    if (path_ != nullptr && other.path_ != nullptr && strcmp(path_, other.path_) == 0) return true;
    if (!looked_) look();
    if (!other.looked_) other.look();
    return known_ && other.known_ && device_ == other.device_ && node_ == other.node_ &&
           fs_ == other.fs_;
}

bool LineTurn::held_up() {
    LineTurn *t = turns;
    for (; t != this; t = t->next_) {
        if (same_line(*t)) return true;
    }
    // A younger turn on the line holds it only when this one's path named another device when
    // that turn was asked for.
    for (t = next_; t != nullptr; t = t->next_) {
        if (t->holding_ && same_line(*t)) return true;
    }
    return false;
}

LineTurn::LineTurn(const char *path) : path_(path) {
    pthread_mutex_lock(&turns_mutex);
    if (turns != nullptr) {
        // Others run: which device this path names is looked up before the lock is taken again,
        // so that a slow look holds up nobody else.
        pthread_mutex_unlock(&turns_mutex);
        look();
        pthread_mutex_lock(&turns_mutex);
    }
    LineTurn **tail = &turns;
    while (*tail != nullptr) tail = &(*tail)->next_;
    *tail = this;
    waiting_ = held_up();
    bool waited = waiting_;
    while (waiting_) {
        pthread_cond_wait(&ready_, &turns_mutex);
        waiting_ = held_up();
        // What the path names is looked at again once nothing holds the turn up any more: it
        // was looked at when the turn was asked for, and a link may point elsewhere by now.
        if (!waiting_ && waited && names_another_device()) waiting_ = held_up();
        waited = waiting_;
    }
    holding_ = true;
    pthread_mutex_unlock(&turns_mutex);
}

LineTurn::~LineTurn() {
    pthread_mutex_lock(&turns_mutex);
    LineTurn **at = &turns;
    while (*at != this) at = &(*at)->next_;
    *at = next_;
    // Woken: only the turns this one held up that nothing else holds up now, so that a line
    // many threads wait on hands over to one of them, not to all (older ones too: one whose
    // path named another device until it looked again waits for a younger one).
    for (LineTurn *t = turns; t != nullptr; t = t->next_) {
        if (t->waiting_ && same_line(*t) && !t->held_up()) {
            t->waiting_ = false;
            pthread_cond_signal(&t->ready_);
        }
    }
    pthread_mutex_unlock(&turns_mutex);
    pthread_cond_destroy(&ready_);
}

}  // namespace zr
