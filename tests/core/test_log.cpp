#include "filter/core/filter_log.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace {

using Log = test_dir;

TEST_F(Log, RecordIsOneSpaceAndTheMessageInTheFileOfItsLevel) {
    log_message(LOG_INFO, "abc\n");
    EXPECT_EQ(log_text(), " abc\n");
    EXPECT_FALSE(file_exists(file("err.0000")));

    log_message(LOG_ERROR, "can not open %s .\n", "/x/y");
    log_message(LOG_INFO, "#### m_nsteps = %d\n", 3);
    EXPECT_EQ(err_text(), " can not open /x/y .\n");
    EXPECT_EQ(log_text(), " abc\n #### m_nsteps = 3\n");
}

TEST_F(Log, DefaultNamesWithoutEnvironment) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(path.c_str()), 0);
    close_logs();
    unsetenv("FILTER_LOGFILE");
    unsetenv("FILTER_ERRFILE");
    EXPECT_EQ(log_file_name(LOG_INFO), "./trov_filter.log.0000");
    EXPECT_EQ(log_file_name(LOG_ERROR), "./trov_filter.err.0000");
    log_message(LOG_INFO, "abc\n");
    log_message(LOG_ERROR, "bad\n");
    close_logs();
    EXPECT_EQ(read_file(file("trov_filter.log.0000")), " abc\n");
    EXPECT_EQ(read_file(file("trov_filter.err.0000")), " bad\n");
    ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(Log, EnvironmentIsReadOnEveryCall) {
    ASSERT_EQ(mkdir(file("run").c_str(), 0755), 0);
    setenv("FILTER_ERRFILE", file("run/err").c_str(), 1);
    EXPECT_EQ(log_file_name(LOG_ERROR), file("run/err.0000"));
    log_message(LOG_ERROR, "one\n");
    setenv("FILTER_ERRFILE", file("other").c_str(), 1);
    log_message(LOG_ERROR, "two\n");
    setenv("FILTER_ERRFILE", file("run/err").c_str(), 1);
    log_message(LOG_ERROR, "three\n");
    EXPECT_EQ(read_file(file("run/err.0000")), " one\n three\n");
    EXPECT_EQ(read_file(file("other.0000")), " two\n");
    EXPECT_FALSE(file_exists(file("err.0000")));
}

TEST_F(Log, EachProcessWritesFilesEndingInItsNumber) {
    log_message(LOG_INFO, "first\n");
    set_log_process(12);
    EXPECT_EQ(log_file_name(LOG_ERROR), file("err.0012"));
    EXPECT_EQ(log_file_name(LOG_ERROR, 3), file("err.0003"));
    log_message(LOG_INFO, "second\n");
    log_message(LOG_ERROR, "bad\n");
    set_log_process(0);
    log_message(LOG_INFO, "third\n");
    EXPECT_EQ(read_file(file("log.0012")), " second\n");
    EXPECT_EQ(read_file(file("err.0012")), " bad\n");
    EXPECT_EQ(log_text(), " first\n third\n");
}

TEST_F(Log, LongMessagesAreWrittenWhole) {
    const std::string long_path(1000, 'p');
    log_message(LOG_ERROR, "can not open %s.\n", long_path.c_str());
    EXPECT_EQ(err_text(), " can not open " + long_path + ".\n");
}

TEST_F(Log, MessageWithoutLineEndRunsIntoTheNext) {
    log_message(LOG_INFO, "WARNING!  Unknown input type: %s ", "7");
    log_message(LOG_INFO, "\n\n");
    log_message(LOG_INFO, "next\n");
    EXPECT_EQ(log_text(), " WARNING!  Unknown input type: 7  \n\n next\n");
}

TEST_F(Log, BurstOfRecordsGivesTheBytesOfSeparateMessages) {
    log_message(LOG_INFO, " ||| volm_loop    : %d\n", 0);
    log_message(LOG_INFO, "partial ");
    log_message(LOG_INFO, "%s\n", "end");
    const std::string separate = log_text();
    std::remove(file("log.0000").c_str());

    std::string records;
    append_record(records, " ||| volm_loop    : %d\n", 0);
    append_record(records, "partial ");
    append_record(records, "%s\n", "end");
    EXPECT_EQ(log_records(LOG_INFO, records), 0);
    EXPECT_EQ(log_text(), separate);
    EXPECT_EQ(separate, "  ||| volm_loop    : 0\n partial  end\n");

    // Nothing gathered: nothing written, not even an empty file.
    EXPECT_EQ(log_records(LOG_ERROR, std::string()), 0);
    EXPECT_FALSE(file_exists(file("err.0000")));
}

TEST_F(Log, FilesAreAppendedNeverTruncated) {
    write_text(file("log.0000"), " earlier run\n");
    log_message(LOG_INFO, "a\n");
    close_logs();
    log_message(LOG_INFO, "b\n");
    EXPECT_EQ(log_text(), " earlier run\n a\n b\n");

    // A file removed while open is made again.
    std::remove(file("log.0000").c_str());
    log_message(LOG_INFO, "c\n");
    EXPECT_EQ(log_text(), " c\n");
}

