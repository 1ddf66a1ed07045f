#include "internal/platform/check.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace kestrova::detail {

namespace {
std::atomic<void (*)() noexcept> beforeReport{nullptr};
}  // namespace

void SetBeforeAssertionReport(void (*hook)() noexcept) noexcept {
  beforeReport.store(hook);
}

void AssertionFailed(const char* condition, const char* message, const char* file,
                     int line) noexcept {
  if (auto* hook = beforeReport.load()) {
    hook();
  }
  char text[1024];
  const int length = std::snprintf(text, sizeof text, "assertion failed: %s (%s) at %s:%d\n",
                                   message, condition, file, line);
  if (length > 0) {
    const auto size =
        static_cast<size_t>(length) < sizeof text ? static_cast<size_t>(length) : sizeof text - 1;
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, text, size);
  }
  std::abort();
}

}  // namespace kestrova::detail
