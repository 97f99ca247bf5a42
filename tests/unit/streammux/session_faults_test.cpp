// Every transport operation of a session's life made to fail in turn: each
// run must end with every operation answered (no hang), no stream left in
// the table and no task of the session still holding its state.

#include <gtest/gtest.h>

#include "streammux/session.hpp"
#include "unit/streammux/scripted_peer.hpp"

namespace quorvantis::streammux {
namespace {

using test::Bytes;
using test::frame_bytes;
using test::Harness;

// One life: open a stream and write on it, accept the peer's stream and read
// it to its end, half-close both ways, read the peer's answer, close all.
// Operations may fail once the fault fired; they must still finish.
void live_one_session(Harness& h) {
  const Bytes ours = test::pattern(40000);
  const Bytes theirs = test::pattern(3000, 7);
  h.feed(frame_bytes(Command::SYN, 2));
  h.feed(frame_bytes(Command::PSH, 2, theirs));
  h.feed(frame_bytes(Command::FIN, 2));

  auto opened = h.await(h.session->open());
  StreamPtr mine = opened ? std::move(*opened) : nullptr;
  if (mine) {
    (void)h.await(mine->write(boost::asio::buffer(ours)));
    h.feed(frame_bytes(Command::PSH, mine->id(), test::text("reply")));
    h.feed(frame_bytes(Command::FIN, mine->id()));
  }

  auto accepted = h.await(h.session->accept());
  if (accepted) {
    StreamPtr peer_stream = std::move(*accepted);
    auto [data, end] = h.await(test::read_all(*peer_stream));
    // Whatever arrived is a prefix of what was sent, in order.
    EXPECT_LE(data.size(), theirs.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), theirs.begin()));
    if (data.size() < theirs.size()) {
      EXPECT_FALSE(end.has(support::Errc::end_of_stream)) << "EOF before all data";
    }
    (void)h.await(peer_stream->close());
  }
  if (mine) {
    (void)h.await(mine->close_write());
    (void)h.await(test::read_all(*mine));
    (void)h.await(mine->close());
  }
  mine.reset();
  (void)h.await(h.session->close());
}

TEST(SessionFaults, EveryTransportOperationFailingOnceLeavesNothingBehind) {
  std::size_t steps_without_fault = 0;
  for (std::size_t n = 0;; ++n) {
    SCOPED_TRACE("failing operation " + std::to_string(n));
    ASSERT_LT(n, 200u) << "the life has far more transport operations than expected";
    Harness h;
    h.peer->fail_at = n;
    ASSERT_NO_THROW(live_one_session(h));
    EXPECT_EQ(h.session->stream_count(), 0u);
    EXPECT_TRUE(h.session->is_closed());

    // Once the session is gone and the ready handlers ran, nothing may hold
    // its state: its tasks all ended and the transport was destroyed.
    h.session.reset();
    test::run_idle(h.ctx);
    EXPECT_EQ(h.peer.use_count(), 1) << "a task of the session is still running";

    if (!h.peer->fault_fired) {
      steps_without_fault = h.peer->io_steps;
      break;
    }
  }
  // The loop covered a real life: several reads and writes.
  EXPECT_GE(steps_without_fault, 8u);
}

}  // namespace
}  // namespace quorvantis::streammux
