#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <memory>
#include <string>
#include <utility>

#include "support/output.hpp"

namespace quorvantis::support {

// An executor that runs every function it is given with a line tag in force
// (ScopedLineTag), and otherwise is the executor it wraps. Tasks spawned on
// it, and everything they start on their own executor (timers, sockets,
// further tasks), print their lines tagged: one tunnel's lines among several
// carry its name without any of its code knowing.
template <class Inner>
class TaggedExecutor {
 public:
  TaggedExecutor(Inner inner, std::shared_ptr<const std::string> tag) noexcept
      : inner_(std::move(inner)), tag_(std::move(tag)) {}

  template <class Property>
  auto query(const Property& property) const
      -> decltype(boost::asio::query(std::declval<const Inner&>(), property)) {
    return boost::asio::query(inner_, property);
  }

  template <class Property>
  auto require(const Property& property) const -> TaggedExecutor<
      std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), property))>> {
    return {boost::asio::require(inner_, property), tag_};
  }

  template <class Property>
  auto prefer(const Property& property) const -> TaggedExecutor<
      std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), property))>> {
    return {boost::asio::prefer(inner_, property), tag_};
  }

  template <class Function>
  void execute(Function function) const {
    inner_.execute([function = std::move(function), tag = tag_]() mutable {
      ScopedLineTag scoped(tag.get());
      std::move(function)();
    });
  }

  friend bool operator==(const TaggedExecutor& a, const TaggedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.tag_ == b.tag_;
  }
  friend bool operator!=(const TaggedExecutor& a, const TaggedExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <class>
  friend class TaggedExecutor;

  Inner inner_;
  std::shared_ptr<const std::string> tag_;
};

// `executor` with every line of its tasks written behind `tag`.
inline boost::asio::any_io_executor Tagged(const boost::asio::any_io_executor& executor,
                                           std::string tag) {
  return TaggedExecutor<boost::asio::any_io_executor>(
      executor, std::make_shared<const std::string>(std::move(tag)));
}

}  // namespace quorvantis::support
