// The cheapest UDP "DNS server" this machine can run: each datagram goes back to its sender with
// the QR bit set, nothing parsed, nothing looked up. Its CPU per answer is the kernel's UDP path
// (receive, send, wake the client) plus a loop, the floor every real server stands on.
//
// Usage: floor_responder --port P [--host 127.0.0.1] [--threads N]
// One SO_REUSEPORT socket per thread (the kernel spreads datagrams by client address and port),
// recvmmsg/sendmmsg in batches of up to 64; N defaults to the CPUs this process may run on.
// Runs until a signal ends it.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { BATCH = 64, MAX_DATAGRAM = 4096, MAX_THREADS = 1024 };

static struct sockaddr_in listen_addr;

static int open_socket(void) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
      bind(fd, (const struct sockaddr*)&listen_addr, sizeof listen_addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static void* serve(void* arg) {
  int fd = (int)(intptr_t)arg;
  static __thread unsigned char bufs[BATCH][MAX_DATAGRAM];
  struct mmsghdr msgs[BATCH];
  struct iovec iovs[BATCH];
  struct sockaddr_storage peers[BATCH];
  for (;;) {
    for (int i = 0; i < BATCH; i++) {
      iovs[i].iov_base = bufs[i];
      iovs[i].iov_len = MAX_DATAGRAM;
      memset(&msgs[i].msg_hdr, 0, sizeof msgs[i].msg_hdr);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &peers[i];
      msgs[i].msg_hdr.msg_namelen = sizeof peers[i];
    }
    int n = recvmmsg(fd, msgs, BATCH, MSG_WAITFORONE, NULL);
    if (n < 0) {
      if (errno == EINTR) continue;
      perror("recvmmsg");
      exit(1);
    }
    int out = 0;
    for (int i = 0; i < n; i++) {
      unsigned len = msgs[i].msg_len;
      if (len < 12) continue;  // not even a DNS header: dropped
      bufs[i][2] |= 0x80;      // QR: this is a response
      iovs[out] = (struct iovec){.iov_base = bufs[i], .iov_len = len};
      msgs[out].msg_hdr.msg_iov = &iovs[out];
      msgs[out].msg_hdr.msg_iovlen = 1;
      msgs[out].msg_hdr.msg_name = &peers[i];
      msgs[out].msg_hdr.msg_namelen = msgs[i].msg_hdr.msg_namelen;
      out++;
    }
    for (int sent = 0; sent < out;) {
      int r = sendmmsg(fd, msgs + sent, (unsigned)(out - sent), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;  // a full send buffer drops the rest, as a busy server would
      }
      sent += r;
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  const char* host = "127.0.0.1";
  long port = 0;
  long threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--port") == 0) {
      port = strtol(argv[i + 1], NULL, 10);
    } else if (strcmp(argv[i], "--host") == 0) {
      host = argv[i + 1];
    } else if (strcmp(argv[i], "--threads") == 0) {
      threads = strtol(argv[i + 1], NULL, 10);
    } else {
      break;
    }
  }
  if (argc % 2 == 0 || port <= 0 || port > 65535 || threads < 0 || threads > MAX_THREADS) {
    fprintf(stderr, "usage: floor_responder --port P [--host 127.0.0.1] [--threads N]\n");
    return 2;
  }
  if (threads == 0) {
    cpu_set_t set;
    threads = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  }
  listen_addr.sin_family = AF_INET;
  listen_addr.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, host, &listen_addr.sin_addr) != 1) {
    fprintf(stderr, "floor_responder: bad IPv4 address %s\n", host);
    return 2;
  }
  // Every socket bound before any thread reads, so a failed bind ends the start cleanly.
  int fds[MAX_THREADS];
  for (long t = 0; t < threads; t++) {
    fds[t] = open_socket();
    if (fds[t] < 0) {
      perror("floor_responder: socket");
      return 1;
    }
  }
  for (long t = 1; t < threads; t++) {
    pthread_t id;
    if (pthread_create(&id, NULL, serve, (void*)(intptr_t)fds[t]) != 0) {
      fprintf(stderr, "floor_responder: cannot start thread\n");
      return 1;
    }
  }
  fprintf(stderr, "floor_responder: %ld thread(s) on %s:%ld\n", threads, host, port);
  serve((void*)(intptr_t)fds[0]);
  return 0;
}
