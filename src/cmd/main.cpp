// vembra-collector entry point.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/dispatch.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const int status = cmd::Dispatch(args);
  std::fflush(stdout);
  return status;
}
