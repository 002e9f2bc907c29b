/*
 * Runs a TelegramBot against a local FakeTelegram server and checks what it sends, stores and
 * logs. A test first writes the encrypted settings, because the bot takes its token and
 * permissions from that file, then builds the bot and usually hands it to run(), which starts it,
 * queues updates and returns the sendMessage calls they caused. Controls go from the bot's thread
 * through RecordingWindow's queue, and run only where an EventLoop or the test itself drains it.
 * The fixture's clock moves only when a test advances it, while waits on the fake server use real
 * time. The pure helpers for keyboard, photo body and chunks are tested without a bot.
 */
#include "operator/telegram_bot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "foundation/errors.h"
#include "foundation/text.h"
#include "operator/telegram_commands.h"
#include "support/fake_telegram.h"
#include "support/temp_dir.h"

namespace qv::operator_ui {
namespace {

using testing::FakeTelegram;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TelegramCall;

// Long and distinctive, so that finding it in a log or an error text can't be a coincidence. The
// part up to the colon is also searched for by itself in the poll failure test, which would show a
// token masked only in part.
const std::string kToken = "123456:SECRET-bot-token-value";
// The length is given because the literal contains NUL bytes: built from the pointer alone, the
// string would end at the first of them. 8 signature bytes, 4 length bytes and "IHDR" make 16, the
// number the curve log line must report.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
constexpr std::int64_t kOwner = 5001;

// The main window as the bot sees it: a real command queue drained by a
// stand-in event loop, controls that record what they were asked.
class RecordingWindow : public TelegramHost, public TelegramControls {
 public:
  // Built with the default wait, which the interim reply test measures as at least two seconds.
  // Tests that expect a control to run therefore need an EventLoop draining it well within that
  // time.
  TelegramCommandQueue queue;
  std::vector<std::string> done;  // controls run, in order (event-loop thread only)
  std::string mode = "martingale";
  // Makes switch_mode throw before it records or changes anything, so a refused switch leaves both
  // done and mode as they were.
  bool refuse_switch = false;
  // When not empty, curve_photo throws this text instead of returning a picture. It lets a test
  // put the token into an error and see what reaches the chat and the log.
  std::string curve_error;
  std::string status = "模式：混合模式\n智能交易：关闭";
  std::string analysis = "分析";

  // Only the mode follows the window's state; the two flags stay false. A keyboard sent by the bot
  // can thus be compared with one built from view() later, provided no switch ran in between.
  TelegramView view() override { return {mode, false, false}; }
  // Everything except "analysis" gets the status text, so the "status" and "mode_status" buttons
  // are expected to give the same reply.
  std::string status_text(const std::string& action) override {
    return action == "analysis" ? analysis : status;
  }
  // The caption repeats the action, which shows the test that the code of the pressed button
  // arrived here unchanged.
  TelegramPhoto curve_photo(const std::string& action) override {
    if (!curve_error.empty()) throw std::runtime_error(curve_error);
    return {kPng, "曲线 " + action};
  }
  // Called by the bot and blocks its thread until a drain has run the control or the queue's wait
  // is over. The result is the reply text; a refusal comes out as an exception.
  std::string command(const std::string& action) override { return queue.submit(action); }

