// The stream preface a relay sends before each stream: decoding must not
// crash, and what it decodes encodes and decodes back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dataplane/preface.hpp"
#include "support/hostport.hpp"

using namespace quorvantis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto preface = dataplane::decode_preface(line);
  if (!preface) return 0;
  auto encoded = dataplane::encodePreface({{"dst", preface->dst}, {"proto", preface->proto}});
  if (!encoded || encoded->empty() || encoded->back() != '\n') std::abort();
  auto again = dataplane::decode_preface(std::string_view(*encoded).substr(0, encoded->size() - 1));
  if (!again || again->dst != preface->dst || again->proto != preface->proto) std::abort();
  (void)support::ParseHostPort(preface->dst);  // where the destination goes next
  return 0;
}
