#include "support/condition.hpp"

namespace quorvantis::support {

namespace {

class ConditionCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quorvantis.condition"; }
  std::string message(int value) const override {
    switch (static_cast<Cond>(value)) {
      case Cond::connection_closed:
        return "connection closed";
      case Cond::timed_out:
        return "timed out";
      case Cond::refused:
        return "connection refused";
      case Cond::out_of_descriptors:
        return "too many open files";
      case Cond::unreachable:
        return "peer unreachable";
    }
    return "unknown condition";
  }
  bool equivalent(const std::error_code& code, int condition) const noexcept override {
    switch (static_cast<Cond>(condition)) {
      case Cond::connection_closed:
        return code == Errc::end_of_stream || code == Errc::unexpected_end_of_stream ||
               code == Errc::closed_pipe || code == std::errc::connection_reset ||
               code == std::errc::broken_pipe || code == std::errc::not_connected ||
               code == std::errc::connection_aborted;
      case Cond::timed_out:
        return code == Errc::timeout || code == Errc::peer_silent || code == std::errc::timed_out;
      case Cond::refused:
        return code == std::errc::connection_refused;
      case Cond::out_of_descriptors:
        return code == std::errc::too_many_files_open ||
               code == std::errc::too_many_files_open_in_system;
      case Cond::unreachable:
        return code == std::errc::host_unreachable || code == std::errc::network_unreachable ||
               code == std::errc::network_down;
    }
    return false;
  }
};
}  // namespace

const std::error_category& condition_category() noexcept {
  // Categories are compared by address, so there has to be a single instance.
  static const ConditionCategory category;
  return category;
}

std::error_condition make_error_condition(Cond c) noexcept {
  return {static_cast<int>(c), condition_category()};
}

bool has_condition(const Error& error, Cond c) noexcept {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    // Links that carry only text, such as those wrap() adds, have an empty code and are passed
    // over.
    if (e->code() && e->code() == c) return true;
  }
  return false;
}

}  // namespace quorvantis::support
