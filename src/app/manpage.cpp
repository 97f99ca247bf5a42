#include "app/manpage.hpp"

#include <cctype>

#include "app/commands.hpp"

namespace quorvantis::app {

namespace {

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string CommandsSection() {
  std::string out;
  for (const Subcommand& command : Subcommands()) {
    out += ".TP\n\\fB" + RoffText(command.word) + "\\fR " + RoffText(command.synopsis) + "\n";
    std::string summary = RoffText(command.summary);
    if (!summary.empty()) {
      summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
    }
    out += summary + ".\n";
  }
  return out;
}

std::string OptionsSection(std::span<const config::OptionDoc> options) {
  std::string out;
  for (const config::OptionDoc& option : options) {
    const std::string name = RoffText(option.name);
    out += ".TP\n\\fB\\-" + name + "\\fR, \\fB\\-\\-" + name + "\\fR";
    if (option.kind == config::FlagSet::Kind::string_flag) out += " \\fIstring\\fR";
    if (option.kind == config::FlagSet::Kind::int_flag) out += " \\fIint\\fR";
    out += "\n" + RoffText(option.help);
    if (!option.values.empty()) {
      std::string values;
      for (std::string_view value : option.values) {
        values += (values.empty() ? "" : ", ") + std::string("\\fB") + RoffText(value) + "\\fR";
      }
      out += "; one of " + values;
    }
    if (!option.default_text.empty()) {
      out += " (default: " + RoffText(option.default_text) + ")";
    }
    out += ".\n";
  }
  return out;
}

}  // namespace

std::string RoffText(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string ManPage(std::string_view page, std::span<const config::OptionDoc> options,
                    std::string_view version, std::string_view date) {
  std::string out(page);
  ReplaceAll(out, "@VERSION@", RoffText(version));
  ReplaceAll(out, "@DATE@", date);
  ReplaceAll(out, "@COMMANDS@\n", CommandsSection());
  ReplaceAll(out, "@OPTIONS@\n", OptionsSection(options));
  return out;
}

}  // namespace quorvantis::app
