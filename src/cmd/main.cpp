// vembra-collector entry point.
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/dispatch.h"

int main(int argc, char** argv) {
  // The allocator would give each of the service's threads an arena of its own, and memory
  // freed in one is not reused by the others: with a dozen threads the freed space they keep
  // grows for many minutes. Two arenas are plenty for two busy threads at a time.
  (void)mallopt(M_ARENA_MAX, 2);
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = cmd::Dispatch(args);
  std::fflush(stdout);
  return status;
}
