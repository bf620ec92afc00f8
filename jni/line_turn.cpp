#include "jni/line_turn.h"

#include <pthread.h>
#include <string.h>
#include <sys/stat.h>

namespace {

// The turns held and awaited, oldest first; a turn is held once no older one is on its line.
pthread_mutex_t turns_mutex = PTHREAD_MUTEX_INITIALIZER;
zr::LineTurn *turns = nullptr;

}  // namespace

namespace zr {

void LineTurn::look() {
    looked_ = true;
    struct stat st;
    if (path_ == nullptr || stat(path_, &st) != 0) return;  // compared by the path alone
    known_ = true;
    // A device node is its device, whichever node names it; any other file is its own.
    device_ = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
    node_ = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? 0 : st.st_ino;
}

bool LineTurn::same_line(LineTurn &other) {
    if (path_ != nullptr && other.path_ != nullptr && strcmp(path_, other.path_) == 0) return true;
    if (!looked_) look();
    if (!other.looked_) other.look();
    return known_ && other.known_ && device_ == other.device_ && node_ == other.node_;
}

bool LineTurn::awaits_older() {
    for (LineTurn *t = turns; t != this; t = t->next_) {
        if (same_line(*t)) return true;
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
    waiting_ = awaits_older();
    while (waiting_) {
        pthread_cond_wait(&ready_, &turns_mutex);
        waiting_ = awaits_older();
    }
    pthread_mutex_unlock(&turns_mutex);
}

LineTurn::~LineTurn() {
    pthread_mutex_lock(&turns_mutex);
    LineTurn **at = &turns;
    while (*at != this) at = &(*at)->next_;
    *at = next_;
    // Woken: only the turns this one held up that nothing else holds up now, so that a line
    // many threads wait on hands over to one of them, not to all.
    for (LineTurn *t = next_; t != nullptr; t = t->next_) {
        if (t->waiting_ && same_line(*t) && !t->awaits_older()) {
            t->waiting_ = false;
            pthread_cond_signal(&t->ready_);
        }
    }
    pthread_mutex_unlock(&turns_mutex);
    pthread_cond_destroy(&ready_);
}

}  // namespace zr
