// SIGINT and SIGTERM in mid-run: the real program, stopped while it writes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/test_support.h"

namespace {

struct interrupt_case {
    const char* name;
    int signal_number;
    int status;
    const char* signal_name;
    const char* generator_flags;
};

class signals_test : public test_dir, public ::testing::WithParamInterface<interrupt_case> {};

// Starts the program on params with standard error into err; its pid.
pid_t start_filter(const std::string& params, const std::string& err) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 2) < 0)
            _exit(127);
        execl(FILTER_EXE, FILTER_EXE, params.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

TEST_P(signals_test, stops_cleans_up_and_says_so_in_one_line) {
    const interrupt_case& c = GetParam();
    const std::string data = file("data");
    const std::string out = data + "/out";
    // Enough steps that the run is still writing when the signal comes.
    ASSERT_EQ(run_command(std::string("'" FILTER_GEN_UCD_BINARY "' '") + data + "' 4000 150 " + c.generator_flags +
                          " >/dev/null"),
              0);
    const pid_t pid = start_filter(data + "/params.txt", file("stderr"));
    ASSERT_GT(pid, 0);

    // The signal once the run has begun to write; the run must not end first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int wstatus = 0;
    pid_t ended = 0;
    // The lock comes before the first file written.
    const auto written = [&] {
        for (const std::string& name : list_dir(out))
            if (name.find(".sdx.lock") == std::string::npos)
                return name;
        return std::string();
    };
    std::string first;
    while ((first = written()).empty() && std::chrono::steady_clock::now() < deadline) {
        ended = waitpid(pid, &wstatus, WNOHANG);
        if (ended != 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(ended, 0) << "the run ended before it was interrupted: " << read_file(file("stderr"));
    ASSERT_EQ(kill(pid, c.signal_number), 0);
    while ((ended = waitpid(pid, &wstatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
        FAIL() << "the interrupted run did not end";
    }
    ASSERT_TRUE(WIFEXITED(wstatus)) << "ended by a signal, not by exit";
    EXPECT_EQ(WEXITSTATUS(wstatus), c.status);

    const std::string err = read_file(file("stderr"));
    EXPECT_EQ(count_of(err, "\n"), 1u) << err;
    EXPECT_EQ(err.rfind(std::string("trov_filter: interrupted (") + c.signal_name + "); ", 0), 0u) << err;
    EXPECT_NE(err_text().find(std::string("interrupted by ") + c.signal_name + "\n"), std::string::npos)
        << err_text();

    // No staged index, no lock, no per-type step file of the split (the
    // mixed mesh's run is stopped while the split writes them).
    const std::regex split_file("[0-9][0-9]-case[0-9]+\\.dat");
    if (std::string(c.generator_flags) == "--mixed") {
        EXPECT_TRUE(std::regex_match(first, split_file)) << first;
    }
    for (const std::string& name : list_dir(out)) {
        EXPECT_EQ(name.find(".sdx.part"), std::string::npos) << name;
        EXPECT_EQ(name.find(".sdx.lock"), std::string::npos) << name;
        EXPECT_FALSE(std::regex_match(name, split_file)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(cases, signals_test,
                         ::testing::Values(interrupt_case{"sigint", SIGINT, 130, "SIGINT", ""},
                                           interrupt_case{"sigterm", SIGTERM, 143, "SIGTERM", ""},
                                           interrupt_case{"sigint_mixed", SIGINT, 130, "SIGINT", "--mixed"}),
                         [](const ::testing::TestParamInfo<interrupt_case>& p) { return p.param.name; });

}  // namespace
