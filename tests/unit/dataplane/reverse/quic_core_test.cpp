/*
 * Runs a QUICClientCore against an in-memory server over a simulated wire, so handshakes, losses,
 * time-outs and closes play out in virtual time with no socket and no waiting. The QUICCore tests
 * build a Link, let it step until a condition holds, act on one side and look at what the core
 * reports: its state, its end error and the datagrams it hands out. A Link sends nothing before
 * its first step, so a fate set right after construction covers the handshake too. The two
 * remaining tests need no Link: they check the text made for a remote close and which conditions
 * the error codes match.
 */
#include "dataplane/reverse/quic_core.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/condition.hpp"
#include "unit/dataplane/reverse/quic_peer.hpp"

namespace quorvantis::dataplane {
namespace {

using testing::Fate;
using testing::Link;
using testing::Toward;
using State = QUICClientCore::State;
using clock = QUICClientCore::clock;
using support::Cond;
using namespace std::chrono_literals;

// The span owns nothing, so the text must outlive its use. Passing a temporary string inside the
// call is fine, because it lives until the full expression ends.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Empties the core's queue of received datagrams in the order it hands them out. The loop tests
// whether a datagram is present, not how long it is, so an empty datagram does not stop it.
std::vector<std::string> take_all(QUICClientCore& core) {
  std::vector<std::string> out;
  while (auto datagram = core.take_datagram()) out.push_back(std::move(*datagram));
  return out;
}

TEST(QUICCore, HandshakeThenDatagramsBothWays) {
  Link link;
  EXPECT_EQ(link.core->state(), State::handshaking);
  ASSERT_TRUE(link.handshake());
  EXPECT_EQ(link.core->state(), State::open);
  EXPECT_FALSE(link.core->end_error());

  // An empty datagram is a datagram too.
  const std::vector<std::string> up = {"hello", std::string(700, 'x'), ""};
  // Success here means only that there was no error; the returned fate is not looked at. The wait
  // for the server's count below is what proves arrival.
  for (const auto& d : up) ASSERT_TRUE(link.client_sends(d));
  ASSERT_TRUE(link.run_until([&] { return link.server.received.size() == up.size(); }));
  // The order is compared as well: with no fate set, the packets share one delay, and the wire
  // keeps equal arrival times in sending order.
  EXPECT_EQ(std::vector<std::string>(link.server.received.begin(), link.server.received.end()), up);

  const std::vector<std::string> down = {"one", std::string(1000, 'y')};
  for (const auto& d : down) ASSERT_TRUE(link.server_sends(d));
  // datagrams_waiting() only counts, so the queue is still whole when take_all empties it in the
  // next check.
  ASSERT_TRUE(link.run_until([&] { return link.core->datagrams_waiting() == down.size(); }));
  EXPECT_EQ(take_all(*link.core), down);
  EXPECT_EQ(link.core->state(), State::open);
}

// The handshake survives lost and reordered packets in either direction,
// and datagrams sent afterwards on a clean wire all arrive.
TEST(QUICCore, HandshakeSurvivesLossAndReordering) {
  // The index passed to the function counts packets per direction from 0, lost ones included, so a
  // rule can pick out "the first packet toward the server" regardless of traffic the other way.
  struct Case {
    const char* name;
    std::function<Fate(Toward, std::size_t, const std::string&)> fate;
  };
  const std::vector<Case> cases = {
      {"first client Initial lost",
       [](Toward t, std::size_t i, const std::string&) {
         // Only packet 0 toward the server is dropped. The client has nothing to answer, so
         // progress depends on its retransmission timer, which Link::step() fires when it falls
         // due.
         return Fate{t == Toward::server && i == 0, 0ns};
       }},
      {"server's first flight lost",
       [](Toward t, std::size_t i, const std::string&) {
         return Fate{t == Toward::client && i == 0, 0ns};
       }},
      {"every other packet lost, both ways, for a while",
       [](Toward, std::size_t i, const std::string&) {
         // Drops packets 0, 2, 4, 6, 8 and 10 in each direction. From packet 12 on the wire is
         // clean, which lets the handshake finish.
         return Fate{i < 12 && i % 2 == 0, 0ns};
       }},
      {"server packets delivered in reverse",
       [](Toward t, std::size_t i, const std::string&) {
         // Packets 0 to 3 get 40, 30, 20 and 10 ms on top of the 5 ms wire, so if sent together
         // they arrive after 45, 35, 25 and 15 ms, last one first. The unsigned subtraction cannot
         // wrap because it is evaluated only for i < 4.
         return Fate{false,
                     t == Toward::client && i < 4 ? std::chrono::milliseconds(40 - 10 * i) : 0ns};
       }},
      {"client packets reordered and one lost",
       [](Toward t, std::size_t i, const std::string&) {
         // Packet 1 arrives 30 ms late, behind any sent soon after it, while packet 2 never
         // arrives and has to be made up for by retransmission.
         return Fate{t == Toward::server && i == 2, t == Toward::server && i == 1 ? 30ms : 0ns};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    // Set before the first step, so even the client's first packet is judged by it.
    link.fate = c.fate;
    ASSERT_TRUE(link.handshake());
    // An empty function means that every packet arrives. QUIC does not retransmit DATAGRAM frames,
    // so on a lossy wire the counts awaited below might never be reached.
    link.fate = nullptr;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(link.client_sends("d" + std::to_string(i)));
      ASSERT_TRUE(link.server_sends("u" + std::to_string(i)));
    }
    ASSERT_TRUE(link.run_until(
        [&] { return link.server.received.size() == 5 && link.core->datagrams_waiting() == 5; }));
    EXPECT_EQ(link.core->state(), State::open);
  }
}

TEST(QUICCore, ReorderedDatagramsAllArrive) {
  Link link;
  ASSERT_TRUE(link.handshake());
  // From here on, every third packet toward the client is held back 20 ms.
  link.fate = [](Toward t, std::size_t i, const std::string&) {
    // The index goes on from the handshake's count, so which messages are held depends on how many
    // packets came before. Virtual time stands still while the loop sends, so a held packet lands
    // after 25 ms and the others after 5 ms.
    return Fate{false, t == Toward::client && i % 3 == 0 ? 20ms : 0ns};
  };
  // Arrival is checked as a set, since order is not promised. The names m0 to m8 have one digit,
  // so the sorted set also equals the sending order, and the last check uses that to prove that
  // reordering took place.
  std::set<std::string> sent;
  for (int i = 0; i < 9; ++i) {
    sent.insert("m" + std::to_string(i));
    ASSERT_TRUE(link.server_sends("m" + std::to_string(i)));
  }
  ASSERT_TRUE(link.run_until([&] { return link.core->datagrams_waiting() == sent.size(); }));
  auto got = take_all(*link.core);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), sent);
  EXPECT_NE(std::vector<std::string>(sent.begin(), sent.end()), got) << "not reordered";
}

// Time-outs end the connection with a time-out code, at the time they are due.
TEST(QUICCore, TimeOutsCarryATimeOutCode) {
  {
    SCOPED_TRACE("idle");
    Link::Options options;
    // In QUIC the smaller of the two sides' idle time-outs applies. The server's default is 30 s,
    // so the client's 3 s decides.
    options.client.idle_timeout = 3s;
    Link link(options);
    ASSERT_TRUE(link.handshake());
    // From this moment nothing the server sends gets through. Packets already on the wire still
    // arrive, as their fate was fixed when they were put there, so the silence may start slightly
    // later; the checks therefore accept 3 s up to 4 s.
    const auto quiet_from = link.now;
    link.fate = [](Toward t, std::size_t, const std::string&) {
      return Fate{t == Toward::client, 0ns};
    };
    ASSERT_TRUE(link.run_until([&] { return link.core->state() == State::closed; }, 10s));
    const auto& end = link.core->end_error();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->message(), "timeout: no recent network activity");
    EXPECT_EQ(end->code(), QUICErrc::idle_timeout);
    EXPECT_TRUE(support::has_condition(*end, Cond::timed_out));
    EXPECT_FALSE(support::has_condition(*end, Cond::connection_closed));
    EXPECT_GE(link.now - quiet_from, 3s);
    EXPECT_LT(link.now - quiet_from, 4s);
  }
  {
    SCOPED_TRACE("handshake");
    Link::Options options;
    options.client.handshake_timeout = 2s;
    Link link(options);
    // The server never sees an Initial and so never makes a connection. The client keeps trying
    // until its own handshake time-out ends it.
    link.fate = [](Toward t, std::size_t, const std::string&) {
      return Fate{t == Toward::server, 0ns};
    };
    ASSERT_TRUE(link.run_until([&] { return link.core->state() == State::closed; }, 10s));
    const auto& end = link.core->end_error();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->message(),
              "timeout: no recent network activity (quic handshake did not complete)");
    EXPECT_EQ(end->code(), QUICErrc::handshake_timeout);
    EXPECT_TRUE(support::has_condition(*end, Cond::timed_out));
    // 1000 s is the moment at which a Link starts its clock, so the difference is the time since
    // the core was made. The bound leaves 5 ms beyond the 2 s limit.
    EXPECT_LE(link.now - clock::time_point(1000s), 2s + 5ms);
  }
}