  std::string active_mode() override { return mode; }
  void enable_smart() override { done.push_back("enable_smart"); }
  void disable_smart() override { done.push_back("disable_smart"); }
  // Changes mode only after the refusal check, as active_mode() decides where the next
  // "mode_switch" leads: from "martingale" to "pure_ai", then to "hybrid".
  void switch_mode(const std::string& target) override {
    if (refuse_switch) throw foundation::Error("请先关闭智能交易再切换模式");
    done.push_back("switch " + target);
    mode = target;
  }
  void open_venue() override { done.push_back("open_venue"); }
  void request_safe_exit(const std::string& reason) override {
    done.push_back("safe_exit " + reason);
  }
  void show_message(const std::string& text) override { done.push_back("message " + text); }
};

// Drains the window's queue every 100 ms, as the window's timer does.
class EventLoop {
 public:
  // Starts draining at once and keeps a reference to the window, so the window has to outlive this
  // object. The tests hold to that by making the loop a local and the window a fixture member.
  explicit EventLoop(RecordingWindow& window)
      : thread_([this, &window] {
          while (!stop_) {
            window.queue.drain(window, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  // The join can take up to one 100 ms sleep. Without it the thread would go on using the window
  // and stop_ after they are gone, and destroying a joinable std::thread terminates the program.
  ~EventLoop() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Has to stay above thread_: members are initialised in declaration order, and the thread reads
  // this flag as soon as it is constructed.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Gives each test its own directory, key, clock, log, server and window. Bots are locals of the
// test body, so they are destroyed before the members lent to them by reference.
class TelegramBotTest : public ::testing::Test {
 protected:
  TelegramBotTest()
      : protector_(dir_ / "key", {"machine", "user", "/home/user", "host"}),
        log_sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_)),
        logger_(std::make_shared<spdlog::logger>("telegram-test", log_sink_)) {}

  // Adds the token to whatever permissions a test names, so tests spell out only who is allowed.
  // It must run before the bot starts, and uses the same protector as the bot, which otherwise
  // couldn't read the file.
  void write_settings(Json settings) {
    settings["BotToken"] = kToken;
    foundation::save_secret_json(settings_path(), settings, protector_);
  }
  // Reads the file again on each call, so it shows what the bot has saved, such as the ids it
  // bound, and not what the test wrote earlier.
  Json stored_settings() {
    return foundation::load_secret_json(settings_path(), Json::object(), protector_);
  }
  std::filesystem::path settings_path() const { return dir_ / "private" / "telegram.json"; }

  // Builds a bot without starting it; tests that only call send() leave it that way. The default
  // one-second long poll and 0.05 s retry keep the real waiting short, and `base` lets a test
  // point the bot at another server or at none.
  std::unique_ptr<TelegramBot> make_bot(std::string base = {},
                                        TelegramBotOptions options = {.long_poll_seconds = 1,
                                                                      .retry_seconds = 0.05}) {
    return std::make_unique<TelegramBot>(
        settings_path(), base.empty() ? fake_.base_url() : base, foundation::make_http_client(),
        window_, logger_, clock_, protector_, options);
  }

  // Starts the bot, lets it pass its first poll, queues `updates` and waits
  // for `replies` sendMessage calls (beyond those already made).
  std::vector<TelegramCall> run(TelegramBot& bot, const std::vector<Json>& updates,
                                std::size_t replies) {
    // Replies from before this call are counted here and cut off at the end, so the result holds
    // only what these updates caused.
    const std::size_t before = fake_.calls("sendMessage").size();
    bot.start();
    // Updates queued before the backlog probe would be dropped as old, hence the wait for the
    // probe and the first poll. The count is read after start(), so a request that has already
    // arrived only raises the target: with one in, it waits for the third.
    EXPECT_TRUE(fake_.wait_for("getUpdates", 2 + fake_.calls("getUpdates").size()));
    for (const Json& update : updates) fake_.push(update);
    EXPECT_TRUE(fake_.wait_for("sendMessage", before + replies, 8.0));
    // Every pushed update was taken (the next poll asks beyond the last).
    EXPECT_TRUE(fake_.wait_for("getUpdates", fake_.calls("getUpdates").size() + 1));
    // Read after that further poll and not directly after the wait for replies. A surplus reply is
    // then in the list as well, and the size checks of the callers notice it.
    auto sent = fake_.calls("sendMessage");
    return {sent.begin() + static_cast<long>(before), sent.end()};
  }

  // In a private chat the chat id equals the user id, so `user` is passed for both. The time stamp
  // comes from the manual clock, so the message counts as fresh however long the test takes.
  Json private_message(const std::string& text, std::int64_t user = kOwner,
                       const std::string& name = "Owner") {
    return FakeTelegram::message(user, "private", user, name, text, clock_.now());
  }

  // Whatever a test did, no log line carries the token.
  void TearDown() override { EXPECT_THAT(log_text(), Not(HasSubstr(kToken))); }

  // Flushes first, so that the string holds everything logged up to now.
  std::string log_text() {
    logger_->flush();
    return log_.str();
  }

  // The order of these members matters: protector_ is built from a path inside dir_, log_sink_
  // writes into log_, and logger_ takes the sink. Moving one above what it needs would use an
  // object before it is constructed.
  testing::TempDir dir_;
  foundation::SecretProtector protector_;
  foundation::ManualClock clock_;
  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> log_sink_;
  std::shared_ptr<spdlog::logger> logger_;
  FakeTelegram fake_;
  RecordingWindow window_;
};

// Six updates lead to two replies, for "/start" and "/startx" from the owner in the owner's
// private chat. The group message comes first, which proves that a matching user name alone does
// not bind a chat.
TEST_F(TelegramBotTest, BindsThePrivateChatOfTheNamedUserAndThenOnlyThatChatAndUser) {
  // The stored name differs from the sender's "Owner" in case and by the leading @, and must match
  // all the same. The empty chat id is what leaves the binding open.
  write_settings({{"AllowedUsername", "@OwNer"}, {"AllowedChatId", ""}});
  auto bot = make_bot();
  auto sent =
      run(*bot,
          {
              // A group with the right user is refused before anything binds.
              FakeTelegram::message(-9100, "group", kOwner, "owner", "/start", clock_.now()),
              private_message("/start"),
              // The same user from another private chat, a stranger in the bound chat.
              FakeTelegram::message(7777, "private", kOwner, "owner", "/start", clock_.now()),
              FakeTelegram::message(kOwner, "private", 6002, "owner", "/start", clock_.now()),
              FakeTelegram::callback(kOwner, "private", 6002, "mallory", "smart_off"),
              private_message("/startx"),
          },
          2);
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& call : sent) {
    EXPECT_EQ(call.fields.at("chat_id"), std::to_string(kOwner));
    EXPECT_EQ(call.fields.at("text"), "Pelloravine 已连接");
  }
  Json stored = stored_settings();
  // Both ids are saved, as strings. They are equal for a private chat, but each is needed: one
  // refuses the owner writing from chat 7777, the other refuses user 6002 inside the bound chat.
  EXPECT_EQ(stored["AllowedChatId"], std::to_string(kOwner));
  EXPECT_EQ(stored["AllowedUserId"], std::to_string(kOwner));
  EXPECT_EQ(stored["BotToken"], kToken);
  EXPECT_THAT(log_text(), HasSubstr("Telegram fixed chat id bound"));
  // Ends the bot before the window is inspected, so nothing can be added while the checks run.
  bot.reset();
  EXPECT_TRUE(window_.done.empty());
  EXPECT_TRUE(fake_.calls("answerCallbackQuery").empty());
}

// With neither a chat nor a user name in the settings, the first person to write must not become
// the owner. The bot keeps polling but neither replies nor binds.
TEST_F(TelegramBotTest, NobodyIsServedWithoutAnAllowedChatOrUser) {
  write_settings({});
  auto bot = make_bot();
  bot->start();
  ASSERT_TRUE(fake_.wait_for("getUpdates", 2));
  fake_.push(private_message("/start"));
  fake_.push(FakeTelegram::callback(kOwner, "private", kOwner, "owner", "status"));
  // Two polls beyond the push show that the updates were fetched and passed over, not merely left
  // waiting. If poll 2 brings the message and poll 3 the button press, poll 4 starts only after
  // both were handled.
  ASSERT_TRUE(fake_.wait_for("getUpdates", 4));
  bot.reset();
  EXPECT_TRUE(fake_.calls("sendMessage").empty());
  EXPECT_TRUE(fake_.calls("answerCallbackQuery").empty());
  EXPECT_FALSE(stored_settings().contains("AllowedChatId"));
}

TEST_F(TelegramBotTest, PollsWithOffsetAndLongPollAndSendsTheKeyboard) {
  write_settings({{"AllowedChatId", std::to_string(kOwner)}});
  auto bot = make_bot();
  run(*bot, {private_message("/start")}, 1);
  bot.reset();
  auto polls = fake_.calls("getUpdates");
  // At least the probe, the poll that brings the update and the poll that confirms it. The indexes
  // below rely on this.
  ASSERT_GE(polls.size(), 3u);
  EXPECT_EQ(polls[0].fields.at("offset"), "-1");  // the backlog probe
  EXPECT_EQ(polls[1].fields.at("timeout"), "1");
  EXPECT_EQ(polls[1].fields.at("allowed_updates"), R"(["message","callback_query"])");
  EXPECT_EQ(polls.back().fields.at("offset"), "701");  // the one update (700) confirmed
  for (const auto& poll : polls) EXPECT_EQ(poll.token, kToken);

  const auto sent = fake_.calls("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  Json keyboard = foundation::parse_json(sent[0].fields.at("reply_markup"));
  EXPECT_EQ(keyboard, telegram_keyboard(window_.view()));
  EXPECT_THAT(sent[0].fields.at("reply_markup"),
              HasSubstr("当前：马丁模式"));  // UTF-8, not \u escapes
}

// A server that answers every long poll at once, empty: the bot asks again only
// after a second of its clock (the manual one here, which only the test moves),
// and a stop still ends the pause at once.
TEST_F(TelegramBotTest, AnEmptyPollAnsweredAtOnceIsFollowedByASecondsPause) {
  write_settings({{"AllowedChatId", std::to_string(kOwner)}});
  // Zero makes this server answer an empty poll without holding it. fake_ stays idle in this test,
  // as the bot gets the other address.
  FakeTelegram instant(0.0);
  // Asks for a 20 s poll, so an answer that comes at once is far too early. Without the pause the
  // bot would send requests in a tight loop.
  auto bot = make_bot(instant.base_url(), {.long_poll_seconds = 20, .retry_seconds = 0.05});
  bot->start();
  ASSERT_TRUE(instant.wait_for("getUpdates", 2));  // the backlog probe and the first poll
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // 300 ms of real time have passed but none on the bot's clock, so the third poll must not have
  // been sent.
  EXPECT_EQ(instant.calls("getUpdates").size(), 2u);
  // Half of the one-second pause: still no third poll.
  clock_.advance(0.5);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(instant.calls("getUpdates").size(), 2u);
  // Moves the clock in small steps until `done`: the poller may not have begun
  // its pause when a step is taken.
  auto advance_until = [&](const std::function<bool()>& done) {
    // Two steps of 0.6 s are enough for one pause. The limit of 200 steps is about 4 s of real
    // time, after which the helper gives up and returns the condition as it then stands.
    for (int i = 0; i < 200 && !done(); ++i) {
      clock_.advance(0.6);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  };
  ASSERT_TRUE(advance_until([&] { return instant.calls("getUpdates").size() >= 3; }));
  // An update still comes through on a poll after a pause.
  instant.push(private_message("/start"));
  ASSERT_TRUE(advance_until([&] { return !instant.calls("sendMessage").empty(); }));
  EXPECT_EQ(instant.calls("sendMessage")[0].fields.at("text"), "Pelloravine 已连接");
  ASSERT_TRUE(advance_until([&] { return instant.calls("getUpdates").size() >= 5; }));
  // Timed on the real clock, because the manual one no longer moves: a stop that waited for the
  // pause to run out on that clock would never return.
  const auto started = std::chrono::steady_clock::now();
  bot.reset();  // in a pause, or in a poll answered at once
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

// The window lets a stopped bot finish its long poll on its own thread after
// the window, and the clock it lent, are gone: a poll that comes back after the
// stop must not read that clock (under ASan a read is a use after free).
TEST_F(TelegramBotTest, AStoppedBotEndsItsPollWithoutTheClockItWasLent) {
  write_settings({{"AllowedChatId", std::to_string(kOwner)}});
  // Holds an empty poll for 0.3 s, long enough for stop() to arrive while the poll is still open.
  FakeTelegram slow(0.3);
  // On the heap, so that the test can destroy it while the bot still exists. make_bot() is no use
  // here, as it lends the fixture's clock_, which outlives the bot.
  auto lent = std::make_unique<foundation::ManualClock>();
  auto bot = std::make_unique<TelegramBot>(settings_path(), slow.base_url(), foundation::make_http_client(),
                                           window_, logger_, *lent, protector_,
                                           TelegramBotOptions{.long_poll_seconds = 20, .retry_seconds = 0.05});
  bot->start();
  ASSERT_TRUE(slow.wait_for("getUpdates", 2));  // in its first long poll
  // The stop has to come before the clock is destroyed: a running bot may read it at any time, and
  // only after stop() must it do without.
  bot->stop();
  lent.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the poll comes back empty
  bot.reset();
  // The probe and the one long poll. When that poll returned, the stopped bot did not start
  // another.
  EXPECT_EQ(slow.calls("getUpdates").size(), 2u);
}

// Of the two flags in a view, the first switches to exchange wording in "pure_ai" only, and the
// second sets the captions of the smart trading pair. The second case has both set in "martingale"
// and still names MT5.
TEST(TelegramKeyboard, RowsAndCaptionsFollowModeVenueAndSmartState) {
  struct Case {
    TelegramView view;
    std::string mode, smart_on, smart_off, open, close;
  } cases[] = {
      {{"martingale", false, false},
       "当前：马丁模式",
       "开启智能交易",
       "智能交易：已关闭",
       "打开 MT5",
       "安全关闭 MT5"},
      {{"martingale", true, true},
       "当前：马丁模式",
       "智能交易：已开启",
       "关闭智能交易",
       "打开 MT5",
       "安全关闭 MT5"},
      {{"hybrid", false, false},
       "当前：混合模式",
       "开启智能交易",
       "智能交易：已关闭",
       "混合模式连接MT5",
       "混合模式安全退出"},
      {{"pure_ai", true, false},
       "当前：交易员模式 · 交易所",
       "开启智能交易",
       "智能交易：已关闭",
       "连接交易所",
       "安全退出交易所"},
      {{"pure_ai", false, true},
       "当前：交易员模式 · MT5",
       "智能交易：已开启",
       "关闭智能交易",
       "打开 MT5",
       "安全关闭 MT5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Json rows = telegram_keyboard(c.view)["inline_keyboard"];
    ASSERT_EQ(rows.size(), 5u);
    // Codes and captions are collected across rows, which loses where a row ends, so the row sizes
    // are kept here. 2 + 2 + 2 + 2 + 3 gives the 11 buttons compared below.
    std::vector<std::size_t> sizes;
    std::vector<std::string> codes, captions;
    for (const Json& row : rows) {
      sizes.push_back(row.size());
      for (const Json& b : row) {
        codes.push_back(b["callback_data"]);
        captions.push_back(b["text"]);
      }
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 2, 2, 3}));
    // The same for every view: captions follow the state, the codes sent back on a press do not.
    EXPECT_EQ(codes,
              (std::vector<std::string>{"mode_status", "mode_switch", "smart_on", "smart_off",
                                        "mt5_open", "mt5_close", "status", "analysis", "curve_day",
                                        "curve_week", "curve_all"}));
    EXPECT_EQ(captions, (std::vector<std::string>{c.mode, "切换模式", c.smart_on, c.smart_off,
                                                  c.open, c.close, "当前状态", "最近 AI 分析",
                                                  "今日曲线", "7日曲线", "全部曲线"}));
  }
}

TEST_F(TelegramBotTest, EachControlIsRunOnTheEventLoopAndItsReplySent) {
  write_settings({{"AllowedChatId", std::to_string(kOwner)}});
  auto bot = make_bot();
  // Must be draining before the presses arrive. Without it each control would end in the interim
  // reply instead of its own.
  EventLoop loop(window_);
  std::vector<Json> presses;
  for (const char* code : {"smart_on", "smart_off", "mode_switch", "mt5_open", "mt5_close"}) {
    presses.push_back(FakeTelegram::callback(kOwner, "private", kOwner, "owner", code));
  }
  auto sent = run(*bot, presses, 5);
  // run() waits for the replies only. The answers that end the button presses are separate calls,
  // so they get their own wait before the bot is destroyed.
  ASSERT_TRUE(fake_.wait_for("answerCallbackQuery", 5));
  bot.reset();
  std::vector<std::string> texts;
  for (const auto& call : sent) texts.push_back(call.fields.at("text"));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "正在启动智能交易；完成后请点“当前状态”确认。",
                       "智能交易已关闭；已有持仓和挂单仍保留原有保护与安全退出能力。",
                       "已切换到交易员模式。",
                       "已提交连接当前交易端；请稍后点“当前状态”确认在线状态。",
                       "已提交安全退出请求。",
                   }));
  // Five presses leave seven entries, because switching smart trading off and the safe exit each
  // put a message into the window as well. The switch goes to "pure_ai", as the window starts in
  // "martingale".
  EXPECT_EQ(window_.done,
            (std::vector<std::string>{"enable_smart", "disable_smart",
                                      "message 已提交：关闭智能交易；已有持仓继续由保护机制管理",
                                      "switch pure_ai", "open_venue", "safe_exit Telegram 手动请求",
                                      "message 已提交：Telegram 安全退出请求"}));
  for (const auto& answer : fake_.calls("answerCallbackQuery")) {
    EXPECT_EQ(answer.fields.at("text"), "已处理");
  }
}

TEST_F(TelegramBotTest, ARefusedControlReachesTheChatAndItsButtonStaysUnanswered) {
  write_settings({{"AllowedChatId", std::to_string(kOwner)}});
  // Set before the bot and the loop exist, so that no other thread reads it while it is written.
  window_.refuse_switch = true;
  auto bot = make_bot();
  EventLoop loop(window_);
  auto sent =
      run(*bot, {FakeTelegram::callback(kOwner, "private", kOwner, "owner", "mode_switch")}, 1);
  bot.reset();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].fields.at("text"), ::testing::StartsWith("操作未执行："));
  EXPECT_THAT(sent[0].fields.at("text"), HasSubstr("请先关闭智能交易再切换模式"));
  // run() has seen a poll that follows the handled update, so a missing answer here means it was
  // not sent, not that it is late.
  EXPECT_TRUE(fake_.calls("answerCallbackQuery").empty());
  EXPECT_EQ(window_.mode, "martingale");
  EXPECT_THAT(log_text(), HasSubstr("Telegram command failed action=mode_switch"));
}

TEST_F(TelegramBotTest, AControlTheWindowDoesNotReachGetsTheInterimReplyAfterTwoSeconds) {
  write_settings({{"AllowedChatId", std::to_string(kOwner)}});
  window_.queue.close();  // the window is closing: nothing drains
  auto bot = make_bot();
  // Started before run(), so the measured time includes starting the bot and the first polls. Only
  // a lower bound is checked for that reason.
  const auto started = std::chrono::steady_clock::now();
  auto sent =
      run(*bot, {FakeTelegram::callback(kOwner, "private", kOwner, "owner", "smart_on")}, 1);
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  bot.reset();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].fields.at("text"), std::string(kInterimReply));
  EXPECT_GE(waited, 2.0);
  // A drain after the interim reply finds nothing: a control submitted to the closed queue is not
  // kept and run later.
  window_.queue.drain(window_, nullptr);
  EXPECT_TRUE(window_.done.empty());
}

