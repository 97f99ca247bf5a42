/*
 * Sends control-module text to standard output through one shared StdOutput, built on first use.
 */
#include "control/output.hpp"

#include "support/output.hpp"

namespace quorvantis::control {

void StdOutput::Write(std::string_view text) { support::write_stdout(text); }

Output& StdOut() {
  static StdOutput out;
  return out;
}

}  // namespace quorvantis::control
