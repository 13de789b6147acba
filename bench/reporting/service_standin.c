#define _GNU_SOURCE
/* A stand-in for the remote reporting service that takes as little of the
 * shared machine as it can (a real service costs the player's machine
 * nothing): it reads each request's head and body off a kept-alive loopback
 * connection, counts it and answers 200 with "{}" in one write, keeping
 * nothing. "GET /count" answers the count so far. Prints its port on stdout
 * and ends when its standard input closes. Used by envelope_call.py. */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#define MAXC 16
struct conn { int fd; char *buf; size_t len, cap; };
static unsigned long count;
static int handle(struct conn *c) {
  for (;;) {
    char *end = memmem(c->buf, c->len, "\r\n\r\n", 4);
    if (!end) return 0;
    size_t head = (size_t)(end - c->buf) + 4, body = 0;
    for (char *p = c->buf; p < end; ) {
      char *nl = memmem(p, (size_t)(end - p) + 2, "\r\n", 2);
      if (!nl) break;
      if ((size_t)(nl - p) > 15 && strncasecmp(p, "content-length:", 15) == 0) body = strtoul(p + 15, NULL, 10);
      p = nl + 2;
    }
    if (c->len < head + body) return 0;
    char out[256];
    int n;
    if (strncmp(c->buf, "GET /count", 10) == 0) {
      char num[32]; int k = snprintf(num, sizeof num, "%lu", count);
      n = snprintf(out, sizeof out, "HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s", k, num);
    } else {
      ++count;
      n = snprintf(out, sizeof out, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    }
    if (write(c->fd, out, (size_t)n) != n) return -1;
    memmove(c->buf, c->buf + head + body, c->len - head - body);
    c->len -= head + body;
  }
}
int main(void) {
  int l = socket(AF_INET, SOCK_STREAM, 0), one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t al = sizeof a;
  if (bind(l, (struct sockaddr *)&a, sizeof a) || listen(l, 8) || getsockname(l, (struct sockaddr *)&a, &al)) return 1;
  printf("%d\n", ntohs(a.sin_port)); fflush(stdout);
  struct conn cs[MAXC]; int nc = 0;
  for (;;) {
    struct pollfd p[MAXC + 2];
    p[0] = (struct pollfd){.fd = l, .events = POLLIN};
    p[1] = (struct pollfd){.fd = 0, .events = POLLIN};
    for (int i = 0; i < nc; ++i) p[i + 2] = (struct pollfd){.fd = cs[i].fd, .events = POLLIN};
    if (poll(p, (nfds_t)nc + 2, -1) < 0) continue;
    if (p[1].revents) return 0; /* stdin closed: the driver is done */
    for (int i = nc - 1; i >= 0; --i) {
      if (!p[i + 2].revents) continue;
      struct conn *c = &cs[i];
      if (c->cap - c->len < 65536) { c->cap = c->cap * 2 + 65536; c->buf = realloc(c->buf, c->cap); }
      ssize_t r = read(c->fd, c->buf + c->len, c->cap - c->len);
      if (r <= 0 || (c->len += (size_t)r, handle(c) < 0)) { close(c->fd); free(c->buf); cs[i] = cs[--nc]; }
    }
    if (p[0].revents && nc < MAXC) {
      int fd = accept(l, NULL, NULL);
      if (fd >= 0) { setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one); cs[nc++] = (struct conn){fd, NULL, 0, 0}; }
    }
  }
}
