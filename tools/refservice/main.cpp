// refservice: the reference service that the client's exchanges are tested
// against. Its endpoints grow with the client's modules.
#include <cstdio>
#include <string>

#include "util/process_info.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--version") {
    std::printf("refservice for voxtera %s\n", util::VersionText().c_str());
    return 0;
  }
  std::fprintf(stderr, "refservice: no endpoints are served yet\n");
  return 2;
}
