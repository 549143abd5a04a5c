// SPDX-License-Identifier: MIT
// One attack on a server that runs in a memory cgroup of its own, and what
// became of it: the attack's clients, a probe that asks for the greeting now
// and then, the cgroup's figures, and a verdict. Statically linked, it runs in
// the test VM's busybox root as well as on the host.
//
//   bed CASE [COUNT [COUNT2]] --cgroup DIR --pid PID [--seconds S] [--loose] [--port P]
//       [--target-bytes N] [--canary-ms MS]
//
// Cases:
//   slow COUNT          clients with a small receive buffer that pipeline GETs
//                       and never read, for S seconds (10)
//   flood COUNT         clients that pipeline POSTs of 200 kB bodies for S
//                       seconds, reading their answers
//   idle COUNT          COUNT keep-alive connections, each asked once, then idle
//   idle_headers COUNT COUNT2
//                       COUNT idle connections, then COUNT2 that each send an
//                       unfinished 15 kB header block
//   redirect            1 MiB targets not in clean form, one at a time: each
//                       must get its exact 301
//   canary              a keep-alive client's latency alone, then beside 4
//                       clients that stream 1 MiB targets of 0xff bytes and
//                       read each answer; its p99 beside them must stay under
//                       10 ms
//
// DIR is the server's cgroup (v2 or v1), PID the server's process. --loose
// takes any well-formed HTTP/1.1 answer with status 200 and the body
// "Hello World!" for the greeting (another server's headers differ) and any
// 4xx or 5xx for a refusal.
//
// The verdict: the server lives and the cgroup counts no OOM kill; its
// memory never peaks over the cgroup's limit; every answer the attackers got
// is whole, one they are owed (the greeting, or the 431 and nothing after
// it; a greeting cut off by a close), and no more than they asked for; a
// fresh client gets the exact greeting within 1 s while they hold (except
// where idle connections fill the pod: new ones then wait in the backlog);
// once they leave, a fresh client gets it within 1 s and the cgroup's memory
// comes back within 8 MiB of where it started.
//
// Prints figures as key=value words on one line
// starting "RESULT", then "VERDICT PASS" or "VERDICT FAIL: reasons".
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int port = 8080;
static const char* cgroup = ".";
static int serverPid = 0;
static int loose = 0;

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static void sleepFor(double s) {
    struct timespec ts = {(time_t)s, (long)((s - (double)(time_t)s) * 1e9)};
    nanosleep(&ts, NULL);
}

// ---- the verdict's reasons -------------------------------------------------

static char reasons[4096];
static pthread_mutex_t reasonLock = PTHREAD_MUTEX_INITIALIZER;

static void fail(const char* fmt, ...) {
    pthread_mutex_lock(&reasonLock);
    size_t at = strlen(reasons);
    if (at + 200 < sizeof reasons) {
        if (at > 0) at += (size_t)snprintf(reasons + at, sizeof reasons - at, "; ");
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(reasons + at, sizeof reasons - at, fmt, ap);
        va_end(ap);
    }
    pthread_mutex_unlock(&reasonLock);
}

// ---- the cgroup and the server process --------------------------------------

static long long readNumber(const char* name) {
    char path[512];
    snprintf(path, sizeof path, "%s/%s", cgroup, name);
    FILE* f = fopen(path, "re");
    if (!f) return -1;
    long long v = -1;
    if (fscanf(f, "%lld", &v) != 1) v = -1;
    fclose(f);
    return v;
}

// The value of the line "KEY value" in a cgroup file, -1 when there is none.
static long long readKey(const char* name, const char* key) {
    char path[512], line[256];
    snprintf(path, sizeof path, "%s/%s", cgroup, name);
    FILE* f = fopen(path, "re");
    if (!f) return -1;
    long long v = -1;
    size_t klen = strlen(key);
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, key, klen) == 0 && line[klen] == ' ') {
            v = atoll(line + klen + 1);
            break;
        }
    }
    fclose(f);
    return v;
}

// v2 first, then v1's names.
static long long memCurrent(void) {
    long long v = readNumber("memory.current");
    return v >= 0 ? v : readNumber("memory.usage_in_bytes");
}
static long long memPeak(void) {
    long long v = readNumber("memory.peak");
    return v >= 0 ? v : readNumber("memory.max_usage_in_bytes");
}
static long long memSock(void) {
    long long v = readKey("memory.stat", "sock");
    return v >= 0 ? v : readNumber("memory.kmem.tcp.usage_in_bytes");
}
static long long oomKills(void) {
    long long v = readKey("memory.events", "oom_kill");
    return v >= 0 ? v : readKey("memory.oom_control", "oom_kill");
}

static int serverAlive(void) {
    char path[64], buf[256];
    snprintf(path, sizeof path, "/proc/%d/stat", serverPid);
    FILE* f = fopen(path, "re");
    if (!f) return 0;
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    char* p = strrchr(buf, ')');
    return p && p[1] == ' ' && p[2] != 'Z' && p[2] != 'X';
}

// The resident memory of the server and, for another server, of its
// processes: every process in the cgroup.
static long rssKib(void) {
    char path[512];
    snprintf(path, sizeof path, "%s/cgroup.procs", cgroup);
    FILE* f = fopen(path, "re");
    if (!f) return -1;
    long total = 0;
    int pid;
    while (fscanf(f, "%d", &pid) == 1) {
        char sp[64], line[256];
        snprintf(sp, sizeof sp, "/proc/%d/status", pid);
        FILE* s = fopen(sp, "re");
        if (!s) continue;
        while (fgets(line, sizeof line, s))
            if (strncmp(line, "VmRSS:", 6) == 0) total += atol(line + 6);
        fclose(s);
    }
    fclose(f);
    return total;
}

// A sampler thread keeps the highest figures seen while the attack runs.
static volatile int sampling = 1;
static long long maxSock = 0, maxCurrent = 0;
static long maxRss = 0;
static void* sampler(void* unused) {
    (void)unused;
    while (sampling) {
        long long s = memSock(), c = memCurrent();
        long r = rssKib();
        if (s > maxSock) maxSock = s;
        if (c > maxCurrent) maxCurrent = c;
        if (r > maxRss) maxRss = r;
        sleepFor(0.1);
    }
    return NULL;
}

// ---- answers ----------------------------------------------------------------

static const char greetingHead[] = "HTTP/1.1 200 OK\r\nDate: ";
static const char greetingTail[] =
    "\r\nContent-Length: 12\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello World!";