// The peer's close ends the connection with its kind, code and reason;
// before the handshake completed, it is a refusal.
TEST(QUICCore, PeerCloseKeepsItsCode) {
  {
    SCOPED_TRACE("application close after the handshake");
    Link link;
    ASSERT_TRUE(link.handshake());
    // Put on the wire just before the close with the same delay, so it reaches the core first. It
    // is still waiting in the core when the connection ends.
    ASSERT_TRUE(link.server_sends("last words"));
    link.put_to_client(link.server.close_packet(0x2a, "bye\n", true, link.now));
    ASSERT_TRUE(link.run_until([&] { return link.core->state() == State::closed; }));
    const auto& end = link.core->end_error();
    ASSERT_TRUE(end);
    // The message shows the newline escaped as \x0a, while peer_close() further down keeps the
    // reason's raw bytes.
    EXPECT_EQ(end->message(), "Application error 0x2a (remote): bye\\x0a");
    EXPECT_EQ(end->code(), QUICErrc::closed_by_peer);
    EXPECT_TRUE(support::has_condition(*end, Cond::connection_closed));
    ASSERT_TRUE(link.core->peer_close());
    EXPECT_TRUE(link.core->peer_close()->application);
    EXPECT_EQ(link.core->peer_close()->code, 0x2aU);
    EXPECT_EQ(link.core->peer_close()->reason, "bye\n");
    // What came before the close is still handed out.
    EXPECT_EQ(take_all(*link.core), std::vector<std::string>{"last words"});
    // A closed core sends nothing more and refuses datagrams with its end.
    link.core->on_expiry(link.now + 1s);
    EXPECT_FALSE(link.core->produce(link.now + 1s));
    EXPECT_TRUE(link.core->next_packet().empty());
    auto sent = link.core->send_datagram(bytes("late"), link.now);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code(), QUICErrc::closed_by_peer);
    // No timer is left, so the time point is the maximum and Link::step() no longer takes the core
    // into account when it looks for the next event.
    EXPECT_EQ(link.core->expiry(), clock::time_point::max());
  }
  {
    SCOPED_TRACE("the server refuses our ALPN");
    Link::Options options;
    // The server insists on a common ALPN, so this mismatch raises TLS alert 120. QUIC carries an
    // alert as 0x100 plus its number: 0x100 + 0x78 = 0x178.
    options.server.alpn = "another-protocol";
    Link link(options);
    // Waits for the closed state instead of calling handshake(), which would also wait for the
    // server to complete a handshake that it refuses.
    ASSERT_TRUE(link.run_until([&] { return link.core->state() == State::closed; }));
    const auto& end = link.core->end_error();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->message(),
              "transport error 0x178 (remote): tls alert GNUTLS_A_NO_APPLICATION_PROTOCOL");
    EXPECT_EQ(end->code(), QUICErrc::refused_by_peer);
    EXPECT_TRUE(support::has_condition(*end, Cond::refused));
    ASSERT_TRUE(link.core->peer_close());
    EXPECT_FALSE(link.core->peer_close()->application);
    EXPECT_EQ(link.core->peer_close()->code, 0x178U);
  }
}

