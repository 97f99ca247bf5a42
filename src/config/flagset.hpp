#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvantis::config {

// A command-line option parser with the syntax, messages and usage listing
// of the Go flag package: "-name", "--name", "-name=value", "-name value";
// switches take only "=value"; parsing stops at the first non-option.
// It never ends the process: Parse reports help and errors as values and the
// caller decides how to exit.
class FlagSet {
 public:
  enum class Kind { string_flag, int_flag, bool_flag };

  // Registration binds an option to the variable that receives its value.
  // The variable's current value is the default shown in the usage listing.
  void String(std::string name, std::string* target, std::string help);
  void Int(std::string name, int64_t* target, std::string help);
  void Bool(std::string name, bool* target, std::string help);

  // Where the value of one parsed option came from, as an index into the
  // parsed list (0 = first argument after the program name) and an offset
  // into that argument (non-zero for "-name=value").
  struct ValueSource {
    std::string name;
    std::size_t arg_index;
    std::size_t offset;
  };

  struct Result {
    enum class Status { ok, help, error };
    Status status{Status::ok};
    std::string error;                     // the message, for Status::error
    std::vector<std::string> positionals;  // arguments from the stopping point on
    std::vector<ValueSource> values;       // value options in the order parsed
  };

  // Parses the arguments after the program name, storing values as it goes.
  Result Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and one entry per option, sorted by name.
  std::string Usage(std::string_view program) const;

  // The registered options in usage order; `default_text` is empty where
  // the usage listing shows no default (empty text, zero, false).
  struct Entry {
    std::string_view name;
    Kind kind;
    std::string_view help;
    std::string_view default_text;
  };
  std::vector<Entry> Entries() const;

 private:
  struct Flag {
    Kind kind;
    void* target;
    std::string help;
    std::string default_text;

    bool DefaultIsZero() const;
  };
  std::map<std::string, Flag, std::less<>> flags_;  // byte order, as listed
};

// Integer text as the option parser reads it: optional sign, base prefix
// 0x/0X, 0o/0O, 0b/0B or a leading 0 (octal), underscores between digits
// only after a prefix. The error text is "parse error" or
// "value out of range".
std::optional<int64_t> ParseFlagInt(std::string_view text, std::string* error);

// "1", "t", "T", "TRUE", "true", "True" and the matching false words.
std::optional<bool> ParseFlagBool(std::string_view text);

}  // namespace quorvantis::config
