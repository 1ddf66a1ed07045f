// Statement parameters as libpq takes them.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "internal/platform/pg/dbtx.hpp"

namespace kestrova::pg::detail {

// The parameters as libpq wants them; most statements fit the inline arrays.
// libpq measures text-format values with strlen, so a value holding a NUL is
// sent in binary format with its length: for the text types that is the same
// bytes, and the server checks their encoding as it does for any text.
class ParamValues {
 public:
  explicit ParamValues(const Params& params) : count_(static_cast<int>(params.size())) {
    values_ = Slots(inline_, heap_, params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      const auto& value = params.at(i);
      values_[i] = value ? value->c_str() : nullptr;
      if (value && value->find('\0') != std::string::npos) {
        if (lengths_ == nullptr) {
          lengths_ = Slots(inlineLengths_, heapLengths_, params.size());
          formats_ = Slots(inlineFormats_, heapFormats_, params.size());
        }
        lengths_[i] = static_cast<int>(value->size());
        formats_[i] = 1;
      }
    }
  }
  int count() const { return count_; }
  const char* const* values() const { return values_; }
  // Null unless a value holds a NUL.
  const int* lengths() const { return lengths_; }
  const int* formats() const { return formats_; }
  bool Binary(int i) const { return formats_ != nullptr && formats_[i] == 1; }

 private:
  template <class T, std::size_t N>
  static T* Slots(std::array<T, N>& fixed, std::vector<T>& heap, std::size_t n) {
    if (n <= N) {
      return fixed.data();
    }
    heap.resize(n);
    return heap.data();
  }

  int count_;
  std::array<const char*, 16> inline_{};
  std::vector<const char*> heap_;
  const char** values_ = nullptr;
  std::array<int, 16> inlineLengths_{};
  std::vector<int> heapLengths_;
  int* lengths_ = nullptr;
  std::array<int, 16> inlineFormats_{};
  std::vector<int> heapFormats_;
  int* formats_ = nullptr;
};

// Whether a value holds a NUL, which needs the statement's parameter types.
inline bool HoldsNul(const Params& params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params.at(i) && params.at(i)->find('\0') != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace kestrova::pg::detail
