/*
 * Turns errno values into readable reasons and into Errors that name the operation and its paths.
 * PathError and LinkError both take their wording from ErrnoText and attach the number as an error
 * code.
 */
#include "support/oserror.hpp"

#include <string>
#include <system_error>

#include "support/platform_errors.hpp"

namespace quorvantis::support {

std::string ErrnoText(int errno_value) {
  std::string reason = std::error_code(errno_value, platform::ErrnoCategory()).message();
  // Lower-case the first letter unless the word is an acronym.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    // "No such file" becomes "no such file", while a word starting with two capitals is left as it
    // is.
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

Error PathError(std::string_view op, std::string_view path, int errno_value) {
  std::string text(op);
  text += ' ';
  text.append(path);
  text += ": ";
  text += ErrnoText(errno_value);
  // The code uses the same category as the message, so number and text agree.
  return Error(std::move(text), std::error_code(errno_value, platform::ErrnoCategory()));
}

Error LinkError(std::string_view op, std::string_view from, std::string_view to, int errno_value) {
  std::string text(op);
  text += ' ';
  text.append(from);
  text += ' ';
  text.append(to);
  text += ": ";
  text += ErrnoText(errno_value);
  return Error(std::move(text), std::error_code(errno_value, platform::ErrnoCategory()));
}

}  // namespace quorvantis::support
