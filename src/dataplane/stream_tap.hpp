#pragma once

// A passive observer of one bridged stream's bytes (the local inspector).
// It sees every byte in the order it is copied and may change none of them;
// with no factory set, the bridge does no more than test a null pointer.

#include <boost/asio/buffer.hpp>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quorvantis::dataplane {

class StreamTap {
 public:
  virtual ~StreamTap() = default;
  // Bytes from the relay, seen once the backend has taken them.
  virtual void to_backend(std::span<const boost::asio::const_buffer> pieces) = 0;
  // Bytes from the backend, seen once they have been written to the stream.
  virtual void from_backend(boost::asio::const_buffer bytes) = 0;
  // Both directions have ended.
  virtual void closed() = 0;
};

// Makes the tap of a stream whose backend is `dst`; may return none.
using StreamTapFactory = std::function<std::unique_ptr<StreamTap>(const std::string& dst)>;

// Makes the tap of a stream of the tunnel `tunnel_id` whose backend is `dst`;
// may return none. One serves every tunnel of the thread.
using StreamTapSource =
    std::function<std::unique_ptr<StreamTap>(std::string_view tunnel_id, const std::string& dst)>;

// The source for the streams of the calling (io) thread; an empty one, the
// default, means no stream is tapped.
void SetStreamTapSource(StreamTapSource source);
const StreamTapSource& stream_tap_source();

}  // namespace quorvantis::dataplane
