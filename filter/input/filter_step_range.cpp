#include "filter/input/filter_step_range.h"

#include <sys/stat.h>

#include <cstdint>
#include <limits>

#include "filter/core/filter_file.h"
#include "filter/core/filter_log.h"
#include "filter/core/filter_param.h"

int64_t requested_steps() {
    constexpr int64_t k_int32_min = std::numeric_limits<int32_t>::min();
    constexpr int64_t k_int32_max = std::numeric_limits<int32_t>::max();
    const int64_t start = Fparam.start_step;
    const int64_t end = Fparam.end_step;
    // Both keys are 32-bit step numbers, so the difference cannot overflow
    // once they are in range; the count must fit 32 bits too.
    if (start < k_int32_min || start > k_int32_max || end < k_int32_min || end > k_int32_max || end < start ||
        end - start + 1 > k_int32_max) {
        log_message(LOG_ERROR, "start_step %lld and end_step %lld give no valid range of steps.\n",
                    static_cast<long long>(start), static_cast<long long>(end));
        return 0;
    }
    return end - start + 1;
}

int check_steps_held(const char* path, int64_t held) {
    const int64_t n = requested_steps();
    if (n == 0)
        return 1;
    if (n > held) {
        log_message(LOG_ERROR, "%s holds %lld steps; start_step %lld and end_step %lld ask for %lld.\n", path,
                    static_cast<long long>(held), static_cast<long long>(Fparam.start_step),
                    static_cast<long long>(Fparam.end_step), static_cast<long long>(n));
        return 1;
    }
    return 0;
}

int check_constant_steps(const char* path) {
    const int64_t n = requested_steps();
    if (n == 0)
        return 1;
    if (n > k_max_constant_steps) {
        log_message(LOG_ERROR,
                    "%s has one geometry and no values; start_step %lld and end_step %lld ask for %lld copies "
                    "of it, more than %lld.\n",
                    path, static_cast<long long>(Fparam.start_step), static_cast<long long>(Fparam.end_step),
                    static_cast<long long>(n), static_cast<long long>(k_max_constant_steps));
        return 1;
    }
    return 0;
}

int check_step_files(const std::function<int(char* path, size_t size, int step)>& path_of) {
    return check_step_files_from(path_of, Fparam.start_step);
}

int check_step_files_from(const std::function<int(char* path, size_t size, int step)>& path_of, int64_t first) {
    if (requested_steps() == 0)
        return 1;
    char path[k_text_len];
    // One stat per step: linear in the files the series really has, since
    // the first missing one ends the scan. The same stat registers each as
    // an input of the run, so that no output written before its step is
    // read can replace it.
    for (int64_t s = first; s <= Fparam.end_step; ++s) {
        if (path_of(path, sizeof path, static_cast<int>(s)) != 0)
            return 1;
        struct stat st;
        if (stat(path, &st) != 0) {
            log_message(LOG_ERROR, "%s: the file of step %lld does not exist (start_step %lld, end_step %lld).\n",
                        path, static_cast<long long>(s), static_cast<long long>(Fparam.start_step),
                        static_cast<long long>(Fparam.end_step));
            return 1;
        }
        if (check_regular(path, st) != 0)
            return 1;
        register_input(path, st);
    }
    return 0;
}
