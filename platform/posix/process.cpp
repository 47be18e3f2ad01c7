// platform/posix/process.cpp - priority, debugger check, exit, locale, error texts, raw
// console output and the stop-signal watcher on Linux.
#include "platform/process.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

} // namespace

void platform_raise_priority()
{
    // On Linux the nice value belongs to the calling thread and is inherited by threads it
    // creates later, so this runs before any thread starts. Lowering the nice value needs
    // CAP_SYS_NICE (or an RLIMIT_NICE allowance); without it the process keeps its priority.
    setpriority(PRIO_PROCESS, 0, -10);
}

bool platform_debugger_present()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return false;
    char line[256];
    long tracer = 0;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "TracerPid:", 10) == 0) {
            tracer = strtol(line + 10, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return tracer != 0;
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

int platform_read_char()
{
    int c = getchar();
    return c == EOF ? -1 : c;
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
