/*
 * Writes the registry's metrics and the figures of the process as one text in the Prometheus
 * exposition format. Render goes through them family by family: the HELP and TYPE lines come
 * first, then the samples, all appended to one Writer whose text is moved out at the end. Samples
 * labelled by tunnel leave out tunnels that are not current, while histograms are added up over
 * every tunnel in the registry, current or not.
 */
#include "metrics/exposition.hpp"

#include <fmt/format.h>

#include <iterator>

namespace quorvantis::metrics {

namespace {

// Does not check the order of calls: family must come before the samples that belong to it, and
// take comes last because it moves the text away.
class Writer {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                   type);
  }
  // `labels`: pairs of name and value, already joined by the caller.
  template <typename Value>
  void sample(std::string_view name, std::string_view labels, Value value) {
    // Braces appear only when there are labels: name{le="5"} 3, or plain name 3. In the format
    // string a doubled brace prints one.
    if (labels.empty()) {
      fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value);
    } else {
      fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", name, labels, value);
    }
  }
  // The format wants each bucket to count everything up to its bound, so the entries of buckets()
  // are summed on the way: 2, 3, 1 come out as 2, 5, 6. The +Inf bucket and _count must be equal,
  // and both print count().
  void histogram(std::string_view name, const Histogram& h) {
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < Histogram::kBounds.size(); ++i) {
      cumulative += h.buckets()[i];
      sample(std::string(name) + "_bucket", fmt::format("le=\"{}\"", Histogram::kBounds[i]),
             cumulative);
    }
    sample(std::string(name) + "_bucket", "le=\"+Inf\"", h.count());
    sample(std::string(name) + "_sum", "", h.sum());
    sample(std::string(name) + "_count", "", h.count());
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string label(std::string_view name, std::string_view value) {
  return fmt::format("{}=\"{}\"", name, EscapeLabel(value));
}

std::string labels(std::string_view tunnel, std::string_view name, std::string_view value) {
  return label("tunnel", tunnel) + "," + label(name, value);
}

// One labelled counter of every tunnel.
void per_tunnel(Writer& w, const Registry& registry, std::string_view name, std::string_view help,
                std::string_view label_name, LabeledCounter TunnelMetrics::*counter) {
  // Written even when no tunnel has a sample to show. The pointer to member picks the counter, so
  // one loop serves several metrics, with one sample for each label value of each current tunnel.
  w.family(name, "counter", help);
  for (const auto& [id, t] : registry.tunnels()) {
    if (!t.current) continue;
    for (const auto& [value, count] : t.*counter)
      w.sample(name, labels(id, label_name, value), count);
  }
}

// Every tunnel's histogram added up.
void summed(Writer& w, const Registry& registry, std::string_view name, std::string_view help,
            Histogram TunnelMetrics::*histogram) {
  // Tunnels that are not current are added too: without them the sums would fall when a tunnel
  // stops being current, and Prometheus takes a falling counter for a restart.
  Histogram total;
  for (const auto& [id, t] : registry.tunnels()) total.add(t.*histogram);
  w.family(name, "histogram", help);
  w.histogram(name, total);
}

}  // namespace

