// The fixture of the rig's cases: the line and its reader (ReaderLine::open_announced), had
// before each case, its description printed and kept as the case's "ran_on" property.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/uart/reader_line.h"

namespace rig {

class OnTheLine : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error, described;
        line_ = ReaderLine::open_announced(&error, &described);
        ASSERT_NE(line_, nullptr) << error;
        RecordProperty("ran_on", described);
    }

    std::unique_ptr<ReaderLine> line_;
};

// The same for a table of cases.
template <class Case>
class OnTheLineWithParam : public OnTheLine, public ::testing::WithParamInterface<Case> {};

}  // namespace rig
