#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/flagset.hpp"

namespace quorvantis::config {

// Option values that Parse converts after parsing: the durations are read
// from their text, the back-off counts become seconds.
struct RawOptionValues {
  std::string ping_interval = "30s";
  std::string ping_timeout = "10s";
  std::string smux_interval = "25s";
  std::string smux_timeout = "60s";
  std::string watch_interval = "10s";
  int64_t backoff_initial = 1;
  int64_t backoff_max = 30;
};

// The option table: registers every command-line option, bound to its field
// of `config` or of `raw`. Parse, the usage listing, the shell completions
// and the manual page all come from this one table.
void RegisterOptions(FlagSet& flags, Config& config, RawOptionValues& raw);

// One option as the completions and the manual page describe it.
struct OptionDoc {
  std::string name;
  FlagSet::Kind kind;
  std::string help;
  std::string default_text;              // as the usage listing shows it; empty for none
  std::vector<std::string_view> values;  // the fixed set of values, when there is one
};

// Every option of the table in usage order (byte order of the names), with
// the build's defaults: the server default as SetDefaultServerURL left it;
// the environment is not read.
std::vector<OptionDoc> OptionDocs();

}  // namespace quorvantis::config