// A raw quote would end the label value early and a raw newline the whole sample line. Going
// through the input once keeps the added backslashes from being escaped again.
std::string EscapeLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Render(const Registry& registry, std::string_view version, const ProcessStats& process,
                   Clock::time_point now) {
  Writer w;
  w.family("quorvantis_build_info", "gauge", "The client's version.");
  // The value is a constant 1; what matters is in the label.
  w.sample("quorvantis_build_info", label("version", version), 1);

  w.family("quorvantis_tunnel_info", "gauge", "Each tunnel of the process.");
  for (const auto& [id, t] : registry.tunnels()) {
    if (!t.current) continue;
    w.sample("quorvantis_tunnel_info",
             label("tunnel", id) + "," + label("protocol", t.protocol) + "," +
                 label("public_url", t.public_url),
             1);
  }
  w.family("quorvantis_tunnel_up", "gauge",
           "1 while the relay knows the tunnel and its data plane was heard from lately.");
  for (const auto& [id, t] : registry.tunnels()) {
    if (!t.current) continue;
    // All tunnels are judged at the same moment, the caller's now.
    w.sample("quorvantis_tunnel_up", label("tunnel", id), t.not_up(now) ? 0 : 1);
  }

  per_tunnel(w, registry, "quorvantis_dataplane_dials_total", "Data-plane dials by result.",
             "result", &TunnelMetrics::dials);
  per_tunnel(w, registry, "quorvantis_dataplane_reconnects_total",
             "Data-plane sessions lost, by reason.", "reason", &TunnelMetrics::reconnects);
  summed(w, registry, "quorvantis_dataplane_recovery_seconds",
         "From a data-plane session's loss to the next live one.", &TunnelMetrics::recovery);
  summed(w, registry, "quorvantis_dataplane_rtt_seconds", "From a data-plane ping to its pong.",
         &TunnelMetrics::rtt);

  w.family("quorvantis_streams_active", "gauge", "Streams being served.");
  for (const auto& [id, t] : registry.tunnels()) {
    if (!t.current) continue;
    w.sample("quorvantis_streams_active", label("tunnel", id), t.streams_active);
  }
  w.family("quorvantis_streams_total", "counter", "Streams accepted.");
  for (const auto& [id, t] : registry.tunnels()) {
    if (!t.current) continue;
    w.sample("quorvantis_streams_total", label("tunnel", id), t.streams_total);
  }
  w.family("quorvantis_stream_bytes_total", "counter",
           "Stream bytes: in from the relay to the local target, out back.");
  for (const auto& [id, t] : registry.tunnels()) {
    if (!t.current) continue;
    // Both directions are written even at zero, unlike the counters of per_tunnel, which show only
    // the label values they hold.
    w.sample("quorvantis_stream_bytes_total", labels(id, "direction", "in"), t.bytes.in);
    w.sample("quorvantis_stream_bytes_total", labels(id, "direction", "out"), t.bytes.out);
  }
  per_tunnel(w, registry, "quorvantis_local_connect_failures_total",
             "Failed connections to the local target, by reason.", "reason",
             &TunnelMetrics::local_connect_failures);
  summed(w, registry, "quorvantis_local_connect_seconds", "Connecting to the local target.",
         &TunnelMetrics::local_connect);

  w.family("quorvantis_udp_datagrams_total", "counter",
           "UDP datagrams: in from the relay to the local side, out back.");
  for (const auto& [id, t] : registry.tunnels()) {
    if (!t.current) continue;
    w.sample("quorvantis_udp_datagrams_total", labels(id, "direction", "in"), t.udp.in);
    w.sample("quorvantis_udp_datagrams_total", labels(id, "direction", "out"), t.udp.out);
  }
  w.family("quorvantis_udp_drops_total", "counter", "UDP datagrams dropped, by reason.");
  for (const auto& [id, t] : registry.tunnels()) {
    if (!t.current) continue;
    // The counter sits inside t.udp, where a pointer to a member of TunnelMetrics cannot reach, so
    // per_tunnel is not used.
    for (const auto& [reason, count] : t.udp.drops)
      w.sample("quorvantis_udp_drops_total", labels(id, "reason", reason), count);
  }
  w.family("quorvantis_http_requests_total", "counter",
           "HTTP exchanges answered, by status class (with the inspector on).");
  for (const auto& [id, t] : registry.tunnels()) {
    if (!t.current) continue;
    for (const auto& [code_class, count] : t.http.requests)
      w.sample("quorvantis_http_requests_total", labels(id, "code_class", code_class), count);
  }
  // Added up over all tunnels as summed does, written out here because the histogram sits inside
  // t.http.
  Histogram http_duration;
  for (const auto& [id, t] : registry.tunnels()) http_duration.add(t.http.duration);
  w.family("quorvantis_http_request_duration_seconds", "histogram",
           "From an HTTP request to the end of its answer (with the inspector on).");
  w.histogram("quorvantis_http_request_duration_seconds", http_duration);

  w.family("quorvantis_api_requests_total", "counter", "Answers of the local server.");
  // Counted for the process as a whole, so there is no tunnel label; the key is a pair of endpoint
  // and numeric code.
  for (const auto& [key, count] : registry.api()) {
    w.sample("quorvantis_api_requests_total",
             label("endpoint", key.first) + "," + label("code", std::to_string(key.second)), count);
  }

  // Each process figure is optional: an absent one drops its whole family, HELP and TYPE included,
  // instead of showing a 0 that would read as a measurement.
  if (process.cpu_seconds) {
    w.family("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
    w.sample("process_cpu_seconds_total", "", *process.cpu_seconds);
  }
  if (process.resident_bytes) {
    w.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    w.sample("process_resident_memory_bytes", "", *process.resident_bytes);
  }
  if (process.open_fds) {
    w.family("process_open_fds", "gauge", "Number of open file descriptors.");
    w.sample("process_open_fds", "", *process.open_fds);
  }
  if (process.start_time_seconds) {
    w.family("process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.");
    w.sample("process_start_time_seconds", "", *process.start_time_seconds);
  }
  return w.take();
}

}  // namespace quorvantis::metrics
