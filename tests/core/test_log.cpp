#include "filter/core/filter_log.h"

#include <cstdio>
#include <cstdlib>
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

TEST_F(Log, UnwritableFileDropsMessagesSilently) {
    write_text(file("plain"), "");
    for (const std::string& base : {file("missing/log"), file("plain/log")}) {
        SCOPED_TRACE(base);
        setenv("FILTER_LOGFILE", base.c_str(), 1);
        log_message(LOG_INFO, "lost\n");
        log_message(LOG_INFO, "lost again\n");
        EXPECT_FALSE(file_exists(base + ".0000"));
    }
    setenv("FILTER_LOGFILE", file("log").c_str(), 1);
    log_message(LOG_INFO, "kept\n");
    EXPECT_EQ(log_text(), " kept\n");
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