// A certificate that does not name the host is refused, and the peer is told.
TEST(QUICCore, CertificateForAnotherHostIsRejectedAndThePeerTold) {
  Link::Options options;
  options.host = "other.test";
  Link link(options);
  ASSERT_TRUE(link.run_until([&] { return link.core->state() == State::closed; }));
  const auto& end = link.core->end_error();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code(), QUICErrc::certificate_rejected);
  EXPECT_NE(end->message().find("tls: failed to verify certificate: "), std::string::npos)
      << end->message();
  // The closing packet goes out after the state says closed, once.
  ASSERT_TRUE(link.run_until([&] { return link.server.peer_close().has_value(); }));
  // The server reports a peer close only after ngtcp2 has read the client's CONNECTION_CLOSE, so
  // this shows that the packet really crossed the wire. A failed certificate is a transport error,
  // not an application one.
  EXPECT_EQ(link.server.peer_close()->type, NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT);

  // A name that the certificate holds passes.
  Link::Options named;
  named.host = "relay.test";
  Link good(named);
  EXPECT_TRUE(good.handshake());
}

TEST(QUICCore, OurCloseSendsApplicationCodeZeroLast) {
  Link link;
  ASSERT_TRUE(link.handshake());
  ASSERT_TRUE(link.core->close(link.now));
  EXPECT_EQ(link.core->state(), State::closed);
  EXPECT_EQ(link.core->end_error()->code(), QUICErrc::connection_closed);
  EXPECT_TRUE(support::has_condition(*link.core->end_error(), Cond::connection_closed));
  // The last step of the handshake flushed the outbox, so the single packet in it now is the
  // closing one. The state is already closed, yet this packet still has to be taken and sent.
  EXPECT_EQ(link.core->outbox_size(), 1U);
  ASSERT_TRUE(link.run_until([&] { return link.server.peer_close().has_value(); }));
  EXPECT_EQ(link.server.peer_close()->type, NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION);
  EXPECT_EQ(link.server.peer_close()->error_code, 0U);
  // Closing again is harmless and sends nothing.
  EXPECT_TRUE(link.core->close(link.now));
  EXPECT_TRUE(link.core->next_packet().empty());
}

