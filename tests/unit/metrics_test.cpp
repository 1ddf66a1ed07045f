// The counting cells, the label tables and the text format: concurrent adds
// lose nothing, a label set keeps its series, and every line is as
// Prometheus reads it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/cpu/counted_work.hpp"
#include "internal/platform/http/handler.hpp"
#include "internal/platform/metrics/cells.hpp"
#include "internal/platform/metrics/db_metrics.hpp"
#include "internal/platform/metrics/exposition.hpp"
#include "internal/platform/metrics/http_metrics.hpp"
#include "internal/platform/metrics/password_metrics.hpp"
#include "internal/platform/metrics/series_table.hpp"
#include "internal/platform/pg/errors.hpp"
#include "internal/platform/pg/observer.hpp"

namespace kestrova::testing {
namespace {

using namespace std::chrono_literals;

// Starting three more threads than there are shards means that, however threads are spread over
// shards, some of them must share one. Adds that were not atomic within a shard could then lose
// counts.
TEST(MetricsCells, ConcurrentAddsFromMoreThreadsThanShardsAllCount) {
  metrics::Cells cells(3);
  constexpr int kThreads = static_cast<int>(metrics::kShards) + 3;
  constexpr int kAdds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) {
        cells.Add(1);
        // The second argument is the amount, and Add without one adds 1, so cell 2 must end at
        // exactly twice cell 1.
        cells.Add(2, 2);
      }
    });
  }
  // The sums are read only after the joins, which makes the totals exact instead of a snapshot of
  // adds still under way.
  for (auto& thread : threads) {
    thread.join();
  }
  // Cell 0 is never added to, so a count here would mean that an add landed in a neighbouring
  // cell.
  EXPECT_EQ(cells.Sum(0), 0u);
  EXPECT_EQ(cells.Sum(1), std::uint64_t{kThreads} * kAdds);
  EXPECT_EQ(cells.Sum(2), std::uint64_t{kThreads} * kAdds * 2);
}