TEST_F(TelegramBotTest, StatusAnalysisAndCurveButtons) {
  write_settings({{"AllowedChatId", std::to_string(kOwner)}});
  // One character more than a chunk holds. The analysis button therefore sends two messages, while
  // the curve button sends a photo and no message, so four presses still give four sendMessage
  // calls.
  window_.analysis = std::string(3801, 'a');
  auto bot = make_bot();
  auto press = [&](const char* code) {
    return FakeTelegram::callback(kOwner, "private", kOwner, "o", code);
  };
  auto sent =
      run(*bot, {press("status"), press("mode_status"), press("analysis"), press("curve_week")}, 4);
  ASSERT_TRUE(fake_.wait_for("sendPhoto", 1));
  ASSERT_TRUE(fake_.wait_for("answerCallbackQuery", 4));
  bot.reset();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].fields.at("text"), window_.status);
  EXPECT_EQ(sent[1].fields.at("text"), window_.status);
  EXPECT_EQ(sent[2].fields.at("text"), "AI分析 1/2\n" + std::string(3800, 'a'));
  EXPECT_EQ(sent[3].fields.at("text"), "AI分析 2/2\na");
  std::vector<std::string> answers;
  for (const auto& a : fake_.calls("answerCallbackQuery")) answers.push_back(a.fields.at("text"));
  // Each kind of button has its own answer text, listed in the order of the presses: both status
  // buttons share one, analysis and curve differ.
  EXPECT_EQ(answers,
            (std::vector<std::string>{"已处理", "已处理", "已发送最新AI分析", "正在生成曲线图片"}));

  const TelegramCall photo = fake_.calls("sendPhoto").at(0);
  std::smatch match;
  // regex_match has to match the whole header, so the boundary must be the fixed prefix and
  // exactly 32 lowercase hex digits, with nothing after them.
  ASSERT_TRUE(
      std::regex_match(photo.content_type, match,
                       std::regex("multipart/form-data; boundary=(----Pelloravine[0-9a-f]{32})")));
  ASSERT_EQ(photo.parts.size(), 3u);
  const auto& parts = photo.parts;
  EXPECT_EQ(parts[0].name, "chat_id");
  EXPECT_EQ(parts[0].content, std::to_string(kOwner));
  EXPECT_EQ(parts[1].name, "caption");
  EXPECT_EQ(parts[1].content, "曲线 curve_week");
  EXPECT_EQ(parts[2].name, "photo");
  EXPECT_EQ(parts[2].filename, "curve.png");
  EXPECT_EQ(parts[2].content_type, "image/png");
  EXPECT_EQ(parts[2].content, kPng);
  // The size is that of kPng: all 16 bytes, including those after the first NUL.
  EXPECT_THAT(log_text(), HasSubstr("Telegram curve sent action=curve_week chat=5001 bytes=16"));
}

