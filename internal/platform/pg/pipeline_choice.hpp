// Which pipelined connection a statement joins, and which pipeline retires
// for a request that needs a connection of its own: pure functions of a
// snapshot of the pipelines, taken under the pool's lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

namespace kestrova::pg::detail {

// One pipeline as the choice sees it.
struct PipelineLoad {
  bool retiring = false;  // takes no more statements
  int outstanding = 0;    // statements queued or in flight
  int slow = 0;           // slow statements among them
};

// What the statement asks for and what the pool has left.
struct PipelineDemand {
  bool slow = false;
  int maxConns = 1;
  int depth = 1;
  bool connectionLeft = false;  // an idle connection, or room for a new one
};

struct PipelineChoice {
  std::optional<std::size_t> join;  // the pipeline to queue on now
  bool grow = false;                // else: set up a new pipeline (or wait for room)
};

// Quick statements never join a connection carrying a slow one, and prefer a
// connection of their own thread, the least busy of those: its pipeline, the
// request and the result's hand-over then stay on one thread, and statements
// gather on fewer connections, in deeper batches. Otherwise the least busy
// connection; among equals one of this thread. Slow statements take
// connections of their own, up to half of the maximum; beyond that they queue
// behind each other on those, so that quick statements always find
// connections. While a connection is left, a quick statement joins only a
// pipeline of its thread, and a slow one only a pipeline with nothing
// outstanding; else it grows. loadAt(i) gives pipeline i's PipelineLoad,
// homeAt(i) whether it runs on the requesting thread (asked only of those
// that could take the statement).
template <class LoadAt, class HomeAt>
PipelineChoice ChoosePipeline(const PipelineDemand& demand, std::size_t count, LoadAt&& loadAt,
                              HomeAt&& homeAt) {
  int slowConnections = 0;
  for (std::size_t i = 0; i < count; ++i) {
    slowConnections += loadAt(i).slow > 0 ? 1 : 0;
  }
  const bool crowded = demand.slow && slowConnections >= std::max(1, demand.maxConns / 2);
  std::optional<std::size_t> best;
  PipelineLoad bestLoad;
  bool bestHome = false;
  std::pair<int, int> bestRank;  // the lower the better
  for (std::size_t i = 0; i < count; ++i) {
    const PipelineLoad load = loadAt(i);
    if (load.retiring || load.outstanding >= demand.depth || (load.slow > 0) != crowded) {
      continue;
    }
    const bool home = homeAt(i);
    const int away = home ? 0 : 1;
    auto rank = demand.slow ? std::pair(load.outstanding, away) : std::pair(away, load.outstanding);
    if (!best || rank < bestRank) {
      best = i;
      bestLoad = load;
      bestHome = home;
      bestRank = rank;
    }
  }
  const bool grow = !crowded && demand.connectionLeft;
  const bool take = best && (!grow || (demand.slow ? bestLoad.outstanding == 0 : bestHome));
  return PipelineChoice{take ? best : std::nullopt, grow};
}

// The pipeline to retire so that a connection comes back: the least busy,
// none when one is already retiring.
template <class LoadAt>
std::optional<std::size_t> PipelineToRetire(std::size_t count, LoadAt&& loadAt) {
  std::optional<std::size_t> pick;
  int fewest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const PipelineLoad load = loadAt(i);
    if (load.retiring) {
      return std::nullopt;
    }
    if (!pick || load.outstanding < fewest) {
      pick = i;
      fewest = load.outstanding;
    }
  }
  return pick;
}

}  // namespace kestrova::pg::detail