TEST(MetricsSeriesTable, KeepsOneSlotPerLabelSetUnderConcurrencyAndRefusesWhenFull) {
  metrics::SeriesTable table(2, 8);
  // The rest of the test counts on exactly eight slots: four routes, one set split differently and
  // three more fill the table.
  ASSERT_EQ(table.capacity(), 8u);
  // Eight threads race for the same four label sets.
  std::array<std::atomic<std::size_t>, 4> seen{};
  // Zero could itself be a slot, so SIZE_MAX marks a label set for which no thread has recorded a
  // slot yet.
  for (auto& s : seen) {
    s = SIZE_MAX;
  }
  std::atomic<bool> mismatch{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        for (std::size_t k = 0; k < seen.size(); ++k) {
          const std::string route = "/r" + std::to_string(k);
          const std::array<std::string_view, 2> labels{"GET", route};
          auto slot = table.Find(labels);
          std::size_t expected = SIZE_MAX;
          // The first thread to get a slot for k stores it. For later ones the exchange fails and
          // loads the stored slot into expected, which must equal their own. With 3 stored,
          // finding 3 passes, while finding 5 or no slot sets mismatch.
          if (!slot || (!seen[k].compare_exchange_strong(expected, *slot) && expected != *slot)) {
            mismatch = true;
          }
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_FALSE(mismatch);
  EXPECT_EQ(table.Snapshot().size(), 4u);
  // Labels that differ only in how they split are different series.
  const std::array<std::string_view, 2> a{"GE", "T/r0"};
  // Both sets join to "GET/r0", so a key built by plain concatenation would return the slot of
  // route /r0. This set also takes the fifth slot.
  EXPECT_NE(table.Find(a), seen[0].load());

  // Five slots are taken by now, so these three sets bring the table to its capacity of eight.
  for (int k = 0; k < 3; ++k) {
    const std::string route = "/more" + std::to_string(k);
    const std::array<std::string_view, 2> labels{"GET", route};
    EXPECT_TRUE(table.Find(labels)) << k;
  }
  const std::array<std::string_view, 2> overflow{"GET", "/one-too-many"};
  // A ninth set gets no slot, and the snapshot below still holds eight entries, so the refusal
  // neither evicts a series nor adds one.
  EXPECT_EQ(table.Find(overflow), std::nullopt);
  const auto snapshot = table.Snapshot();
  ASSERT_EQ(snapshot.size(), 8u);
  // "GE" was added fifth but sorts before "GET", being a prefix of it, so finding it in front
  // rules out insertion order.
  EXPECT_EQ((*snapshot.front().labels)[0], "GE");  // ordered by label values
}

TEST(MetricsExposition, EscapesLabelValuesAndHelpText) {
  std::string out;
  metrics::Exposition exposition(out);
  exposition.Family("demo_total", "counter", "A help text with \\ and a\nline break.");
  // The label value holds the three characters that need a backslash inside quotes: the double
  // quote, the backslash and the newline. A raw newline would cut the sample in two.
  exposition.Sample("demo_total", {{"path", "a\"b\\c\nd"}}, std::uint64_t{7});
  // Without labels the braces are left out altogether, and a fractional value is printed as it is.
  exposition.Sample("demo_total", {}, 0.25);
  EXPECT_EQ(out,
            "# HELP demo_total A help text with \\\\ and a\\nline break.\n"
            "# TYPE demo_total counter\n"
            "demo_total{path=\"a\\\"b\\\\c\\nd\"} 7\n"
            "demo_total 0.25\n");
}

TEST(MetricsExposition, HistogramBucketsAreCumulativeWithSumInSeconds) {
  // Cell 0 stays outside the histogram, which takes the kSize cells from index 1 on. Observe and
  // Histogram must be given the same first cell.
  metrics::Cells cells(1 + metrics::HistogramCells::kSize);
  // Observed into cells from 1, so the layout offset counts too.
  for (std::chrono::nanoseconds took : {0ns, 500000ns, 501000ns, 3000000ns, 20000000000ns}) {
    metrics::HistogramCells::Observe(cells, 1, took);
  }
  std::string out;
  metrics::Exposition exposition(out);
  const std::array<metrics::Label, 1> labels{metrics::Label{"op", "x"}};
  exposition.Histogram("h_seconds", labels, cells, 1);
  // Bounds are inclusive: 0ns and 500000ns both count under 0.0005, while 501000ns first counts
  // under 0.001. 3ms joins at 0.005, and 20s exceeds the last bound, so only +Inf reaches 5. The
  // sum is 20004001000ns, written as 20.004001 seconds.
  const std::string expected =
      "h_seconds_bucket{op=\"x\",le=\"0.0005\"} 2\n"
      "h_seconds_bucket{op=\"x\",le=\"0.001\"} 3\n"
      "h_seconds_bucket{op=\"x\",le=\"0.0025\"} 3\n"
      "h_seconds_bucket{op=\"x\",le=\"0.005\"} 4\n"
      "h_seconds_bucket{op=\"x\",le=\"0.01\"} 4\n"
      "h_seconds_bucket{op=\"x\",le=\"0.025\"} 4\n"
      "h_seconds_bucket{op=\"x\",le=\"0.05\"} 4\n"
      "h_seconds_bucket{op=\"x\",le=\"0.1\"} 4\n"
      "h_seconds_bucket{op=\"x\",le=\"0.25\"} 4\n"
      "h_seconds_bucket{op=\"x\",le=\"0.5\"} 4\n"
      "h_seconds_bucket{op=\"x\",le=\"1\"} 4\n"
      "h_seconds_bucket{op=\"x\",le=\"2.5\"} 4\n"
      "h_seconds_bucket{op=\"x\",le=\"5\"} 4\n"
      "h_seconds_bucket{op=\"x\",le=\"10\"} 4\n"
      "h_seconds_bucket{op=\"x\",le=\"+Inf\"} 5\n"
      "h_seconds_sum{op=\"x\"} 20.004001\n"
      "h_seconds_count{op=\"x\"} 5\n";
  EXPECT_EQ(out, expected);
}

TEST(MetricsHttp, LabelsStayBoundedWhateverClientsSend) {
  metrics::HttpMetrics httpMetrics;
  struct Case {
    std::string method, target, route;
    int status;
  };
  // Methods such as BREW and lowercase get are counted as "other" and an empty route as
  // "unmatched", so those two requests fall into one series with the value 2. The duration series
  // carries no status, so the two 200s and the 400 add up to 3 there.
  const std::vector<Case> cases{
      {"GET", "/api/v1/requests/1", "/api/v1/requests/{id}", 200},
      {"GET", "/api/v1/requests/2", "/api/v1/requests/{id}", 200},
      {"GET", "/api/v1/requests/x", "/api/v1/requests/{id}", 400},
      {"BREW", "/coffee", "", 405},
      {"get", "/health", "", 405},
      {"GET", "/nothing/here", "", 404},
  };
  for (const auto& c : cases) {
    http::Request request(c.method, c.target, {}, Context::Background());
    request.SetRoute(c.route);
    httpMetrics.Served(request, c.status, 1ms);
  }
  // Refused is given the raw response text and takes the status from it. Text without a status
  // line is counted under status 0.
  httpMetrics.Refused("HTTP/1.1 431 Request Header Fields Too Large\r\n\r\n");
  httpMetrics.Refused("HTTP/1.1 431 Request Header Fields Too Large\r\n\r\n");
  httpMetrics.Refused("garbage");

  std::string out;
  metrics::Exposition exposition(out);
  httpMetrics.Write(exposition, nullptr);
  // Adjacent literals with no comma between them form a single expected line. The closing newline
  // pins the whole value, since "1" alone would also match the start of "10".
  for (const char* line : {
           "kestrova_http_requests_total{method=\"GET\",route=\"/api/v1/requests/{id}\","
           "status=\"200\"} 2\n",
           "kestrova_http_requests_total{method=\"GET\",route=\"/api/v1/requests/{id}\","
           "status=\"400\"} 1\n",
           "kestrova_http_requests_total{method=\"other\",route=\"unmatched\",status=\"405\"} 2\n",
           "kestrova_http_requests_total{method=\"GET\",route=\"unmatched\",status=\"404\"} 1\n",
           "kestrova_http_request_duration_seconds_count{method=\"GET\","
           "route=\"/api/v1/requests/{id}\"} 3\n",
           "kestrova_http_requests_refused_total{status=\"431\"} 2\n",
           "kestrova_http_requests_refused_total{status=\"0\"} 1\n",
           "kestrova_http_requests_uncounted_total 0\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  }
  EXPECT_EQ(out.find("BREW"), std::string::npos);
  EXPECT_EQ(out.find("/coffee"), std::string::npos);
  // With nullptr as the second argument of Write, no connection series may appear at all, not even
  // with a zero value.
  EXPECT_EQ(out.find("kestrova_http_connections"), std::string::npos);
}

std::string dbScrape(const metrics::DbMetrics& db, metrics::PoolCounts pool) {
  std::string out;
  metrics::Exposition exposition(out);
  db.Write(exposition, pool);
  return out;
}

TEST(MetricsDb, WhatThePoolReportsCountsInTheMetricsItReportsTo) {
  metrics::DbMetrics db;
  metrics::DbMetrics other;
  pg::Observer& observer = db;
  observer.ConnectingBegan();
  observer.ConnectingBegan();
  observer.ConnectingEnded();
  observer.Acquired(2ms);
  observer.Ran("get_request", nullptr, 1ms);
  observer.Ran("get_request", nullptr, 1ms);
  const Error refusedByServer = pg::detail::LibpqError("ERROR:  boom");
  observer.Ran("get_request", &refusedByServer, 1ms);
  observer.Ran("", &refusedByServer, 1ms);
  // Refused before a connection: counted, but it took no time on one.
  observer.Refused("list_requests", pg::detail::CanceledError());

  const std::string out = dbScrape(db, {.total = 5, .idle = 2});
  for (const char* line : {
           "kestrova_db_pool_connections{state=\"idle\"} 2\n",
           "kestrova_db_pool_connections{state=\"in_use\"} 2\n",
           "kestrova_db_pool_connections{state=\"connecting\"} 1\n",
           "kestrova_db_pool_acquire_wait_seconds_count 1\n",
           "kestrova_db_statements_total{name=\"get_request\",outcome=\"ok\"} 2\n",
           "kestrova_db_statements_total{name=\"get_request\",outcome=\"error\"} 1\n",
           "kestrova_db_statements_total{name=\"ping\",outcome=\"error\"} 1\n",
           "kestrova_db_statements_total{name=\"list_requests\",outcome=\"cancelled\"} 1\n",
           "kestrova_db_statement_duration_seconds_count{name=\"get_request\"} 3\n",
           "kestrova_db_statement_duration_seconds_count{name=\"list_requests\"} 0\n",
           "kestrova_db_statements_uncounted_total 0\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  }
  // Each instance counts only what was reported to it.
  const std::string untouched = dbScrape(other, {.total = 0, .idle = 0});
  EXPECT_EQ(untouched.find("kestrova_db_statements_total{"), std::string::npos) << untouched;
  EXPECT_NE(untouched.find("kestrova_db_pool_acquire_wait_seconds_count 0\n"), std::string::npos)
      << untouched;
  EXPECT_NE(untouched.find("kestrova_db_pool_connections{state=\"connecting\"} 0\n"),
            std::string::npos)
      << untouched;
}

std::string passwordGauges(const metrics::PasswordMetrics& passwords) {
  std::string out;
  metrics::Exposition exposition(out);
  passwords.Write(exposition);
  std::string gauges;
  for (const char* name : {"queued", "in_progress"}) {
    const std::string series =
        std::string("kestrova_password_operations_") + name + "{operation=\"verify\"} ";
    const auto at = out.find(series);
    gauges += std::string(name) + "=" +
              (at == std::string::npos ? "?" : out.substr(at + series.size(), 1)) + " ";
  }
  return gauges;
}

TEST(MetricsPasswords, WorkCountsAsQueuedThenInProgressThenDone) {
  metrics::PasswordMetrics passwords;
  std::string whileRunning;
  {
    cpu::CountedWork work(&passwords, cpu::Work::kPasswordVerify, [&] {
      whileRunning = passwordGauges(passwords);
      return true;
    });
    EXPECT_EQ(passwordGauges(passwords), "queued=1 in_progress=0 ");
    auto moved = std::move(work);  // as it travels to the CPU pool
    EXPECT_EQ(passwordGauges(passwords), "queued=1 in_progress=0 ");
    EXPECT_TRUE(moved());
    EXPECT_EQ(whileRunning, "queued=0 in_progress=1 ");
  }
  EXPECT_EQ(passwordGauges(passwords), "queued=0 in_progress=0 ");
  EXPECT_NE(std::string::npos, [&] {
    std::string out;
    metrics::Exposition exposition(out);
    passwords.Write(exposition);
    return out.find("kestrova_password_operation_duration_seconds_count{operation=\"verify\"} 1\n");
  }());
  {
    // Work dropped before it ran leaves the queue too.
    cpu::CountedWork dropped(&passwords, cpu::Work::kPasswordVerify, [] { return false; });
    EXPECT_EQ(passwordGauges(passwords), "queued=1 in_progress=0 ");
  }
  EXPECT_EQ(passwordGauges(passwords), "queued=0 in_progress=0 ");
}

}  // namespace
}  // namespace kestrova::testing
