/*
 * Covers the text and data behind the AI summary cards, from single records up to a background
 * snapshot. Table-driven cases fix how a decision record becomes one line of text, and files with
 * chosen modification times fix which log counts as newest in each mode. The last part runs
 * AiSummarySnapshot with a build function that blocks until the test opens it, and a manual clock,
 * so overlap and spacing can be checked without real waiting.
 */
#include "operator/ai_summary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "foundation/clock.h"
#include "support/temp_dir.h"

namespace qv::operator_ui {
namespace {
namespace fs = std::filesystem;

TEST(AiCardText, SummaryPicksTheFirstFilledKeyThenTheLabels) {
  struct Case {
    const char* name;
    Json record;
    std::string expected;
  };
  const std::string fb = "等待首次控制决策";
  // The order of the lookup is what these rows protect. A filled summary beats reason, English
  // keys beat Chinese ones, and 状态 beats 决策原因. Blank text, 0 and false count as unfilled, so the
  // search goes on to the next key.
  const std::vector<Case> cases = {
      {"no record", nullptr, fb},
      {"empty record", Json::object(), fb},
      {"not a map", Json::array({1}), fb},
      {"summary first", {{"reason", "r"}, {"summary", "s"}}, "s"},
      {"blank, zero and false are skipped",
       {{"summary", "  "}, {"reason", 0}, {"calibration_direction", false}, {"action", "NO_TRADE"}},
       "等待机会"},
      {"codes are replaced inside the text", {{"reason", "PAUSE_EA then PLAN_LONG"}}, "暂停EA then 计划做多"},
      {"the relabelled action of the display form", {{"动作", "暂停观察"}}, "暂停观察"},
      {"chinese keys after the english ones", {{"决策原因", "x"}, {"状态", "y"}}, "y"},
      {"no known key", {{"other", "x"}}, "已有记录，点击“四AI日志”查看"},
      {"a text equal to the fallback falls to the labels",
       {{"summary", fb}, {"action", "pause_ea"}, {"side", "long"}},
       "看涨/做多；暂停观察"},
      {"direction when no side", {{"summary", fb}, {"direction", "SHORT"}}, "看跌/做空"},
      {"neither label keeps the fallback", {{"summary", fb}, {"action", "WAIT"}}, fb},
      {"numbers as text", {{"summary", 2650.5}}, "2650.5"},
  };
  // Two code tables are in play: PAUSE_EA inside a longer text becomes 暂停EA, but as an action
  // label it becomes 暂停观察. When the text found equals the fallback, the side label and then the
  // action label are joined instead; WAIT has no label there, so the fallback stays.
  for (const Case& c : cases) EXPECT_EQ(summary_text(c.record, fb), c.expected) << c.name;
  // Long text is cut to 220 characters with nothing appended, so the result is exactly 220 of the
  // 300 letters.
  const std::string long_text(300, 'a');
  EXPECT_EQ(summary_text({{"summary", long_text}}, fb), std::string(220, 'a'));
}

TEST(AiCardText, Ai4SummaryNamesTheActionSourceReasonAndConfidence) {
  struct Case {
    Json record;
    std::string expected;
  };
  // Confidence is read as a percentage, rounded and capped: 0.8 shows as 1%, "72.6" as 73% and 150
  // as 100%. Zero and text that is not a number leave the part out. A record with a reason but no
  // action reads as holding, and an unknown action without a reason gives the waiting text.
  const std::vector<Case> cases = {
      {nullptr, "fb"},
      {Json::object(), "fb"},
      {{{"action", "MOVE_STOP"}, {"reason", "结构走弱"}, {"confidence", 0.8}}, "收紧止损保护：结构走弱（信心1%）"},
      {{{"action", "move_stop"}, {"_hybrid_source", " 混合 "}, {"reason", "x"}}, "混合：收紧止损保护：x"},
      {{{"reason", "持有"}}, "维持保护并继续监控：持有"},
      {{{"动作", "CANCEL_PENDING"}, {"决策原因", "过期"}}, "建议撤销失效挂单：过期"},
      {{{"action", "SOMETHING"}}, "等待仓位管理复核"},
      {{{"action", "HOLD"}, {"confidence", 150}}, "维持保护并继续监控（信心100%）"},
      {{{"action", "HOLD"}, {"confidence", "72.6"}}, "维持保护并继续监控（信心73%）"},
      {{{"action", "HOLD"}, {"confidence", 0}}, "维持保护并继续监控"},
      {{{"action", "HOLD"}, {"confidence", "high"}}, "维持保护并继续监控"},
  };
  for (const Case& c : cases) EXPECT_EQ(ai4_summary_text(c.record, "fb"), c.expected) << c.record.dump();
}

// Writes the file and then sets its modification time, so a test decides which file is newest
// regardless of the order of creation. The epoch goes through system_clock and from_sys because
// the file clock may count from a different starting point.
void touch(const fs::path& path, const std::string& text, double epoch) {
  testing::write_text(path, text);
  const auto sys = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(epoch)));
  fs::last_write_time(path, std::chrono::file_clock::from_sys(sys));
}

