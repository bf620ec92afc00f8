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

// While it lives, `undo(context)` runs before a failed output ends the command: what would
// otherwise be left behind (a symbolic link, a line's settings). The newest runs first.
class OutputCleanup {
  public:
    OutputCleanup(void (*undo)(void *), void *context);
    ~OutputCleanup();
    OutputCleanup(const OutputCleanup &) = delete;
    OutputCleanup &operator=(const OutputCleanup &) = delete;

  private:
    friend void flush_output();
    void (*undo_)(void *);
    void *context_;
    OutputCleanup *older_;
};

// An OutputCleanup's undo for a file the command made (a symbolic link): `path` is a char *.
void remove_path(void *path);

}  // namespace tool
