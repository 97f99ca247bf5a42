#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/flagset.hpp"
#include "support/error.hpp"

namespace quorvantis::config {

// The options whose text is not their field's own form: the five durations
// are kept as the text they are read from, the two back-off values as whole
// seconds. Made from a record, whose values become the options' defaults.
struct RawOptionValues {
  explicit RawOptionValues(const Config& record);

  std::string ping_interval;
  std::string ping_timeout;
  std::string smux_interval;
  std::string smux_timeout;
  std::string watch_interval;
  int64_t backoff_initial;
  int64_t backoff_max;

  // Writes the values into `record` once the arguments are parsed: the
  // durations in the order above, the first that does not read failing
  // with "invalid --<option>: <reason>"; seconds beyond a duration's range
  // saturate.
  support::Status store(Config& record) const;
};

// The option table: registers every command-line option, bound to its field
// of `config` or of `raw` (made from `config`), whose value is the default
// the usage listing shows. Parse, the usage listing, the shell completions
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
