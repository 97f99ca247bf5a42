#pragma once

#include <span>
#include <string_view>

namespace quorvantis::app {

// The words that, in first place, print the version.
inline constexpr std::string_view kVersionWords[] = {"--version", "-v", "version"};

// A first word that runs a command of its own instead of a tunnel; the
// completions and the manual page list these.
struct Subcommand {
  std::string_view word;
  std::string_view synopsis;                // what follows the word
  std::string_view summary;                 // one line for the manual and the completions
  std::span<const std::string_view> words;  // fixed words right after it
  std::span<const std::string_view> later;  // fixed words further on
};

std::span<const Subcommand> Subcommands();

}  // namespace quorvantis::app
