#pragma once

// Taking every datagram a UDP socket holds in as few system calls as the
// system allows: one recvmmsg on Linux, one receive each elsewhere. A
// datagram transport woken for one packet often finds two (a datagram and
// an acknowledgement) and, read one at a time, pays a receive per packet
// plus one that finds nothing.

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quorvantis::dataplane {

class UDPReceiveBatch {
 public:
  static constexpr std::size_t kSlots = 16;
  // Larger than any datagram the client's transports take (they announce
  // 1452 bytes at most); a longer one is cut and skipped.
  static constexpr std::size_t kSlotBytes = 2048;

  // True where receive() takes several datagrams in one call: there, a
  // readiness wait followed by receive() costs one call per wake-up, and a
  // batch that did not fill means the socket was empty.
  static constexpr bool kOneCall =
#if defined(__linux__)
      true;
#else
      false;
#endif

  UDPReceiveBatch();

  // Takes what `socket` (non-blocking) holds now, up to kSlots datagrams,
  // and returns how many. With none, `ec` says why (would_block when the
  // socket is empty); an error after some datagrams comes with the next
  // call. Datagrams cut short are skipped where the system says so (not on
  // Windows, which reports them as whole; the transports' peers send none).
  std::size_t receive(boost::asio::ip::udp::socket& socket, boost::system::error_code& ec);

  // For a receive of one datagram of the caller's: the first slot, then
  // keep_one(size) to hand it out as the batch's only datagram (1).
  std::uint8_t* slot(std::size_t i) { return slots_.get() + i * kSlotBytes; }
  std::size_t keep_one(std::size_t size) {
    sizes_[0] = size;
    return 1;
  }

  std::span<const std::uint8_t> operator[](std::size_t i) const {
    return {slots_.get() + i * kSlotBytes, sizes_[i]};
  }

 private:
  std::unique_ptr<std::uint8_t[]> slots_;
  std::array<std::size_t, kSlots> sizes_{};
};

}  // namespace quorvantis::dataplane
