// Writes the Prometheus text exposition format, version 0.0.4: a HELP and a
// TYPE line per family, then one line per sample, label values escaped.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/metrics/cells.hpp"

namespace kestrova::metrics {

// The Content-Type of an answer in this format.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

using Label = std::pair<std::string_view, std::string_view>;

class Exposition {
 public:
  explicit Exposition(std::string& out) : out_(out) {}

  // type is "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, std::span<const Label> labels, double value);
  void Sample(std::string_view name, std::span<const Label> labels, std::uint64_t value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
    Sample(name, std::span<const Label>(labels.begin(), labels.size()), value);
  }
  void Sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value) {
    Sample(name, std::span<const Label>(labels.begin(), labels.size()), value);
  }
  // The _bucket (cumulative, with "le"), _sum (seconds) and _count samples of
  // the histogram laid out in cells from first (HistogramCells).
  void Histogram(std::string_view name, std::span<const Label> labels, const Cells& cells,
                 std::size_t first);

 private:
  void begin(std::string_view name, std::string_view suffix, std::span<const Label> labels,
             const Label* extra);

  std::string& out_;
};

}  // namespace kestrova::metrics
