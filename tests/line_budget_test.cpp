// The process-wide budget on unfinished lines, without sockets: which
// charges it closes, how often, and what it gives back.
#include "internal/handler/line_budget.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

namespace varnel::handler {
namespace {

constexpr std::size_t kKiB = 1024;

class Charges {
 public:
  Charges(LineBudget& budget, int count) : closes(static_cast<std::size_t>(count), 0) {
    for (int i = 0; i < count; ++i) {
      charges.push_back(
          std::make_unique<LineCharge>(budget, loop.get_executor(), [this, i] { ++closes[i]; }));
    }
  }
  // Runs the closes the budget has asked for.
  void Settle() {
    loop.restart();
    loop.run();
  }

  boost::asio::io_context loop;
  std::vector<int> closes;
  std::vector<std::unique_ptr<LineCharge>> charges;
};

TEST(LineBudget, ClosesTheLongestLinesOnceEachAndNeverAShortOne) {
  LineBudget budget(100 * kKiB);
  Charges c(budget, 4);
  auto& charge = c.charges;
  charge[0]->Set(30 * kKiB, 30 * kKiB);
  charge[1]->Set(50 * kKiB, 50 * kKiB);
  charge[2]->Set(8 * kKiB, 8 * kKiB);  // a short partial line
  c.Settle();
  EXPECT_EQ(c.closes, (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(budget.held(), 88 * kKiB);

  // Past the budget: the longest goes, and that is enough.
  charge[3]->Set(20 * kKiB, 20 * kKiB);
  c.Settle();
  EXPECT_EQ(c.closes, (std::vector<int>{0, 1, 0, 0}));
  EXPECT_TRUE(charge[1]->closed());
  // A line being closed that grows meanwhile is not closed again, nor does
  // its growth close another.
  charge[1]->Set(60 * kKiB, 60 * kKiB);
  c.Settle();
  EXPECT_EQ(c.closes, (std::vector<int>{0, 1, 0, 0}));
  charge[1].reset();
  EXPECT_EQ(budget.held(), 58 * kKiB);

  // The short line grows past the budget: the long ones go, longest first,
  // and the short one stays although the rest is still past the budget.
  budget.set_limit(10 * kKiB);
  charge[2]->Set(12 * kKiB, 12 * kKiB);
  c.Settle();
  EXPECT_EQ(c.closes, (std::vector<int>{1, 1, 0, 1}));
  EXPECT_FALSE(charge[2]->closed());
  charge[0].reset();
  charge[3].reset();
  EXPECT_EQ(budget.held(), 12 * kKiB);
  charge[2]->Set(0, 0);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(LineBudget, ACloseAskedForAfterTheChargeIsGoneDoesNothing) {
  LineBudget budget(10 * kKiB);
  Charges c(budget, 1);
  c.charges[0]->Set(64 * kKiB, 64 * kKiB);
  EXPECT_TRUE(c.charges[0]->closed());
  c.charges[0].reset();  // the session ended before its loop ran the close
  c.Settle();
  EXPECT_EQ(c.closes[0], 0);
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace varnel::handler
