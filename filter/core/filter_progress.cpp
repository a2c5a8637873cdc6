// Console progress: one line on standard error that rewrites itself. It is
// drawn only for a terminal, so redirected runs and the log files never see it.
#include "filter/core/filter_progress.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

using progress_clock = std::chrono::steady_clock;

constexpr int k_bar_width = 30;
// Redraws closer together than this are skipped unless something new shows.
constexpr auto k_min_interval = std::chrono::milliseconds(100);

struct progress_state {
    bool checked = false;  // terminal test done for this line
    bool terminal = false;
    bool drawn = false;
    char phase[32] = {};
    int64_t percent = -1;
    size_t width = 0;  // length of the last line drawn, to blank leftovers
    progress_clock::time_point last{};
    // The last line's figures, which progress_advance and progress_bytes go on from.
    int64_t step = 0;
    int64_t nsteps = 0;
    int64_t nvolumes = 0;
};

progress_state g_progress;

// Share of the work done, in 0..1, counting the steps before this one whole.
double done_fraction(int64_t step, int64_t nsteps, int64_t subvolume, int64_t nvolumes) {
    double part = nvolumes > 0 ? static_cast<double>(subvolume) / static_cast<double>(nvolumes) : 1.0;
    if (part < 0.0)
        part = 0.0;
    if (part > 1.0)
        part = 1.0;
    if (nsteps <= 0)
        return part;
    double before = static_cast<double>(step > 0 ? step - 1 : 0);
    double f = (before + part) / static_cast<double>(nsteps);
    return f > 1.0 ? 1.0 : f;
}

void draw(const char* phase, int64_t step, int64_t nsteps, const char* counter, double fraction) {
    // Bounded pieces: the whole line always fits the buffer.
    char line[256];
    size_t n = 0;
    auto add = [&](int written) {
        if (written > 0)
            n += static_cast<size_t>(written);
        if (n >= sizeof(line))
            n = sizeof(line) - 1;
    };
    add(std::snprintf(line, sizeof(line), "%.40s", phase));
    if (nsteps > 0)
        add(std::snprintf(line + n, sizeof(line) - n, "  step %lld/%lld", static_cast<long long>(step),
                          static_cast<long long>(nsteps)));
    add(std::snprintf(line + n, sizeof(line) - n, "%s", counter));
    char bar[k_bar_width + 1];
    int filled = static_cast<int>(fraction * k_bar_width);
    for (int i = 0; i < k_bar_width; ++i)
        bar[i] = i < filled ? '#' : '.';
    bar[k_bar_width] = '\0';
    add(std::snprintf(line + n, sizeof(line) - n, " [%s] %3d%%", bar, static_cast<int>(fraction * 100.0)));

    std::fputc('\r', stderr);
    std::fwrite(line, 1, n, stderr);
    for (size_t i = n; i < g_progress.width; ++i)
        std::fputc(' ', stderr);
    std::fflush(stderr);
    g_progress.width = n;
}

}  // namespace

void progress_update(const char* phase, int64_t step, int64_t nsteps, int64_t subvolume, int64_t nvolumes) {
    progress_state& s = g_progress;
    s.step = step;
    s.nsteps = nsteps;
    s.nvolumes = nvolumes;
    // One terminal test per line keeps the per-call cost at a few compares.
    if (!s.checked) {
        s.terminal = isatty(STDERR_FILENO) == 1;
        s.checked = true;
    }
    if (!s.terminal)
        return;

    double fraction = done_fraction(step, nsteps, subvolume, nvolumes);
    int64_t percent = static_cast<int64_t>(fraction * 100.0);
    if (!phase)
        phase = "";
    bool new_phase = std::strncmp(s.phase, phase, sizeof(s.phase) - 1) != 0;
    if (s.drawn && !new_phase && percent == s.percent)
        return;
    // The last draw of a phase always shows, so the line ends at 100%.
    bool finished = fraction >= 1.0;
    progress_clock::time_point now = progress_clock::now();
    if (s.drawn && !new_phase && !finished && now - s.last < k_min_interval)
        return;

    char counter[64] = "";
    if (nvolumes > 0)
        std::snprintf(counter, sizeof counter, "  sub-volume %lld/%lld", static_cast<long long>(subvolume),
                      static_cast<long long>(nvolumes));
    draw(phase, step, nsteps, counter, fraction);
    s.drawn = true;
    std::snprintf(s.phase, sizeof(s.phase), "%s", phase);
    s.percent = percent;
    s.last = now;
}

void progress_done() {
    if (g_progress.drawn) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    g_progress = progress_state();
}

void progress_advance(int64_t subvolume) {
    progress_state& s = g_progress;
    if (s.checked && !s.terminal)
        return;
    char phase[sizeof(s.phase)];
    std::memcpy(phase, s.phase, sizeof phase);
    progress_update(phase, s.step, s.nsteps, subvolume, s.nvolumes);
}

void progress_phase(const char* phase, int64_t step, int64_t nsteps) {
    progress_state& s = g_progress;
    if (!s.checked) {
        s.terminal = isatty(STDERR_FILENO) == 1;
        s.checked = true;
    }
    s.step = step;
    s.nsteps = nsteps;
    s.nvolumes = 0;
    if (!s.terminal)
        return;
    // A phase starts at the start of its step, before any byte is read.
    double fraction = done_fraction(step, nsteps, 0, 1);
    draw(phase, step, nsteps, "", fraction);
    s.drawn = true;
    std::snprintf(s.phase, sizeof(s.phase), "%s", phase);
    s.percent = static_cast<int64_t>(fraction * 100.0);
    s.last = progress_clock::now();
}

void progress_bytes(int64_t done, int64_t total) {
    progress_state& s = g_progress;
    if (!s.checked || !s.terminal || total <= 0)
        return;
    // Reading the geometry, the bar follows the bytes. In a step it stays at
    // the step's start: an ASCII control file holds every step, so its bytes
    // tell nothing about the step alone.
    double fraction = s.nsteps > 0 ? done_fraction(s.step, s.nsteps, 0, 1) : done_fraction(0, 0, done, total);
    progress_clock::time_point now = progress_clock::now();
    if (now - s.last < k_min_interval && done < total)
        return;
    int64_t percent = static_cast<int64_t>(fraction * 100.0);
    char counter[64];
    std::snprintf(counter, sizeof counter, "  %.1f/%.1f MB", static_cast<double>(done) / 1e6,
                  static_cast<double>(total) / 1e6);
    draw(s.phase, s.step, s.nsteps, counter, fraction);
    s.percent = percent;
    s.last = now;
}
