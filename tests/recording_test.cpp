// Recordings: what the reader of the text takes and refuses, line by line, and how a recording
// is cut into the exchanges the simulated reader serves again.
#include "sim/recording.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using sim::Bytes;
using sim::Chunk;
using sim::Direction;

const std::string kHead = std::string(sim::kRecordingHeader) + "\n";

TEST(RecordingText, ReadsChunksAndSkipsComments) {
    std::vector<Chunk> chunks;
    std::string error;
    ASSERT_TRUE(sim::parse_recording(kHead + "# bench, reader 2\n"
                                             "\n"
                                             "0 app>reader aaaaaa96690003A001a2\r\n"
                                             "10 reader>app 9000\n"
                                             "10 reader>app ff\n",
                                     "r.rec", &chunks, &error))
        << error;
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].direction, Direction::AppToReader);
    EXPECT_EQ(chunks[0].bytes, (Bytes{0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00, 0x03, 0xA0, 0x01, 0xA2}));
    EXPECT_EQ(chunks[0].line, 4u);
    EXPECT_EQ(chunks[1].us, 10u);
    EXPECT_EQ(chunks[1].direction, Direction::ReaderToApp);
    EXPECT_EQ(chunks[2].bytes, Bytes{0xFF});
}

// Each refusal names the file and the line; nothing is taken from a file with a bad line.
TEST(RecordingText, RefusesBadLinesWithTheirPlace) {
    struct Bad {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "r.rec:0: empty: not an idcard recording"},
        {"0 app>reader 00\n",
         "r.rec:1: not an idcard recording: the first line is not '# idcard recording 1'"},
        {"# idcard recording 2\n",
         "r.rec:1: not an idcard recording: the first line is not '# idcard recording 1'"},
        {kHead + "0 app>reader 00\n1 app>reader abc\n", "r.rec:3: odd number of hex digits (3)"},
        {kHead + "0 app>reader 0g\n", "r.rec:2: 'g' is not a hex digit"},
        {kHead + "0 app<reader 00\n",
         "r.rec:2: unknown direction 'app<reader' (app>reader or reader>app)"},
        {kHead + "5 app>reader 00\n4 reader>app 00\n", "r.rec:3: time goes back (4 after 5)"},
        {kHead + "-1 app>reader 00\n", "r.rec:2: time '-1' is not a whole number of microseconds"},
        {kHead + "0  app>reader 00\n",
         "r.rec:2: not 'MICROSECONDS DIRECTION HEX' (three fields, single spaces between)"},
        {kHead + "0 app>reader 00 01\n",
         "r.rec:2: not 'MICROSECONDS DIRECTION HEX' (three fields, single spaces between)"},
        {kHead + "0 app>reader \n", "r.rec:2: no bytes"},
        // What a field holds is shown in words a terminal prints as they are: a NUL does not
        // end the reason, an escape sequence does not clear the screen.
        {kHead + std::string("0 app>re\0ader 00\n", 17),
         "r.rec:2: unknown direction 'app>re\\x00ader' (app>reader or reader>app)"},
        {kHead + "\x1b[2J app>reader 00\n",
         "r.rec:2: time '\\x1b[2J' is not a whole number of microseconds"},
        {kHead + "0 app>reader a\xe2\x82\xac\n", "r.rec:2: '\\xe2' is not a hex digit"},
    };
    for (const Bad &c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<Chunk> chunks(1);
        std::string error;
        EXPECT_FALSE(sim::parse_recording(c.text, "r.rec", &chunks, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(chunks.empty());
    }
}

// Files read as they come: a folder is refused with its reason; a file of no lines at its first
// line, at once; a line past the bound at that line; a pipe is a recording like any file; and
// the bytes a byte at a time read as they do at once.
TEST(RecordingText, FilesAreReadAsTheyCome) {
    std::vector<Chunk> chunks;
    std::string error;
    bool unreadable = false;
    EXPECT_FALSE(sim::read_recording("/tmp", &chunks, &error, &unreadable));
    EXPECT_EQ(error, "/tmp: cannot read: Is a directory");
    EXPECT_TRUE(unreadable);
    unreadable = false;
    EXPECT_FALSE(sim::read_recording("/dev/zero", &chunks, &error, &unreadable));
    EXPECT_EQ(error,
              "/dev/zero:1: not an idcard recording: the first line is not '# idcard recording 1'");
    EXPECT_FALSE(unreadable);

    const std::string long_line =
        kHead + "0 app>reader " + std::string(sim::kRecordingLineMax, '0') + "\n";
    EXPECT_FALSE(sim::parse_recording(long_line, "r.rec", &chunks, &error));
    EXPECT_EQ(error, "r.rec:2: a line of more than 524288 characters");

    const std::string text = kHead + "0 app>reader aaaaaa96690003a001a2\r\n# c\n5 reader>app 9000";
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], text.data(), text.size()), ssize_t(text.size()));
    close(p[1]);
    ASSERT_TRUE(sim::read_recording("/dev/fd/" + std::to_string(p[0]), &chunks, &error)) << error;
    close(p[0]);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1].bytes, (Bytes{0x90, 0x00}));
    EXPECT_EQ(chunks[1].line, 4u);

    sim::RecordingParser parser("r.rec");
    for (char c : text) ASSERT_TRUE(parser.feed(&c, 1)) << parser.error();
    ASSERT_TRUE(parser.finish()) << parser.error();
    const std::vector<Chunk> one_by_one = parser.take_chunks();
    ASSERT_EQ(one_by_one.size(), 2u);
    EXPECT_EQ(one_by_one[0].bytes, chunks[0].bytes);
    EXPECT_EQ(one_by_one[1].line, 4u);
}

Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Chunk app(uint64_t us, Bytes b) { return {us, Direction::AppToReader, std::move(b), 0}; }
Chunk rdr(uint64_t us, Bytes b) { return {us, Direction::ReaderToApp, std::move(b), 0}; }

