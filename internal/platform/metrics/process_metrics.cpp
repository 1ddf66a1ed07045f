/*
 * Writes the process's own CPU, memory, start time and descriptor figures, and the build's version
 * and commit. Nothing is stored between calls: the figures are read from /proc and the system at
 * each call. The readers give back nothing when a source can't be opened or parsed, and
 * WriteProcess then leaves out just the families that depend on it.
 */
#include "internal/platform/metrics/process_metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/build_info.hpp"
#include "internal/platform/from_chars.hpp"

namespace kestrova::metrics {

namespace {

// Reads to the end of the stream instead of asking for the size first, as files under /proc report
// a size of 0.
std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields of /proc/self/stat after the command name (which may hold
// blanks and parentheses, so it is skipped up to its last ')'); fields[0] is
// field 3 of proc(5), the state.
std::vector<std::string> statFields() {
  std::vector<std::string> fields;
  auto text = readFile("/proc/self/stat");
  if (!text) {
    return fields;
  }
  std::size_t close = text->rfind(')');
  if (close == std::string::npos) {
    return fields;
  }
  std::istringstream in(text->substr(close + 1));
  for (std::string field; in >> field;) {
    fields.push_back(field);
  }
  return fields;
}

// procField is numbered as in proc(5) and must be at least 3, the first field kept: field 14 is
// fields[11]. A list left empty by a failed read gives nothing for any field.
std::optional<double> number(const std::vector<std::string>& fields, std::size_t procField) {
  const std::size_t i = procField - 3;
  if (i >= fields.size()) {
    return std::nullopt;
  }
  double value = 0;
  const std::string& text = fields[i];
  auto [end, ec] = FromChars(text.data(), text.data() + text.size(), value);
  // The whole field must be a number; one with trailing characters is refused.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The boot time in seconds since the epoch ("btime" in /proc/stat).
std::optional<double> bootTime() {
  auto text = readFile("/proc/stat");
  if (!text) {
    return std::nullopt;
  }
  // The newline in front makes the match start a line; the 7 added below is the length of this
  // search text, so parsing starts at the digits.
  std::size_t at = text->find("\nbtime ");
  if (at == std::string::npos) {
    return std::nullopt;
  }
  return std::strtod(text->c_str() + at + 7, nullptr);
}

std::optional<std::uint64_t> openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return std::nullopt;
  }
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Leaves out "." and "..", which are not descriptors.
    if (entry->d_name[0] != '.') {
      ++count;
    }
  }
  ::closedir(dir);
  return count - 1;  // the descriptor of the listing itself
}

}  // namespace

void WriteProcess(Exposition& out) {
  const auto fields = statFields();
  // sysconf gives -1 on failure, hence the checks for ticks > 0 before dividing.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));

  auto utime = number(fields, 14);
  auto stime = number(fields, 15);
  if (utime && stime && ticks > 0) {
    out.Family("process_cpu_seconds_total", "counter",
               "User and system CPU time spent in seconds.");
    // Both times are in clock ticks: 250 user and 50 system ticks at 100 a second make 3 seconds.
    out.Sample("process_cpu_seconds_total", {}, (*utime + *stime) / ticks);
  }
  if (auto vsize = number(fields, 23)) {
    out.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    out.Sample("process_virtual_memory_bytes", {}, *vsize);
  }
  if (auto rss = number(fields, 24)) {
    out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    // The kernel gives this field in pages, unlike the virtual size, which is in bytes: 1000 pages
    // of 4096 bytes make 4096000.
    out.Sample("process_resident_memory_bytes", {}, *rss * pageSize);
  }
  auto started = number(fields, 22);
  auto boot = bootTime();
  if (started && boot && ticks > 0) {
    out.Family("process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.");
    // The start time is in ticks since boot, so the boot time turns it into a time since the
    // epoch.
    out.Sample("process_start_time_seconds", {}, *boot + *started / ticks);
  }
  if (auto fds = openDescriptors()) {
    out.Family("process_open_fds", "gauge", "Number of open file descriptors.");
    out.Sample("process_open_fds", {}, *fds);
  }
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    out.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    // rlim_cur is the soft limit, the one that opening a descriptor runs into.
    out.Sample("process_max_fds", {}, static_cast<std::uint64_t>(limit.rlim_cur));
  }
}

void WriteBuildInfo(Exposition& out) {
  out.Family("kestrova_build_info", "gauge",
             "Always 1; the labels name the version and the commit the binary was built from.");
  // The explicit type picks the integer overload; a plain 1 would convert equally well to double
  // and be ambiguous.
  out.Sample("kestrova_build_info", {{"version", KESTROVA_VERSION}, {"commit", KESTROVA_COMMIT}},
             std::uint64_t{1});
}

}  // namespace kestrova::metrics
