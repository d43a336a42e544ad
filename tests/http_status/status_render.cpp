// status_render page|metrics ROOT...: the status page or the metrics of the roots given,
// on stdout, as `karbex http` serves them at "/" and "/metrics" (without requests).
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "http/status.h"

int main(int argc, char** argv) {
  if (argc < 2 || (std::string(argv[1]) != "page" && std::string(argv[1]) != "metrics")) {
    std::fprintf(stderr, "usage: status_render page|metrics ROOT...\n");
    return 2;
  }
  const std::vector<std::string> roots(argv + 2, argv + argc);
  std::cout << (std::string(argv[1]) == "page" ? http::RenderStatusPage(roots) : http::RenderMetrics(roots, {}));
  return 0;
}
