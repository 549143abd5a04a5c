// SPDX-License-Identifier: MIT
// Clients that each send an unfinished header block of about 1 MiB (no blank
// line, no line feed at its end) and then hold their connection, saying nothing
// more, for a while. Prints what became of them: how many sent their whole
// block, how many were refused with the server's 431 answer, how many were
// closed without it, and how many were still held at the end.
//
//   holders PORT COUNT [BLOCK_BYTES] [HOLD_SECONDS] [READY_FILE]
//
// READY_FILE, when given, is created once every block is sent or refused, so
// a script can measure the server while the blocks are held.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

struct holder {
    int fd;
    size_t sent;
    int state;  // 0 sending, 1 holding, 2 refused (431), 3 closed without it
    char got[64];
    size_t gotLen;
};

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: holders PORT COUNT [BLOCK_BYTES] [HOLD_SECONDS] [READY_FILE]\n");
        return 2;
    }
    int port = atoi(argv[1]);
    int count = atoi(argv[2]);
    size_t blockBytes = argc > 3 ? (size_t)atol(argv[3]) : 1000000;
    double holdSeconds = argc > 4 ? atof(argv[4]) : 10;
    const char* ready = argc > 5 ? argv[5] : NULL;

    const char* head = "GET / HTTP/1.1\r\nHost: x\r\nX-Hold: ";
    size_t headLen = strlen(head);
    char* block = malloc(headLen + blockBytes);
    memcpy(block, head, headLen);
    memset(block + headLen, 'h', blockBytes);
    size_t total = headLen + blockBytes;

    struct holder* hs = calloc((size_t)count, sizeof *hs);
    int ep = epoll_create1(0);
    struct sockaddr_in sin = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    inet_pton(AF_INET, "127.0.0.1", &sin.sin_addr);
    int connected = 0;
    for (int i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, (struct sockaddr*)&sin, sizeof sin) != 0) {
            fprintf(stderr, "holders: connection %d: %s\n", i, strerror(errno));
            if (fd >= 0) close(fd);
            hs[i].fd = -1;
            hs[i].state = 3;
            continue;
        }
        fcntl(fd, F_SETFL, O_NONBLOCK);
        hs[i].fd = fd;
        struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, .data.u32 = (unsigned)i};
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        ++connected;
    }

    const char* refusal = "HTTP/1.1 431 ";
    double start = now(), readyAt = 0, end = 0;
    int sending = connected;
    struct epoll_event evs[512];
    for (;;) {
        double t = now();
        if (sending == 0 && readyAt == 0) {
            readyAt = t;
            end = t + holdSeconds;
            if (ready) close(open(ready, O_CREAT | O_WRONLY, 0644));
        }
        if (readyAt > 0 && t >= end) break;
        if (readyAt == 0 && t - start > 120) break;  // never wait for ever
        int n = epoll_wait(ep, evs, 512, 100);
        for (int k = 0; k < n; ++k) {
            struct holder* h = &hs[evs[k].data.u32];
            if (h->state >= 2) continue;
            // Whatever the server says: the 431 answer, or its end.
            for (;;) {
                char buf[4096];
                ssize_t r = recv(h->fd, buf, sizeof buf, 0);
                if (r > 0) {
                    size_t take = (size_t)r < sizeof h->got - h->gotLen ? (size_t)r : sizeof h->got - h->gotLen;
                    memcpy(h->got + h->gotLen, buf, take);
                    h->gotLen += take;
                    continue;
                }
                if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                    if (h->state == 0) --sending;
                    h->state = h->gotLen >= strlen(refusal) && memcmp(h->got, refusal, strlen(refusal)) == 0 ? 2 : 3;
                    close(h->fd);
                    h->fd = -1;
                }
                break;
            }
            if (h->state != 0) continue;
            while (h->sent < total) {
                ssize_t w = send(h->fd, block + h->sent, total - h->sent, MSG_NOSIGNAL);
                if (w > 0) {
                    h->sent += (size_t)w;
                    continue;
                }
                if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    --sending;
                    h->state = 3;
                    close(h->fd);
                    h->fd = -1;
                }
                break;
            }
            if (h->state == 0 && h->sent == total) {
                h->state = 1;
                --sending;
            }
        }
    }
    int held = 0, refused = 0, closed = 0, unsent = 0;
    for (int i = 0; i < count; ++i) {
        if (hs[i].state == 1) ++held;
        if (hs[i].state == 2) ++refused;
        if (hs[i].state == 3) ++closed;
        if (hs[i].state == 0) ++unsent;
        if (hs[i].fd >= 0) close(hs[i].fd);
    }
    printf(
        "holders %d connected %d sent_all_and_held %d refused_431 %d closed_without_answer %d still_sending %d"
        " seconds_to_settle %.2f\n",
        count, connected, held, refused, closed, unsent, readyAt > 0 ? readyAt - start : -1.0);
    return 0;
}
