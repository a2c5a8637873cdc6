#include "filter/core/filter_progress.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

// The lines a terminal shows for out: a carriage return moves back to the
// first column and later characters overwrite, as on a real terminal. widest
// is the rightmost column any character reached, in all and on each line.
struct screen {
    std::vector<std::string> lines;
    std::vector<size_t> widths;
    size_t widest = 0;
};

screen show(const std::string& out) {
    screen s;
    std::string line;
    size_t col = 0;
    size_t line_widest = 0;
    for (char c : out) {
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            s.lines.push_back(line);
            s.widths.push_back(line_widest);
            line.clear();
            col = 0;
            line_widest = 0;
        } else {
            if (col < line.size())
                line[col] = c;
            else
                line.push_back(c);
            ++col;
            if (col > s.widest)
                s.widest = col;
            if (col > line_widest)
                line_widest = col;
        }
    }
    if (!line.empty()) {
        s.lines.push_back(line);
        s.widths.push_back(line_widest);
    }
    return s;
}

// Sets COLUMNS for a scope; the pseudo terminal of on_terminal has no size.
class scoped_columns {
public:
    explicit scoped_columns(const char* value) {
        if (const char* old = getenv("COLUMNS")) {
            had_ = true;
            old_ = old;
        }
        if (value)
            setenv("COLUMNS", value, 1);
        else
            unsetenv("COLUMNS");
    }
    ~scoped_columns() {
        if (had_)
            setenv("COLUMNS", old_.c_str(), 1);
        else
            unsetenv("COLUMNS");
    }
    scoped_columns(const scoped_columns&) = delete;
    scoped_columns& operator=(const scoped_columns&) = delete;

private:
    bool had_ = false;
    std::string old_;
};

void draw_a_run() {
    progress_done();
    progress_phase("reading geometry", 0, 0);
    progress_bytes(3000000, 3000000);
    for (int m = 1; m <= 8; ++m)
        progress_update("values", 12, 12, m, 123456);
    progress_update("values", 12, 12, 123456, 123456);
    progress_done();
}

// The line is cut to the width COLUMNS gives when the terminal gives none
// (80 without either): the bar shrinks, then goes; the percentage stays.
TEST(Progress, CutToTheColumns) {
    struct width_case { const char* columns; size_t widest; std::string last; };
    const std::string full = "values  step 12/12  sub-volume 123456/123456 [" + std::string(27, '#') + "] 100%";
    const width_case k_cases[] = {
        {nullptr, 79, full},
        {"50", 49, "values  step 12/12  sub-volume 123456/123456 100%"},
        {"58", 57, "values  step 12/12  sub-volume 123456/123456 [#####] 100%"},
        {"30", 29, "values  step 12/12  sub- 100%"},
        {"4", 3, "100"},
        {"junk", 79, full},
        {"10000", 9999, "values  step 12/12  sub-volume 123456/123456 [" + std::string(30, '#') + "] 100%"},
    };
    for (const width_case& c : k_cases) {
        SCOPED_TRACE(c.columns ? c.columns : "unset");
        scoped_columns columns(c.columns);
        const screen s = show(on_terminal(draw_a_run));
        EXPECT_LE(s.widest, c.widest);
        ASSERT_EQ(s.lines.size(), 1u);
        // Trailing blanks are those that wipe a longer earlier line.
        std::string last = s.lines[0];
        last.erase(last.find_last_not_of(' ') + 1);
        EXPECT_EQ(last, c.last);
    }
}

// A cleared line leaves blanks and the cursor at its start; the next draw
// comes after the redraw interval, and a clear with no line shown writes nothing.
TEST(Progress, ClearedBeforeOtherLines) {
    scoped_columns columns("60");
    const std::string out = on_terminal([] {
        progress_done();
        progress_clear();
        progress_update("geometry", 0, 0, 1, 4);
        progress_clear();
        std::fputs("a line of its own\n", stderr);
        progress_update("geometry", 0, 0, 2, 4);  // within the interval: not drawn
        usleep(250000);
        progress_update("geometry", 0, 0, 3, 4);
        progress_done();
    });
    const std::string first = "\rgeometry  sub-volume 1/4 [";
    ASSERT_EQ(out.compare(0, first.size(), first), 0) << out;
    // The line drawn, then blanks over its whole width, then the cursor back at its start.
    const size_t drawn_end = out.find('%') + 1;
    const std::string cleared = "\r" + std::string(drawn_end - 1, ' ') + "\ra line of its own";
    EXPECT_EQ(out.compare(drawn_end, cleared.size(), cleared), 0) << out;
    const screen s = show(out);
    ASSERT_EQ(s.lines.size(), 2u) << out;
    EXPECT_EQ(s.lines[0].find_first_not_of(' ', 17), std::string::npos) << s.lines[0];
    EXPECT_EQ(s.lines[0].substr(0, 17), "a line of its own");
    EXPECT_EQ(s.lines[1].find("sub-volume 3/4"), 10u) << s.lines[1];
    EXPECT_EQ(count_of(out, "sub-volume 2/4"), 0u) << out;
}

