// platform/posix/process.cpp - priority, debugger check, exit, locale, error texts, raw
// console output, the stop-signal watcher, limits, clocks and usage figures on Linux.
#include "platform/process.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace
{

// One lock per stream: a text is written whole under it, so lines of different threads
// never mix even when write(2) returns short on a pipe.
pthread_mutex_t console_lock[2] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};

void (*stop_callback)(const char *name) = nullptr;
sigset_t stop_signals; // SIGINT and SIGTERM, blocked in every thread

const char *signal_name(int sig)
{
    return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

void *run_stop_callback(void *arg)
{
    stop_callback(static_cast<const char *>(arg));
    return nullptr;
}

// Waits for SIGINT/SIGTERM, which every other thread keeps blocked. The callback runs on a
// thread of its own so that this one keeps listening: the callback may block while the
// engine winds down, and a second signal must still end the process at once.
void *watch_signals(void *)
{
    bool stopping = false;
    for (;;) {
        int sig = 0;
        if (sigwait(&stop_signals, &sig) != 0)
            continue;
        if (stopping)
            _exit(1);
        stopping = true;
        pthread_t t;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        int rc = pthread_create(&t, &attr, run_stop_callback, const_cast<char *>(signal_name(sig)));
        pthread_attr_destroy(&attr);
        if (rc != 0)
            stop_callback(signal_name(sig)); // no thread to spare: run it here
    }
    return nullptr;
}

// The first line of a /proc file into line; false when it cannot be read.
bool read_first_line(const char *path, char *line, int size)
{
    FILE *f = fopen(path, "re");
    if (!f)
        return false;
    bool ok = fgets(line, size, f) != nullptr;
    fclose(f);
    return ok;
}

// The system's boot time (the btime line of /proc/stat) in seconds since the epoch, or -1.
int64_t boot_time_unix()
{
    FILE *f = fopen("/proc/stat", "re");
    if (!f)
        return -1;
    char line[256];
    int64_t boot = -1;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "btime ", 6) == 0) {
            boot = strtoll(line + 6, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return boot;
}

} // namespace

void platform_raise_priority()
{
    // On Linux the nice value belongs to the calling thread and is inherited by threads it
    // creates later, so this runs before any thread starts. Lowering the nice value needs
    // CAP_SYS_NICE (or an RLIMIT_NICE allowance); without it the process keeps its priority.
    setpriority(PRIO_PROCESS, 0, -10);
}

void platform_exit(uint32_t code)
{
    fflush(nullptr);
    _exit(static_cast<int>(code));
}

void platform_set_locale()
{
    // Once, at start-up, before any slot thread exists; the stop-signal thread only waits
    // for its signal until then.
    setlocale(LC_ALL, "bg_BG.UTF-8"); // NOLINT(concurrency-mt-unsafe)
}

char *platform_error_text(uint32_t code)
{
    // strerrordesc_np gives the untranslated text whatever LC_MESSAGES says, and null for
    // a code the system does not know (where strerror would make up "Unknown error N").
    const char *desc = strerrordesc_np(static_cast<int>(code));
    if (!desc)
        return nullptr;
    size_t len = strlen(desc);
    char *text = static_cast<char *>(malloc(len + 2));
    if (!text)
        return nullptr;
    memcpy(text, desc, len);
    text[len] = '\n';
    text[len + 1] = '\0';
    return text;
}

void platform_free_error_text(char *text)
{
    free(text);
}

void platform_console_write(console_stream s, const char *text, size_t len)
{
    int fd = s == console_stream::err ? STDERR_FILENO : STDOUT_FILENO;
    pthread_mutex_t &lock = console_lock[s == console_stream::err ? 1 : 0];
    pthread_mutex_lock(&lock);
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // the console is gone; nothing sensible left to report it to
        text += n;
        len -= static_cast<size_t>(n);
    }
    pthread_mutex_unlock(&lock);
}

int platform_watch_stop_signals(void (*on_stop)(const char *name))
{
    if (!on_stop)
        return -1;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0)
        return -1;
    stop_callback = on_stop;
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&t, &attr, watch_signals, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // Nobody would ever take the signals: let them end the process the default way.
        pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
        return -1;
    }
    return 0;
}

uint64_t platform_raise_fd_limit()
{
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
        return 0;
    if (lim.rlim_cur == lim.rlim_max)
        return lim.rlim_cur;
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
        return raised.rlim_cur;
    // An unlimited hard limit cannot be the soft one: descriptors stop at fs.nr_open.
    char line[64];
    if (lim.rlim_max == RLIM_INFINITY &&
        read_first_line("/proc/sys/fs/nr_open", line, sizeof line)) {
        raised.rlim_cur = strtoull(line, nullptr, 10);
        if (raised.rlim_cur > lim.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) == 0)
            return raised.rlim_cur;
    }
    return lim.rlim_cur;
}

int64_t platform_now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint32_t platform_cpu_count()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : static_cast<uint32_t>(n);
}

// /proc/self/statm: total program size, then resident pages.
int64_t platform_resident_bytes()
{
    char line[128];
    if (!read_first_line("/proc/self/statm", line, sizeof line))
        return -1;
    unsigned long long size = 0;
    unsigned long long resident = 0;
    if (sscanf(line, "%llu %llu", &size, &resident) != 2)
        return -1;
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0)
        return -1;
    return static_cast<int64_t>(resident) * page;
}

int64_t platform_open_fds()
{
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    int64_t n = 0;
    // Entries other than . and .., less the one the listing itself holds open.
    while (const dirent *e = readdir(d)) { // NOLINT(concurrency-mt-unsafe): own DIR stream
        if (e->d_name[0] != '.')
            n++;
    }
    closedir(d);
    return n - 1;
}

double platform_cpu_seconds()
{
    rusage u;
    if (getrusage(RUSAGE_SELF, &u) != 0)
        return -1.0;
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Field 22 of /proc/self/stat is the start time in clock ticks after boot. The second field
// is the command name in parentheses, which may itself hold spaces and parentheses, so the
// count starts after the last ')'.
int64_t platform_start_time_unix()
{
    char line[1024];
    if (!read_first_line("/proc/self/stat", line, sizeof line))
        return -1;
    const char *p = strrchr(line, ')');
    if (!p)
        return -1;
    p++;
    for (int field = 3; field < 22; field++) {
        p = strchr(p + 1, ' ');
        if (!p)
            return -1;
    }
    unsigned long long ticks = strtoull(p + 1, nullptr, 10);
    long hz = sysconf(_SC_CLK_TCK);
    int64_t boot = boot_time_unix();
    if (hz <= 0 || boot < 0)
        return -1;
    return boot + static_cast<int64_t>(ticks / static_cast<unsigned long long>(hz));
}
