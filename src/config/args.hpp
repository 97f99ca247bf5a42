#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace quorvantis::config {

// The eight options that take no value.
bool isBooleanCLIArg(std::string_view arg);

// Whether the option argument at `index` takes the next argument as its value.
bool needsInlineValue(std::string_view arg, const std::vector<std::string>& args,
                      std::size_t index);

// Moves every option (with the value it takes) ahead of the positional
// arguments and turns two leading dashes into one. `args` holds the program
// name first and is replaced. When `origins` is given it receives, for each
// entry of the new list, the index of the entry it came from.
void normalizeArgs(std::vector<std::string>& args, std::vector<std::size_t>* origins = nullptr);

// Which of the options local, server, protocol, login, token, pass, psk,
// dp-auth-token and dp-auth-secret appear anywhere after the program name.
struct FlagOverrides {
  bool local{false};
  bool server{false};
  bool protocol{false};
  bool login{false};
  bool token{false};
  bool pass{false};
  bool psk{false};
  bool dpAuthToken{false};
  bool dp_auth_secret{false};
};
FlagOverrides detectFlagOverrides(const std::vector<std::string>& args);

// http, https, tcp, udp: the words isSupportedProtocol accepts, in any case.
std::span<const std::string_view> ProtocolWords();
bool isSupportedProtocol(std::string_view word);

// Drops one leading colon; returns the rest when it is one or more ASCII
// digits, else empty text.
std::string ParsePort(std::string_view text);

// A colon after the first position, followed by digits only after the last colon.
bool LooksLikeHostPort(std::string_view text);

support::Status validatePositionalArgs(const std::vector<std::string>& positionals);

// Applies a protocol word and/or an address to the two fields, never
// overriding an option that was written.
void processPositionalArgs(const std::vector<std::string>& positionals, std::string& protocol,
                           std::string& target, bool local_flag_provided,
                           bool protocol_flag_provided);

}  // namespace quorvantis::config
