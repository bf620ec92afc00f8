// idcard-simreader: the simulated reader under its older name, for the scripts and tests that
// start it as a helper process. The same front end as `idcard sim`; see run_sim_alias for what the
// alias keeps of its own.
#include <stdio.h>
#include <string.h>

#include "tools/sim_command.h"

int main(int argc, char **argv) {
    const tool::Args args(argv + 1, argv + argc);
    for (const std::string &a : args) {
        if (a == "--help" || a == "-h") {
            printf(
                "usage: idcard-simreader [options] SCENARIO\n"
                "\n"
                "Plays the card reader on a pseudo-terminal and prints one line\n"
                "  SLAVE <path>\n"
                "naming the line to open. Serves until SIGTERM/SIGINT or EOF on stdin.\n"
                "The same reader as 'idcard sim', for scripts and tests.\n"
                "\n"
                "scenarios:\n"
                "%s"
                "\n"
                "options:\n"
                "  --answer HEX     answer bytes, sent as given (hex digits; spaces and ':' are\n"
                "                   ignored; '@FILE' or '-' reads them from a file or stdin)\n"
                "  --link PATH      create symlink PATH -> slave (removed on exit) and print it\n"
                "  --quiet-ms N     an unframed command is complete after N ms of quiet (20)\n"
                "  --ignore-stdin   do not stop on EOF of stdin\n"
                "  --verbose        print a summary of commands and answers to stderr on exit\n"
                "  --help           show this text\n",
                tool::help_text("@SCENARIOS@").c_str());
            return tool::kDone;
        }
    }
    return tool::run_sim_alias(args);
}
