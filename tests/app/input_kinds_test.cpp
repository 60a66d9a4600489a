#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "pc/dos/text_file.h"
#include "test_pc.h"

using testing_pc::RunEnd;
using testing_pc::TestPc;

namespace {

// The three files the door reads, each as a working node holds it.
const std::string config = "BBSTYPE QUICK\r\n";
const std::string drop_file = "LE BISTROT\r\nNORDO\r\nVELTA\r\nCOM0\r\n0 BAUD\r\n0\r\njean\r\ndupont\r\nPARIS\r\n"
                              "2\r\n50\r\n30\r\n";
const std::string site = "Le Bistrot\r\nO\r\n";

enum class Input { config, drop_file, site };
// What stands under the input's name: the working file itself, or something else.
enum class Kind { device, over_1_mb, directory, fifo, fifo_over_1_mb, unreadable };
// What the door makes of it.
enum class Outcome {
    config_missing, // "is missing!", nothing saved
    drop_missing,   // "Can't open DORINFO1.DEF", nothing saved
    no_site,        // the call goes on: saved, no board name, no bulletins
    read,           // the call goes on as with the regular file
};

struct InputCase {
    const char* name;
    Input input;
    Kind kind;
    Outcome outcome;
    const char* refusal; // what the door says stands there (config and drop file)
};
std::ostream& operator<<(std::ostream& os, const InputCase& c) { return os << c.name; }

const char* file_name(Input input)
{
    switch (input) {
    case Input::config: return "ecla.cfg";
    case Input::drop_file: return "DORINFO1.DEF";
    case Input::site: return "ecla.reg";
    }
    return "";
}

const std::string& working(Input input)
{
    switch (input) {
    case Input::config: return config;
    case Input::drop_file: return drop_file;
    case Input::site: return site;
    }
    return config;
}

// The working file repeated to 2 MB: read whole, it would still work.
std::string two_megabytes(const std::string& content)
{
    std::string big;
    while (big.size() < 2 * pc::input_limit) big += content;
    return big;
}

// A board writing into a FIFO: what it has written waits in the pipe, more follows at each wait of
// the door, and the end of the file is the board closing its end.
struct FifoWriter {
    int fd = -1;
    std::string bytes;
    std::size_t sent = 0;