TEST(AiSnapshotFiles, NewestFileTimeLooksBelowTheFolder) {
  testing::TempDir dir;
  // No folder given, a missing folder and a folder without files all give null, so a caller does
  // not have to tell them apart.
  EXPECT_TRUE(latest_file_time(std::nullopt).is_null());
  EXPECT_TRUE(latest_file_time(dir / "missing").is_null());
  fs::create_directories(dir / "logs");
  EXPECT_TRUE(latest_file_time(dir / "logs").is_null()) << "no file";
  touch(dir / "logs/a.json", "{}", 1767000000);
  // One hour newer than a.json and one level down, so a search that skipped subfolders would
  // return the wrong time. The comparison further on allows one second of difference.
  touch(dir / "logs/deep/b.json", "{}", 1767003600);
  const Json newest = latest_file_time(dir / "logs");
  ASSERT_TRUE(newest.is_string());
  const auto parsed = foundation::parse_iso_time(newest.get<std::string>());
  ASSERT_TRUE(parsed);
  EXPECT_NEAR(*parsed, 1767003600, 1.0);
}

TEST(AiSnapshotFiles, NewestAi3RecordOfEachMode) {
  testing::TempDir dir;
  const fs::path trader = dir / "trader/ai3", hybrid = dir / "hybrid", rolling = dir / "mart/rolling";
  touch(trader / "old.txt", R"({"summary": "old"})", 1767000000);
  touch(trader / "new.txt", "\xEF\xBB\xBF{\"summary\": \"new\"}", 1767000100);
  // This file and the one in the subfolder are newer than new.txt and must still be ignored: the
  // trader mode reads .txt files directly in its folder.
  touch(trader / "newer.json", R"({"summary": "other extension"})", 1767000200);
  touch(trader / "sub/newest.txt", R"({"summary": "subfolder"})", 1767000300);
  touch(hybrid / "ai3/a.json", R"({"summary": "hybrid"})", 1767000000);
  touch(rolling / "z.json", R"({"summary": "older by time"})", 1767000000);
  // Newest by time although its name sorts first. Since it cannot be parsed, the martingale mode
  // reports a read failure rather than falling back to the older z.json.
  touch(rolling / "a.json", "{broken", 1767000500);

  struct Case {
    const char* name;
    AiSnapshotPlan plan;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"trader: newest .txt of the folder, BOM accepted", AiSnapshotPlan::trader(trader), {{"summary", "new"}}},
      {"trader without folder", AiSnapshotPlan::trader(std::nullopt), {{"状态", "尚无交易员模式AI3复盘"}}},
      {"trader empty folder", AiSnapshotPlan::trader(dir / "none"), {{"状态", "尚无交易员模式AI3复盘"}}},
      {"hybrid", AiSnapshotPlan::hybrid(hybrid), {{"summary", "hybrid"}}},
      {"hybrid without scope", AiSnapshotPlan::hybrid(std::nullopt), {{"状态", "尚无AI3复盘"}}},
      {"martingale newest is unreadable",
       AiSnapshotPlan::martingale(dir / "a1", dir / "a2", dir / "a4", rolling),
       {{"状态", "AI3日志读取失败"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_latest_ai3_log(c.plan), c.expected) << c.name;

  // An unreadable trader log gives the same text as having no log, unlike the martingale case
  // above, which has its own failure message.
  AiSnapshotPlan broken_trader = AiSnapshotPlan::trader(dir / "bt");
  touch(dir / "bt/x.txt", "not json", 1767000000);
  EXPECT_EQ(read_latest_ai3_log(broken_trader), (Json{{"状态", "尚无交易员模式AI3复盘"}}));

  const Json hybrid_snapshot = build_ai_snapshot(AiSnapshotPlan::hybrid(hybrid));
  EXPECT_TRUE(hybrid_snapshot["times"]["ai1"].is_null()) << "no ai1 folder";
  EXPECT_TRUE(hybrid_snapshot["times"]["ai3"].is_string());
  EXPECT_EQ(hybrid_snapshot["ai3"]["summary"], "hybrid");
  // Without a scope the four role keys are still present and hold null, so a reader can index
  // times without checking for each role. A trader snapshot differs, as it has no times key at
  // all.
  const Json none = build_ai_snapshot(AiSnapshotPlan::hybrid(std::nullopt));
  for (const char* role : {"ai1", "ai2", "ai3", "ai4"}) EXPECT_TRUE(none["times"][role].is_null()) << role;
  EXPECT_FALSE(build_ai_snapshot(AiSnapshotPlan::trader(trader)).contains("times")) << "the trader keeps its own times";
  const Json mart = build_ai_snapshot(AiSnapshotPlan::martingale(dir / "a1", dir / "a2", dir / "a4", rolling));
  EXPECT_TRUE(mart["times"]["ai3"].is_string()) << "the rolling folder gives the AI3 time";
}

// A build that waits until the test lets it finish.
class GatedBuild {
 public:
  Json operator()(const AiSnapshotPlan& plan) {
    std::unique_lock lock(mutex_);
    ++started_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_ > 0; });
    --open_;
    // Stands for a build that found nothing, so the test can check that the earlier snapshot is
    // kept.
    if (plan.mode == "empty") return Json::object();
    return Json{{"ai3", {{"mode", plan.mode}}}};
  }
  void release() {
    std::lock_guard lock(mutex_);
    ++open_;
    cv_.notify_all();
  }
  void wait_started(int n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return started_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int started_ = 0, open_ = 0;
};

TEST(AiSummarySnapshotWorker, OneAtATimeAndFiveSecondsApart) {
  foundation::ManualClock clock(1767000000.0);
  GatedBuild gate;
  std::atomic<int> published{0};
  // The callbacks refer to the gate and the counter, which are declared first and so outlive the
  // snapshot. The counter is atomic because the build and what follows it can run outside the
  // test's own thread.
  AiSummarySnapshot snapshot(clock, [&](const AiSnapshotPlan& p) { return gate(p); }, [&] { ++published; });
  int plans = 0;
  auto plan = [&](std::string mode) {
    // Counts how often the plan is really asked for. The mode is copied into the inner lambda,
    // since the argument is gone by the time schedule calls it.
    return [&plans, mode] {
      ++plans;
      return AiSnapshotPlan{.mode = mode};
    };
  };
  EXPECT_EQ(snapshot.latest_ai3(), (Json{{"状态", "尚无AI3复盘"}})) << "before the first snapshot";
  ASSERT_TRUE(snapshot.schedule(plan("hybrid")));
  // Waits until the build has begun, so the busy check and the refused second call happen while
  // the first build is certain to be blocked.
  gate.wait_started(1);
  EXPECT_TRUE(snapshot.busy());
  EXPECT_FALSE(snapshot.schedule(plan("hybrid"))) << "one at a time";
  EXPECT_EQ(plans, 1) << "the plan is taken only when a worker starts";
  gate.release();
  snapshot.wait_idle();
  EXPECT_EQ(published.load(), 1);
  EXPECT_EQ(snapshot.latest_ai3(), (Json{{"mode", "hybrid"}}));

  clock.advance(4.9);
  EXPECT_FALSE(snapshot.schedule(plan("martingale"))) << "less than 5 s after the last finished";
  // Brings the total to 5.0 seconds since the last build finished. The limit itself is enough; it
  // does not have to be exceeded.
  clock.advance(0.1);
  ASSERT_TRUE(snapshot.schedule(plan("empty")));
  gate.release();
  snapshot.wait_idle();
  EXPECT_EQ(snapshot.latest_ai3(), (Json{{"mode", "hybrid"}})) << "an empty build keeps the previous snapshot";
  // An empty build does not notify either, so a listener is not told to redraw unchanged data.
  EXPECT_EQ(published.load(), 1);

  clock.advance(5);
  ASSERT_TRUE(snapshot.schedule(plan("martingale")));
  gate.release();
  snapshot.wait_idle();
  EXPECT_EQ(snapshot.latest_ai3(), (Json{{"mode", "martingale"}}));
  // Five calls were made and two refused, one for overlap and one for spacing; the refused ones
  // did not ask for a plan.
  EXPECT_EQ(plans, 3);
}

}  // namespace
}  // namespace qv::operator_ui
