// Which pipelined connection a statement joins, and which pipeline retires
// for a request that needs a connection of its own.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/platform/pg/pipeline_choice.hpp"

namespace kestrova::testing {
namespace {

using pg::detail::PipelineDemand;
using pg::detail::PipelineLoad;

struct Pipe {
  int outstanding = 0;
  int slow = 0;
  bool home = true;
  bool retiring = false;
};

struct ChoiceCase {
  std::string name;
  PipelineDemand demand;
  std::vector<Pipe> pipes;
  std::optional<std::size_t> join;
  bool grow;
};

PipelineDemand Quick(bool connectionLeft, int maxConns = 25) {
  return {.slow = false, .maxConns = maxConns, .depth = 8, .connectionLeft = connectionLeft};
}
PipelineDemand Slow(bool connectionLeft, int maxConns = 25) {
  return {.slow = true, .maxConns = maxConns, .depth = 8, .connectionLeft = connectionLeft};
}

TEST(PgPipelineChoice, PicksByThreadLoadAndSlowness) {
  const std::vector<ChoiceCase> cases = {
      {"none yet: a new pipeline", Quick(true), {}, std::nullopt, true},
      {"none and no connection left: wait", Quick(false), {}, std::nullopt, false},
      {"quick joins its thread's pipeline", Quick(true), {{.outstanding = 3}}, 0, true},
      {"quick grows rather than join another thread's",
       Quick(true),
       {{.outstanding = 1, .home = false}},
       std::nullopt,
       true},
      {"quick joins another thread's once no connection is left",
       Quick(false),
       {{.outstanding = 1, .home = false}},
       0,
       false},
      {"quick takes the least busy of its thread's",
       Quick(true),
       {{.outstanding = 3}, {.outstanding = 1}, {.outstanding = 2}},
       1,
       true},
      {"quick prefers its thread over a less busy other",
       Quick(false),
       {{.outstanding = 1, .home = false}, {.outstanding = 5}},
       1,
       false},
      {"quick skips a pipeline at the depth",
       Quick(false),
       {{.outstanding = 8}, {.outstanding = 7, .home = false}},
       1,
       false},
      {"quick never joins a connection carrying a slow one",
       Quick(false),
       {{.outstanding = 1, .slow = 1}},
       std::nullopt,
       false},
      {"quick skips a retiring pipeline",
       Quick(false),
       {{.outstanding = 0, .retiring = true}, {.outstanding = 4, .home = false}},
       1,
       false},
      {"slow takes a pipeline with nothing outstanding",
       Slow(true),
       {{.outstanding = 2}, {.outstanding = 0, .home = false}},
       1,
       true},
      {"slow grows rather than queue behind quick ones",
       Slow(true),
       {{.outstanding = 2}},
       std::nullopt,
       true},
      {"slow joins the least busy quick one once no connection is left",
       Slow(false),
       {{.outstanding = 2}, {.outstanding = 1, .home = false}},
       1,
       false},
      {"slow on half the connections queues behind a slow one, least busy first",
       Slow(true, 4),
       {{.outstanding = 3, .slow = 1},
        {.outstanding = 1, .slow = 1, .home = false},
        {.outstanding = 0}},
       1,
       false},
      {"slow on half the connections waits when those are full",
       Slow(true, 4),
       {{.outstanding = 8, .slow = 8}, {.outstanding = 8, .slow = 2}, {.outstanding = 0}},
       std::nullopt,
       false},
      {"retiring slow pipelines still count towards the half",
       Slow(true, 4),
       {{.outstanding = 1, .slow = 1, .retiring = true}, {.outstanding = 2, .slow = 1}},
       1,
       false},
      {"one connection: a single slow pipeline is the half",
       Slow(true, 1),
       {{.outstanding = 1, .slow = 1, .home = false}},
       0,
       false},
      {"among equally busy slow ones its thread's",
       Slow(false),
       {{.outstanding = 1, .home = false}, {.outstanding = 1}},
       1,
       false},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> askedHome;
    const auto choice = pg::detail::ChoosePipeline(
        c.demand, c.pipes.size(),
        [&](std::size_t i) {
          const Pipe& p = c.pipes[i];
          return PipelineLoad{p.retiring, p.outstanding, p.slow};
        },
        [&](std::size_t i) {
          askedHome.push_back(i);
          return c.pipes[i].home;
        });
    EXPECT_EQ(choice.join, c.join) << c.name;
    EXPECT_EQ(choice.grow, c.grow) << c.name;
    for (std::size_t i : askedHome) {
      const Pipe& p = c.pipes[i];
      EXPECT_FALSE(p.retiring || p.outstanding >= c.demand.depth) << c.name << ": asked " << i;
    }
  }
}

TEST(PgPipelineChoice, RetiresTheLeastBusyUnlessOneAlreadyRetires) {
  struct Case {
    std::string name;
    std::vector<Pipe> pipes;
    std::optional<std::size_t> pick;
  };
  const std::vector<Case> cases = {
      {"no pipelines", {}, std::nullopt},
      {"the least busy", {{.outstanding = 4}, {.outstanding = 2}, {.outstanding = 3}}, 1},
      {"the first among equals", {{.outstanding = 2}, {.outstanding = 2}}, 0},
      {"none while one retires",
       {{.outstanding = 5}, {.outstanding = 0}, {.outstanding = 7, .retiring = true}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto pick = pg::detail::PipelineToRetire(c.pipes.size(), [&](std::size_t i) {
      const Pipe& p = c.pipes[i];
      return PipelineLoad{p.retiring, p.outstanding, p.slow};
    });
    EXPECT_EQ(pick, c.pick) << c.name;
  }
}

}  // namespace
}  // namespace kestrova::testing
