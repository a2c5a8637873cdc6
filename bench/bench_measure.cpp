// Runs a command and prints its wall-clock seconds and peak resident memory:
//   bench_measure CMD [ARGS...]  ->  "seconds=<s> peak_mb=<mb> status=<n>" on stderr
#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CMD [ARGS...]\n", argv[0]);
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0)
        return 2;
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        std::perror("execvp");
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) < 0)
        return 2;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::fprintf(stderr, "seconds=%.3f peak_mb=%.1f status=%d\n", seconds, usage.ru_maxrss / 1024.0, code);
    return code;
}
