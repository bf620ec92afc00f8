// The simulated reader's named scenarios: one table that the reader, every front end's help
// and the tests share.
#pragma once

#include <stddef.h>

#include <string>

namespace sim {

enum class Mode { Answer, Pieces, Garbage, TooLong, Oversize, Silent, HangUp, Paced, Echo };

struct Scenario {
    const char *name;
    Mode mode;
    const char *description;  // one line: what the reader does and what an exchange makes of it
};

extern const Scenario kScenarios[];
extern const size_t kScenarioCount;

// The scenario of that name, or null.
const Scenario *find_scenario(const std::string &name);

// Names: "answer", "pieces", "garbage", "toolong", "oversize", "silent", "hangup", "paced", "echo".
// Sets *ok (when given) to whether the name was known; an unknown name yields Mode::Answer.
Mode mode_from_name(const std::string &name, bool *ok);
const char *mode_name(Mode mode);

// The table as help text: one indented line a scenario, name and description.
std::string scenario_help();

}  // namespace sim
