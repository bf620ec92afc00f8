#include "scenarios.h"

namespace sim {

const Scenario kScenarios[] = {
    {"answer", Mode::Answer, "answer every command with the answer frame at once"},
    {"pieces", Mode::Pieces, "the answer in pieces 30 ms apart (preamble, length, body parts)"},
    {"garbage", Mode::Garbage,
     "5 stray bytes, 150 ms pause, then the answer (the stray bytes are dropped)"},
    {"toolong", Mode::TooLong, "the answer and 2 extra bytes at once (-100 after 5 s)"},
    {"oversize", Mode::Oversize, "a frame announcing 3500 bytes (refused at once: -100)"},
    {"silent", Mode::Silent, "never answer (-100 after 5 s)"},
    {"hangup", Mode::HangUp, "drop the line on the first command (-100 at once)"},
    {"paced", Mode::Paced, "the answer in 64-byte chunks at 115200 baud pace"},
    {"echo", Mode::Echo, "answer with the command frame itself"},
};
const size_t kScenarioCount = sizeof kScenarios / sizeof kScenarios[0];

const Scenario *find_scenario(const std::string &name) {
    for (const Scenario &s : kScenarios) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

Mode mode_from_name(const std::string &name, bool *ok) {
    const Scenario *s = find_scenario(name);
    if (ok) *ok = s != nullptr;
    return s != nullptr ? s->mode : Mode::Answer;
}

const char *mode_name(Mode mode) {
    for (const Scenario &s : kScenarios) {
        if (s.mode == mode) return s.name;
    }
    return "?";
}

std::string scenario_help() {
    std::string text;
    for (const Scenario &s : kScenarios) {
        std::string name = s.name;
        name.resize(10, ' ');
        text += "  " + name + s.description + "\n";
    }
    return text;
}

}  // namespace sim
