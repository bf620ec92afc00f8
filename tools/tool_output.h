// Standard output, whose reader may go away (a pager quit, "| head -1"): once a write to it has
// failed, the command ends at once instead of working on for nobody.
#pragma once

namespace tool {

// Names the running command in the message of a failed output ("idcard exchange: ...").
void name_output_command(const char *name);

// Flushes standard output, and ends the command once a write to it has failed (now or in an
// earlier write that stdio made for a full buffer): as a program that does not catch SIGPIPE
// ends when its reader has gone, otherwise with status 1 and the reason on standard error.
// What the OutputCleanup objects in force undo is undone first. Safe from any thread.
void flush_output();

// Ends the command by the stop signal `sig` (taken from a StopSignals descriptor), as the
// signal ends a program that does not catch it, once what the OutputCleanup objects in force
// undo is undone. Safe from any thread.
[[noreturn]] void end_by_stop_signal(int sig);

// While it lives, `undo(context)` runs before a failed output or a stop signal ends the command
// (end_by_stop_signal): what would otherwise be left behind (a symbolic link, a line's
// settings, its exclusive hold). The newest runs first.
class OutputCleanup {
  public:
    OutputCleanup(void (*undo)(void *), void *context);
    ~OutputCleanup();
    OutputCleanup(const OutputCleanup &) = delete;
    OutputCleanup &operator=(const OutputCleanup &) = delete;

  private:
    friend void flush_output();
    friend void end_by_stop_signal(int sig);
    // Runs every cleanup in force, newest first, and keeps the list locked: the caller ends
    // the program, and a second thread ending it too waits.
    static void undo_all();
    void (*undo_)(void *);
    void *context_;
    OutputCleanup *older_;
};

// An OutputCleanup's undo for a file the command made (a symbolic link): `path` is a char *.
void remove_path(void *path);

}  // namespace tool
