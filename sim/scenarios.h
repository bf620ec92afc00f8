// The simulated reader's named scenarios: one table that the reader, every front end's help
// and the tests share.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

namespace sim {

enum class Mode { Answer, Pieces, Garbage, TooLong, Oversize, Silent, HangUp, Paced, Echo };

// The scenarios' figures, which their descriptions show.
constexpr int kPieceGapMs = 30;       // Pieces: between the parts of the answer
constexpr int kGarbageDelayMs = 150;  // Garbage: between the stray bytes and the answer

struct Scenario {
    const char *name;
    Mode mode;
    // One line: what the reader does and what an exchange makes of it. Figures are marks that
    // scenario_help fills in from the constants they describe (@PIECE_GAP_MS@, ...); the
    // library's own (@ANSWER_S@) are left for the front end, which knows the library.
    const char *description;
};

extern const Scenario kScenarios[];
extern const size_t kScenarioCount;

// The scenario of that name, or null.
const Scenario *find_scenario(const std::string &name);

// Names: "answer", "pieces", "garbage", "toolong", "oversize", "silent", "hangup", "paced", "echo".
// Sets *ok (when given) to whether the name was known; an unknown name yields Mode::Answer.
Mode mode_from_name(const std::string &name, bool *ok);
const char *mode_name(Mode mode);

// The table as help text: one indented line a scenario, name and description, the reader's
// figures filled in.
std::string scenario_help();

// A mark and the text that stands for it.
struct Mark {
    const char *mark;
    std::string value;
};
// `text` with every occurrence of each mark replaced by its value.
std::string fill_marks(std::string text, const std::vector<Mark> &marks);

}  // namespace sim
