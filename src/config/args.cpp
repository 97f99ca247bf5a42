#include "config/args.hpp"

#include <array>

#include <fmt/format.h>

#include "support/strings.hpp"

namespace quorvantis::config {

namespace {

// An option missing from this list is taken to need a value and would swallow a bare word after
// it. In "-watch 3000" the 3000 stays positional only because watch is listed.
constexpr std::array<std::string_view, 8> kSwitches = {
    "allow-insecure-http", "pass-stdin",          "token-stdin",         "watch", "encrypt",
    "psk-stdin",           "dp-auth-token-stdin", "dp-auth-secret-stdin"};

constexpr std::array<std::string_view, 4> kProtocols = {"http", "https", "tcp", "udp"};

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Takes index by reference: stepping it past a consumed value makes the loop in normalizeArgs skip
// that word, so it is not also filed as a positional.
void appendFlagArgument(std::vector<std::string>& options, std::vector<std::size_t>& option_origins,
                        const std::vector<std::string>& args, std::size_t& index, std::string arg) {
  // Must be asked before arg is moved from on the next line, since needsInlineValue reads its
  // text.
  const bool takes_next = needsInlineValue(arg, args, index);
  options.push_back(std::move(arg));
  option_origins.push_back(index);
  if (takes_next) {
    ++index;
    options.push_back(args[index]);
    option_origins.push_back(index);
  }
}

// A name counts only when it is the whole word or is followed by "=", so "-token-stdin" does not
// count as token.
bool WrittenOnCommandLine(const std::vector<std::string>& args, std::string_view name) {
  const std::string one = "-" + std::string(name);
  const std::string two = "--" + std::string(name);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == one || arg == two || StartsWith(arg, one + "=") || StartsWith(arg, two + "=")) {
      return true;
    }
  }
  return false;
}

void setProtocolIfMissing(std::string& protocol, std::string value, bool provided) {
  if (!provided) protocol = std::move(value);
}

void setTargetIfMissing(std::string& target, std::string value, bool provided) {
  if (!provided) target = std::move(value);
}

void handleSingleArg(const std::string& arg, std::string& protocol, std::string& target,
                     bool local_flag_provided, bool protocol_flag_provided) {
  if (std::string port = ParsePort(arg); !port.empty()) {
    setProtocolIfMissing(protocol, "http", protocol_flag_provided);
    setTargetIfMissing(target, "127.0.0.1:" + port, local_flag_provided);
  } else if (LooksLikeHostPort(arg)) {
    setProtocolIfMissing(protocol, "http", protocol_flag_provided);
    setTargetIfMissing(target, arg, local_flag_provided);
  }
}

void handleProtocolAndAddrArgs(const std::string& first, const std::string& second,
                               std::string& protocol, std::string& target, bool local_flag_provided,
                               bool protocol_flag_provided) {
  // The lower-case form is what gets stored, so "TCP" ends up as "tcp".
  std::string word = support::ToLower(first);
  // With an unknown first word the second is not looked at either, and both fields keep their
  // values.
  if (!isSupportedProtocol(word)) return;
  setProtocolIfMissing(protocol, std::move(word), protocol_flag_provided);
  if (std::string port = ParsePort(second); !port.empty()) {
    setTargetIfMissing(target, "127.0.0.1:" + port, local_flag_provided);
  } else if (LooksLikeHostPort(second)) {
    setTargetIfMissing(target, second, local_flag_provided);
  }
}

}  // namespace

bool isBooleanCLIArg(std::string_view arg) {
  if (StartsWith(arg, "--")) arg.remove_prefix(2);
  if (StartsWith(arg, "-")) arg.remove_prefix(1);
  // Cuts off an attached value, so "--watch=false" is still recognized as watch.
  arg = arg.substr(0, arg.find('='));
  for (std::string_view name : kSwitches) {
    if (arg == name) return true;
  }
  return false;
}

bool needsInlineValue(std::string_view arg, const std::vector<std::string>& args,
                      std::size_t index) {
  // An attached value is complete, so the next word must stay on its own.
  if (arg.find('=') != std::string_view::npos) return false;
  if (index + 1 >= args.size()) return false;
  const std::string& next = args[index + 1];
  // A word with a leading dash counts as the next option, so such a value has to be attached with
  // "=". An empty next word is still accepted as a value.
  if (!next.empty() && next[0] == '-') return false;
  return !isBooleanCLIArg(arg);
}