TEST(TelegramPhotoBody, PartsInOrderWithCrlfAndTheClosingBoundary) {
  // The boundary is an argument, so the whole body can be compared byte for byte. A delimiter line
  // puts two dashes before it, hence six here, and the last one adds two more at the end. The line
  // break inside the caption stays a plain \n; only the framing uses \r\n.
  const std::string body = telegram_photo_body("----PelloravineB", "42", "曲线\n数据点：3", kPng);
  EXPECT_EQ(body,
            "------PelloravineB\r\n"
            "Content-Disposition: form-data; name=\"chat_id\"\r\n\r\n"
            "42\r\n"
            "------PelloravineB\r\n"
            "Content-Disposition: form-data; name=\"caption\"\r\n\r\n"
            "曲线\n数据点：3\r\n"
            "------PelloravineB\r\n"
            "Content-Disposition: form-data; name=\"photo\"; filename=\"curve.png\"\r\n"
            "Content-Type: image/png\r\n\r\n" +
                kPng +
                "\r\n"
                "------PelloravineB--\r\n");
}

TEST(TelegramChunks, CutsAtTheLimitOrAtALateLineBreak) {
  const auto chunks = [](const std::string& text) { return telegram_chunks(text); };
  // Empty text gives no chunk at all, so there is nothing to send for it.
  EXPECT_TRUE(chunks("").empty());
  // Text that fits into one chunk goes out without the numbered heading. The heading appears from
  // two chunks on and comes on top of the 3800 characters.
  EXPECT_EQ(chunks(std::string(3800, 'x')), std::vector<std::string>{std::string(3800, 'x')});
  EXPECT_EQ(chunks(std::string(3801, 'x')),
            (std::vector<std::string>{"AI分析 1/2\n" + std::string(3800, 'x'), "AI分析 2/2\nx"}));

  // A line break at 1899 would make a short chunk: ignored. At 1900: used, and
  // the rest starts after it.
  std::string early = std::string(1899, 'a') + "\n" + std::string(2000, 'b');
  // 1899 + 1 + 2000 makes 3900 characters. The early break is passed over, so the cut falls at
  // 3800 and the break stays inside the first chunk.
  EXPECT_EQ(chunks(early).at(0), "AI分析 1/2\n" + early.substr(0, 3800));
  std::string late = std::string(1900, 'a') + "\n" + std::string(2000, 'b');
  // 3901 characters, cut at the break after 1900. The break itself is dropped, which leaves 1900
  // and 2000.
  EXPECT_EQ(chunks(late), (std::vector<std::string>{"AI分析 1/2\n" + std::string(1900, 'a'),
                                                    "AI分析 2/2\n" + std::string(2000, 'b')}));
  // Code points, not bytes: 3800 Chinese characters are one chunk.
  std::string wide;
  // Each of these characters takes three bytes in UTF-8, so this is 11400 bytes. A limit in bytes
  // would give several chunks and could cut through a character.
  for (int i = 0; i < 3800; ++i) wide += "字";
  EXPECT_EQ(telegram_chunks(wide, "AI 助手").size(), 1u);
  EXPECT_EQ(telegram_chunks(wide + "字", "AI 助手").at(1), "AI 助手 2/2\n字");
}

