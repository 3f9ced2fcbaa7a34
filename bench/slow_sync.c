/* A slow disk for the benchmarks: preloaded (LD_PRELOAD), it makes every
 * fsync and fdatasync take SLOW_SYNC_MS milliseconds longer (25 unless set)
 * before doing the real one. It counts the calls, so a benchmark can say how
 * many syncs its run needed. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int (*sync_fn)(int);

static atomic_ulong calls;
static atomic_ulong total_ns;

static sync_fn next_symbol(const char* name)
{
    void* symbol = dlsym(RTLD_NEXT, name);
    sync_fn fn;
    /* An object pointer cannot be cast to a function pointer in ISO C. */
    memcpy(&fn, &symbol, sizeof fn);
    return fn;
}

static long delay_ns(void)
{
    static long delay = -1;
    if (delay < 0) {
        const char* text = getenv("SLOW_SYNC_MS");
        const double ms = text && *text ? atof(text) : 25.0;
        delay = (long)(ms * 1e6);
    }
    return delay;
}

static void wait_like_a_slow_disk(void)
{
    struct timespec start, end;
    const long ns = delay_ns();
    struct timespec left = {ns / 1000000000L, ns % 1000000000L};
    const int saved = errno;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    errno = saved;
    atomic_fetch_add(&calls, 1);
    atomic_fetch_add(&total_ns, (unsigned long)((end.tv_sec - start.tv_sec) * 1000000000L + (end.tv_nsec - start.tv_nsec)));
}

int fsync(int fd)
{
    static sync_fn real;
    if (!real)
        real = next_symbol("fsync");
    wait_like_a_slow_disk();
    return real(fd);
}

int fdatasync(int fd)
{
    static sync_fn real;
    if (!real)
        real = next_symbol("fdatasync");
    wait_like_a_slow_disk();
    return real(fd);
}

/* Looked up by the benchmark with dlsym(RTLD_DEFAULT, ...). */
unsigned long slow_sync_calls(void) { return atomic_load(&calls); }
double slow_sync_seconds(void) { return (double)atomic_load(&total_ns) / 1e9; }