// What the messages of a level print on standard error while fn runs.
std::string stderr_of(const std::string& capture, const std::function<void()>& fn) {
    std::fflush(stderr);
    const int saved = dup(2);
    const int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(fd, 2);
    close(fd);
    fn();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return read_file(capture);
}

TEST_F(Log, UnopenableFileIsSaidOnceAndItsMessagesGoToStandardError) {
    write_text(file("plain"), "");
    const struct {
        std::string base;
        int err;
    } cases[] = {{file("missing/log"), ENOENT}, {file("plain/log"), ENOTDIR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base);
        setenv("FILTER_LOGFILE", c.base.c_str(), 1);
        const std::string said = stderr_of(file("said"), [] {
            log_message(LOG_INFO, "first\n");
            log_message(LOG_INFO, "again\n");
        });
        EXPECT_EQ(said, "trov_filter: can not open " + c.base + ".0000: " + std::strerror(c.err) +
                            "; messages go to standard error\n first\n again\n");
        EXPECT_TRUE(log_on_stderr(LOG_INFO));
        EXPECT_FALSE(log_on_stderr(LOG_ERROR));
        EXPECT_FALSE(file_exists(c.base + ".0000"));
    }
    setenv("FILTER_LOGFILE", file("log").c_str(), 1);
    EXPECT_FALSE(log_on_stderr(LOG_INFO));
    log_message(LOG_INFO, "kept\n");
    EXPECT_EQ(log_text(), " kept\n");
}

// The first line a run writes to the error file, as one line of the
// terminal quotes it.
TEST_F(Log, FirstErrorIsTheFirstLineOfTheRun) {
    const struct {
        const char* message;
        const char* cause;
    } cases[] = {
        {"can not open ./a.inp .\n", "can not open ./a.inp"},
        {"out_dir /x is not writable: Permission denied.\n", "out_dir /x is not writable: Permission denied"},
        {" ##!! Error: Cannot read. !!## | Aborting at line 3 in filter/x.\n", "Cannot read"},
        {"##filter_io_reader cannot open data file /d/g.xyz\n", "filter_io_reader cannot open data file /d/g.xyz"},
        {"first line\nsecond line.\n", "first line"},
        {"waiting...\n", "waiting..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        begin_log_run();
        log_message(LOG_INFO, "not an error\n");
        log_message(LOG_ERROR, "%s", c.message);
        log_message(LOG_ERROR, "later.\n");
        EXPECT_EQ(first_error(), c.cause);
    }
    begin_log_run();
    EXPECT_EQ(first_error(), "");
    log_records(LOG_ERROR, " burst one\n burst two\n");
    EXPECT_EQ(first_error(), "burst one");
    close_logs();
    EXPECT_EQ(first_error(), "burst one");
}

// A run begins each file with a dated line, the error file only with its
// first error; without a run, or after close_logs, no such line.
TEST_F(Log, RunSeparatorPrecedesTheFirstRecordOfEachFile) {
    const std::string mark = "==== trov_filter run ";
    log_message(LOG_INFO, "before\n");
    begin_log_run();
    log_message(LOG_INFO, "a\n");
    log_message(LOG_INFO, "b\n");
    EXPECT_FALSE(file_exists(file("err.0000")));
    log_message(LOG_ERROR, "bad\n");
    begin_log_run();
    log_message(LOG_INFO, "c\n");
    close_logs();
    log_message(LOG_INFO, "after\n");

    const std::string log = read_file(file("log.0000"));
    EXPECT_EQ(count_of(log, "\n" + mark), 2u) << log;
    EXPECT_EQ(without_run_lines(log), " before\n a\n b\n c\n after\n");
    EXPECT_EQ(log.find(mark), std::string(" before\n").size()) << log;
    const std::string err = read_file(file("err.0000"));
    EXPECT_EQ(err.rfind(mark, 0), 0u) << err;
    EXPECT_EQ(err.substr(err.find('\n') + 1), " bad\n");
    EXPECT_NE(err.find(", pid " + std::to_string(getpid()) + " ====\n"), std::string::npos) << err;
}

TEST_F(Log, ConcurrentCallersWriteWholeRecords) {
    const int n = 400;
#pragma omp parallel for schedule(static)
    for (int i = 0; i < n; ++i)
        log_message(LOG_INFO, "#### Thread parallel : %d / %d\n", i, n);
    const std::string log = log_text();
    for (int i = 0; i < n; ++i) {
        std::string record = " #### Thread parallel : " + std::to_string(i) + " / 400\n";
        EXPECT_NE(log.find(record), std::string::npos) << i;
    }
    EXPECT_EQ(log.size(), [&] {
        size_t total = 0;
        for (int i = 0; i < n; ++i)
            total += (" #### Thread parallel : " + std::to_string(i) + " / 400\n").size();
        return total;
    }());
}

}  // namespace