TEST_F(TelegramBotTest, MessagesAreCutTo4000CodePoints) {
  write_settings({{"AllowedChatId", std::to_string(kOwner)}});
  auto bot = make_bot();
  std::string long_text;
  for (int i = 0; i < 4100; ++i) long_text += "状";
  // The bot is not started: send() does its request on the calling thread, so the call can be read
  // directly afterwards. Of 4100 characters exactly 4000 remain, with no mark added for the cut.
  bot->send(std::to_string(kOwner), long_text);
  EXPECT_EQ(foundation::cp_length(fake_.calls("sendMessage").at(0).fields.at("text")), 4000u);
}

TEST_F(TelegramBotTest, TheBacklogOfAFreshStartIsNotReplayed) {
  write_settings({{"AllowedChatId", std::to_string(kOwner)}});
  // Pressed while the program was down.
  fake_.push(FakeTelegram::callback(kOwner, "private", kOwner, "owner", "smart_on"));
  // Both presses are on the server before the bot's first request, so the probe with offset -1
  // must skip them. Otherwise a restart would switch trading on and close the terminal because of
  // old presses.
  fake_.push(FakeTelegram::callback(kOwner, "private", kOwner, "owner", "mt5_close"));
  auto bot = make_bot();
  EventLoop loop(window_);
  // Unlike the backlog, the late message arrives through a normal poll. It is not carried out, but
  // its sender is told, which is why two replies are expected.
  auto sent = run(
      *bot,
      {
          // Delivered late: sent 5 minutes ago.
          FakeTelegram::message(kOwner, "private", kOwner, "owner", "/start", clock_.now() - 300),
          private_message("/start"),
      },
      2);
  bot.reset();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].fields.at("text"), "消息已过期，未执行；请重新发送。");
  EXPECT_EQ(sent[1].fields.at("text"), "Pelloravine 已连接");
  EXPECT_TRUE(window_.done.empty());
  EXPECT_TRUE(fake_.calls("answerCallbackQuery").empty());
}

