#include "sim/scenarios.h"

#include "sim/sim_reader.h"

namespace sim {

const Scenario kScenarios[] = {
    {"answer", Mode::Answer, "answer every command with the answer frame at once"},
    {"pieces", Mode::Pieces,
     "the answer in pieces @PIECE_GAP_MS@ ms apart (preamble, length, body parts)"},
    {"garbage", Mode::Garbage,
     "5 stray bytes, @GARBAGE_PAUSE_MS@ ms pause, then the answer (the stray bytes are dropped)"},
    {"toolong", Mode::TooLong, "the answer and 2 extra bytes at once (-100 after @ANSWER_S@ s)"},
    {"oversize", Mode::Oversize, "a frame announcing @OVERSIZE@ bytes (refused at once: -100)"},
    {"silent", Mode::Silent, "never answer (-100 after @ANSWER_S@ s)"},
    {"hangup", Mode::HangUp, "drop the line on the first command (-100 at once)"},
    {"paced", Mode::Paced, "the answer in @PACED_CHUNK@-byte chunks at 115200 baud pace"},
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
    // The help shows the default figures, whatever options a running reader was given.
    const Options defaults;
    const std::vector<Mark> figures = {
        {"@PIECE_GAP_MS@", std::to_string(kPieceGapMs)},
        {"@GARBAGE_PAUSE_MS@", std::to_string(kGarbageDelayMs)},
        {"@OVERSIZE@", std::to_string(defaults.oversize_len)},
        {"@PACED_CHUNK@", std::to_string(defaults.paced_chunk)},
    };
    std::string text;
    for (const Scenario &s : kScenarios) {
        std::string name = s.name;
        // Pads the name to a column of 10, so "answer" gets four spaces; a name longer than 10
        // would be cut.
        name.resize(10, ' ');
        text += "  " + name + fill_marks(s.description, figures) + "\n";
    }
    return text;
}

std::string fill_marks(std::string text, const std::vector<Mark> &marks) {
    for (const Mark &m : marks) {
        const std::string mark = m.mark;
        // The search goes on behind the inserted value, so a value that contains its own mark is
        // not filled again. Marks later in the list are still looked for inside it.
        for (size_t at = text.find(mark); at != std::string::npos;
             at = text.find(mark, at + m.value.size())) {
            text.replace(at, mark.size(), m.value);
        }
    }
    return text;
}

}  // namespace sim
