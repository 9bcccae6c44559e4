// Preloaded into a load tool (LD_PRELOAD) so that its IPv4 connections leave from the address in
// BENCH_SOURCE_ADDR (a loopback address such as 127.0.0.12): load tools that cannot choose their
// source address then count as clients of their own under the server's per-address limits.
//   cc -shared -fPIC -o bind_source.so bench/bind_source.c -ldl
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  static int (*real_connect)(int, const struct sockaddr*, socklen_t);
  if (!real_connect) real_connect = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
  const char* source = getenv("BENCH_SOURCE_ADDR");
  if (source && addr && addr->sa_family == AF_INET) {
    struct sockaddr_in from;
    memset(&from, 0, sizeof from);
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source, &from.sin_addr) == 1) {
      (void)bind(fd, (const struct sockaddr*)&from, sizeof from);  // port 0: any
    }
  }
  return real_connect(fd, addr, len);
}
