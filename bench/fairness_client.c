// SPDX-License-Identifier: MIT
/* The two clients of bench/fairness.sh, over loopback only.
 *
 *   fairness_client flood PORT CONNS SECONDS SKIP [MSS] [PAD]
 *     CONNS connections, each with a writer thread that pipelines GET requests
 *     as fast as the socket takes them (blocking writes of a 512-request batch)
 *     and a reader thread that reads the answers as fast as they come, for
 *     SECONDS seconds. Prints one line: "answers_per_s A answers N conns C
 *     failed F", counting the answers that arrived after the first SKIP seconds.
 *     An answer is counted by the "!" that ends its "Hello World!" body: no
 *     other byte of the server's answer is a "!". The flooders' segments are
 *     at most MSS bytes (1448, as over an Ethernet path; 0: loopback's 64 KiB):
 *     the server's socket then acknowledges and reopens its receive window
 *     every few KiB it reads, so its input never runs short, where loopback's
 *     64 KiB segments leave the window closed until most of it is read.
 *     PAD (0) adds a header field of that many bytes to every request: long
 *     requests with short answers, so the server's input, not its output,
 *     is what keeps it busy.
 *
 *   fairness_client probe PORT COUNT SECONDS TIMEOUT_MS
 *     COUNT fresh connections, one after the other and spread evenly over
 *     SECONDS seconds: each connects, sends one GET, reads the whole answer and
 *     closes. A probe not answered within TIMEOUT_MS counts as that long and as
 *     a time-out. Prints one line: "probes N timeouts T p50_ms X p99_ms Y
 *     max_ms Z".
 *
 * Every loop is bounded by its deadline.
 *
 * build: gcc -O2 -pthread -o fairness_client fairness_client.c
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define REQUEST "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
#define BATCH 512 /* requests in the buffer a flooder writes from, cyclically */