// While the socket holds packets back, the outbox stays bounded and ngtcp2 is
// asked for nothing; the held packets leave first once it takes them again.
TEST(QUICCore, HeldPacketsAreKeptBoundedAndSentLater) {
  Link link;
  ASSERT_TRUE(link.handshake());
  // From here flush() leaves packets in the core's outbox and does not call produce(), as when a
  // real socket would block.
  link.client_socket_writable = false;
  std::vector<DatagramFate> fates;
  for (int i = 0; i < 10; ++i) {
    auto sent = link.core->send_datagram(bytes("held" + std::to_string(i)), link.now);
    // A datagram held back is a successful result with its own fate, not an error, so this holds
    // for all ten. The bound on the outbox is checked after each of them, not just at the end.
    ASSERT_TRUE(sent);
    fates.push_back(*sent);
    EXPECT_LE(link.core->outbox_size(), QUICClientCore::kOutboxPackets);
  }
  // Those that found no room in the outbox say so: they are drops, not sends.
  const std::vector<DatagramFate> expected = {DatagramFate::sent,      DatagramFate::sent,
                                              DatagramFate::sent,      DatagramFate::sent,
                                              DatagramFate::held_back, DatagramFate::held_back,
                                              DatagramFate::held_back, DatagramFate::held_back,
                                              DatagramFate::held_back, DatagramFate::held_back};
  EXPECT_EQ(fates, expected);
  EXPECT_EQ(link.core->outbox_size(), QUICClientCore::kOutboxPackets);
  EXPECT_FALSE(link.core->produce(link.now));
  // client_packets rises only when flush() puts a client packet on the wire, so an unchanged count
  // shows that nothing slipped out.
  const std::size_t sent_before = link.client_packets;
  link.flush();
  EXPECT_EQ(link.client_packets, sent_before);
  link.client_socket_writable = true;
  ASSERT_TRUE(link.run_until([&] { return link.server.received.size() >= 4; }, 1s));
  // The first four were kept; the rest went nowhere (lost as datagrams may be).
  std::vector<std::string> got(link.server.received.begin(), link.server.received.end());
  EXPECT_EQ(got, (std::vector<std::string>{"held0", "held1", "held2", "held3"}));
  ASSERT_TRUE(link.client_sends("after"));
  // Four kept datagrams and this new one make five, so none of the six held back turns up later.
  ASSERT_TRUE(link.run_until([&] { return link.server.received.size() == 5; }));
  EXPECT_EQ(link.server.received.back(), "after");
}

