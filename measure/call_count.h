// System calls counted per stretch of a program's own thread, through strace: what the tests
// hold the library's paths to, and what the benchmark prints beside its CPU times. Counts do
// not move with the machine's load the way times do.
//
// The traced program marks each stretch it wants counted with mark_begin and mark_end (each a
// failing faccessat of a path that names the stretch); the counter runs it under `strace -f`,
// and counts the calls the marking thread made between the two marks. Other threads (a
// simulated reader) are left out.
#pragma once

#include <stddef.h>

#include <map>
#include <string>
#include <vector>

namespace measure {

void mark_begin(const char *name);
void mark_end(const char *name);

struct Stretch {
    std::string name;
    size_t calls = 0;
    size_t waits_and_reads = 0;          // poll, ppoll, read, recvfrom
    std::map<std::string, size_t> each;  // the calls by name
    std::string listed() const;          // "poll 1, read 1, write 1"
};

// Whether strace can be run here.
bool can_count_calls();

// Runs `argv` under strace -f until it ends and gives its marked stretches in order; empty with
// `error` set when it could not be run, failed or marked nothing.
std::vector<Stretch> count_calls(const std::vector<std::string> &argv, std::string *error);

}  // namespace measure
