#include "dataplane/udp_batch.hpp"

#if defined(__linux__)
#include <sys/socket.h>
#endif

#include <boost/asio/error.hpp>
#include <cerrno>

namespace quorvantis::dataplane {

UDPReceiveBatch::UDPReceiveBatch()
    : slots_(std::make_unique_for_overwrite<std::uint8_t[]>(kSlots * kSlotBytes)) {}

#if defined(__linux__)

std::size_t UDPReceiveBatch::receive(boost::asio::ip::udp::socket& socket,
                                     boost::system::error_code& ec) {
  std::array<mmsghdr, kSlots> messages{};
  std::array<iovec, kSlots> vectors{};
  for (std::size_t i = 0; i < kSlots; ++i) {
    vectors[i] = iovec{slots_.get() + i * kSlotBytes, kSlotBytes};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  int got = 0;
  do {
    got = ::recvmmsg(socket.native_handle(), messages.data(), kSlots, MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    ec = boost::system::error_code(errno, boost::asio::error::get_system_category());
    if (errno == EWOULDBLOCK) ec = boost::asio::error::would_block;
    return 0;
  }
  ec.clear();
  std::size_t kept = 0;
  for (int i = 0; i < got; ++i) {
    if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
    if (kept != static_cast<std::size_t>(i)) {
      std::copy_n(slots_.get() + i * kSlotBytes, messages[i].msg_len,
                  slots_.get() + kept * kSlotBytes);
    }
    sizes_[kept++] = messages[i].msg_len;
  }
  // Every datagram was cut: nothing to hand out, and the socket may hold more.
  if (kept == 0 && got > 0) ec = boost::asio::error::message_size;
  return kept;
}

#else

std::size_t UDPReceiveBatch::receive(boost::asio::ip::udp::socket& socket,
                                     boost::system::error_code& ec) {
  std::size_t kept = 0;
  while (kept < kSlots) {
    boost::system::error_code one;
    const std::size_t n =
        socket.receive(boost::asio::buffer(slots_.get() + kept * kSlotBytes, kSlotBytes), 0, one);
    if (one == boost::asio::error::message_size) continue;  // cut short: skipped
    if (one) {
      if (kept == 0) ec = one;
      return kept;
    }
    sizes_[kept++] = n;
  }
  ec.clear();
  return kept;
}

#endif

}  // namespace quorvantis::dataplane
