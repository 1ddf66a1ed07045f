// A text of the current time to the second (a log stamp, the Date header),
// formatted only when the second changes. Keep one per thread:
//   thread_local text::SecondText stamp("%Y/%m/%d %H:%M:%S ", text::Zone::kLocal);
#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

namespace kestrova::text {

enum class Zone { kUTC, kLocal };

class SecondText {
 public:
  // format is an strftime format whose text fits in 39 bytes.
  constexpr SecondText(const char* format, Zone zone) : format_(format), zone_(zone) {}

  // The current second's text; the view stays valid until the next call.
  std::string_view Now();

 private:
  const char* format_;
  Zone zone_;
  std::time_t second_ = -1;
  std::size_t length_ = 0;
  char text_[40] = {};
};

}  // namespace kestrova::text