// For example {"prog", "8080", "--local", "x"} becomes {"prog", "-local", "x", "8080"} with
// origins {0, 2, 3, 1}. Options and positionals each keep their relative order.
void normalizeArgs(std::vector<std::string>& args, std::vector<std::size_t>* origins) {
  std::vector<std::string> options, positionals;
  std::vector<std::size_t> option_origins, positional_origins;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (StartsWith(arg, "--")) {
      appendFlagArgument(options, option_origins, args, i, "-" + arg.substr(2));
    } else if (StartsWith(arg, "-")) {
      appendFlagArgument(options, option_origins, args, i, arg);
    } else {
      positionals.push_back(arg);
      positional_origins.push_back(i);
    }
  }
  // Filled before the early return below, so a list with just the program name still yields {0}
  // and an empty list yields an empty result.
  if (origins != nullptr) {
    origins->clear();
    if (!args.empty()) origins->push_back(0);
    origins->insert(origins->end(), option_origins.begin(), option_origins.end());
    origins->insert(origins->end(), positional_origins.begin(), positional_origins.end());
  }
  if (args.size() <= 1) return;
  std::vector<std::string> result;
  result.reserve(args.size());
  result.push_back(std::move(args[0]));
  for (auto& a : options) result.push_back(std::move(a));
  for (auto& a : positionals) result.push_back(std::move(a));
  args = std::move(result);
}

FlagOverrides detectFlagOverrides(const std::vector<std::string>& args) {
  FlagOverrides o;
  o.local = WrittenOnCommandLine(args, "local");
  o.server = WrittenOnCommandLine(args, "server");
  o.protocol = WrittenOnCommandLine(args, "protocol");
  o.login = WrittenOnCommandLine(args, "login");
  o.token = WrittenOnCommandLine(args, "token");
  o.pass = WrittenOnCommandLine(args, "pass");
  o.psk = WrittenOnCommandLine(args, "psk");
  o.dpAuthToken = WrittenOnCommandLine(args, "dp-auth-token");
  o.dp_auth_secret = WrittenOnCommandLine(args, "dp-auth-secret");
  return o;
}

std::span<const std::string_view> ProtocolWords() { return kProtocols; }

bool isSupportedProtocol(std::string_view word) {
  for (std::string_view p : kProtocols) {
    if (support::EqualFold(word, p)) return true;
  }
  return false;
}

// Both ":3000" and "3000" give "3000"; a lone ":" gives empty text, which callers read as "not a
// port".
std::string ParsePort(std::string_view text) {
  if (StartsWith(text, ":")) text.remove_prefix(1);
  if (text.empty()) return {};
  for (char c : text) {
    if (c < '0' || c > '9') return {};
  }
  return std::string(text);
}

bool LooksLikeHostPort(std::string_view text) {
  // Searching from the end lets the host part hold colons itself: "[::1]:80" is split before 80.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  return !ParsePort(text.substr(colon + 1)).empty();
}

support::Status validatePositionalArgs(const std::vector<std::string>& positionals) {
  if (positionals.size() > 2) {
    return support::fail(fmt::format(
        "too many positional arguments: at most 2 allowed (protocol and address); supported "
        "protocols: {}, {}, {}, {}; use -protocol / -local for explicit values",
        "http", "https", "tcp", "udp"));
  }
  // Catches swapped words such as "8080 tcp" and suggests "tcp 8080". Two protocol words, or two
  // words of which neither is a protocol, pass this check.
  if (positionals.size() == 2 && isSupportedProtocol(positionals[1]) &&
      !isSupportedProtocol(positionals[0])) {
    return support::fail(fmt::format(
        "invalid argument order: protocol must come before address (e.g. {} {}); or use "
        "-protocol and -local",
        positionals[1], positionals[0]));
  }
  return {};
}

void processPositionalArgs(const std::vector<std::string>& positionals, std::string& protocol,
                           std::string& target, bool local_flag_provided,
                           bool protocol_flag_provided) {
  if (positionals.size() == 1) {
    handleSingleArg(positionals[0], protocol, target, local_flag_provided, protocol_flag_provided);
  } else if (positionals.size() == 2) {
    handleProtocolAndAddrArgs(positionals[0], positionals[1], protocol, target, local_flag_provided,
                              protocol_flag_provided);
  }
}

}  // namespace quorvantis::config