// Commands end where the serving reader ends them: at a whole frame, after the quiet time,
// or when the reader speaks; each answer keeps its chunks and the pauses between them.
TEST(RecordingExchanges, CutAsTheServingReaderCutsCommands) {
    const Bytes cmd = {0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00, 0x01, 0x11};
    const Bytes head(cmd.begin(), cmd.begin() + 5), tail(cmd.begin() + 5, cmd.end());
    const std::vector<Chunk> chunks = {
        app(0, head),
        app(3000, tail),  // one frame in two writes
        rdr(13000, {0x01}),
        rdr(43400, {0x02}),         // its answer in two pieces
        app(100000, {0x05, 0x06}),  // no frame: quiet ends it
        rdr(200000, {0x07}),        // answered 80 ms after the quiet
        app(300000, cat(cmd, {0x09})),
        app(300500, {0x0A}),  // a frame, then stray bytes
        rdr(301000, {0x0B}),  // the reader speaks: they end
        app(400000, cmd),     // unanswered
    };
    const std::vector<sim::RecordedExchange> x = sim::exchanges_of(chunks, 20);
    ASSERT_EQ(x.size(), 5u);
    EXPECT_EQ(x[0].command, cmd);
    ASSERT_EQ(x[0].answer.size(), 2u);
    EXPECT_EQ(x[0].answer[0].delay_ms, 10);
    EXPECT_EQ(x[0].answer[1].delay_ms, 30);
    EXPECT_EQ(x[1].command, (Bytes{0x05, 0x06}));
    ASSERT_EQ(x[1].answer.size(), 1u);
    EXPECT_EQ(x[1].answer[0].delay_ms, 80);
    EXPECT_EQ(x[2].command, cmd);
    EXPECT_TRUE(x[2].answer.empty());
    EXPECT_EQ(x[3].command, (Bytes{0x09, 0x0A}));
    ASSERT_EQ(x[3].answer.size(), 1u);
    EXPECT_EQ(x[3].answer[0].bytes, Bytes{0x0B});
    EXPECT_EQ(x[3].answer[0].delay_ms, 0);  // before the quiet time was out
    EXPECT_EQ(x[4].command, cmd);
    EXPECT_TRUE(x[4].answer.empty());
}

}  // namespace
