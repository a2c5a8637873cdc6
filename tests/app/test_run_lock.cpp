// One run per output prefix: a second run into the same folder and prefix
// is refused naming the first one's process, the lock of an ended process
// is taken over, and no lock file outlives its run.
#include "filter/app/filter_run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

const std::string k_examples = std::string(FILTER_SOURCE_DIR) + "/examples/";

// A process number that no process holds: a child that has ended.
int ended_pid() {
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return static_cast<int>(child);
}

class RunLock : public test_dir {
protected:
    void SetUp() override {
        test_dir::SetUp();
        out = file("out");
        ASSERT_EQ(run_command("mkdir -p '" + out + "'"), 0);
    }
    std::string lock_file() const { return out + "/cube.sdx.lock"; }

    // The README's example into out, with n_layer (more sub-volumes than
    // the example's make a run last); its standard error in "stderr<tag>",
    // its error file "err<tag>.0000". The shell becomes the program, so that
    // a "$!" of it is the program's process number.
    std::string command(const std::string& tag, int n_layer = 1) {
        const std::string params = file("p" + std::to_string(n_layer) + ".txt");
        write_text(params, read_file(k_examples + "ucd_ascii/params.txt") + "\nout_dir = " + out +
                               "\nn_layer = " + std::to_string(n_layer) + "\n");
        return "cd '" FILTER_SOURCE_DIR "' && FILTER_ERRFILE='" + file("err" + tag) + "' exec '" FILTER_EXE "' '" +
               params + "' >/dev/null 2>'" + file("stderr" + tag) + "'";
    }
    int run(const std::string& tag = "") { return run_command(command(tag)); }
    std::string error_of(const std::string& tag = "") const {
        return without_run_lines(read_file(file("err" + tag + ".0000")));
    }
    int check() const {
        return run_command("'" FILTER_EXE "' --check '" + out + "' cube > '" + file("check.txt") + "'");
    }

    std::string out;
};

// Holds the lock as a running conversion does: the flock and the process
// number as text.
struct held_lock {
    explicit held_lock(const std::string& path, int pid) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        const std::string text = std::to_string(pid) + "\n";
        locked = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                 write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    ~held_lock() {
        if (fd >= 0)
            close(fd);
    }
    int fd = -1;
    bool locked = false;
};

}  // namespace

// The lock of a running conversion refuses the run before it writes
// anything, naming the process; once let go, the next run converts and
// leaves no lock file.
TEST_F(RunLock, HeldLockRefusesTheRunNamingItsOwner) {
    const int owner = static_cast<int>(getpid());
    {
        held_lock held(lock_file(), owner);
        ASSERT_TRUE(held.locked);
        EXPECT_EQ(run(), 1);
        EXPECT_EQ(error_of(), " " + lock_file() + ": out_prefix cube is being written by the run of process " +
                                  std::to_string(owner) + "; one run at a time writes an output prefix.\n");
        EXPECT_EQ(read_file(file("stderr")), "trov_filter: conversion failed: " + lock_file() +
                                                 ": out_prefix cube is being written by the run of process " +
                                                 std::to_string(owner) +
                                                 "; one run at a time writes an output prefix; see " +
                                                 file("err.0000") + "\n")
            << read_file(file("stderr"));
        // Nothing written, and the owner's lock untouched.
        EXPECT_EQ(list_dir(out), std::vector<std::string>{"cube.sdx.lock"});
        EXPECT_EQ(read_file(lock_file()), std::to_string(owner) + "\n");
    }
    EXPECT_EQ(run("2"), 0) << error_of("2");
    EXPECT_FALSE(file_exists(lock_file()));
    EXPECT_EQ(check(), 0) << read_file(file("check.txt"));
}

// A killed run leaves its lock file (and perhaps its incomplete index): the
// next run takes both over and leaves neither.
TEST_F(RunLock, LockOfAnEndedProcessIsTakenOver) {
    const int dead = ended_pid();
    write_text(lock_file(), std::to_string(dead) + "\n");
    const std::string staged = out + "/cube.sdx.part." + std::to_string(dead);
    write_text(staged, "half an index");
    EXPECT_EQ(run(), 0) << error_of();
    EXPECT_FALSE(file_exists(lock_file()));
    EXPECT_FALSE(file_exists(staged));
    EXPECT_NE(log_text().find(" #### " + lock_file() + ": process " + std::to_string(dead) +
                              " has ended; its lock is taken over\n"),
              std::string::npos)
        << log_text();
    EXPECT_EQ(check(), 0) << read_file(file("check.txt"));

    // A text that names no process is taken over as well.
    write_text(lock_file(), "not a number\n");
    EXPECT_EQ(run(), 0) << error_of();
    EXPECT_FALSE(file_exists(lock_file()));
}

