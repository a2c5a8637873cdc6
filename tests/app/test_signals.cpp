// SIGINT and SIGTERM in mid-run: the real program, stopped while it writes.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "filter/core/filter_interrupt.h"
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

// Waits until a file of dir that `wanted` picks is there (its name), or the
// run ends first (empty, with ended set), or two minutes pass.
std::string wait_for_file(pid_t pid, const std::string& dir, const std::function<bool(const std::string&)>& wanted,
                          pid_t& ended, int& wstatus) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    ended = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const std::string& name : list_dir(dir))
            if (wanted(name))
                return name;
        ended = waitpid(pid, &wstatus, WNOHANG);
        if (ended != 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::string();
}

// Sends the signal and waits for the run to end; false when it does not
// within two minutes (it is then killed).
bool interrupt_and_wait(pid_t pid, int signal_number, int& wstatus) {
    if (kill(pid, signal_number) != 0)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    pid_t ended = 0;
    while ((ended = waitpid(pid, &wstatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
        return false;
    }
    return true;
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
    // The lock comes before the first file written.
    int wstatus = 0;
    pid_t ended = 0;
    const std::string first = wait_for_file(
        pid, out, [](const std::string& name) { return name.find(".sdx.lock") == std::string::npos; }, ended,
        wstatus);
    ASSERT_EQ(ended, 0) << "the run ended before it was interrupted: " << read_file(file("stderr"));
    ASSERT_FALSE(first.empty()) << "the run wrote nothing";
    ASSERT_TRUE(interrupt_and_wait(pid, c.signal_number, wstatus)) << "the interrupted run did not end";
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

class earlier_run_test : public test_dir {};

// A run into the folder of an earlier complete one, interrupted once it has
// begun to rewrite that run's files, leaves no index at all: the earlier one
// went before the first file was rewritten, its own was never complete.
TEST_F(earlier_run_test, interrupted_rerun_leaves_no_index_that_disagrees_with_the_files) {
    const std::string small = file("small");
    const std::string out = small + "/out";
    ASSERT_EQ(run_command("'" FILTER_GEN_UCD_BINARY "' '" + small + "' 512 2 >/dev/null"), 0);
    ASSERT_EQ(run_command("'" FILTER_EXE "' '" + small + "/params.txt' 2>/dev/null"), 0);
    ASSERT_TRUE(file_exists(out + "/case.sdx"));

    // Another input, of many steps, under the same names.
    const std::string big = file("big");
    ASSERT_EQ(run_command("'" FILTER_GEN_UCD_BINARY "' '" + big + "' 4000 150 >/dev/null"), 0);
    write_text(big + "/params.txt", read_file(big + "/params.txt") + "out_dir = " + out + "\n");
    const pid_t pid = start_filter(big + "/params.txt", file("stderr"));
    ASSERT_GT(pid, 0);
    // The staged index comes once the geometry files are rewritten.
    int wstatus = 0;
    pid_t ended = 0;
    const std::string staged = wait_for_file(
        pid, out, [](const std::string& name) { return name.rfind("case.sdx.part.", 0) == 0; }, ended, wstatus);
    ASSERT_EQ(ended, 0) << "the run ended before it was interrupted: " << read_file(file("stderr"));
    ASSERT_FALSE(staged.empty());
    ASSERT_TRUE(interrupt_and_wait(pid, SIGINT, wstatus)) << "the interrupted run did not end";
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 130);

    for (const std::string& name : list_dir(out))
        EXPECT_EQ(name.find(".sdx"), std::string::npos) << name;
    const std::string err = read_file(file("stderr"));
    EXPECT_EQ(count_of(err, "\n"), 1u) << err;
    EXPECT_NE(err.find("the index " + out + "/case.sdx of an earlier run was removed and this run's was not "
                       "written\n"),
              std::string::npos)
        << err;
}

// A mapped input cut short by another program while it is read: one line
// and status 1, not a core dump.
TEST_F(test_dir, MappedInputCutShortEndsTheRunWithAMessage) {
    const std::string name = path + "/input.bin";
    write_text(name, std::string(1 << 16, 'x'));
    EXPECT_EXIT(
        {
            install_interrupt_handlers();
            const int fd = ::open(name.c_str(), O_RDONLY);
            void* map = ::mmap(nullptr, 1 << 16, PROT_READ, MAP_PRIVATE, fd, 0);
            if (fd < 0 || map == MAP_FAILED || ::truncate(name.c_str(), 0) != 0)
                ::_exit(2);
            volatile char last = static_cast<const char*>(map)[(1 << 16) - 1];
            (void)last;
            ::_exit(3);
        },
        ::testing::ExitedWithCode(1), "an input file became shorter while it was read");
}

}  // namespace
