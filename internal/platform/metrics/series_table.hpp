// The series of one metric family, found by their label values without a
// lock. The table has a fixed number of slots; a label set takes a slot on
// its first use (compare-and-swap) and keeps it until exit. The slot number
// is the series' index into the family's cells.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::metrics {

class SeriesTable {
 public:
  // capacity is rounded up to a power of two.
  SeriesTable(std::size_t labelCount, std::size_t capacity);
  ~SeriesTable();
  SeriesTable(const SeriesTable&) = delete;
  SeriesTable& operator=(const SeriesTable&) = delete;

  std::size_t capacity() const noexcept { return mask_ + 1; }

  // The slot of the series with these label values (labelCount of them),
  // taking a free one on first use; nullopt when the table is full.
  std::optional<std::size_t> Find(std::span<const std::string_view> labels) noexcept;

  struct Series {
    std::size_t slot;
    const std::vector<std::string>* labels;
  };
  // The series taken so far, ordered by their label values.
  std::vector<Series> Snapshot() const;

 private:
  struct Entry {
    std::vector<std::string> labels;
  };
  bool matches(const Entry& entry, std::span<const std::string_view> labels) const noexcept;

  std::size_t labelCount_;
  std::size_t mask_;
  std::unique_ptr<std::atomic<Entry*>[]> slots_;
};

}  // namespace kestrova::metrics
