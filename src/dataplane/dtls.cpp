/*
 * Carries local UDP datagrams over one DTLS connection to the relay, and the relay's packets back.
 * The coroutine obtains the listener and the relay address, dials, sends a hello naming the tunnel
 * and destination, and then gives the relay loop two callbacks that frame packets on a DTLSStream.
 * That adapter makes the record-based connection look like the byte stream the packet functions
 * expect. The hello must be the first write, because it also runs the handshake.
 */
#include "dataplane/dtls.hpp"

#include <boost/asio/this_coro.hpp>
#include <vector>

#include "dataplane/dtls_conn.hpp"
#include "dataplane/preface.hpp"
#include "dataplane/udp_local.hpp"
#include "dataplane/udp_packet.hpp"
#include "streammux/byte_stream.hpp"

namespace quorvantis::dataplane {

namespace asio = boost::asio;

namespace {

// The DTLS connection as the byte stream the packet reader and writer use:
// every write is one record, reads take the records' bytes in order.
class DTLSStream final : public streammux::ByteStream {
 public:
  DTLSStream(asio::any_io_executor executor, std::shared_ptr<DTLSConnection> conn)
      : executor_(std::move(executor)), conn_(std::move(conn)) {}

  asio::any_io_executor get_executor() override { return executor_; }

  asio::awaitable<support::Result<std::size_t>> read_some(asio::mutable_buffer buffer) override {
    co_return co_await conn_->ReadSome(buffer);
  }

  asio::awaitable<support::Result<std::size_t>> write(
      std::span<const asio::const_buffer> buffers) override {
    std::size_t total = asio::buffer_size(buffers);
    // A single buffer goes to the connection as it is, which saves the copy made below.
    if (buffers.size() == 1) {
      if (auto wrote = co_await conn_->Write(buffers[0]); !wrote) {
        co_return std::unexpected(std::move(wrote.error()));
      }
      co_return total;
    }
    // Each Write() makes one record, so several pieces are joined first: a 2-byte piece and a
    // 100-byte piece leave as one 102-byte record rather than two. The vector lives in the
    // coroutine frame, so it stays valid while Write() is suspended.
    std::vector<char> joined(total);
    asio::buffer_copy(asio::buffer(joined), buffers);
    if (auto wrote = co_await conn_->Write(asio::buffer(joined)); !wrote) {
      co_return std::unexpected(std::move(wrote.error()));
    }
    co_return total;
  }

  asio::awaitable<support::Status> close() override {
    conn_->Close();
    co_return support::Status{};
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<DTLSConnection> conn_;
};

}  // namespace

// g++ 12 at -O2 reports Asio's own frame allocator and deallocator of this
// coroutine as mismatched (a false positive of its inliner).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<support::Status> StartDTLSDataPlaneUDP(std::string serverURL, std::string dtls_port,
                                                       std::string tunnelID,
                                                       std::string dpAuthToken, std::string dst,
                                                       std::string listen_addr) {
  auto executor = co_await asio::this_coro::executor;
  auto ends = co_await open_reverse_udp_ends(std::move(listen_addr), std::move(serverURL),
                                             std::move(dtls_port));
  if (!ends) co_return std::unexpected(std::move(ends.error()));
  auto& listener = ends->listener;
  DTLSSettings settings;
  auto conn = co_await DialDTLS(executor, ends->relay, settings);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  DTLSStream stream(executor, *conn);

  // The hello goes first, in one record; its write performs the handshake.
  // (No co_await inside conditions: g++ 12 mishandles them.)
  auto hello = encodePreface({{"auth", dpAuthToken}, {"dst", dst}, {"tunnel_id", tunnelID}});
  if (!hello) {
    (*conn)->Close();
    co_return std::unexpected(support::wrap("marshal preface", std::move(hello.error())));
  }
  // A failed handshake shows up as this write's error; the relay loop is then skipped and the
  // closing steps still run.
  support::Status result = co_await (*conn)->Write(asio::buffer(*hello));
  if (result) {
    // Both callbacks refer to the local stream, so the relay loop must be awaited here, before the
    // stream goes out of scope.
    PacketSink sink = [&stream](std::span<const std::uint8_t> datagram) {
      return writeUDPPacket(stream, datagram);
    };
    PacketSource source = [&stream](std::vector<std::uint8_t>& payload) {
      return readUDPPacket(stream, payload);
    };
    result = co_await relay_local_udp(listener, std::move(sink), std::move(source));
  }
  (*conn)->Close();
  // Errors from closing the listener go into a separate variable, so the caller still gets the
  // result of the hello or the relay loop.
  boost::system::error_code ignored;
  listener.close(ignored);
  co_return result;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace quorvantis::dataplane
