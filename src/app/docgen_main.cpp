// Build tool: writes the manual page and the shell completion scripts from
// the client's option table, so they never fall behind the options.
//   quorvantis-docgen <manual page template> <output folder>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "app/build_info.hpp"
#include "app/completion.hpp"
#include "app/manpage.hpp"
#include "config/options.hpp"
#include "config/parse.hpp"

namespace {

using namespace quorvantis;

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) std::cerr << "quorvantis-docgen: cannot write " << path << "\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: quorvantis-docgen <manual page template> <output folder>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream page;
  page << in.rdbuf();
  if (!in) {
    std::cerr << "quorvantis-docgen: cannot read " << argv[1] << "\n";
    return 1;
  }
  // The defaults shown are the ones of this build.
  config::SetDefaultServerURL(app::kDefaultServerURL);
  const std::vector<config::OptionDoc> options = config::OptionDocs();
  const std::string dir = argv[2];
  const bool ok =
      WriteFile(dir + "/quorvantis.1",
                app::ManPage(page.str(), options, app::kVersion, app::kBuildDate)) &&
      WriteFile(dir + "/quorvantis.bash", app::CompletionScript(app::Shell::bash, options)) &&
      WriteFile(dir + "/_quorvantis", app::CompletionScript(app::Shell::zsh, options)) &&
      WriteFile(dir + "/quorvantis.fish", app::CompletionScript(app::Shell::fish, options)) &&
      WriteFile(dir + "/quorvantis.ps1", app::CompletionScript(app::Shell::powershell, options));
  return ok ? 0 : 1;
}