TEST(QUICCore, DatagramsThatCannotGoFailWithTheirCode) {
  {
    Link link;
    ASSERT_TRUE(link.handshake());
    // The server takes DATAGRAM frames of at most 1200 bytes.
    auto sent = link.core->send_datagram(bytes(std::string(1200, 'z')), link.now);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code(), QUICErrc::datagram_too_large);
    EXPECT_TRUE(link.core->send_datagram(bytes(std::string(1100, 'z')), link.now));
    EXPECT_EQ(link.core->state(), State::open);
  }
  {
    Link::Options options;
    // Zero tells the client that the server takes no DATAGRAM frames at all. Even one byte must
    // fail, and with a code that differs from the one for size.
    options.server.max_datagram_frame_size = 0;
    Link link(options);
    ASSERT_TRUE(link.handshake());
    auto sent = link.core->send_datagram(bytes("x"), link.now);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code(), QUICErrc::datagrams_disabled);
  }
}

// A failure of the shell's socket ends the core with that error, its system
// code kept, and nothing is sent.
TEST(QUICCore, ShellFailureEndsWithItsOwnCode) {
  Link link;
  ASSERT_TRUE(link.handshake());
  const auto ec = std::make_error_code(std::errc::network_down);
  // Unlike close(), which leaves one closing packet in the outbox, fail() must leave nothing to
  // send: the socket that would carry it is the thing that broke.
  link.core->fail(support::Error("quic: receive: network is down", ec));
  EXPECT_EQ(link.core->state(), State::closed);
  EXPECT_EQ(link.core->end_error()->code(), ec);
  EXPECT_TRUE(support::has_condition(*link.core->end_error(), Cond::unreachable));
  EXPECT_FALSE(link.core->produce(link.now));
  EXPECT_TRUE(link.core->next_packet().empty());
}

// Transport codes 0x100 to 0x1ff carry a TLS alert in their low byte, so 0x178 names alert 0x78
// and 0x200 lies just outside. In the reason, the escape, bell and newline bytes become \x1b, \x07
// and \x0a, while printable text such as "]0;" stays as it is.
TEST(QUICRemoteClose, TextNamesKindCodeAlertAndEscapedReason) {
  struct Case {
    bool application;
    std::uint64_t code;
    std::string reason;
    std::string text;
  };
  const std::vector<Case> cases = {
      {true, 0, "", "Application error 0x0 (remote)"},
      {true, 0x2a, "bye", "Application error 0x2a (remote): bye"},
      {false, 0x178, "",
       "transport error 0x178 (remote): tls alert GNUTLS_A_NO_APPLICATION_PROTOCOL"},
      // A transport code outside the alert range names no alert.
      {false, 0x200, "x", "transport error 0x200 (remote): x"},
      // The reason is the peer's text and may reach the terminal.
      {true, 1, "stop\x1b]0;owned\x07\n",
       "Application error 0x1 (remote): stop\\x1b]0;owned\\x07\\x0a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remote_close_text(c.application, c.code, c.reason), c.text) << c.text;
  }
}

// Each code is held against five conditions, so it has to match its own and also none of the
// others. For nullopt the expected side is false for all five, which means the code belongs to no
// condition in the list.
TEST(QUICErrors, CodesBelongToTheirConditions) {
  struct Case {
    QUICErrc code;
    std::optional<Cond> cond;
  };
  const std::vector<Case> cases = {
      {QUICErrc::connection_closed, Cond::connection_closed},
      {QUICErrc::closed_by_peer, Cond::connection_closed},
      {QUICErrc::refused_by_peer, Cond::refused},
      {QUICErrc::idle_timeout, Cond::timed_out},
      {QUICErrc::handshake_timeout, Cond::timed_out},
      {QUICErrc::certificate_rejected, std::nullopt},
      {QUICErrc::tls_alert, std::nullopt},
      {QUICErrc::transport_failure, std::nullopt},
      {QUICErrc::datagram_too_large, std::nullopt},
      {QUICErrc::datagrams_disabled, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::error_code code = c.code;
    for (Cond cond : {Cond::connection_closed, Cond::timed_out, Cond::refused,
                      Cond::out_of_descriptors, Cond::unreachable}) {
      EXPECT_EQ(code == cond, c.cond == cond) << code.message() << " vs " << static_cast<int>(cond);
    }
  }
}

}  // namespace
}  // namespace quorvantis::dataplane
