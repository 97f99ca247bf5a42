/*
 * Keeps one event listener per thread and calls it directly, so it runs before Emit returns.
 */
#include "metrics/events.hpp"

namespace quorvantis::metrics {

namespace {
EventSink& sink() {
  thread_local EventSink current;
  return current;
}
}  // namespace

void SetEventSink(EventSink next) { sink() = std::move(next); }

void Emit(const Event& event) {
  if (const EventSink& current = sink()) current(event);
}

}  // namespace quorvantis::metrics
