/*
 * Turns metric names into words for people, using two fixed tables. MetricLabel looks the whole
 * name up in the phrase table and falls back to humaniseMetric, which builds a label word by word
 * from the second table. SeriesLabel prefers the subkey and otherwise takes the subject from
 * phraseFor; LabelSeries applies it across chart data. The tables are filled on first use and then
 * only read, so lookups take no lock.
 */
#include "internal/server/alert/phrases.h"

#include <vector>

namespace quillfern::alert {

// The first call builds the table, and C++ makes that initialisation thread-safe. It is never
// deleted, so references to it stay valid even while static objects are destroyed at exit. Keys
// are views of string literals; a key viewing a temporary string would dangle.
const std::unordered_map<std::string_view, MetricPhrase>& metricPhrases() {
  static const auto* table = new std::unordered_map<std::string_view, MetricPhrase>{
      {"cpu.usage_pct", {"CPU usage", "CPU usage", "host", "%"}},
      {"cpu.core_pct", {"CPU usage per core", "per-core CPU usage", "CPU core", "%"}},
      {"mem.used_pct", {"Memory usage", "memory usage", "host", "%"}},
      {"mem.used_bytes", {"Memory used", "memory used", "host", " bytes"}},
      {"swap.used_pct", {"Swap usage", "swap usage", "host", "%"}},
      {"load.1", {"Load average (1 min)", "the 1-minute load average", "host", ""}},
      {"load.5", {"Load average (5 min)", "the 5-minute load average", "host", ""}},
      {"load.15", {"Load average (15 min)", "the 15-minute load average", "host", ""}},
      {"load.per_core", {"Load per core", "load average per core", "host", ""}},
      {"host.uptime_seconds", {"Uptime", "uptime", "host", " seconds"}},
      {"host.reachable", {"Host reachable", "the agent", "host", ""}},
      {"fs.used_pct", {"Filesystem usage", "filesystem usage", "filesystem", "%"}},
      {"fs.used_bytes", {"Filesystem used", "space used", "filesystem", " bytes"}},
      {"fs.free_bytes", {"Filesystem free", "free space", "filesystem", " bytes"}},
      {"fs.inodes_free_pct", {"Inodes free", "free inodes", "filesystem", "%"}},
      {"fs.hours_to_full",
       {"Time until full", "the time left before the filesystem fills up", "filesystem", " hours"}},
      {"disk.read_bps",
       {"Disk read throughput", "disk read throughput", "block device", " bytes/s"}},
      {"disk.write_bps",
       {"Disk write throughput", "disk write throughput", "block device", " bytes/s"}},
      {"disk.read_iops", {"Disk read IOPS", "disk reads", "block device", " ops/s"}},
      {"disk.write_iops", {"Disk write IOPS", "disk writes", "block device", " ops/s"}},
      {"net.rx_bps",
       {"Network received", "inbound network throughput", "network interface", " bytes/s"}},
      {"net.tx_bps",
       {"Network sent", "outbound network throughput", "network interface", " bytes/s"}},
      {"net.rx_pps",
       {"Packets received", "inbound packet rate", "network interface", " packets/s"}},
      {"net.tx_pps", {"Packets sent", "outbound packet rate", "network interface", " packets/s"}},
      {"http.up", {"HTTP reachable", "the HTTP check", "endpoint", ""}},
      {"http.status", {"HTTP status", "the HTTP status code", "endpoint", ""}},
      {"http.latency_ms", {"HTTP response time", "HTTP response time", "endpoint", " ms"}},
      {"http.keyword_ok", {"Keyword found", "the keyword check", "endpoint", ""}},
      {"tcp.up", {"TCP reachable", "the TCP check", "endpoint", ""}},
      {"tcp.latency_ms", {"TCP connect time", "TCP connect time", "endpoint", " ms"}},
      {"tls.days_remaining",
       {"Certificate expiry", "days until the certificate expires", "endpoint", " days"}},
  };
  return *table;
}

// Words match whole and case-sensitively: "bps" is replaced, "BPS" is not. Lifetime and key rules
// are those of metricPhrases.
const std::unordered_map<std::string_view, std::string_view>& metricWords() {
  static const auto* table = new std::unordered_map<std::string_view, std::string_view>{
      {"pct", "percentage"}, {"iops", "IOPS"}, {"bps", "throughput"},    {"cpu", "CPU"},
      {"io", "I/O"},         {"id", "ID"},     {"tls", "TLS"},           {"ssl", "SSL"},
      {"rx", "received"},    {"tx", "sent"},   {"seconds", "(seconds)"}, {"ms", "(ms)"},
  };
  return *table;
}

MetricPhrase phraseFor(std::string_view metric) {
  const auto& table = metricPhrases();
  if (auto it = table.find(metric); it != table.end()) return it->second;
  // The values follow the field order of MetricPhrase: label, subject, entity, unit. Reordering
  // that struct would silently mix them up, since all four are strings.
  return MetricPhrase{"", std::string(metric), "entity", ""};
}

std::string humaniseMetric(std::string_view metric) {
  // Only the part up to the first dot goes; later dots stay inside a word, so "a.b.c_pct" gives
  // "B.c percentage". A name ending in its first dot, such as "x.", leaves nothing and yields an
  // empty label.
  if (size_t dot = metric.find('.'); dot != std::string_view::npos) metric.remove_prefix(dot + 1);
  std::vector<std::string> words;
  std::string word;
  for (char c : metric) {
    if (c == '_' || c == ' ') {
      // Skipping empty words keeps doubled separators from doubling spaces: "io__wait" gives "I/O
      // wait".
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  // The last word has no separator after it to push it.
  if (!word.empty()) words.push_back(std::move(word));

  const auto& wording = metricWords();
  std::string out;
  for (std::string& w : words) {
    if (auto it = wording.find(w); it != wording.end()) w = std::string(it->second);
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  // Capitalising comes after the wording is applied, so "rx" becomes "received" and then
  // "Received". A label starting with "(ms)" stays as it is.
  return upperFirst(std::move(out));
}

std::string upperFirst(std::string s) {
  // The explicit ASCII range ignores the locale and leaves the bytes of a multi-byte UTF-8
  // character untouched.
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

std::string MetricLabel(std::string_view metric) {
  const auto& table = metricPhrases();
  if (auto it = table.find(metric); it != table.end() && !it->second.label.empty())
    return it->second.label;
  return humaniseMetric(metric);
}

std::string SeriesLabel(std::string_view metric, std::string_view subkey) {
  // The subkey is returned unchanged, so an interface "eth0" is not capitalised.
  if (!subkey.empty()) return std::string(subkey);
  std::string label = phraseFor(metric).subject;
  // Table subjects are non-empty and an unknown name becomes its own subject, so this is reached
  // just for an empty metric name. Other unknown names are capitalised as they stand:
  // "custom.queue_depth" gives "Custom.queue_depth".
  if (label.empty()) return std::string(metric);
  return upperFirst(std::move(label));
}

void LabelSeries(store::SeriesChartData& d) {
  // Iterates by reference so the labels are written into d itself, replacing earlier ones.
  for (store::SeriesPoints& s : d.series) s.label = SeriesLabel(s.metric, s.subkey);
}

}  // namespace quillfern::alert
