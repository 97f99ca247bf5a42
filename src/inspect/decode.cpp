#include "inspect/decode.hpp"

#include <brotli/decode.h>
#include <zlib.h>

#include <vector>

#include "inspect/http_parser.hpp"
#include "support/strings.hpp"

namespace quorvantis::inspect {

namespace {

constexpr std::size_t kChunk = 16 * 1024;

// window_bits: 16 + MAX_WBITS for gzip, MAX_WBITS for zlib, -MAX_WBITS raw.
Decoded inflate_with(std::string_view input, int window_bits, std::size_t limit) {
  Decoded out;
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) {
    out.error = "zlib could not start";
    return out;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  char buffer[kChunk];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t n = sizeof buffer - z.avail_out;
    const std::size_t room = limit - std::min(limit, out.bytes.size());
    out.bytes.append(buffer, std::min(n, room));
    if (n > room) {
      out.truncated = true;
      break;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      out.truncated = true;  // the input ends before the stream does
      break;
    }
  }
  if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
    out.error = z.msg != nullptr ? z.msg : "invalid compressed data";
  }
  inflateEnd(&z);
  return out;
}

Decoded brotli(std::string_view input, std::size_t limit) {
  Decoded out;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) {
    out.error = "brotli could not start";
    return out;
  }
  auto* next_in = reinterpret_cast<const uint8_t*>(input.data());
  std::size_t avail_in = input.size();
  uint8_t buffer[kChunk];
  for (;;) {
    uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    const BrotliDecoderResult rc =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    const std::size_t n = sizeof buffer - avail_out;
    const std::size_t room = limit - std::min(limit, out.bytes.size());
    out.bytes.append(reinterpret_cast<const char*>(buffer), std::min(n, room));
    if (n > room) {
      out.truncated = true;
      break;
    }
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      out.truncated = true;
      break;
    }
    if (rc == BROTLI_DECODER_RESULT_ERROR) {
      out.error = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state));
      break;
    }
  }
  BrotliDecoderDestroyInstance(state);
  return out;
}

}  // namespace

Decoded DecodeContent(std::string_view content_encoding, std::string_view body, std::size_t limit) {
  std::vector<std::string> codings;
  ForEachListItem(content_encoding, [&](std::string_view item) {
    std::string coding = support::ToLower(item);
    if (coding != "identity") codings.push_back(std::move(coding));
    return true;
  });
  Decoded out;
  out.bytes = std::string(body.substr(0, limit));
  out.truncated = body.size() > limit;
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    Decoded step;
    if (*it == "gzip" || *it == "x-gzip") {
      step = inflate_with(out.bytes, 16 + MAX_WBITS, limit);
    } else if (*it == "deflate") {
      // Senders disagree on whether "deflate" has the zlib wrapper.
      step = inflate_with(out.bytes, MAX_WBITS, limit);
      if (!step.error.empty()) step = inflate_with(out.bytes, -MAX_WBITS, limit);
    } else if (*it == "br") {
      step = brotli(out.bytes, limit);
    } else {
      step.error = "unknown content coding " + support::Quote(*it);
    }
    if (!step.error.empty()) {
      out.error = *it + ": " + step.error;
      return out;
    }
    step.truncated = step.truncated || out.truncated;
    out = std::move(step);
  }
  return out;
}

}  // namespace quorvantis::inspect