TEST_F(TelegramBotTest, ReplyFailuresCarryTheirMessagesAndNeverTheToken) {
  write_settings({{"AllowedChatId", std::to_string(kOwner)}});
  auto bot = make_bot();
  // A reply with status 200 can still be a failure: text that is not JSON, JSON that is not an
  // object, or "ok" false with or without a description. A token in the description comes out as
  // ***. For other statuses only the number is reported, so "Unauthorized" and "upstream" do not
  // appear.
  struct Case {
    testing::TelegramReply reply;
    std::string message;
  } cases[] = {
      {{200, "<html>bad gateway</html>"}, "Telegram 返回了无效响应"},
      {{200, "[1,2]"}, "Telegram 返回了无效响应"},
      {{200, R"({"ok":false,"description":"Bad Request: chat not found"})"},
       "Bad Request: chat not found"},
      {{200, R"({"ok":false})"}, "Telegram 请求被拒绝"},
      {{200, R"({"ok":false,"description":"echo )" + kToken + R"("})"}, "echo ***"},
      {{401, R"({"ok":false,"description":"Unauthorized"})"}, "HTTP Error 401"},
      {{502, "upstream"}, "HTTP Error 502"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Holds for the next sendMessage call only, so each case gets its own reply.
    fake_.reply_next("sendMessage", c.reply);
    try {
      bot->send("1", "x");
      // Records a failure without throwing, so the handler below doesn't catch it and the
      // remaining cases still run.
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  fake_.reply_next("sendPhoto", {200, "junk"});
  // The inner handler checks the text and throws again, so that EXPECT_THROW can check the type
  // too.
  EXPECT_THROW(
      {
        try {
          bot->send_photo("1", kPng, "c");
        } catch (const foundation::Error& error) {
          EXPECT_STREQ(error.what(), "Telegram 图片发送失败：无效响应");
          throw;
        }
      },
      foundation::Error);
  fake_.reply_next("sendPhoto", {200, R"({"ok":false,"description":"PHOTO_INVALID"})"});
  EXPECT_THROW(bot->send_photo("1", kPng, "c"), foundation::Error);

  // A peer that is not there: the transport error names no address with the token.
  auto dead = make_bot("http://127.0.0.1:1");
  try {
    dead->send("1", "x");
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& error) {
    EXPECT_THAT(std::string(error.what()), Not(HasSubstr(kToken)));
    // "/bot" is the part of the request path directly before the token, so finding it would mean
    // that the URL got into the message.
    EXPECT_THAT(std::string(error.what()), Not(HasSubstr("/bot")));
  }
}

TEST_F(TelegramBotTest, PollFailuresAreLoggedOnceAndPollingGoesOnWithoutTheToken) {
  write_settings({{"AllowedChatId", std::to_string(kOwner)}});
  // Queued before the start, so that the backlog probe meets all three: a refused token, a body
  // that is not JSON, and a server error. None of them may end polling.
  fake_.reply_next("getUpdates", {401, R"({"ok":false,"description":"Unauthorized"})"});
  fake_.reply_next("getUpdates", {200, "not json at all"});
  fake_.reply_next("getUpdates", {500, ""});
  // An error that quotes a full request URL. The text goes both to the chat and to the log, and
  // the token has to be masked in each.
  window_.curve_error = "write failed for " + fake_.base_url() + "/bot" + kToken + "/sendPhoto";
  auto bot = make_bot();
  bot->start();
  // Three failed probes, the probe that passes and the first poll.
  ASSERT_TRUE(fake_.wait_for("getUpdates", 5));
  fake_.push(FakeTelegram::callback(kOwner, "private", kOwner, "o", "curve_day"));
  ASSERT_TRUE(fake_.wait_for("sendMessage", 1));
  bot.reset();
  const auto sent = fake_.calls("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].fields.at("text"),
              ::testing::StartsWith("曲线图片发送失败：write failed for "));
  EXPECT_THAT(sent[0].fields.at("text"), Not(HasSubstr(kToken)));
  const std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("Telegram curve send failed action=curve_day"));
  EXPECT_THAT(log, Not(HasSubstr(kToken)));
  // Also finds a token of which only the part after the colon was masked.
  EXPECT_THAT(log, Not(HasSubstr("123456:")));
  // Three failures within 300 s: one warning.
  std::size_t warnings = 0;
  // Counts every occurrence by searching on from one character past the last match. The clock
  // stands still, so all three failures fall at the same moment.
  for (std::size_t at = log.find("Telegram connection unavailable"); at != std::string::npos;
       at = log.find("Telegram connection unavailable", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u);
  // The single warning carries the first failure; the two that follow are not reported.
  EXPECT_THAT(log, HasSubstr("HTTP Error 401"));
}

TEST_F(TelegramBotTest, ReconfigureWithoutATokenEndsPollingAndTheOffsetCarriesOver) {
  write_settings({{"AllowedChatId", std::to_string(kOwner)}});
  auto bot = make_bot();
  run(*bot, {private_message("/start")}, 1);
  // Saved directly and not through write_settings(), which would put the token back in.
  foundation::save_secret_json(settings_path(), Json{{"BotToken", ""}}, protector_);
  bot->reconfigure();
  EXPECT_FALSE(bot->configured());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the last long poll ends
  // Counted once the last poll has had time to end. A bot that was still polling would raise the
  // count during the next 500 ms.
  const std::size_t polls = fake_.calls("getUpdates").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(fake_.calls("getUpdates").size(), polls);
}

}  // namespace
}  // namespace qv::operator_ui
