#pragma once

#include <span>
#include <string>
#include <string_view>

#include "config/options.hpp"

namespace quorvantis::app {

// The manual page: the hand-written roff `page` with @VERSION@, @DATE@,
// @COMMANDS@ and @OPTIONS@ filled in, the last two from the command list
// and the option table.
std::string ManPage(std::string_view page, std::span<const config::OptionDoc> options,
                    std::string_view version, std::string_view date);

// Text as roff prints it literally: dashes, backslashes and a leading
// control character escaped.
std::string RoffText(std::string_view text);

}  // namespace quorvantis::app