// In one process, too, a second lock on the prefix is refused; another
// prefix in the same folder is not.
TEST_F(RunLock, SecondLockOnThePrefixIsRefused) {
    run_lock first;
    ASSERT_EQ(first.take(out.c_str(), "cube"), 0);
    EXPECT_TRUE(first.held());
    EXPECT_EQ(read_file(lock_file()), std::to_string(getpid()) + "\n");

    run_lock second;
    EXPECT_EQ(second.take(out.c_str(), "cube"), 1);
    EXPECT_FALSE(second.held());
    EXPECT_NE(err_text().find("is being written by the run of process " + std::to_string(getpid()) + ";"),
              std::string::npos)
        << err_text();
    run_lock other;
    EXPECT_EQ(other.take(out.c_str(), "other"), 0);

    first.release();
    EXPECT_FALSE(file_exists(lock_file()));
    EXPECT_EQ(second.take(out.c_str(), "cube"), 0);
    // Let go by its destructor.
    {
        run_lock scoped;
        ASSERT_EQ(scoped.take(out.c_str(), "scoped"), 0);
    }
    second.release();
    other.release();
    EXPECT_EQ(list_dir(out), std::vector<std::string>{});
}

// A lock file the run did not make: never followed, never rewritten, never
// waited on; the run is refused naming it.
TEST_F(RunLock, LockFileThatIsNoPlainFileIsRefused) {
    struct lock_case {
        const char* what;
        const char* make;  // shell command, in out, making cube.sdx.lock
        const char* error;
    };
    const lock_case cases[] = {
        {"link", "ln -s ../kept cube.sdx.lock",
         " is a symbolic link; the lock file of out_prefix cube must be a file.\n"},
        {"second name", "ln ../kept cube.sdx.lock", " has 2 names; the lock file of out_prefix cube must have one.\n"},
        {"folder", "mkdir cube.sdx.lock", " is not a regular file; the lock file of out_prefix cube must be a file.\n"},
        {"fifo", "mkfifo cube.sdx.lock", " is not a regular file; the lock file of out_prefix cube must be a file.\n"},
    };
    for (const lock_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(file("kept"), "a file of the user's\n");
        ASSERT_EQ(run_command("rm -rf '" + out + "' '" + file("err.0000") + "' && mkdir '" + out + "' && cd '" + out +
                              "' && " + c.make),
                  0);
        run_lock lock;
        EXPECT_EQ(lock.take(out.c_str(), "cube"), 1);
        EXPECT_EQ(err_text(), " " + lock_file() + c.error);
        EXPECT_EQ(read_file(file("kept")), "a file of the user's\n");
        EXPECT_EQ(list_dir(out), std::vector<std::string>{"cube.sdx.lock"});
    }
}

// Two conversions started together into one folder and prefix: each either
// converts or is refused naming the other, and the index left is always
// whole.
TEST_F(RunLock, RunsStartedTogetherNeverShareTheIndex) {
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(run_command("rm -rf '" + out + "'/* '" + path + "'/err?.0000"), 0);
        std::ostringstream both;
        both << "(" << command("a", 3) << ") & a=$!; (" << command("b", 3) << ") & b=$!; "
             << "wait $a; ra=$?; wait $b; rb=$?; echo $ra $rb $a $b > '" << file("status") << "'";
        ASSERT_EQ(run_command(both.str()), 0);
        std::istringstream status(read_file(file("status")));
        int ra = -1, rb = -1, pa = 0, pb = 0;
        status >> ra >> rb >> pa >> pb;
        EXPECT_TRUE(ra == 0 || rb == 0) << ra << " " << rb;
        for (const char* tag : {"a", "b"}) {
            const bool first = *tag == 'a';
            const int rc = first ? ra : rb;
            EXPECT_TRUE(rc == 0 || rc == 1) << tag << " " << rc;
            if (rc == 1) {
                const std::string other = std::to_string(first ? pb : pa);
                EXPECT_NE(error_of(tag).find(": out_prefix cube is being written by the run of process " + other +
                                             ";"),
                          std::string::npos)
                    << error_of(tag);
            }
        }
        EXPECT_FALSE(file_exists(lock_file()));
        EXPECT_EQ(check(), 0) << read_file(file("check.txt"));
    }
}