class ProgressRun : public test_dir {};

// Runs the program with standard output and error on a pseudo terminal of
// the given width; what the terminal received.
std::string run_on_terminal(const std::string& params, unsigned short columns, int& status) {
    status = -1;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo terminal";
        if (master >= 0)
            close(master);
        return "";
    }
    const std::string slave_name = ptsname(master);
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = columns;
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int slave = open(slave_name.c_str(), O_RDWR);
        if (slave < 0)
            _exit(126);
        ioctl(slave, TIOCSWINSZ, &ws);
        dup2(slave, STDOUT_FILENO);
        dup2(slave, STDERR_FILENO);
        close(slave);
        close(master);
        unsetenv("COLUMNS");
        execl(FILTER_EXE, FILTER_EXE, params.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string out;
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        close(master);
        return out;
    }
    char buf[4096];
    pollfd p{master, POLLIN, 0};
    // Until the program's side closes (EIO), or a minute passes without output.
    while (poll(&p, 1, 60000) > 0) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(master);
    int st = 0;
    if (waitpid(pid, &st, 0) == pid && WIFEXITED(st))
        status = WEXITSTATUS(st);
    return out;
}

// Shipped examples on a 50-column terminal. The UCD one as a mixed mesh: a
// pass per element type, and a standard-output line for every type without
// elements, printed while the progress line of the pass before stands.
// PLOT3D: a console line per block that grows as the block is converted.
TEST_F(ProgressRun, FitsANarrowTerminalAndIsClearedBeforeOtherLines) {
    struct run_case { const char* dir; const char* extra; size_t type_lines; const char* shown; };
    const run_case k_cases[] = {
        {"ucd_ascii", "multi_element_type = 1\n", 15, "values  step 3/3  sub-volume 8/8"},
        {"plot3d", "", 0, "\rConverting block 2 of 2 => c..v..v..\r\n"},
    };
    for (const run_case& c : k_cases) {
        SCOPED_TRACE(c.dir);
        const std::string example = std::string(FILTER_SOURCE_DIR) + "/examples/" + c.dir;
        std::string params = read_file(example + "/params.txt");
        ASSERT_FALSE(params.empty());
        params += "in_dir = " + example + "\nout_dir = " + file("out") + "\n" + c.extra;
        write_text(file("params.txt"), params);
        ASSERT_EQ(run_command("rm -rf '" + file("out") + "' && mkdir -p '" + file("out") + "'"), 0);
        int status = -1;
        const std::string out = run_on_terminal(file("params.txt"), 50, status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_NE(out.find(c.shown), std::string::npos) << out;
        const screen s = show(out);
        size_t types = 0, summary = 0;
        for (size_t i = 0; i < s.lines.size(); ++i) {
            const std::string& line = s.lines[i];
            // Only a message longer than the terminal (the summary, naming the
            // output folder) may wrap, as the terminal wraps it.
            if (line.rfind("trov_filter: ", 0) != 0) {
                EXPECT_LE(s.widths[i], 50u) << line;
            }
            const bool progress = line.find('%') != std::string::npos;
            const bool other = line.find("m_types[") != std::string::npos || line.rfind("trov_filter: ", 0) == 0 ||
                               line.find("Converting block") != std::string::npos ||
                               line.find("Reading Grid") != std::string::npos;
            types += line.find("m_types[") != std::string::npos;
            summary += line.find(" sub-volumes, ") != std::string::npos;
            // What stands on a line of another text is that text and blanks only.
            EXPECT_FALSE(other && progress) << line;
        }
        EXPECT_EQ(types, c.type_lines) << out;
        EXPECT_EQ(summary, 1u) << out;
    }
}

}  // namespace
