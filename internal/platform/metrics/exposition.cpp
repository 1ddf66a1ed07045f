/*
 * Appends metric families to the caller's string as text. Family writes the two header lines, and
 * the caller then adds that family's samples. Each sample line starts in begin, which writes the
 * name and labels up to the blank before the value, and is finished by one of the number helpers
 * and a newline. Histogram builds its lines from the same pieces.
 */
#include "internal/platform/metrics/exposition.hpp"

#include <charconv>
#include <cmath>

namespace kestrova::metrics {

namespace {

// Quotes are escaped in label values, which stand between quotes, but not in help text, where the
// format leaves them as they are.
void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  for (char c : text) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '"' && quotes) {
      out.append("\\\"");
    } else {
      out.push_back(c);
    }
  }
}

void appendDouble(std::string& out, double value) {
  // to_chars would spell these "nan" and "inf"; the format's spellings are written by hand.
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// The longest 64-bit value has 20 digits, so the buffer suffices.
void appendInteger(std::string& out, std::uint64_t value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

}  // namespace

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_.append("# HELP ").append(name).push_back(' ');
  appendEscaped(out_, help, false);
  out_.append("\n# TYPE ").append(name).push_back(' ');
  out_.append(type).push_back('\n');
}

// extra is one more label after the others, used for "le"; null means none. Without any label the
// braces are left out too.
void Exposition::begin(std::string_view name, std::string_view suffix,
                       std::span<const Label> labels, const Label* extra) {
  out_.append(name).append(suffix);
  if (labels.empty() && extra == nullptr) {
    out_.push_back(' ');
    return;
  }
  char separator = '{';
  auto label = [&](const Label& l) {
    out_.push_back(separator);
    separator = ',';
    out_.append(l.first).append("=\"");
    appendEscaped(out_, l.second, true);
    out_.push_back('"');
  };
  for (const Label& l : labels) {
    label(l);
  }
  if (extra != nullptr) {
    label(*extra);
  }
  out_.append("} ");
}

void Exposition::Sample(std::string_view name, std::span<const Label> labels, double value) {
  begin(name, "", labels, nullptr);
  appendDouble(out_, value);
  out_.push_back('\n');
}

void Exposition::Sample(std::string_view name, std::span<const Label> labels, std::uint64_t value) {
  begin(name, "", labels, nullptr);
  appendInteger(out_, value);
  out_.push_back('\n');
}

void Exposition::Histogram(std::string_view name, std::span<const Label> labels, const Cells& cells,
                           std::size_t first) {
  std::uint64_t cumulative = 0;
  char bound[32];
  for (std::size_t i = 0; i <= kDurationBounds.size(); ++i) {
    // The cells hold separate counts, the format wants running totals: cells 2, 3, 1 print as 2,
    // 5, 6. The last round adds the cell above all bounds and prints as "+Inf".
    cumulative += cells.Sum(first + i);
    std::string_view le = "+Inf";
    if (i < kDurationBounds.size()) {
      // Fixed notation keeps the first bound "0.0005"; the default would pick the shorter "5e-04".
      // le points into bound, which therefore lives outside this block.
      auto [end, ec] =
          std::to_chars(bound, bound + sizeof bound, kDurationBounds[i], std::chars_format::fixed);
      le = std::string_view(bound, end - bound);
    }
    const Label extra{"le", le};
    begin(name, "_bucket", labels, &extra);
    appendInteger(out_, cumulative);
    out_.push_back('\n');
  }
  begin(name, "_sum", labels, nullptr);
  appendDouble(out_, static_cast<double>(cells.Sum(first + HistogramCells::kSumCell)) / 1e9);
  out_.push_back('\n');
  begin(name, "_count", labels, nullptr);
  // Reusing the running total keeps _count equal to the "+Inf" bucket even while other threads
  // add.
  appendInteger(out_, cumulative);
  out_.push_back('\n');
}

}  // namespace kestrova::metrics
