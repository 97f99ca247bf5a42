#include "config/flagset.hpp"

#include <fmt/format.h>

#include "support/strings.hpp"

namespace quorvantis::config {

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than any base in use, so the caller's "d >= base" test rejects the character.
  return 99;
}

// Underscores must sit between digits (a base prefix counts as a digit).
bool UnderscoresWellPlaced(std::string_view digits, bool after_prefix) {
  char last = after_prefix ? '0' : '^';  // '0' digit, '_' underscore, '^' start
  for (char c : digits) {
    if (c == '_') {
      if (last != '0') return false;
      last = '_';
    } else {
      last = '0';
    }
  }
  return last != '_';
}

}  // namespace

// On failure the reason is written to error, which must not be null; on success it is left
// untouched.
std::optional<int64_t> ParseFlagInt(std::string_view text, std::string* error) {
  const auto syntax = [&]() -> std::optional<int64_t> {
    *error = "parse error";
    return std::nullopt;
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax();

  int base = 10;
  bool prefixed = false;
  // A prefix selects the base: "0x1F" is 31, and a plain leading zero means octal, so "010" is 8
  // and "09" is an error. A single "0" stays decimal. "0x" without digits falls to the octal case,
  // where the x is refused.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = s[1];
    if (s.size() >= 3 && (p == 'x' || p == 'X')) {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && (p == 'o' || p == 'O')) {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && (p == 'b' || p == 'B')) {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    prefixed = true;
  }

  // Accumulate as unsigned 64-bit first (overflow there is reported at
  // once), then check the signed range, as strconv.ParseInt does.
  uint64_t value = 0;
  bool saw_underscore = false;
  for (char c : s) {
    if (c == '_') {
      // Underscores need a base prefix: "0x1_0" is 16, but "1_000" is a syntax error.
      if (!prefixed) return syntax();
      saw_underscore = true;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= base) return syntax();
    const auto b = static_cast<uint64_t>(base);
    // Tests before multiplying, because unsigned arithmetic would wrap silently. In base 10,
    // 1844674407370955161 may still be followed by 5, which gives UINT64_MAX, but not by 6.
    if (value > (UINT64_MAX - static_cast<uint64_t>(d)) / b) {
      *error = "value out of range";
      return std::nullopt;
    }
    value = value * b + static_cast<uint64_t>(d);
  }
  if (saw_underscore && !UnderscoresWellPlaced(s, true)) return syntax();
  // The negative side reaches one further, to 2^63.
  const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  if (value > limit) {
    *error = "value out of range";
    return std::nullopt;
  }
  // 2^63 does not fit in int64_t, so the lowest value cannot be made by negation and is returned
  // directly.
  if (negative) return value == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(value);
  return static_cast<int64_t>(value);
}

// Just these spellings count; "yes" or "tRUE" gives no value.
std::optional<bool> ParseFlagBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True")
    return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False")
    return false;
  return std::nullopt;
}

// The target's current value is kept as the default shown by Usage, so it must be set before
// registering. The pointer is stored and has to stay valid through Parse. Registering a name again
// replaces the earlier entry.
void FlagSet::String(std::string name, std::string* target, std::string help) {
  flags_[std::move(name)] = Flag{Kind::string_flag, target, std::move(help), *target};
}

void FlagSet::Int(std::string name, int64_t* target, std::string help) {
  flags_[std::move(name)] = Flag{Kind::int_flag, target, std::move(help), std::to_string(*target)};
}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  flags_[std::move(name)] =
      Flag{Kind::bool_flag, target, std::move(help), *target ? "true" : "false"};
}

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args) {
  Result result;
  const auto fail = [&](std::string message) {
    result.status = Result::Status::error;
    result.error = std::move(message);
    return result;
  };

  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // An empty word, a lone "-" or a word without a dash ends the options. Options placed after a
    // bare word are reached only if the list was reordered first, as normalizeArgs does.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    const std::size_t arg_index = i;
    ++i;

    bool has_value = false;
    std::string_view value;
    std::size_t value_offset = 0;
    // Splits at the first "=", so the value may contain more of them. For "-token=abc" the offset
    // is 1 + 5 + 1 = 7, the position of "a" in the whole argument.
    if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      value_offset = dashes + eq + 1;
      name = name.substr(0, eq);
      has_value = true;
    }

    const auto found = flags_.find(name);
    if (found == flags_.end()) {
      // Help is recognized only when no option of that name was registered.
      if (name == "help" || name == "h") {
        result.status = Result::Status::help;
        return result;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    Flag& flag = found->second;

    if (flag.kind == Kind::bool_flag) {
      // A switch does not take the next word: after "-watch false" the switch is true and "false"
      // ends the options.
      if (!has_value) {
        *static_cast<bool*>(flag.target) = true;
        continue;
      }
      const std::optional<bool> parsed = ParseFlagBool(value);
      if (!parsed) {
        return fail(fmt::format("invalid boolean value {} for -{}: parse error",
                                support::Quote(value), name));
      }
      *static_cast<bool*>(flag.target) = *parsed;
      continue;
    }

    std::size_t value_index = arg_index;
    if (!has_value) {
      if (i >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      // The next word is taken as it stands, even with a leading dash.
      value = args[i];
      value_index = i;
      value_offset = 0;
      ++i;
    }
    if (flag.kind == Kind::int_flag) {
      std::string reason;
      const std::optional<int64_t> parsed = ParseFlagInt(value, &reason);
      if (!parsed) {
        return fail(
            fmt::format("invalid value {} for flag -{}: {}", support::Quote(value), name, reason));
      }
      *static_cast<int64_t*>(flag.target) = *parsed;
    } else {
      *static_cast<std::string*>(flag.target) = std::string(value);
    }
    // Switches continue the loop earlier and leave no entry here. A repeated option adds one entry
    // per use, and its last value remains in the target.
    result.values.push_back(ValueSource{std::string(name), value_index, value_offset});
  }
  result.positionals.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

bool FlagSet::Flag::DefaultIsZero() const {
  return (kind == Kind::string_flag && default_text.empty()) ||
         (kind == Kind::int_flag && default_text == "0") ||
         (kind == Kind::bool_flag && default_text == "false");
}

std::vector<FlagSet::Entry> FlagSet::Entries() const {
  std::vector<Entry> entries;
  entries.reserve(flags_.size());
  for (const auto& [name, flag] : flags_) {
    entries.push_back(Entry{name, flag.kind, flag.help,
                            flag.DefaultIsZero() ? std::string_view() : flag.default_text});
  }
  return entries;
}

std::string FlagSet::Usage(std::string_view program) const {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& [name, flag] : flags_) {
    out += "  -";
    out += name;
    if (flag.kind == Kind::string_flag) out += " string";
    if (flag.kind == Kind::int_flag) out += " int";
    // One-letter switches keep their help on the same line.
    out += (flag.kind == Kind::bool_flag && name.size() == 1) ? "\t" : "\n    \t";
    for (char c : flag.help) out += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (!flag.DefaultIsZero()) {
      if (flag.kind == Kind::string_flag) {
        out += fmt::format(" (default {})", support::Quote(flag.default_text));
      } else {
        out += fmt::format(" (default {})", flag.default_text);
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace quorvantis::config
