// Console progress: one line on standard error that rewrites itself. It is
// drawn only for a terminal, so redirected runs and the log files never see it.
#include "filter/core/filter_progress.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using progress_clock = std::chrono::steady_clock;

constexpr int k_bar_width = 30;
// A bar narrower than this tells nothing: the percentage alone stands.
constexpr int k_min_bar_width = 5;
// Redraws closer together than this are skipped, except the one that ends a
// phase at 100%.
constexpr auto k_min_interval = std::chrono::milliseconds(200);
// The width taken when neither the terminal nor COLUMNS gives one.
constexpr int k_default_columns = 80;

struct progress_state {
    bool checked = false;  // terminal test done for this line
    bool terminal = false;
    bool drawn = false;    // a line was drawn since the last progress_done
    bool shown = false;    // the line stands on the terminal now
    bool held = false;     // a line of other text stands unfinished: no draws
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
    if (g_progress.held)
        return;
    // The last column stays free: a character there makes many terminals
    // wrap, and the next redraw would then start a new line.
    // Bounded pieces: the whole line always fits the buffer.
    char line[256];
    size_t room = static_cast<size_t>(progress_columns(STDERR_FILENO) - 1);
    if (room > sizeof(line) - 1)
        room = sizeof(line) - 1;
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
    // On a narrow terminal the bar shrinks first, then goes, then the text is cut;
    // the percentage stays to the last.
    const int percent = static_cast<int>(fraction * 100.0);
    char tail[k_bar_width + 16];
    const int spare = static_cast<int>(room) - static_cast<int>(n) - 8;  // " [" "] " "100%"
    const int bar_width = spare < k_bar_width ? spare : k_bar_width;
    if (bar_width >= k_min_bar_width) {
        char bar[k_bar_width + 1];
        int filled = static_cast<int>(fraction * bar_width);
        for (int i = 0; i < bar_width; ++i)
            bar[i] = i < filled ? '#' : '.';
        bar[bar_width] = '\0';
        std::snprintf(tail, sizeof tail, " [%s] %3d%%", bar, percent);
    } else {
        std::snprintf(tail, sizeof tail, " %3d%%", percent);
    }
    const char* tail_text = tail;
    size_t tail_len = std::strlen(tail);
    const bool cut = n + tail_len > room;
    if (cut)
        n = room > tail_len ? room - tail_len : 0;
    if (cut && n == 0 && tail_len > 0 && tail[0] == ' ') {
        ++tail_text;  // no text before it to keep apart
        --tail_len;
    }
    size_t tail_shown = tail_len < room ? tail_len : room;
    std::memcpy(line + n, tail_text, tail_shown);
    n += tail_shown;

    std::fputc('\r', stderr);
    std::fwrite(line, 1, n, stderr);
    // Blanks over what is left of a longer line, within the terminal.
    for (size_t i = n; i < g_progress.width && i < room; ++i)
        std::fputc(' ', stderr);
    std::fflush(stderr);
    g_progress.width = n;
    g_progress.shown = true;
}

// The terminal test, once per line: it keeps the per-call cost at a few compares.
bool on_terminal(progress_state& s) {
    if (!s.checked) {
        s.terminal = isatty(STDERR_FILENO) == 1;
        s.checked = true;
    }
    return s.terminal;
}

}  // namespace

// Asked at every draw (a few a second), so a resized window is followed.
int progress_columns(int fd) {
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    if (const char* env = std::getenv("COLUMNS")) {
        char* end = nullptr;
        long n = std::strtol(env, &end, 10);
        if (end != env && *end == '\0' && n > 0 && n <= 10000)
            return static_cast<int>(n);
    }
    return k_default_columns;
}

void progress_update(const char* phase, int64_t step, int64_t nsteps, int64_t subvolume, int64_t nvolumes) {
    progress_state& s = g_progress;
    s.step = step;
    s.nsteps = nsteps;
    s.nvolumes = nvolumes;
    if (!on_terminal(s))
        return;

    double fraction = done_fraction(step, nsteps, subvolume, nvolumes);
    int64_t percent = static_cast<int64_t>(fraction * 100.0);
    if (!phase)
        phase = "";
    bool new_phase = std::strncmp(s.phase, phase, sizeof(s.phase) - 1) != 0;
    if (s.shown && !new_phase && percent == s.percent)
        return;
    // The last draw of a phase always shows, so the line ends at 100%.
    bool finished = fraction >= 1.0;
    progress_clock::time_point now = progress_clock::now();
    if (s.drawn && !finished && now - s.last < k_min_interval) {
        // Not drawn now; the next draw shows the phase that was skipped.
        std::snprintf(s.phase, sizeof(s.phase), "%s", phase);
        s.percent = -1;
        return;
    }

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

void progress_clear() {
    progress_state& s = g_progress;
    if (!s.shown)
        return;
    std::fputc('\r', stderr);
    for (size_t i = 0; i < s.width; ++i)
        std::fputc(' ', stderr);
    std::fputc('\r', stderr);
    std::fflush(stderr);
    s.width = 0;
    s.shown = false;
    // Drawn again with the next update, when the redraw interval allows.
    s.percent = -1;
}

void progress_hold(bool hold) {
    if (hold)
        progress_clear();
    g_progress.held = hold;
}

void progress_done() {
    if (g_progress.shown) {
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
    s.step = step;
    s.nsteps = nsteps;
    s.nvolumes = 0;
    if (!on_terminal(s))
        return;
    std::snprintf(s.phase, sizeof(s.phase), "%s", phase ? phase : "");
    // A phase starts at the start of its step, before any byte is read.
    double fraction = done_fraction(step, nsteps, 0, 1);
    s.percent = static_cast<int64_t>(fraction * 100.0);
    progress_clock::time_point now = progress_clock::now();
    if (s.drawn && now - s.last < k_min_interval) {
        s.percent = -1;
        return;
    }
    draw(s.phase, step, nsteps, "", fraction);
    s.drawn = true;
    s.last = now;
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
    if (now - s.last < k_min_interval && (done < total || s.nsteps > 0))
        return;
    int64_t percent = static_cast<int64_t>(fraction * 100.0);
    char counter[64];
    std::snprintf(counter, sizeof counter, "  %.1f/%.1f MB", static_cast<double>(done) / 1e6,
                  static_cast<double>(total) / 1e6);
    draw(s.phase, s.step, s.nsteps, counter, fraction);
    s.drawn = true;
    s.percent = percent;
    s.last = now;
}