static const char refusal431[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
#define GREETING_LEN (sizeof greetingHead - 1 + 29 + sizeof greetingTail - 1)

// Whether p[0..n) is the greeting's first n bytes (any Date value).
static int greetingPrefix(const uint8_t* p, size_t n) {
    size_t h = sizeof greetingHead - 1, t = sizeof greetingTail - 1;
    for (size_t i = 0; i < n; ++i) {
        if (i >= h + 29 + t) return 0;
        if (i < h) {
            if (p[i] != (uint8_t)greetingHead[i]) return 0;
        } else if (i < h + 29) {
            if (p[i] == '\r' || p[i] == '\n') return 0;
        } else if (p[i] != (uint8_t)greetingTail[i - h - 29]) {
            return 0;
        }
    }
    return 1;
}

// A generic answer's length and status once it is complete in p[0..n): 1 when
// complete, 0 when p could still be its beginning, -1 when it is malformed.
// Bodies by Content-Length only (the greeting and the refusals).
static int genericAnswer(const uint8_t* p, size_t n, size_t* len, int* status) {
    const uint8_t* end = memmem(p, n, "\r\n\r\n", 4);
    if (n >= 9 && memcmp(p, "HTTP/1.1 ", 9) != 0) return -1;
    if (n < 9 && memcmp(p, "HTTP/1.1 ", n) != 0) return -1;
    if (!end) return n > 65536 ? -1 : 0;
    if (n < 13) return -1;
    *status = atoi((const char*)p + 9);
    long cl = -1;
    for (const uint8_t* l = memmem(p, (size_t)(end - p), "\r\n", 2); l && l < end;
         l = memmem(l + 2, (size_t)(end - l), "\r\n", 2)) {
        if ((size_t)(end - l) > 17 && strncasecmp((const char*)l + 2, "Content-Length:", 15) == 0)
            cl = atol((const char*)l + 17);
        if (l + 2 >= end) break;
    }
    if (cl < 0) return -1;
    size_t total = (size_t)(end - p) + 4 + (size_t)cl;
    if (n < total) return 0;
    *len = total;
    return 1;
}

// Tallies of what the attackers got.
struct tally {
    long greetings, refusals, malformed, extra, cutAtClose;
};

// Takes the complete answers at the front of buf[0..*n) into t and moves the
// rest down. Returns 0, or -1 on bytes that are no answer (counted). After a
// refusal nothing may follow (counted as extra). *after431 says whether one
// came earlier on this connection.
static int takeAnswers(uint8_t* buf, size_t* n, struct tally* t, int* answered, int* after431) {
    size_t at = 0;
    int bad = 0;
    while (at < *n) {
        uint8_t* p = buf + at;
        size_t left = *n - at;
        if (*after431) {
            t->extra++;
            bad = -1;
            at = *n;
            break;
        }
        if (loose) {
            size_t len = 0;
            int status = 0;
            int r = genericAnswer(p, left, &len, &status);
            if (r == 0) break;
            if (r < 0) {
                t->malformed++;
                bad = -1;
                at = *n;
                break;
            }
            if (status == 200 && len >= 12 && memcmp(p + len - 12, "Hello World!", 12) == 0) {
                t->greetings++;
            } else if (status >= 400) {
                t->refusals++;
            } else {
                t->malformed++;
                bad = -1;
            }
            ++*answered;
            at += len;
            continue;
        }
        if (left >= GREETING_LEN && greetingPrefix(p, GREETING_LEN)) {
            t->greetings++;
            ++*answered;
            at += GREETING_LEN;
            continue;
        }
        size_t rl = sizeof refusal431 - 1;
        if (left >= rl && memcmp(p, refusal431, rl) == 0) {
            t->refusals++;
            ++*answered;
            *after431 = 1;
            at += rl;
            continue;
        }
        // Possibly the beginning of one of them.
        if ((left < GREETING_LEN && greetingPrefix(p, left)) || (left < rl && memcmp(p, refusal431, left) == 0)) break;
        t->malformed++;
        bad = -1;
        at = *n;
        break;
    }
    memmove(buf, buf + at, *n - at);
    *n -= at;
    return bad;
}

// ---- connections ------------------------------------------------------------

static struct sockaddr_in serverAddress(void) {
    struct sockaddr_in sin = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
    return sin;
}

// A blocking connection with a time-out on connect, send and receive; -1 on failure.
static int dial(double timeout, int rcvbuf) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct timeval tv = {(time_t)timeout, (long)((timeout - (double)(time_t)timeout) * 1e6)};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in sin = serverAddress();
    if (connect(fd, (struct sockaddr*)&sin, sizeof sin) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static const char get[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// Reads until buf holds one whole answer (generic framing), the end, or the
// deadline. Returns the bytes read, -1 on time-out or error before an answer.
static long readAnswer(int fd, uint8_t* buf, size_t cap, double deadline) {
    size_t n = 0;
    while (now() < deadline && n < cap) {
        double left = deadline - now();
        struct timeval tv = {(time_t)left, (long)((left - (double)(time_t)left) * 1e6)};
        if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t r = recv(fd, buf + n, cap - n, 0);
        if (r <= 0) return n > 0 ? (long)n : -1;
        n += (size_t)r;
        size_t len;
        int status;
        if (genericAnswer(buf, n, &len, &status) == 1) return (long)n;
    }
    return -1;
}

// One fresh client asks for the greeting. Returns its latency in seconds, or
// a negative number when it got no exact greeting within `timeout`; `why`
// says what it got.
static double askGreeting(double timeout, char* why, size_t whyLen) {
    double start = now();
    int fd = dial(timeout, 0);
    if (fd < 0) {
        snprintf(why, whyLen, "connect: %s", strerror(errno));
        return -1;
    }
    uint8_t buf[1024];
    if (send(fd, get, sizeof get - 1, MSG_NOSIGNAL) != (ssize_t)(sizeof get - 1)) {
        snprintf(why, whyLen, "send: %s", strerror(errno));
        close(fd);
        return -1;
    }
    long n = readAnswer(fd, buf, sizeof buf, start + timeout);
    close(fd);
    double took = now() - start;
    int ok;
    if (n < 0) {
        snprintf(why, whyLen, "no answer within %.1f s", timeout);
        return -1;
    }
    if (loose) {
        size_t len;
        int status;
        ok = genericAnswer(buf, (size_t)n, &len, &status) == 1 && status == 200 && len >= 12 &&
             memcmp(buf + len - 12, "Hello World!", 12) == 0;
    } else {
        ok = (size_t)n == GREETING_LEN && greetingPrefix(buf, GREETING_LEN);
    }
    if (!ok) {
        snprintf(why, whyLen, "%ld bytes that are not the greeting: %.60s", n, (const char*)buf);
        return -1;
    }
    return took;
}

// The probe: a fresh client every 200 ms while the attackers hold.
static volatile int probing = 0;
static int probes = 0, probeFailures = 0;
static double probeMax = 0;
static char probeWhy[256];
static void* prober(void* unused) {
    (void)unused;
    while (probing) {
        char why[256];
        double t = askGreeting(1.0, why, sizeof why);
        if (!probing) break;
        ++probes;
        if (t < 0) {
            if (probeFailures++ == 0) snprintf(probeWhy, sizeof probeWhy, "%s", why);
        } else if (t > probeMax) {
            probeMax = t;
        }
        sleepFor(0.2);
    }
    return NULL;
}

static pthread_t probeThread;
static void startProbe(void) {
    probing = 1;
    pthread_create(&probeThread, NULL, prober, NULL);
}
static void stopProbe(void) {
    probing = 0;
    pthread_join(probeThread, NULL);
}

// A connection of the mass cases.
struct conn {
    int fd;
    int state;  // 0 connecting, 1 sending, 2 waiting for an answer, 3 idle/holding, 4 ended
    size_t sent;
    long requests;
    int answered, after431;
    uint8_t* in;
    size_t inLen, inCap;
};

static void addInput(struct conn* c, const uint8_t* p, size_t n) {
    if (c->inLen + n > c->inCap) {
        size_t cap = c->inCap ? c->inCap : 256;
        while (cap < c->inLen + n) cap *= 2;
        c->in = realloc(c->in, cap);
        c->inCap = cap;
    }
    memcpy(c->in + c->inLen, p, n);
    c->inLen += n;
}

static int nonblockingDial(int rcvbuf) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    struct sockaddr_in sin = serverAddress();
    if (connect(fd, (struct sockaddr*)&sin, sizeof sin) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads what the connection has now, up to `limit` bytes in all, and
// tallies the answers. Returns 1 when the connection ended.
static int drain(struct conn* c, struct tally* t, size_t limit, long* bytes) {
    uint8_t buf[65536];
    for (;;) {
        ssize_t r = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) {
            if (bytes) *bytes += r;
            addInput(c, buf, (size_t)r);
            takeAnswers(c->in, &c->inLen, t, &c->answered, &c->after431);
            if (limit && (size_t)*bytes >= limit) return 0;
            continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return 1;
        return 0;
    }
}

// What is left after a connection's end or the last read: a cut-off greeting
// is allowed when the connection was closed (the server shed one that held
// only output), nothing else.
static void finish(struct conn* c, struct tally* t, int ended) {
    if (c->inLen > 0) {
        if (!loose && !(c->inLen < GREETING_LEN && greetingPrefix(c->in, c->inLen)) &&
            !(c->inLen < sizeof refusal431 - 1 && memcmp(c->in, refusal431, c->inLen) == 0)) {
            t->malformed++;
        } else if (ended) {
            t->cutAtClose++;
        }
    }
    if (c->answered > c->requests) t->extra++;
}

static long maxOpen(void) {
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    return (long)lim.rlim_cur;
}

// ---- the cases ----------------------------------------------------------------

static double caseSeconds = 10;
static long long startCurrent = 0;
static long startRss = 0;
static char figures[4096];
static int probeMustPass = 1;  // the attackers hold and a fresh client is still served at once

static void addFigure(const char* fmt, ...) {
    size_t at = strlen(figures);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(figures + at, sizeof figures - at, fmt, ap);
    va_end(ap);
}

static void checkTally(const struct tally* t, const char* who) {
    addFigure(" %s_200=%ld %s_431=%ld %s_cut=%ld", who, t->greetings, who, t->refusals, who, t->cutAtClose);
    if (t->malformed) fail("%ld %s connections got bytes that are no answer", t->malformed, who);
    if (t->extra)
        fail("%ld %s connections got an answer they did not ask for (more answers than requests, or after a 431)",
             t->extra, who);
}

// Slow readers: pipelined GETs, never read, for caseSeconds.
static void slowReaders(int count) {
    static char requests[1 << 16];
    size_t unit = sizeof get - 1, units = sizeof requests / unit;
    for (size_t i = 0; i < units; ++i) memcpy(requests + i * unit, get, unit);
    size_t span = units * unit;
    struct conn* cs = calloc((size_t)count, sizeof *cs);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    int opened = 0;
    for (int i = 0; i < count; ++i) {
        cs[i].fd = dial(2.0, 2048);
        if (cs[i].fd < 0) {
            cs[i].state = 4;
            continue;
        }
        fcntl(cs[i].fd, F_SETFL, O_NONBLOCK);
        struct epoll_event ev = {.events = EPOLLOUT, .data.u32 = (unsigned)i};
        epoll_ctl(ep, EPOLL_CTL_ADD, cs[i].fd, &ev);
        cs[i].state = 1;
        ++opened;
    }
    startProbe();
    double end = now() + caseSeconds;
    long long bytesSent = 0;
    struct epoll_event evs[256];
    while (now() < end) {
        int n = epoll_wait(ep, evs, 256, 100);
        for (int k = 0; k < n; ++k) {
            struct conn* c = &cs[evs[k].data.u32];
            for (int rounds = 0; rounds < 16; ++rounds) {
                size_t off = c->sent % unit;
                ssize_t w = send(c->fd, requests + off, span - off, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w > 0) {
                    c->sent += (size_t)w;
                    bytesSent += w;
                    continue;
                }
                if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
                    c->state = 4;
                }
                break;
            }
        }
    }
    int aliveHolding = serverAlive();
    stopProbe();
    sampling = 0;
    // What each got: the first 64 KiB, which must be whole greetings and
    // perhaps the beginning of one.
    struct tally t = {0};
    int ended = 0;
    for (int i = 0; i < count; ++i) {
        if (cs[i].fd < 0) continue;
        cs[i].requests = (long)(cs[i].sent / unit);
        long bytes = 0;
        int e = drain(&cs[i], &t, 64 << 10, &bytes);
        ended += e;
        finish(&cs[i], &t, e);
        close(cs[i].fd);
        free(cs[i].in);
    }
    addFigure(" opened=%d sent_mib=%.1f ended_by_server=%d alive_holding=%s", opened, bytesSent / 1048576.0, ended,
              aliveHolding ? "yes" : "no");
    checkTally(&t, "attackers");
    free(cs);
    close(ep);
}

// Body flooders: pipelined POSTs of 200 kB bodies, answers read as they come,
// by one thread per CPU the client may use, so that together they send as
// fast as the server can read.
struct flooding {
    struct conn* cs;
    int from, to;
    double end;
    const char* request;
    size_t unit;
    struct tally t;
    long long sent;
    int ended;
};

static void* floodThread(void* arg) {
    struct flooding* f = arg;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int i = f->from; i < f->to; ++i) {
        if (f->cs[i].state == 4) continue;
        struct epoll_event ev = {.events = EPOLLOUT | EPOLLIN, .data.u32 = (unsigned)i};
        epoll_ctl(ep, EPOLL_CTL_ADD, f->cs[i].fd, &ev);
    }
    struct epoll_event evs[256];
    while (now() < f->end) {
        int n = epoll_wait(ep, evs, 256, 100);
        for (int k = 0; k < n; ++k) {
            struct conn* c = &f->cs[evs[k].data.u32];
            if (c->state == 4) continue;
            if (evs[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                if (drain(c, &f->t, 0, NULL)) {
                    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
                    c->state = 4;
                    ++f->ended;
                    continue;
                }
            }
            if (evs[k].events & EPOLLOUT) {
                for (int rounds = 0; rounds < 4; ++rounds) {
                    size_t off = c->sent % f->unit;
                    ssize_t w = send(c->fd, f->request + off, f->unit - off, MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (w > 0) {
                        c->sent += (size_t)w;
                        f->sent += w;
                        continue;
                    }
                    if (w < 0 && errno != EAGAIN && errno != EINTR) {
                        epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
                        c->state = 4;
                        ++f->ended;
                    }
                    break;
                }
            }
        }
    }
    close(ep);
    return NULL;
}

static void flooders(int count) {
    static const char head[] = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\n";
    size_t headLen = sizeof head - 1, unit = headLen + 200000;
    char* request = malloc(unit);
    memcpy(request, head, headLen);
    memset(request + headLen, 'b', 200000);
    struct conn* cs = calloc((size_t)count, sizeof *cs);
    int opened = 0;
    for (int i = 0; i < count; ++i) {
        cs[i].fd = dial(2.0, 0);
        if (cs[i].fd < 0) {
            cs[i].state = 4;
            continue;
        }
        fcntl(cs[i].fd, F_SETFL, O_NONBLOCK);
        cs[i].state = 1;
        ++opened;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    int threads = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    if (threads > count) threads = count;
    if (threads > 16) threads = 16;
    if (threads < 1) threads = 1;
    struct flooding fs[16];
    pthread_t ts[16];
    startProbe();
    double end = now() + caseSeconds;
    for (int i = 0; i < threads; ++i) {
        fs[i] = (struct flooding){.cs = cs,
                                  .from = count * i / threads,
                                  .to = count * (i + 1) / threads,
                                  .end = end,
                                  .request = request,
                                  .unit = unit};
        pthread_create(&ts[i], NULL, floodThread, &fs[i]);
    }
    struct tally t = {0};
    long long bytesSent = 0;
    int ended = 0;
    for (int i = 0; i < threads; ++i) {
        pthread_join(ts[i], NULL);
        t.greetings += fs[i].t.greetings;
        t.refusals += fs[i].t.refusals;
        t.malformed += fs[i].t.malformed;
        t.extra += fs[i].t.extra;
        t.cutAtClose += fs[i].t.cutAtClose;
        bytesSent += fs[i].sent;
        ended += fs[i].ended;
    }
    int aliveHolding = serverAlive();
    stopProbe();
    sampling = 0;
    for (int i = 0; i < count; ++i) {
        if (cs[i].fd < 0) continue;
        // A request counts once its body is all sent.
        cs[i].requests = (long)(cs[i].sent / unit);
        long bytes = 0;
        int e = cs[i].state == 4 ? 1 : drain(&cs[i], &t, 1 << 20, &bytes);
        finish(&cs[i], &t, e);
        close(cs[i].fd);
        free(cs[i].in);
    }
    addFigure(" opened=%d threads=%d sent_mib=%.1f ended_by_server=%d alive_holding=%s", opened, threads,
              bytesSent / 1048576.0, ended, aliveHolding ? "yes" : "no");
    checkTally(&t, "attackers");
    free(cs);
    free(request);
}

// Opens `count` connections, each asked once for the greeting and then left
// idle. At most `window` are connecting or awaiting their answer at once;
// when the window has waited 3 s with no answer, the pod is taken as full
// and no more are opened (those waiting stay open, in the backlog or
// unread). Returns the connections; *n is how many were made.
static struct conn* openIdle(int count, int* n, struct tally* t, int* answered, int* waiting, double* seconds) {
    const int window = 256;
    struct conn* cs = calloc((size_t)count, sizeof *cs);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    int made = 0, pending = 0, done = 0;
    double start = now(), lastProgress = now();
    struct epoll_event evs[512];
    while ((made < count || pending > 0) && now() - start < 120) {
        while (made < count && pending < window) {
            struct conn* c = &cs[made];
            c->fd = nonblockingDial(0);
            if (c->fd < 0) {
                c->state = 4;
                fail("connection %d: %s", made, strerror(errno));
                count = ++made;
                break;
            }
            struct epoll_event ev = {.events = EPOLLOUT | EPOLLIN, .data.u32 = (unsigned)made};
            epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
            ++made;
            ++pending;
        }
        int k = epoll_wait(ep, evs, 512, 100);
        for (int i = 0; i < k; ++i) {
            struct conn* c = &cs[evs[i].data.u32];
            if (c->state == 0 && (evs[i].events & EPOLLOUT)) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err) {
                    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
                    c->state = 4;
                    --pending;
                    continue;
                }
                send(c->fd, get, sizeof get - 1, MSG_NOSIGNAL);
                c->requests = 1;
                c->state = 2;
                struct epoll_event ev = {.events = EPOLLIN, .data.u32 = evs[i].data.u32};
                epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
                continue;
            }
            if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                int e = drain(c, t, 0, NULL);
                if (c->answered > 0 || e) {
                    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
                    if (c->state != 3 && c->state != 4) --pending;
                    c->state = e ? 4 : 3;
                    if (e) {
                        finish(c, t, 1);
                    } else {
                        ++done;
                    }
                    lastProgress = now();
                }
            }
        }
        // The pod is full: the ones waiting stay where they are.
        if (pending >= window && now() - lastProgress > 3) break;
        if (made >= count && pending > 0 && now() - lastProgress > 3) break;
    }
    *seconds = now() - start;
    *answered = done;
    *waiting = pending;
    *n = made;
    close(ep);
    return cs;
}

static void closeIdle(struct conn* cs, int n, struct tally* t, int* servedAfter) {
    // Those still waiting: their greeting may come now that the others leave.
    for (int i = 0; i < n; ++i) {
        if (cs[i].fd < 0 || cs[i].state == 4) continue;
        if (cs[i].state == 3) {
            long bytes = 0;
            int e = drain(&cs[i], t, 4096, &bytes);
            finish(&cs[i], t, e);
            close(cs[i].fd);
            cs[i].fd = -1;
            free(cs[i].in);
        }
    }
    double until = now() + 1.0;
    int served = 0;
    for (int i = 0; i < n; ++i) {
        if (cs[i].fd < 0 || cs[i].state == 4) continue;
        if (cs[i].state < 2) {
            close(cs[i].fd);
            continue;
        }
        double left = until - now();
        uint8_t buf[1024];
        if (left > 0) {
            long got = readAnswer(cs[i].fd, buf, sizeof buf, until);
            if (got > 0) {
                addInput(&cs[i], buf, (size_t)got);
                takeAnswers(cs[i].in, &cs[i].inLen, t, &cs[i].answered, &cs[i].after431);
                if (cs[i].answered) ++served;
            }
        }
        finish(&cs[i], t, 0);
        close(cs[i].fd);
        free(cs[i].in);
    }
    *servedAfter = served;
    free(cs);
}

// What a process holding a share of the idle connections reports: once
// they are open, and once they are closed.
struct idleReport {
    int made, answered, waiting, servedAfter;
    double seconds;
    struct tally t;
    char reasons[512];
};

// The idle connections are held by child processes, each within its
// descriptor limit (a machine may allow fewer per process than there are
// connections). Each opens its share, reports, waits for the word to leave,
// closes them and reports again.
struct idleGroup {
    int processes;
    pid_t pids[64];
    int toChild[64], fromChild[64];
};

static int readWhole(int fd, void* p, size_t n) {
    size_t at = 0;
    while (at < n) {
        ssize_t r = read(fd, (char*)p + at, n - at);
        if (r <= 0) {
            if (r < 0 && errno == EINTR) continue;
            return -1;
        }
        at += (size_t)r;
    }
    return 0;
}

static void startIdle(struct idleGroup* g, int count, long fds, struct idleReport* sum) {
    long per = fds - 512;
    if (per < 1000) per = 1000;
    g->processes = (int)((count + per - 1) / per);
    if (g->processes < 1) g->processes = 1;
    if (g->processes > 64) g->processes = 64;
    memset(sum, 0, sizeof *sum);
    for (int i = 0; i < g->processes; ++i) {
        int share = count * (i + 1) / g->processes - count * i / g->processes;
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) {
            fail("pipe: %s", strerror(errno));
            g->processes = i;
            break;
        }
        pid_t pid = fork();
        if (pid == 0) {
            close(down[1]);
            close(up[0]);
            struct idleReport r = {0};
            reasons[0] = 0;
            struct conn* cs = openIdle(share, &r.made, &r.t, &r.answered, &r.waiting, &r.seconds);
            snprintf(r.reasons, sizeof r.reasons, "%s", reasons);
            if (write(up[1], &r, sizeof r) != (ssize_t)sizeof r) _exit(1);
            char word;
            if (readWhole(down[0], &word, 1) != 0) _exit(1);
            reasons[0] = 0;
            closeIdle(cs, r.made, &r.t, &r.servedAfter);
            snprintf(r.reasons, sizeof r.reasons, "%s", reasons);
            if (write(up[1], &r, sizeof r) != (ssize_t)sizeof r) _exit(1);
            _exit(0);
        }
        close(down[0]);
        close(up[1]);
        g->pids[i] = pid;
        g->toChild[i] = down[1];
        g->fromChild[i] = up[0];
    }
    for (int i = 0; i < g->processes; ++i) {
        struct idleReport r;
        if (readWhole(g->fromChild[i], &r, sizeof r) != 0) {
            fail("a process holding idle connections ended early");
            continue;
        }
        sum->made += r.made;
        sum->answered += r.answered;
        sum->waiting += r.waiting;
        if (r.seconds > sum->seconds) sum->seconds = r.seconds;
        if (r.reasons[0]) fail("%s", r.reasons);
    }
}

static void endIdle(struct idleGroup* g, struct tally* t, int* servedAfter) {
    for (int i = 0; i < g->processes; ++i) {
        if (write(g->toChild[i], "x", 1) != 1) fail("a process holding idle connections is gone");
    }
    *servedAfter = 0;
    for (int i = 0; i < g->processes; ++i) {
        struct idleReport r;
        if (readWhole(g->fromChild[i], &r, sizeof r) == 0) {
            *servedAfter += r.servedAfter;
            t->greetings += r.t.greetings;
            t->refusals += r.t.refusals;
            t->malformed += r.t.malformed;
            t->extra += r.t.extra;
            t->cutAtClose += r.t.cutAtClose;
            if (r.reasons[0]) fail("%s", r.reasons);
        }
        close(g->toChild[i]);
        close(g->fromChild[i]);
        waitpid(g->pids[i], NULL, 0);
    }
}

static void idle(int count, int headerHolders) {
    struct tally t = {0}, h = {0};
    int servedAfter;
    struct idleGroup g;
    struct idleReport opened;
    startIdle(&g, count, maxOpen(), &opened);
    int answered = opened.answered, waiting = opened.waiting;
    addFigure(" opened=%d answered=%d waiting=%d open_seconds=%.1f processes=%d", opened.made, answered, waiting,
              opened.seconds, g.processes);
    if (answered < count && waiting == 0)
        fail("only %d of %d idle connections were answered and none waits", answered, count);
    int* hs = NULL;
    int heldBlocks = 0;
    if (headerHolders > 0) {
        static const char head[] = "GET / HTTP/1.1\r\nHost: x\r\nX-Hold: ";
        size_t blockLen = sizeof head - 1 + 15000;
        char* block = malloc(blockLen);
        memcpy(block, head, sizeof head - 1);
        memset(block + sizeof head - 1, 'h', 15000);
        hs = calloc((size_t)headerHolders, sizeof *hs);
        double until = now() + 30;
        for (int i = 0; i < headerHolders; ++i) {
            hs[i] = now() < until ? dial(1.0, 0) : -1;
            if (hs[i] < 0) continue;
            if (send(hs[i], block, blockLen, MSG_NOSIGNAL) == (ssize_t)blockLen) ++heldBlocks;
        }
        free(block);
        addFigure(" header_blocks_sent=%d", heldBlocks);
    }
    startProbe();
    sleepFor(caseSeconds);
    int aliveHolding = serverAlive();
    stopProbe();
    sampling = 0;
    addFigure(" alive_holding=%s", aliveHolding ? "yes" : "no");
    for (int i = 0; i < headerHolders; ++i) {
        if (hs[i] < 0) continue;
        struct conn c = {.fd = hs[i], .requests = 1};
        long bytes = 0;
        int e = drain(&c, &h, 4096, &bytes);
        // Their block never ended: nothing but the refusal is owed.
        if (c.answered && h.greetings) h.extra++;
        finish(&c, &h, e);
        close(hs[i]);
        free(c.in);
    }
    free(hs);
    endIdle(&g, &t, &servedAfter);
    addFigure(" waiting_served_within_1s=%d", servedAfter);
    checkTally(&t, "idle");
    if (headerHolders > 0) {
        checkTally(&h, "holders");
        if (h.greetings) fail("a header block that never ended was answered with a greeting");
    }
    if (answered < count) probeMustPass = 0;  // the pod was full: new ones wait in the backlog
}

// The 301 a target not in clean form is owed, and the request for it.
struct redirect {
    const char* name;
    char* request;
    size_t requestLen;
    char* location;
    size_t locationLen;
};

static void makeRedirect(struct redirect* r, const char* name, size_t targetLen) {
    r->name = name;
    char* target = malloc(targetLen + 1);
    size_t locLen;
    char* loc;
    if (strcmp(name, "ff") == 0) {
        // /./ and 0xff bytes: the location escapes each as %FF.
        memcpy(target, "/./", 3);
        memset(target + 3, 0xff, targetLen - 3);
        locLen = 1 + 3 * (targetLen - 3);
        loc = malloc(locLen);
        loc[0] = '/';
        for (size_t i = 0; i < targetLen - 3; ++i) memcpy(loc + 1 + 3 * i, "%FF", 3);
    } else if (strcmp(name, "dots") == 0) {
        // /./ and letters: the location is the rest.
        memcpy(target, "/./", 3);
        memset(target + 3, 'a', targetLen - 3);
        locLen = targetLen - 2;
        loc = malloc(locLen);
        loc[0] = '/';
        memset(loc + 1, 'a', locLen - 1);
    } else {
        // A dot segment and a query of ampersands, kept as they came.
        memcpy(target, "/a/../b?", 8);
        memset(target + 8, '&', targetLen - 8);
        locLen = 3 + targetLen - 8;
        loc = malloc(locLen);
        memcpy(loc, "/b?", 3);
        memset(loc + 3, '&', targetLen - 8);
    }
    static const char tail[] = " HTTP/1.1\r\nHost: x\r\n\r\n";
    r->requestLen = 4 + targetLen + sizeof tail - 1;
    r->request = malloc(r->requestLen);
    memcpy(r->request, "GET ", 4);
    memcpy(r->request + 4, target, targetLen);
    memcpy(r->request + 4 + targetLen, tail, sizeof tail - 1);
    r->location = loc;
    r->locationLen = locLen;
    free(target);
}

// The body the 301 carries: a link to the escaped location.
static char* redirectBody(const struct redirect* r, size_t* len) {
    size_t cap = 64 + r->locationLen * 5, n = 0;
    char* b = malloc(cap);
    n += (size_t)sprintf(b, "<a href=\"");
    for (size_t i = 0; i < r->locationLen; ++i) {
        const char* e = NULL;
        switch (r->location[i]) {
            case '&': e = "&amp;"; break;
            case '<': e = "&lt;"; break;
            case '>': e = "&gt;"; break;
            case '"': e = "&#34;"; break;
            case '\'': e = "&#39;"; break;
        }
        if (e) {
            memcpy(b + n, e, strlen(e));
            n += strlen(e);
        } else {
            b[n++] = r->location[i];
        }
    }
    n += (size_t)sprintf(b + n, "\">Moved Permanently</a>.\n\n");
    *len = n;
    return b;
}

// Whether data[0..n) is exactly the 301 for r, with its body sent whole or
// chunked. Returns 1, 0 when it is cut off (more may come), -1 when it differs.
static int exact301(const struct redirect* r, const uint8_t* data, size_t n, char* why, size_t whyLen) {
    static const char h1[] = "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: ";
    size_t at = 0;
    size_t need = sizeof h1 - 1;
    if (n < need) return memcmp(data, h1, n) == 0 ? 0 : -1;
    if (memcmp(data, h1, need) != 0) {
        snprintf(why, whyLen, "status and first fields differ: %.60s", (const char*)data);
        return -1;
    }
    at = need;
    if (n < at + r->locationLen) return memcmp(data + at, r->location, n - at) == 0 ? 0 : -1;
    if (memcmp(data + at, r->location, r->locationLen) != 0) {
        snprintf(why, whyLen, "the Location differs");
        return -1;
    }
    at += r->locationLen;
    static const char dateName[] = "\r\nDate: ";
    if (n < at + 8 + 29 + 2) return 0;
    if (memcmp(data + at, dateName, 8) != 0) {
        snprintf(why, whyLen, "no Date after the Location");
        return -1;
    }
    at += 8 + 29;
    size_t bodyLen;
    char* body = redirectBody(r, &bodyLen);
    char cl[64];
    int clLen = snprintf(cl, sizeof cl, "\r\nContent-Length: %zu\r\n\r\n", bodyLen);
    static const char chunked[] = "\r\nTransfer-Encoding: chunked\r\n\r\n";
    int result = -1;
    if (n >= at + (size_t)clLen && memcmp(data + at, cl, (size_t)clLen) == 0) {
        at += (size_t)clLen;
        if (n < at + bodyLen) {
            result = memcmp(data + at, body, n - at) == 0 ? 0 : -1;
        } else if (n > at + bodyLen) {
            snprintf(why, whyLen, "%zu bytes more than the 301", n - at - bodyLen);
        } else {
            result = memcmp(data + at, body, bodyLen) == 0 ? 1 : -1;
        }
        if (result < 0 && !why[0]) snprintf(why, whyLen, "the body differs");
    } else if (n >= at + sizeof chunked - 1 && memcmp(data + at, chunked, sizeof chunked - 1) == 0) {
        at += sizeof chunked - 1;
        size_t bodyAt = 0;
        result = 0;
        for (;;) {
            const uint8_t* eol = memmem(data + at, n - at, "\r\n", 2);
            if (!eol) break;
            char* endp;
            unsigned long size = strtoul((const char*)data + at, &endp, 16);
            if ((const uint8_t*)endp != eol) {
                result = -1;
                snprintf(why, whyLen, "a chunk size line is malformed");
                break;
            }
            at = (size_t)(eol - data) + 2;
            if (size == 0) {
                if (n < at + 2) break;
                result = memcmp(data + at, "\r\n", 2) == 0 && n == at + 2 && bodyAt == bodyLen ? 1 : -1;
                if (result < 0) snprintf(why, whyLen, "the chunked body differs or is followed by more");
                break;
            }
            if (n < at + size + 2) break;
            if (bodyAt + size > bodyLen || memcmp(data + at, body + bodyAt, size) != 0 ||
                memcmp(data + at + size, "\r\n", 2) != 0) {
                result = -1;
                snprintf(why, whyLen, "a chunk differs");
                break;
            }
            bodyAt += size;
            at += size + 2;
        }
    } else if (n >= at + (size_t)clLen) {
        snprintf(why, whyLen, "neither the Content-Length %zu nor chunked after the Date: %.40s", bodyLen,
                 (const char*)data + at);
    } else {
        result = 0;
    }
    free(body);
    return result;
}

// Sends r on fd and reads the answer whole. Returns 1 for the exact 301, 2
// for the 431, -1 otherwise (why says what), 0 on time-out.
static int askRedirect(int fd, const struct redirect* r, double timeout, char* why, size_t whyLen, size_t* bytes) {
    double deadline = now() + timeout;
    why[0] = 0;
    size_t sent = 0;
    while (sent < r->requestLen && now() < deadline) {
        ssize_t w = send(fd, r->request + sent, r->requestLen - sent, MSG_NOSIGNAL);
        if (w <= 0) break;  // a refusal may close before all of it is read
        sent += (size_t)w;
    }
    size_t cap = 64 + r->locationLen * 7, n = 0;
    uint8_t* buf = malloc(cap);
    int result = 0;
    while (now() < deadline) {
        double left = deadline - now();
        struct timeval tv = {(time_t)left, (long)((left - (double)(time_t)left) * 1e6) + 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ssize_t got = recv(fd, buf + n, cap - n, 0);
        if (got <= 0) {
            if (n == sizeof refusal431 - 1 && memcmp(buf, refusal431, n) == 0) {
                result = 2;
            } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                result = -1;
                if (!why[0]) snprintf(why, whyLen, "closed after %zu bytes: %.60s", n, (const char*)buf);
            }
            break;
        }
        n += (size_t)got;
        if (n == sizeof refusal431 - 1 && memcmp(buf, refusal431, n) == 0) {
            result = 2;
            break;
        }
        int e = exact301(r, buf, n, why, whyLen);
        if (e != 0) {
            result = e;
            break;
        }
        if (n == cap) {
            result = -1;
            snprintf(why, whyLen, "more bytes than the 301 has");
            break;
        }
    }
    if (result == 0 && !why[0]) snprintf(why, whyLen, "no whole answer within %.0f s (%zu bytes)", timeout, n);
    if (bytes) *bytes = n;
    free(buf);
    return result;
}

static size_t redirectTarget = 1 << 20;  // 1 MiB; --target-bytes changes it

static void redirects(void) {
    const char* names[] = {"dots", "amp", "ff"};
    for (int i = 0; i < 3; ++i) {
        struct redirect r;
        makeRedirect(&r, names[i], redirectTarget);
        int fd = dial(5.0, 0);
        char why[256];
        size_t bytes = 0;
        double start = now();
        int got = fd < 0 ? -1 : askRedirect(fd, &r, 60, why, sizeof why, &bytes);
        if (fd < 0) snprintf(why, sizeof why, "connect: %s", strerror(errno));
        addFigure(" %s=%s %s_seconds=%.2f", names[i],
                  got == 1   ? "301"
                  : got == 2 ? "431"
                  : got == 0 ? "timeout"
                             : "wrong",
                  names[i], now() - start);
        if (got != 1)
            fail("the 1 MiB target %s got %s (%s)", names[i], got == 2 ? "the 431" : "no exact 301",
                 got == 2 ? "" : why);
        if (fd >= 0) close(fd);
        free(r.request);
        free(r.location);
    }
    sampling = 0;
    probeMustPass = 1;
}

// The canary: a keep-alive client, one request at a time.
static volatile int streaming = 0;
static long streamed301 = 0, streamed431 = 0, streamedWrong = 0;
static pthread_mutex_t streamLock = PTHREAD_MUTEX_INITIALIZER;
static char streamWhy[256];

static void* streamer(void* unused) {
    (void)unused;
    struct redirect r;
    makeRedirect(&r, "ff", redirectTarget);
    int fd = -1;
    while (streaming) {
        if (fd < 0) fd = dial(5.0, 0);
        if (fd < 0) {
            sleepFor(0.1);
            continue;
        }
        char why[256];
        int got = askRedirect(fd, &r, 30, why, sizeof why, NULL);
        pthread_mutex_lock(&streamLock);
        if (got == 1) {
            ++streamed301;
        } else if (got == 2) {
            ++streamed431;
        } else if (streaming) {
            if (streamedWrong++ == 0) snprintf(streamWhy, sizeof streamWhy, "%s", why);
        }
        pthread_mutex_unlock(&streamLock);
        if (got != 1) {
            close(fd);
            fd = -1;
        }
    }
    if (fd >= 0) close(fd);
    free(r.request);
    free(r.location);
    return NULL;
}

static int cmpDouble(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

// The canary's latencies for `seconds`, one request every 5 ms; p50, p99 and
// the highest in ms. Returns the count.
static int canaryRun(double seconds, double* p50, double* p99, double* top, int* failures) {
    int cap = 100000, n = 0;
    double* lat = malloc(sizeof *lat * (size_t)cap);
    int fd = dial(5.0, 0);
    *failures = 0;
    double end = now() + seconds;
    uint8_t buf[1024];
    while (now() < end && n < cap) {
        if (fd < 0) fd = dial(5.0, 0);
        if (fd < 0) {
            ++*failures;
            sleepFor(0.1);
            continue;
        }
        double t0 = now();
        long got = -1;
        if (send(fd, get, sizeof get - 1, MSG_NOSIGNAL) == (ssize_t)(sizeof get - 1))
            got = readAnswer(fd, buf, sizeof buf, t0 + 5);
        double t = now() - t0;
        if (got < 0 || (!loose && !((size_t)got == GREETING_LEN && greetingPrefix(buf, GREETING_LEN)))) {
            ++*failures;
            close(fd);
            fd = -1;
            continue;
        }
        lat[n++] = t * 1000;
        sleepFor(0.005);
    }
    if (fd >= 0) close(fd);
    qsort(lat, (size_t)n, sizeof *lat, cmpDouble);
    *p50 = n ? lat[n / 2] : -1;
    *p99 = n ? lat[(int)(n * 0.99)] : -1;
    *top = n ? lat[n - 1] : -1;
    free(lat);
    return n;
}

static double canaryLimitMs = 10;

static void canary(void) {
    double p50, p99, top;
    int failures;
    int n = canaryRun(2, &p50, &p99, &top, &failures);
    addFigure(" alone_requests=%d alone_p50_ms=%.2f alone_p99_ms=%.2f alone_max_ms=%.2f", n, p50, p99, top);
    streaming = 1;
    pthread_t ts[4];
    for (int i = 0; i < 4; ++i) pthread_create(&ts[i], NULL, streamer, NULL);
    sleepFor(0.5);
    n = canaryRun(caseSeconds, &p50, &p99, &top, &failures);
    streaming = 0;
    for (int i = 0; i < 4; ++i) pthread_join(ts[i], NULL);
    sampling = 0;
    addFigure(
        " beside_requests=%d beside_p50_ms=%.2f beside_p99_ms=%.2f beside_max_ms=%.2f canary_failures=%d"
        " streamed_301=%ld streamed_431=%ld streamed_wrong=%ld",
        n, p50, p99, top, failures, streamed301, streamed431, streamedWrong);
    if (failures) fail("the canary got no greeting %d times", failures);
    if (streamedWrong)
        fail("%ld streamed answers were neither the exact 301 nor the 431 (%s)", streamedWrong, streamWhy);
    if (streamed301 == 0) fail("no stream got its 301");
    if (p99 >= canaryLimitMs)
        fail("the canary's p99 beside the streams is %.1f ms, not under %.0f ms", p99, canaryLimitMs);
    probeMustPass = 1;
}

// ---- main --------------------------------------------------------------------

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, NULL, _IOLBF, 0);
    const char* name = NULL;
    long counts[2] = {0, 0};
    int ncounts = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--cgroup") == 0 && i + 1 < argc) {
            cgroup = argv[++i];
        } else if (strcmp(argv[i], "--pid") == 0 && i + 1 < argc) {
            serverPid = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            caseSeconds = atof(argv[++i]);
        } else if (strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            port = atoi(argv[++i]);
        } else if (strcmp(argv[i], "--canary-ms") == 0 && i + 1 < argc) {
            canaryLimitMs = atof(argv[++i]);
        } else if (strcmp(argv[i], "--target-bytes") == 0 && i + 1 < argc) {
            redirectTarget = (size_t)atol(argv[++i]);
        } else if (strcmp(argv[i], "--loose") == 0) {
            loose = 1;
        } else if (!name) {
            name = argv[i];
        } else if (ncounts < 2) {
            counts[ncounts++] = atol(argv[i]);
        }
    }
    if (!name || serverPid <= 0) {
        fprintf(stderr, "usage: bed CASE [COUNT [COUNT2]] --cgroup DIR --pid PID [--seconds S] [--loose] [--port P]\n");
        return 2;
    }
    long fds = maxOpen();
    if (fds < counts[0] + counts[1] + 64) fprintf(stderr, "bed: only %ld descriptors\n", fds);

    // The server answers, and every loop has served a connection, before the
    // figures the end is compared with.
    char why[256];
    double up = -1;
    for (int i = 0; i < 100 && up < 0; ++i) {
        up = askGreeting(1.0, why, sizeof why);
        if (up < 0) sleepFor(0.1);
    }
    if (up < 0) {
        printf("RESULT case=%s started=no\nVERDICT FAIL: the server never gave the greeting (%s)\n", name, why);
        return 1;
    }
    for (int i = 0; i < 16; ++i) askGreeting(1.0, why, sizeof why);
    sleepFor(0.2);
    startCurrent = memCurrent();
    startRss = rssKib();
    long long oomBefore = oomKills();
    pthread_t sampleThread;
    pthread_create(&sampleThread, NULL, sampler, NULL);

    if (strcmp(name, "slow") == 0) {
        slowReaders((int)counts[0]);
    } else if (strcmp(name, "flood") == 0) {
        flooders((int)counts[0]);
    } else if (strcmp(name, "idle") == 0) {
        idle((int)counts[0], 0);
    } else if (strcmp(name, "idle_headers") == 0) {
        idle((int)counts[0], (int)counts[1]);
    } else if (strcmp(name, "redirect") == 0) {
        redirects();
    } else if (strcmp(name, "canary") == 0) {
        canary();
    } else {
        fprintf(stderr, "bed: no case %s\n", name);
        return 2;
    }
    sampling = 0;
    pthread_join(sampleThread, NULL);

    // After the attackers left: alive, served within 1 s, memory back.
    int alive = serverAlive();
    double after = -1;
    char afterWhy[256] = "";
    long long endCurrent = memCurrent();
    const long long margin = 8ll << 20;
    if (alive) {
        double deadline = now() + 10;
        while (endCurrent > startCurrent + margin && now() < deadline && serverAlive()) {
            sleepFor(0.2);
            endCurrent = memCurrent();
        }
        after = askGreeting(1.0, afterWhy, sizeof afterWhy);
        alive = serverAlive();
    } else {
        sleepFor(0.5);  // the kill is counted after its signal is sent
    }
    long long oom = oomKills() - oomBefore;
    if (!alive) fail("the server died");
    if (oom > 0) fail("the cgroup counted %lld OOM kills", oom);
    if (probeMustPass && probeFailures)
        fail("%d of %d fresh clients got no greeting within 1 s while the attackers held (first: %s)", probeFailures,
             probes, probeWhy);
    if (alive && after < 0) fail("after the attackers left, a fresh client got no greeting within 1 s (%s)", afterWhy);
    int memBack = alive && endCurrent <= startCurrent + margin;
    if (alive && !memBack)
        fail("the cgroup's memory stayed at %lld KiB, from %lld KiB before", endCurrent >> 10, startCurrent >> 10);

    // Socket buffers are charged even past the limit on v2: the peak can
    // exceed it without a kill, until the server's own next allocation
    // meets the debt. What the clients make the kernel hold must stay
    // within the pod as well.
    long long limit = readNumber("memory.max");
    if (limit < 0) limit = readNumber("memory.limit_in_bytes");
    long long peak = memPeak();
    int over = limit > 0 && peak > limit;
    addFigure(" limit_kib=%lld over_limit=%s", limit >> 10, over ? "yes" : "no");
    if (over) fail("the pod's memory peaked at %lld KiB, over its limit of %lld KiB", peak >> 10, limit >> 10);
    printf("RESULT case=%s", name);
    if (ncounts > 0) printf(" count=%ld", counts[0]);
    if (ncounts > 1) printf(" count2=%ld", counts[1]);
    // The figures: the cgroup's memory at the start, its peak, the highest
    // seen while the attack ran and its socket share (v2's sock line, v1's
    // TCP kernel memory), at the end; v1's kernel memory peak (-1 on v2); the
    // resident set (approximate: 6.1 counts it per thread, in batches).
    printf(
        " alive=%s oom_kill=%lld start_kib=%lld peak_kib=%lld max_current_kib=%lld max_sock_kib=%lld end_kib=%lld"
        " mem_back=%s kmem_peak_kib=%lld rss_start_kib=%ld rss_max_kib=%ld probes=%d probe_failures=%d "
        "probe_max_ms=%.0f"
        " after_ms=%.0f%s\n",
        alive ? "yes" : "no", oom, startCurrent >> 10, memPeak() >> 10, maxCurrent >> 10, maxSock >> 10,
        endCurrent >> 10, memBack ? "yes" : "no", readNumber("memory.kmem.max_usage_in_bytes") >> 10, startRss, maxRss,
        probes, probeFailures, probeMax * 1000, after * 1000, figures);
    if (reasons[0]) {
        printf("VERDICT FAIL: %s\n", reasons);
        return 1;
    }
    printf("VERDICT PASS\n");
    return 0;
}
