#include <cstring>

#include "app/build_info.hpp"
#include "support/output.hpp"

int main(int argc, char** argv) {
  using namespace quorvantis;
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0 ||
                   std::strcmp(argv[1], "version") == 0)) {
    support::print_out("quorvantis-client {}\n", app::kVersion);
    return 0;
  }
  support::write_stderr("tunnel runs are not built yet\n");
  return 1;
}
