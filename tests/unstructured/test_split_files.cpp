#include "filter/unstructured/filter_split_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

class SplitFiles : public test_dir {
protected:
    // nnodes nodes of nk values each; value j of node g is g * 10 + j.
    void make_values(int64_t nnodes, int64_t columns) {
        nk = columns;
        values.resize(static_cast<size_t>(nnodes * nk));
        for (int64_t g = 0; g < nnodes; ++g)
            for (int64_t j = 0; j < nk; ++j)
                values[static_cast<size_t>(g * nk + j)] = static_cast<float>(g * 10 + j);
    }

    std::string expected(const std::vector<int32_t>& nodes, int32_t tail) const {
        std::string bytes = head;
        for (int32_t g : nodes)
            bytes.append(reinterpret_cast<const char*>(&values[static_cast<size_t>(g * nk)]),
                         4 * static_cast<size_t>(nk));
        bytes.append(reinterpret_cast<const char*>(&tail), 4);
        return bytes;
    }

    int write(const std::vector<std::string>& paths, const std::vector<std::vector<int32_t>>& nodes, int32_t tail) {
        std::vector<value_file> files;
        for (size_t i = 0; i < paths.size(); ++i)
            files.push_back({paths[i].c_str(), nodes[i].data(), static_cast<int64_t>(nodes[i].size())});
        return write_value_files(files.data(), static_cast<int>(files.size()),
                                 reinterpret_cast<const unsigned char*>(head.data()), head.size(), values.data(), nk,
                                 tail);
    }

    std::string head = std::string("AVS UCD") + std::string(30, 'h');
    std::vector<float> values;
    int64_t nk = 0;
};

// Small files in one round, large ones over several (the round's buffer is
// shared among the files), a file of no nodes, and no values at all.
TEST_F(SplitFiles, EachFileHoldsHeadValuesAndTail) {
    struct row {
        const char* what;
        int64_t nnodes, nk;
        int files;
    };
    for (const row& r : {row{"small", 50, 3, 3}, row{"several rounds", 400000, 5, 2}, row{"no values", 10, 0, 2}}) {
        SCOPED_TRACE(r.what);
        make_values(r.nnodes, r.nk);
        std::vector<std::string> paths;
        std::vector<std::vector<int32_t>> nodes(static_cast<size_t>(r.files));
        for (int i = 0; i < r.files; ++i) {
            paths.push_back(file(std::string(r.what) + std::to_string(i)));
            // File i: every (i + 1)-th node, the last file none when values exist.
            for (int64_t g = i; g < r.nnodes && !(r.nk > 0 && i == r.files - 1 && r.files > 2); g += i + 1)
                nodes[static_cast<size_t>(i)].push_back(static_cast<int32_t>(g));
        }
        ASSERT_EQ(write(paths, nodes, 0), 0) << err_text();
        for (int i = 0; i < r.files; ++i)
            EXPECT_TRUE(read_file(paths[static_cast<size_t>(i)]) ==
                        expected(r.nk > 0 ? nodes[static_cast<size_t>(i)] : std::vector<int32_t>{}, 0))
                << i;
    }
}

// A file that can not be opened, or whose bytes do not reach the disk at a
// write or at the close, is named once: the first such in the list.
TEST_F(SplitFiles, UnwritableFileIsNamedOnce) {
    struct row {
        const char* what;
        int64_t nnodes;
        const char* make;
        const char* message;
    };
    const row rows[] = {{"folder in the way", 10, "mkdir", "can not open "},
                        {"full disk at the close", 10, "ln -s /dev/full", "can not write "},
                        {"full disk at a write", 300000, "ln -s /dev/full", "can not write "}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        make_values(r.nnodes, 2);
        const std::string dir = file(std::string("case ") + r.what);
        ASSERT_EQ(run_command("mkdir -p '" + dir + "'"), 0);
        const std::vector<std::string> paths = {dir + "/a", dir + "/b", dir + "/c"};
        ASSERT_EQ(run_command(std::string(r.make) + " '" + paths[1] + "'"), 0);
        ASSERT_EQ(run_command(std::string(r.make) + " '" + paths[2] + "'"), 0);
        std::vector<int32_t> all;
        for (int64_t g = 0; g < r.nnodes; ++g)
            all.push_back(static_cast<int32_t>(g));
        const size_t before = err_text().size();
        EXPECT_EQ(write(paths, {all, all, all}, 0), 255);
        EXPECT_EQ(err_text().substr(before), " " + std::string(r.message) + paths[1] + ".\n");
    }
}

}  // namespace
