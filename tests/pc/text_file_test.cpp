/*
 * Runs small programs inside a test machine to check DOS text files: reading lines, reporting
 * errors, rewriting, appending and finding a file by name. Each program goes through run_code,
 * whose result tells a normal return from a halt with an error code. Files are prepared and
 * inspected from outside the program, so their content on disk can be compared before and after
 * close.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "pc/dos/text_file.h"
#include "test_pc.h"

using testing_pc::TestPc;

TEST(TextFile, ReadsDosLinesUpToCtrlZAndCutsLongLines)
{
    TestPc pc;
    pc.write_file("IN.TXT", "one\r\ntwo\nthree\r\n" + std::string(300, 'x') + "\r\nafter\x1Ahidden\r\n");
    EXPECT_EQ(pc.run_code([] {
        pc::TextFile f;
        f.assign("in.txt");
        f.reset();
        pc::Text line;
        f.read_line(line);
        EXPECT_EQ(line, "one");
        f.read_line(line);
        EXPECT_EQ(line, "two");
        pc::ByteString<3> short_line;
        f.read_line(short_line);
        // The rest of a cut line is discarded: were "ee" left over, the next read would return it
        // instead of the x line, which itself keeps 255 of its 300 characters.
        EXPECT_EQ(short_line, "thr");
        f.read_line(line);
        EXPECT_EQ(line.size(), 255u);
        f.read_line(line);
        EXPECT_EQ(line, "after");
        EXPECT_TRUE(f.eof());
        f.read_line(line);
        EXPECT_EQ(line, "");
        f.close();
    }),
              testing_pc::RunEnd::returned());
}

TEST(TextFile, ReadLineCharGivesCrOnAnEmptyLineAndCtrlZAtTheEnd)
{
    TestPc pc;
    pc.write_file("a.txt", "\r\nOui\r\n");
    EXPECT_EQ(pc.run_code([] {
        pc::TextFile f;
        f.assign("a.txt");
        f.reset();
        char c = 0;
        f.read_line_char(c);
        EXPECT_EQ(c, '\r');
        // Each call returns one character but consumes its whole line, so after 'O' the next call
        // is already past "ui" and finds the end of the file.
        f.read_line_char(c);
        EXPECT_EQ(c, 'O');
        f.read_line_char(c);
        EXPECT_EQ(c, '\x1A');
    }),
              testing_pc::RunEnd::returned());
}

TEST(TextFile, CheckedErrorsAreRunTimeErrorsAndUncheckedOnesAreReturned)
{
    TestPc pc;
    int unchecked = -1;
    const testing_pc::RunEnd code = pc.run_code([&] {
        pc::TextFile f;
        f.assign("missing.txt");
        // With the check off, error 2 comes back as a value and the program goes on; the same
        // reset with the check on ends it, and 2 becomes both the halt code and the run-time
        // error.
        unchecked = f.reset(pc::IoCheck::off);
        f.reset();
    });
    EXPECT_EQ(unchecked, 2);
    EXPECT_EQ(code, testing_pc::RunEnd::halted(2));
    EXPECT_EQ(pc.machine.dos().program().runtime_error, 2);
}

TEST(TextFile, AtomicRewriteLeavesTheOldFileUntilClose)
{
    TestPc pc;
    pc.write_file("c.bbs", "old\r\n");
    EXPECT_EQ(pc.run_code([&] {
        pc::TextFile f;
        f.assign("C.BBS");
        f.rewrite(pc::IoCheck::on, pc::Replace::atomically);
        f.write_line("new");
        EXPECT_EQ(pc.read_file("c.bbs"), "old\r\n");
        f.close();
    }),
              testing_pc::RunEnd::returned());
    EXPECT_EQ(pc.read_file("c.bbs"), "new\r\n");
    // A single entry shows that no temporary file stays behind and that C.BBS replaced c.bbs
    // instead of becoming a second file beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(pc.dir), {}), 1);
}

TEST(TextFile, AppendNeverCreatesAndWritesTheRecordAtClose)
{
    TestPc pc;
    pc.write_file("b.bbs", "x\r\n");
    EXPECT_EQ(pc.run_code([&] {
        pc::TextFile missing;
        missing.assign("none.bbs");
        EXPECT_EQ(missing.append(pc::IoCheck::off), 2);
        pc::TextFile f;
        f.assign("b.bbs");
        f.append();
        f.write_line("one");
        f.write_line("two");
        EXPECT_EQ(pc.read_file("b.bbs"), "x\r\n");
        f.close();
    }),
              testing_pc::RunEnd::returned());
    EXPECT_FALSE(pc.file_exists("none.bbs"));
    EXPECT_EQ(pc.read_file("b.bbs"), "x\r\none\r\ntwo\r\n");
}

// DOS has one file per name: where a board wrote the same drop file in two cases, the one written
// last is the file, whichever case the program asks in.
TEST(TextFile, OfNamesDifferingInCaseTheLastWrittenIsTheFile)
{
    for (const bool upper_is_newer : {true, false}) {
        TestPc pc;
        pc.write_file("door32.sys", "lower\r\n");
        pc.write_file("DOOR32.SYS", "upper\r\n");
        const auto now = std::filesystem::file_time_type::clock::now();
        // The times are set by hand because the files are always written in the same order, which
        // alone could never make the lower-case one the newer.
        std::filesystem::last_write_time(pc.dir / "door32.sys", now - std::chrono::hours(upper_is_newer ? 1 : 0));
        std::filesystem::last_write_time(pc.dir / "DOOR32.SYS", now - std::chrono::hours(upper_is_newer ? 0 : 1));
        for (const char* asked : {"door32.sys", "DOOR32.SYS", "Door32.Sys"}) {
            pc::Text line;
            EXPECT_EQ(pc.run_code([&] {
                pc::TextFile f;
                f.assign(asked);
                f.reset();
                f.read_line(line);
                f.close();
            }),
                      testing_pc::RunEnd::returned());
            EXPECT_EQ(line, upper_is_newer ? "upper" : "lower") << asked;
        }
    }
}