static int port;

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int connect_loopback(int nonblocking, int mss) {
    int fd = socket(AF_INET, SOCK_STREAM | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (mss > 0) setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) < 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

/* --- flood ------------------------------------------------------------------ */

struct flooder {
    pthread_t reader, writer;
    int fd;
    double skip_until, deadline;
    uint64_t counted; /* answers after skip_until */
    int failed;
};

static char *batch;
static size_t batch_len;

/* Blocking writes of the request batch, over and over: the server's input
   queue stays as full as the kernel lets it. */
static void *flood_write(void *arg) {
    struct flooder *f = arg;
    while (now_s() < f->deadline) {
        ssize_t w = send(f->fd, batch, batch_len, MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN && errno != EINTR) break;
    }
    return NULL;
}

/* Blocking reads as fast as the answers come: the server's output never
   waits on this client. */
static void *flood_read(void *arg) {
    struct flooder *f = arg;
    static __thread char in[1 << 18];
    while (now_s() < f->deadline) {
        ssize_t n = recv(f->fd, in, sizeof in, 0);
        if (n == 0) {
            f->failed = 1;
            break;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            f->failed = 1;
            break;
        }
        if (now_s() < f->skip_until) continue;
        const char *q = in, *end = in + n;
        while ((q = memchr(q, '!', (size_t)(end - q))) != NULL) {
            f->counted++;
            q++;
        }
    }
    return NULL;
}

static int flood(int conns, double seconds, double skip, int mss, int pad) {
    /* Each request, with an X-Pad field of `pad` bytes when pad > 0: long
       requests with short answers keep the server's input, not its output, full. */
    const size_t head = sizeof REQUEST - 3;                   /* the request line and Host, without the blank line */
    const size_t padLine = pad > 0 ? 7 + (size_t)pad + 2 : 0; /* "X-Pad: ", the bytes, CR LF */
    const size_t one = head + padLine + 2;
    batch_len = (size_t)BATCH * one;
    batch = malloc(batch_len);
    for (int i = 0; i < BATCH; i++) {
        char *r = batch + (size_t)i * one;
        memcpy(r, REQUEST, head);
        r += head;
        if (pad > 0) {
            memcpy(r, "X-Pad: ", 7);
            memset(r + 7, 'p', (size_t)pad);
            memcpy(r + 7 + pad, "\r\n", 2);
            r += padLine;
        }
        memcpy(r, "\r\n", 2);
    }
    struct flooder *fs = calloc((size_t)conns, sizeof *fs);
    double start = now_s();
    /* Blocking calls wake at least this often to look at the deadline. */
    struct timeval tick = {.tv_sec = 0, .tv_usec = 100000};
    for (int i = 0; i < conns; i++) {
        fs[i].skip_until = start + skip;
        fs[i].deadline = start + seconds;
        fs[i].fd = connect_loopback(0, mss);
        if (fs[i].fd < 0) {
            fs[i].failed = 1;
            continue;
        }
        /* Room for megabytes each way, so that neither the server's reads nor
           its writes come up short for want of this client. */
        int big = 8 << 20;
        setsockopt(fs[i].fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        setsockopt(fs[i].fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        setsockopt(fs[i].fd, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
        setsockopt(fs[i].fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        if (pthread_create(&fs[i].reader, NULL, flood_read, &fs[i]) != 0 ||
            pthread_create(&fs[i].writer, NULL, flood_write, &fs[i]) != 0) {
            fprintf(stderr, "flood: pthread_create failed\n");
            return 1;
        }
    }
    uint64_t total = 0;
    int failed = 0;
    for (int i = 0; i < conns; i++) {
        if (fs[i].fd >= 0) {
            pthread_join(fs[i].writer, NULL);
            pthread_join(fs[i].reader, NULL);
            close(fs[i].fd);
        }
        total += fs[i].counted;
        failed += fs[i].failed;
    }
    double measured = seconds - skip;
    printf("answers_per_s %.0f answers %llu conns %d failed %d\n", measured > 0 ? total / measured : 0.0,
           (unsigned long long)total, conns, failed);
    free(fs);
    return 0;
}

/* --- probe ------------------------------------------------------------------ */

static int cmp_double(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

/* One fresh connection, one request, its whole answer. Milliseconds, or -1
 * when it was not answered within timeout_ms. */
static double probe_one(int timeout_ms) {
    double t0 = now_s(), deadline = t0 + timeout_ms / 1000.0;
    int fd = connect_loopback(1, 0);
    if (fd < 0) return -1;
    struct pollfd p = {.fd = fd, .events = POLLOUT};
    int sent = 0, seen = 0;
    char buf[4096];
    double result = -1;
    for (;;) {
        double t = now_s();
        if (t >= deadline) break;
        int r = poll(&p, 1, (int)((deadline - t) * 1000) + 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        if (!sent) {
            if (p.revents & (POLLERR | POLLHUP)) break;
            if (send(fd, REQUEST, sizeof REQUEST - 1, MSG_NOSIGNAL) != (ssize_t)(sizeof REQUEST - 1)) break;
            sent = 1;
            p.events = POLLIN;
            continue;
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (n < 0 && errno == EAGAIN) continue;
            break;
        }
        if (memchr(buf, '!', (size_t)n)) seen = 1;
        if (seen) {
            result = (now_s() - t0) * 1000;
            break;
        }
    }
    close(fd);
    return result;
}

static int probe(int count, double seconds, int timeout_ms) {
    double *ms = calloc((size_t)count, sizeof *ms);
    double start = now_s(), gap = seconds / count;
    int done = 0, timeouts = 0;
    for (int i = 0; i < count; i++) {
        double due = start + i * gap;
        double t = now_s();
        if (t < due) usleep((useconds_t)((due - t) * 1e6));
        double r = probe_one(timeout_ms);
        if (r < 0) {
            timeouts++;
            r = timeout_ms;
        }
        ms[done++] = r;
        /* Bounded: a server that answers nothing must not hold the run up
           for count x timeout. */
        if (now_s() > start + seconds + 2.0 * timeout_ms / 1000.0) break;
    }
    qsort(ms, (size_t)done, sizeof *ms, cmp_double);
    double p50 = done ? ms[(done - 1) / 2] : 0, p99 = done ? ms[(int)((done - 1) * 0.99 + 0.5)] : 0;
    printf("probes %d timeouts %d p50_ms %.3f p99_ms %.3f max_ms %.3f\n", done, timeouts, p50, p99,
           done ? ms[done - 1] : 0.0);
    free(ms);
    return 0;
}

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc >= 6 && argc <= 8 && strcmp(argv[1], "flood") == 0) {
        port = atoi(argv[2]);
        return flood(atoi(argv[3]), atof(argv[4]), atof(argv[5]), argc >= 7 ? atoi(argv[6]) : 1448,
                     argc == 8 ? atoi(argv[7]) : 0);
    }
    if (argc == 6 && strcmp(argv[1], "probe") == 0) {
        port = atoi(argv[2]);
        return probe(atoi(argv[3]), atof(argv[4]), atoi(argv[5]));
    }
    fprintf(stderr,
            "usage: %s flood PORT CONNS SECONDS SKIP [MSS]\n"
            "       %s probe PORT COUNT SECONDS TIMEOUT_MS\n",
            argv[0], argv[0]);
    return 2;
}