    void open(const std::filesystem::path& path, std::string content)
    {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); // holds the pipe until the door opens it
        ASSERT_GE(fd, 0);
        bytes = std::move(content);
        write_what_fits();
    }
    void write_what_fits()
    {
        while (fd >= 0 && sent < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    // At a wait of the reading door: more of the file, and its end once everything is written.
    void write_more()
    {
        write_what_fits();
        if (sent == bytes.size()) close();
    }
    void close()
    {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~FifoWriter() { close(); }
};

const InputCase input_cases[] = {
    {"config_device", Input::config, Kind::device, Outcome::config_missing, "is a device"},
    {"config_over_1_mb", Input::config, Kind::over_1_mb, Outcome::config_missing, "is larger than 1 MB"},
    {"config_directory", Input::config, Kind::directory, Outcome::config_missing, "is a directory"},
    {"config_unreadable", Input::config, Kind::unreadable, Outcome::config_missing,
     "is not readable (Too many levels of symbolic links)"},
    {"config_fifo", Input::config, Kind::fifo, Outcome::config_missing, "is a FIFO"},
    {"drop_file_device", Input::drop_file, Kind::device, Outcome::drop_missing, "is a device"},
    {"drop_file_over_1_mb", Input::drop_file, Kind::over_1_mb, Outcome::drop_missing, "is larger than 1 MB"},
    {"drop_file_directory", Input::drop_file, Kind::directory, Outcome::drop_missing, "is a directory"},
    {"drop_file_unreadable", Input::drop_file, Kind::unreadable, Outcome::drop_missing,
     "is not readable (Too many levels of symbolic links)"},
    {"drop_file_fifo", Input::drop_file, Kind::fifo, Outcome::read, nullptr},
    {"drop_file_fifo_over_1_mb", Input::drop_file, Kind::fifo_over_1_mb, Outcome::drop_missing, "is larger than 1 MB"},
    {"site_device", Input::site, Kind::device, Outcome::no_site, "is a device"},
    {"site_over_1_mb", Input::site, Kind::over_1_mb, Outcome::no_site, "is larger than 1 MB"},
    {"site_directory", Input::site, Kind::directory, Outcome::no_site, "is a directory"},
    {"site_fifo", Input::site, Kind::fifo, Outcome::no_site, "is a FIFO"},
    {"site_unreadable", Input::site, Kind::unreadable, Outcome::no_site,
     "is not readable (Too many levels of symbolic links)"},
};

class InputKinds : public testing::TestWithParam<InputCase> {};

// A call of the whole door on a node whose one input is not the file it should be: the door ends
// (it neither spins on an endless device nor reads a FIFO past 1 MB) as that input's absence makes it.
TEST_P(InputKinds, EndAsTheMissingFileDoes)
{
    const InputCase& c = GetParam();
    TestPc pc;
    for (const Input i : {Input::config, Input::drop_file, Input::site})
        if (i != c.input) pc.write_file(file_name(i), working(i));
    pc.write_file("bltg.bbs", "old\r\n");
    pc.write_file("blt.bbs", "old\r\n");

    const std::filesystem::path path = pc.dir / file_name(c.input);
    FifoWriter board;
    switch (c.kind) {
    case Kind::device: std::filesystem::create_symlink("/dev/zero", path); break;
    case Kind::over_1_mb: pc.write_file(file_name(c.input), two_megabytes(working(c.input))); break;
    case Kind::directory: std::filesystem::create_directory(path); break;
    case Kind::unreadable: std::filesystem::create_symlink(path.filename(), path); break;
    case Kind::fifo: board.open(path, working(c.input)); break;
    case Kind::fifo_over_1_mb: board.open(path, two_megabytes(working(c.input))); break;
    }
    // Each wait of the door in its read gives it the next part of the FIFO.
    if (board.fd >= 0)
        for (std::size_t part = 0; part <= board.bytes.size() / 4096 + 1; ++part) pc.step([&] { board.write_more(); });
    pc.keys("\r");
    for (const char* line : {"salut\r", "\r", "\r"}) pc.keys(line);
    pc.keys("o");
    pc.keys("\r");

    EXPECT_EQ(pc.run({"1"}), RunEnd::halted(0));
    const bool saved = c.outcome == Outcome::no_site || c.outcome == Outcome::read;
    EXPECT_EQ(pc.file_exists("comment.bbs"), saved);
    if (saved) {
        EXPECT_NE(pc.read_file("comment.bbs").find("JEAN DUPONT"), std::string::npos);
    }
    EXPECT_EQ(pc.read_file("blt.bbs") != "old\r\n", c.outcome == Outcome::read);
    switch (c.outcome) {
    case Outcome::config_missing:
        EXPECT_NE(pc.screens_seen.find("Configuration file, ecla.cfg, is missing!"), std::string::npos)
            << pc.screens_seen;
        break;
    case Outcome::drop_missing:
        EXPECT_NE(pc.screens_seen.find("Can't open DORINFO1.DEF"), std::string::npos) << pc.screens_seen;
        break;
    case Outcome::no_site:
        EXPECT_NE(pc.screens_seen.find("Pour Retourner Chez\n"), std::string::npos) << pc.screens_seen;
        break;
    case Outcome::read:
        EXPECT_NE(pc.screens_seen.find("Pour Retourner Chez Le Bistrot"), std::string::npos) << pc.screens_seen;
        break;
    }
    // Every refusal says why, on standard error (and on the screen where the call ends for it):
    // where the door goes on without the site file, that line alone.
    if (c.refusal) {
        const std::vector<std::string>& said = pc.machine.dos().program().standard_error;
        const std::string wanted =
            (c.input == Input::site ? "ecla: ecla.reg " : " ") + std::string(c.refusal) + ": not read";
        EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const std::string& line) {
            return line.find(wanted) != std::string::npos;
        })) << wanted;
    }
    if (c.refusal && c.input != Input::site) {
        // The screen wraps a long line at its 80th column.
        std::string shown = pc.screens_seen;
        std::erase(shown, '\n');
        EXPECT_NE(shown.find(std::string(c.refusal) + ": not read"), std::string::npos) << pc.screens_seen;
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, InputKinds, testing::ValuesIn(input_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
