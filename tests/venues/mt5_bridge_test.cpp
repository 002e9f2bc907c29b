/*
 * Exercises the mailbox bridge against a fake MT5 service: the two exchange JSON files in a
 * temporary folder while the tests move a manual clock. In the threaded tests the service runs on
 * its own thread, and a sleep by the bridge moves the clock and waits for a service pass, so time
 * limits of many seconds are checked without spending them. A test that changes what the service
 * publishes, or moves the clock itself, normally calls sync() before it reads again. Other tests
 * write status.json or market.json by hand and stamp the modification time from the manual clock,
 * because age is judged against that clock. The broker offset and bar time rules are also tested
 * directly on JSON values, with no mailbox.
 */
#include "venues/mt5_bridge.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "foundation/clock.h"
#include "foundation/errors.h"
#include "foundation/json.h"
#include "foundation/stop_token.h"
#include "foundation/text.h"
#include "support/fake_mt5_service.h"
#include "support/temp_dir.h"

namespace qv::venues {
namespace {

namespace fs = std::filesystem;
using qv::testing::FakeMt5Options;
using qv::testing::FakeMt5Service;
using qv::testing::MailboxFile;
using qv::testing::SuccessForm;

// Sets access and modification time to the same instant given in seconds since the epoch. Taking
// floor first keeps the nanosecond part non-negative, as utimensat needs: 100.25 becomes 100 s and
// 250000000 ns. ASSERT_EQ returns from this helper only, so a failure is recorded but the calling
// test goes on.
void set_mtime(const fs::path& path, double epoch) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(std::floor(epoch));
  times[0].tv_nsec = static_cast<long>((epoch - std::floor(epoch)) * 1e9);
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The bridge's clock for a threaded test: every wait advances the shared manual
// clock and then lets the fake service finish a pass at the new time, so a poll
// never runs ahead of the service however slowly a loaded machine schedules it.
class LockstepClock : public foundation::Clock {
 public:
  // Both arguments are kept by reference, so the clock and the service must outlive this object
  // and whatever bridge waits on it.
  LockstepClock(foundation::ManualClock& clock, FakeMt5Service& service)
      : clock_(clock), service_(service) {}
  double now() const override { return clock_.now(); }
  double monotonic() const override { return clock_.monotonic(); }
  void sleep(double seconds) override {
    clock_.sleep(seconds);
    // Waits may run on several bridge threads at once, so a pass that did not finish is counted in
    // an atomic rather than asserted here; a test can check the total after joining its threads.
    if (!service_.sync()) ++missed_passes_;
  }
  int missed_passes() const { return missed_passes_.load(); }

 private:
  foundation::ManualClock& clock_;
  FakeMt5Service& service_;
  std::atomic<int> missed_passes_{0};
};

// A mailbox with the fake service running on its own thread; the bridge waits in
// step with it (LockstepClock).
class Mt5BridgeTest : public ::testing::Test {
 protected:
  // The first sync comes before the bridge is built, so the service has finished a pass by the
  // time a test reads. Calling start again in the same test replaces the service, then the clock
  // wrapper, then the bridge; between the first and the last of these the old bridge refers to a
  // destroyed service and must not be used.
  void start(FakeMt5Options options = {}) {
    service_ = std::make_unique<FakeMt5Service>(root_, clock_, std::move(options));
    service_->start();
    ASSERT_TRUE(service_->sync());
    lockstep_ = std::make_unique<LockstepClock>(clock_, *service_);
    bridge_ = std::make_unique<Mt5Bridge>(root_, *lockstep_);
  }
  // The service thread is stopped while the clock and the folder it works with still exist. Tests
  // that write their files by hand leave service_ null, hence the check.
  void TearDown() override {
    if (service_) service_->stop();
  }
  void sync() { ASSERT_TRUE(service_->sync()); }

  // A status.json written by hand, `age` seconds old on the manual clock.
  void write_status(const std::string& session, double age, const std::string& login = "1") {
    // The publish stamps the file with real time, so the modification time has to be set
    // afterwards; the other way round the wanted age would be overwritten.
    publish_mailbox_file(root_ / "status.json",
                         Json{{"login", login}, {"bridge_session", session}, {"balance", 100.0}});
    set_mtime(root_ / "status.json", clock_.now() - age);
  }

  // Reads what is in the mailbox now, that is, the last command written, whether or not the
  // service has answered it.
  Json command_file() { return foundation::read_json_file(root_ / "command.json"); }

  // Declaration order matters here: root_ is computed from dir_, and destruction runs backwards,
  // so the bridge goes before the lockstep clock, that before the service, and the manual clock
  // and the folder last.
  qv::testing::TempDir dir_;
  fs::path root_ = dir_.path() / "Common" / "Files" / "PelloravineBridge";
  foundation::ManualClock clock_;
  std::unique_ptr<FakeMt5Service> service_;
  std::unique_ptr<LockstepClock> lockstep_;
  std::unique_ptr<Mt5Bridge> bridge_;
};

// ---- status and debounce ----

TEST_F(Mt5BridgeTest, NewSessionIsBelievedOnItsSecondSightingOrAfterEightSeconds) {
  start();
  const std::string first = service_->session();
  AccountState state = bridge_->read_state();
  ASSERT_TRUE(state.online);
  EXPECT_EQ(state.bridge_session, first);
  EXPECT_EQ(state.login, "51234567");

  // The restart gives the service a new session, and the sync makes sure it is published before
  // the bridge looks.
  service_->restart();
  sync();
  EXPECT_EQ(bridge_->read_state().bridge_session, first);  // one sighting: still the old run
  // A fresh read reports the session found in the file without the debounce. The read_state after
  // it then accepts the new session as well.
  EXPECT_EQ(bridge_->read_fresh_state().bridge_session, service_->session());
  EXPECT_EQ(bridge_->read_state().bridge_session, service_->session());

  // The accepted state is 9 s old: a new session counts at first sight.
  const std::string second = service_->session();
  // Nine seconds is past the eight-second limit on the accepted state, so the single read_state
  // below is enough and no second sighting is needed.
  clock_.advance(9);
  service_->restart();
  sync();
  AccountState third = bridge_->read_state();
  EXPECT_NE(third.bridge_session, second);
  EXPECT_EQ(third.bridge_session, service_->session());
}

TEST_F(Mt5BridgeTest, SessionsABThenAKeepA) {
  // No service thread is needed, so the bridge gets the manual clock directly. The four writes are
  // one second apart, which keeps the accepted state younger than eight seconds and leaves the
  // outcome to the count of sightings alone.
  fs::create_directories(root_);
  bridge_ = std::make_unique<Mt5Bridge>(root_, clock_);
  write_status("A", 0, "a");
  EXPECT_EQ(bridge_->read_state().login, "a");
  clock_.advance(1);
  write_status("B", 0, "b");
  // First sighting of B: the caller still gets the whole state accepted from A, login included,
  // and not a mix of the two files.
  EXPECT_EQ(bridge_->read_state().login, "a");
  clock_.advance(1);
  write_status("A", 0, "a2");
  AccountState back = bridge_->read_state();
  EXPECT_EQ(back.login, "a2");  // A accepted at once
  clock_.advance(1);
  write_status("B", 0, "b");
  // Had the return to A not cleared the count, this read would be B's second sighting and would
  // already give "b". The next line is the true second one.
  EXPECT_EQ(bridge_->read_state().login, "a2");  // B's count started again
  EXPECT_EQ(bridge_->read_state().login, "b");
}

TEST_F(Mt5BridgeTest, OfflineWithoutSessionOrHeartbeat) {
  fs::create_directories(root_);
  bridge_ = std::make_unique<Mt5Bridge>(root_, clock_);
  // The heartbeat limit is inclusive: a file exactly 8 s old is still online, one 9 s old is not.
  const struct {
    const char* session;
    double age;
    bool online;
  } cases[] = {{"", 0.0, false}, {"s", 9.0, false}, {"s", 8.0, true}, {"s", 0.0, true}};
  for (const auto& c : cases) {
    write_status(c.session, c.age);
    EXPECT_EQ(bridge_->read_fresh_state().online, c.online) << c.session << " " << c.age;
  }
}

TEST_F(Mt5BridgeTest, HeartbeatLossAndTheReadErrorGrace) {
  start();
  ASSERT_TRUE(bridge_->read_state().online);

  // Torn status: the last good state serves for 3 s, then the offline record.
  service_->set_torn(MailboxFile::kStatus, true);
  sync();
  // The grace belongs to read_state; a fresh read of an unreadable file reports offline at once.
  EXPECT_EQ(bridge_->read_fresh_state().online, false);
  // Two seconds after the last good read lies inside the 3 s grace, and the further two below make
  // 4 s, outside it. The service keeps the file torn throughout, so what is returned as online can
  // only be the remembered state.
  clock_.advance(2);
  AccountState grace = bridge_->read_state();
  EXPECT_TRUE(grace.online);
  EXPECT_EQ(grace.bridge_session, service_->session());
  clock_.advance(2);
  AccountState gone = bridge_->read_state();
  // Past the grace the remembered values are dropped too: session and balance go back to their
  // blank defaults, so a caller cannot act on an old balance.
  EXPECT_FALSE(gone.online);
  EXPECT_EQ(gone.bridge_session, "");
  EXPECT_EQ(gone.balance, 0.0);

  // A heartbeat 9 s behind: offline, though the file reads.
  service_->set_torn(MailboxFile::kStatus, false);
  service_->set_heartbeat_age(9);
  sync();
  // Unlike the torn file, a stale one still gives its contents: the login survives and just the
  // online flag is lost.
  AccountState stale = bridge_->read_state();
  EXPECT_FALSE(stale.online);
  EXPECT_EQ(stale.login, "51234567");
  service_->set_heartbeat_age(0);
  sync();
  EXPECT_TRUE(bridge_->read_state().online);
}

// ---- commands ----

TEST_F(Mt5BridgeTest, TraderCommandIsResentOnceToTheNewSession) {
  start();
  const std::string old_session = bridge_->read_fresh_state().bridge_session;
  // The session changes after the bridge has written the command and before the service handles
  // it, so a check made at sending time cannot catch it.
  service_->restart_before_next_command();
  TraderPlaceArgs place{.symbol = "XAUUSD",
                        .side = "LONG",
                        .entry_type = "MARKET",
                        .volume = 0.01,
                        .stop_loss = 2600.0,
                        .take_profit = 2700.0};
  // One call covers the whole exchange: the first command is answered with a session mismatch, the
  // bridge finds the new online session and sends again, and the caller sees just the second
  // answer.
  BridgeAck ack = bridge_->execute(bridge_command::kTraderPlace, old_session, place.arguments());
  EXPECT_TRUE(ack.succeeded()) << ack.detail();
  ASSERT_TRUE(ack.pure_ai);
  EXPECT_EQ(ack.pure_ai->positions(), 1);
  EXPECT_EQ(ack.pure_ai->side(), "LONG");

  std::vector<Json> commands = service_->commands();
  // The two records carry different sessions and different ids, so the refusal of the first cannot
  // be taken for the answer to the second. The single position at the end shows that the refused
  // command opened nothing.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].at("bridge_session"), old_session);
  EXPECT_EQ(commands[1].at("bridge_session"), service_->session());
  EXPECT_EQ(commands[0].at("command"), "pure_ai_place");
  EXPECT_NE(commands[0].at("id"), commands[1].at("id"));
  EXPECT_EQ(service_->counts().trader_positions, 1);
}

TEST_F(Mt5BridgeTest, TraderMismatchWithoutANewOnlineSessionIsReturned) {
  start();
  // Nine seconds is over the heartbeat limit, so the bridge has no online session to turn to. It
  // sends with the session it was given, and the mismatch comes back after one command instead of
  // leading to a resend.
  service_->set_heartbeat_age(9);  // status offline: the given session is used
  sync();
  BridgeAck ack =
      bridge_->execute(bridge_command::kTraderCancel, "gone-session", trader_origin_arguments(""));
  EXPECT_FALSE(ack.succeeded());
  EXPECT_TRUE(ack.session_mismatch());
  EXPECT_EQ(service_->commands().size(), 1u);
}

TEST_F(Mt5BridgeTest, LadderOperationsOnAnotherSessionAreNotSent) {
  start();
  const std::string session = bridge_->read_fresh_state().bridge_session;
  MartingalePlaceArgs level{.symbol = "XAUUSD",
                            .side = "LONG",
                            .volume = 0.01,
                            .price = 2500.0,
                            .take_profit = 2510.0,
                            .strategy_origin = "martingale"};

  // The ladder path compares sessions before writing, where the trader path sends and then
  // resends. The refusal is built by the bridge itself, and the absence of command.json shows that
  // nothing reached the mailbox.
  BridgeAck refused = bridge_->place_martingale_pending("another-session", level);
  EXPECT_FALSE(refused.succeeded());
  EXPECT_EQ(refused.error, "session_mismatch");
  EXPECT_EQ(refused.retcode_description, "桥接会话已变化，命令未发送");
  EXPECT_FALSE(fs::exists(root_ / "command.json"));

  service_->set_heartbeat_age(9);
  sync();
  // The session is the right one here, but the status is offline; that is refused with the same
  // error and again nothing is written.
  EXPECT_EQ(bridge_->cancel_martingale_pending(session, {}).error, "session_mismatch");
  EXPECT_FALSE(fs::exists(root_ / "command.json"));
  service_->set_heartbeat_age(0);
  sync();

  BridgeAck placed = bridge_->place_martingale_pending(session, level);
  EXPECT_TRUE(placed.succeeded()) << placed.detail();
  EXPECT_TRUE(placed.broker_order_ticket);
  EXPECT_EQ(service_->counts().ladder_long_orders, 1);

  // The session changes while the command is on its way: the service's answer
  // comes back unchanged, with no resend.
  service_->restart_before_next_command();
  // The bridge's check passes, since the restart happens after it. A ladder order is not repeated
  // in a new session, so the caller has to decide what to do with the mismatch.
  BridgeAck late = bridge_->place_martingale_pending(session, level);
  EXPECT_TRUE(late.session_mismatch());
  EXPECT_FALSE(late.id.empty());  // the service's own answer
  // One accepted command and one answered with a mismatch; the two refused earlier by the bridge
  // never became commands.
  EXPECT_EQ(service_->commands().size(), 2u);
  EXPECT_EQ(service_->counts().ladder_long_orders, 1);
}

TEST_F(Mt5BridgeTest, AckTimeOutLeavesTheCommandAndReleasesTheLock) {
  start();
  const std::string session = bridge_->read_fresh_state().bridge_session;
  // The service keeps running and syncing but sends no acknowledgement, so the wait ends by the
  // clock and not by a missing heartbeat.
  service_->set_no_ack(true);
  const double started = clock_.monotonic();
  std::string id;
  try {
    bridge_->execute(bridge_command::kTraderCancel, session, trader_origin_arguments(""));
    FAIL() << "no time-out";
  } catch (const BridgeTimeoutError& error) {
    // The exception carries the command id, so a caller can still match an answer that comes after
    // the time-out.
    id = error.command_id();
    EXPECT_EQ(std::string(error.what()), "MT5桥接命令超时：" + id);
  }
  // The limit is 12 s on the manual clock. The half second above it leaves room for the last poll,
  // which may step past the limit.
  EXPECT_GE(clock_.monotonic() - started, 12.0);
  EXPECT_LT(clock_.monotonic() - started, 12.5);
  EXPECT_EQ(command_file().at("id"), id);  // the service may still run it

  service_->set_no_ack(false);
  // This would not get through if the time-out had left the command lock held.
  EXPECT_TRUE(bridge_->execute(bridge_command::kTraderCancel, session, Json::object()).succeeded());
  // An id that was never written just runs out its own 0.5 s. The expected type is the general
  // time-out error, which a derived error would satisfy too.
  EXPECT_THROW(bridge_->wait_ack("never-sent", 0.5), foundation::TimeoutError);
}

// The lockstep clock that asks the engine's stop at the bridge's first wait:
// the stop comes while a command waits for its acknowledgement.
class StopAtFirstWait : public foundation::Clock {
 public:
  StopAtFirstWait(LockstepClock& inner, foundation::StopToken& token) : inner_(inner), token_(token) {}
  double now() const override { return inner_.now(); }
  double monotonic() const override { return inner_.monotonic(); }
  void sleep(double seconds) override {
    // The stop is requested before the inner sleep lets the service pass, so it is already in
    // force when the acknowledgement arrives. Later sleeps request it again, which changes nothing
    // for the test.
    token_.request();
    inner_.sleep(seconds);
  }

 private:
  LockstepClock& inner_;
  foundation::StopToken& token_;
};

// A command written before the stop waits for its acknowledgement and returns
// it; once stopping, no command is written and a wait for the market ends at
// once. Another engine's thread is untouched.
TEST_F(Mt5BridgeTest, AStopLetsAWrittenCommandFinishThenWritesNothingAndCutsMarketWaits) {
  start();
  const std::string session = bridge_->read_fresh_state().bridge_session;
  foundation::StopToken token;
  StopAtFirstWait stopping_clock(*lockstep_, token);
  // A second bridge on the same mailbox, needed because its clock raises the stop. The fixture's
  // own bridge_ keeps the plain lockstep clock and is used at the end for the other thread.
  Mt5Bridge bridge(root_, stopping_clock);
  // An answer delayed by one second forces the bridge to sleep at least once, so the stop falls
  // after the write and before the answer.
  service_->set_ack_delay(1.0);
  // Ties the token to the current thread until the end of the test. The bridge takes no token
  // argument, so this scope is how its calls learn of the stop.
  const foundation::StopScope bound(token);
  const BridgeAck ack = bridge.execute(bridge_command::kTraderCancel, session, trader_origin_arguments(""));
  EXPECT_TRUE(token.requested());
  EXPECT_TRUE(ack.succeeded()) << ack.detail();
  // The count and the last command are taken before the refused calls, so the checks below can
  // show that neither the mailbox nor the service's record changed.
  const std::size_t written = service_->commands().size();
  const Json last = command_file();

  // The clock moves when something sleeps on it, so an unchanged reading proves that none of the
  // four calls waited, although the market reads were given 5 and 8 seconds.
  const double before = clock_.monotonic();
  EXPECT_THROW(bridge.execute(bridge_command::kTraderCancel, session, Json::object()), foundation::StopRequested);
  EXPECT_THROW(bridge.send_close_all(true, session), foundation::StopRequested);
  EXPECT_THROW(bridge.read_market("EURUSD", 5.0), foundation::StopRequested);
  EXPECT_THROW(bridge.read_trade_market("EURUSD", 8.0), foundation::StopRequested);
  EXPECT_EQ(clock_.monotonic(), before) << "no wait";
  EXPECT_EQ(command_file(), last);
  EXPECT_EQ(service_->commands().size(), written);
  EXPECT_TRUE(bridge.read_state().online) << "a status read is no command";

  BridgeAck other;
  // The new thread has no StopScope, so the requested token does not reach it. Joining at once
  // keeps the captured locals valid and makes the result readable below.
  std::thread([&] { other = bridge_->execute(bridge_command::kTraderCancel, session, Json::object()); }).join();
  EXPECT_TRUE(other.succeeded()) << other.detail();
}

TEST_F(Mt5BridgeTest, CloseAllHoldsOtherCommandsUntilAcknowledgedOrFifteenSeconds) {
  start();
  const std::string session = bridge_->read_fresh_state().bridge_session;

  // Seconds between the writes of two commands the service saw, on the manual clock.
  auto gap = [&](std::size_t first, std::size_t second) {
    // created_at is read as whole seconds, so a gap can differ from the real interval by a
    // fraction of a second; the checks below therefore use ranges. at() throws if the service saw
    // fewer commands than asked for.
    std::vector<Json> seen = service_->commands();
    return seen.at(second).at("created_at").get<long long>() -
           seen.at(first).at("created_at").get<long long>();
  };

  // No answer: the next command waits out the 15 s from the close-all.
  service_->set_no_ack(true);
  // Returns the id without waiting for an answer. The hold this leaves on the bridge is felt by
  // the next command, not by this call.
  const std::string close_id = bridge_->send_close_all(false, session);
  Json written = command_file();
  EXPECT_EQ(written.at("command"), "close_all");
  EXPECT_EQ(written.at("expires_at").get<long long>() - written.at("created_at").get<long long>(),
            15);
  // The service must take in the close-all while answers are still switched off. Without this pass
  // it could meet the command after the switch and acknowledge it, which would end the hold early.
  sync();
  service_->set_no_ack(false);
  clock_.advance(1);
  EXPECT_TRUE(bridge_->execute(bridge_command::kTraderCancel, session, Json::object()).succeeded());
  ASSERT_EQ(service_->commands().size(), 2u);
  // The hold runs from the close-all and not from the next call: the second advanced by hand
  // counts towards it, so execute waits about 14 s more and the gap comes to 15, not 16 or above.
  EXPECT_GE(gap(0, 1), 15);
  EXPECT_LE(gap(0, 1), 16);
  EXPECT_FALSE(bridge_->acknowledged(close_id));

  // A late answer ends the hold as soon as it arrives.
  service_->set_ack_delay(3);
  bridge_->send_close_all(true, session);
  sync();
  clock_.advance(1);
  // The sync above has already taken in the close-all with its 3 s delay, so this applies to the
  // command after it and keeps that answer's delay out of the measurement.
  service_->set_ack_delay(0);
  EXPECT_TRUE(bridge_->execute(bridge_command::kTraderCancel, session, Json::object()).succeeded());
  ASSERT_EQ(service_->commands().size(), 4u);
  // The gap starts at the delayed answer's 3 s and stays far below 15, so it was the answer that
  // ended the hold and not the time limit.
  EXPECT_GE(gap(2, 3), 3);
  EXPECT_LE(gap(2, 3), 6);
}

TEST_F(Mt5BridgeTest, AcknowledgedAcceptsOnlyJsonTrueAndClearsTheHold) {
  start();
  const std::string session = bridge_->read_fresh_state().bridge_session;
  // The same success flag in three JSON forms: true, the number 1 and the text "true". Only the
  // first counts as acknowledged.
  const struct {
    SuccessForm form;
    bool acknowledged;
  } cases[] = {
      {SuccessForm::kBool, true}, {SuccessForm::kOne, false}, {SuccessForm::kTrueText, false}};
  for (const auto& c : cases) {
    service_->set_success_form(c.form);
    const std::string id = bridge_->send_close_all(true, session);
    // Asking about another id gives false even though a close-all is outstanding; answers are
    // matched by id.
    EXPECT_FALSE(bridge_->acknowledged("other-id"));
    sync();
    EXPECT_EQ(bridge_->acknowledged(id), c.acknowledged);
    // The matching id ended the hold: the next command goes at once.
    const double before = clock_.monotonic();
    // The result is ignored on purpose, since the success form set above applies to this answer
    // too; just the time taken matters. The hold ends even where acknowledged returned false,
    // because an answer with the right id had arrived.
    bridge_->execute(bridge_command::kTraderCancel, session, Json::object());
    EXPECT_LT(clock_.monotonic() - before, 5.0);  // a hold would last 15 s
  }
}

TEST_F(Mt5BridgeTest, OneCommandInFlightWhenManyThreadsExecute) {
  start();
  const std::string session = bridge_->read_fresh_state().bridge_session;
  service_->set_ack_delay(0.3);  // a window in which a second writer would show
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  // Workers add to the list under the mutex, and the main thread reads it without one after the
  // joins.
  auto fail = [&](std::string text) {
    std::lock_guard lock(failures_mutex);
    failures.push_back(std::move(text));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while the threads run. The rest is captured by
    // reference, which holds because the threads are joined before those locals go out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string who = fmt::format("thread {} command {}: ", t, i);
        try {
          const BridgeAck ack =
              bridge_->execute(bridge_command::kTraderCancel, session, Json::object());
          if (!ack.succeeded()) fail(who + ack.raw.dump());
        } catch (const std::exception& e) {
          fail(who + e.what());
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(failures.empty()) << foundation::join(failures, "\n");
  // Checked so that a service that fell behind shows up as such and is not mistaken for a fault in
  // the locking.
  EXPECT_EQ(lockstep_->missed_passes(), 0);
  // Four threads with five commands each make 20, so none was lost or sent twice. The zero below
  // means that no command was replaced in the mailbox while still unanswered.
  EXPECT_EQ(service_->commands().size(), 20u);
  EXPECT_EQ(service_->overwritten_unanswered(), 0);
}

TEST_F(Mt5BridgeTest, LadderBookThroughTheBridge) {
  FakeMt5Options options;
  start(options);
  service_->set_mid_price(2650.0);
  // A position opened outside the bridge's own commands. It has to stay out of the ladder and
  // trader views and survive the closes below.
  service_->add_manual_position("SHORT", 0.5, 2655.0);
  sync();
  const std::string session = bridge_->read_fresh_state().bridge_session;
  // From here the ladder calls go through the interface and not the concrete bridge. Take profit
  // sync is a separate object reached by pointer, so it is checked for null before use.
  LadderBridge& ladder = *bridge_;
  Mt5ProtectionSync* protection = ladder.protection_sync();
  ASSERT_NE(protection, nullptr);

  auto place = [&](const char* side, double price, const char* origin) {
    MartingalePlaceArgs level{
        "XAUUSD", side, "LIMIT", 0.01, price, 0.0, 0.0, origin, "plan-1234567890abc"};
    return ladder.place_martingale_pending(session, level).succeeded();
  };
  // With the mid price at 2650, buy limits at 2640 and 2630 and a sell limit at 2660 all rest
  // unfilled. The last one carries the hybrid origin, which the cancel and close steps below treat
  // separately.
  ASSERT_TRUE(place("LONG", 2640.0, "martingale"));
  ASSERT_TRUE(place("SHORT", 2660.0, "martingale"));
  ASSERT_TRUE(place("LONG", 2630.0, "hybrid"));
  EXPECT_FALSE(place("LONG", 2655.0, "martingale"));  // a buy limit above the ask
  // Gives the long side a take profit of 2645 without the hybrid origin, so it reaches the level
  // at 2640 and passes over the one at 2630.
  EXPECT_TRUE(
      protection->sync_martingale_take_profit(session, {"XAUUSD", "LONG", 2645.0, ""}).succeeded());

  // Price falls through both long levels: they fill.
  service_->set_mid_price(2629.0);
  sync();
  sync();
  AccountState state = bridge_->read_fresh_state();
  MartingaleSideView longs = state.martingale_ai.side("LONG");
  EXPECT_EQ(longs.positions, 2);
  EXPECT_EQ(longs.missing_tp, 1);  // the hybrid level kept no take profit
  // Hybrid figures are optional in the status, so their presence is asserted before the
  // pointer-like access on the next line.
  ASSERT_TRUE(state.martingale_ai.hybrid_available());
  EXPECT_EQ(state.martingale_ai.hybrid_side("LONG")->positions, 1);
  // Two filled ladder levels plus the manual short make 3.
  EXPECT_EQ(state.positions, 3);  // the manual position counts in the account only
  EXPECT_EQ(state.pure_ai.positions(), 0);

  // An empty side cancels both sides, but only the non-hybrid orders.
  EXPECT_TRUE(ladder.cancel_martingale_pending(session, {}).succeeded());
  EXPECT_EQ(service_->counts().ladder_short_orders, 0);
  // The hybrid position closes only on a hybrid command.
  EXPECT_TRUE(ladder.close_martingale_side(session, {"LONG", "", ""}).succeeded());
  // Down from two to one: the plain close took the level from 2640 and left the hybrid one from
  // 2630.
  EXPECT_EQ(service_->counts().ladder_long_positions, 1);
  EXPECT_TRUE(ladder.close_martingale_side(session, {"LONG", "", "hybrid"}).succeeded());
  EXPECT_EQ(service_->counts().ladder_long_positions, 0);
  EXPECT_EQ(service_->counts().manual_positions, 1);
  sync();
  AccountState after = bridge_->read_fresh_state();
  // The plan name sent was longer; what comes back is its first 12 characters, so
  // "plan-1234567890abc" has to be compared as "plan-1234567".
  EXPECT_EQ(after.martingale_ai.hybrid_last_closed().at("plan_tag"), "plan-1234567");
  EXPECT_TRUE(after.martingale_ai.hybrid_realized_pnl_today());

  service_->set_hybrid_keys(false);
  sync();
  EXPECT_FALSE(bridge_->read_fresh_state().martingale_ai.hybrid_available());
  // When the status has no hybrid keys the profit is reported as absent, not as zero, so a caller
  // can tell "unknown" from "nothing earned".
  EXPECT_EQ(bridge_->read_fresh_state().martingale_ai.hybrid_realized_pnl_today(), std::nullopt);
}

TEST_F(Mt5BridgeTest, HiddenPositionAndMissingTakeProfit) {
  start();
  const std::string session = bridge_->read_fresh_state().bridge_session;
  // The service opens the position but leaves it out of its reports for 5 s, and it drops the
  // requested take profit. The bridge has to pass both on as reported instead of filling in what
  // was asked for.
  service_->set_hidden_position_seconds(5);
  service_->set_drop_take_profit(true);
  TraderPlaceArgs place{.symbol = "XAUUSD",
                        .side = "SHORT",
                        .entry_type = "MARKET",
                        .volume = 0.02,
                        .stop_loss = 2700.0,
                        .take_profit = 2600.0};
  BridgeAck ack = bridge_->execute(bridge_command::kTraderPlace, session, place.arguments());
  ASSERT_TRUE(ack.succeeded()) << ack.detail();
  // Success and an empty view go together here, so a caller must not take zero positions right
  // after an accepted order as proof that nothing was opened.
  EXPECT_EQ(ack.pure_ai->positions(), 0);  // not visible yet
  EXPECT_EQ(bridge_->read_fresh_state().pure_ai.positions(), 0);
  // Six seconds is past the 5 s of hiding, so the next pass shows the position, with the take
  // profit at 0 although 2600 was asked for.
  clock_.advance(6);
  sync();
  OwnedTraderView view = bridge_->read_fresh_state().pure_ai;
  EXPECT_EQ(view.positions(), 1);
  EXPECT_EQ(view.take_profit(), 0.0);
  EXPECT_EQ(view.stop_loss(), 2700.0);
  EXPECT_GT(view.position_ticket(), 0);

  // The ticket comes from the status view, so a modify can be built only once the position is
  // visible.
  TraderModifyArgs modify{view.position_ticket(), "XAUUSD", 2690.0, 2610.0, ""};
  EXPECT_TRUE(
      bridge_->execute(bridge_command::kTraderModify, session, modify.arguments()).succeeded());
  EXPECT_TRUE(bridge_->execute(bridge_command::kTraderClose, session, Json::object()).succeeded());
  sync();
  OwnedTraderView closed = bridge_->read_fresh_state().pure_ai;
  EXPECT_EQ(closed.positions(), 0);
  // The closed record is matched by position identifier, which ties it to the very position seen
  // open above.
  EXPECT_EQ(closed.last_closed().at("position_identifier"), view.position_identifier());
}

TEST_F(Mt5BridgeTest, HybridTraderOrdersAnswerOnlyHybridCommands) {
  start();
  service_->set_mid_price(2650.0);
  sync();
  const std::string session = bridge_->read_fresh_state().bridge_session;
  TraderPlaceArgs plain{.symbol = "XAUUSD",
                        .side = "LONG",
                        .entry_type = "LIMIT",
                        .volume = 0.01,
                        .price = 2640.0,
                        .stop_loss = 2630.0,
                        .take_profit = 2660.0};
  // The copy differs from the plain order just in its origin and its expiry, so the different
  // treatment below can come from nothing else.
  TraderPlaceArgs tagged = plain;
  tagged.strategy_origin = "hybrid";
  tagged.pending_expiry_at = static_cast<long long>(clock_.now()) + 600;
  ASSERT_TRUE(
      bridge_->execute(bridge_command::kTraderPlace, session, plain.arguments()).succeeded());
  BridgeAck placed = bridge_->execute(bridge_command::kTraderPlace, session, tagged.arguments());
  ASSERT_TRUE(placed.succeeded()) << placed.detail();
  // The outer count covers both orders, and hybrid() is a view of the tagged part within it, so
  // the two figures overlap and must not be added up.
  EXPECT_EQ(placed.pure_ai->orders(), 2);
  EXPECT_EQ(placed.pure_ai->hybrid().orders(), 1);
  EXPECT_NE(placed.pure_ai->order_type().find("LIMIT"), std::string::npos);

  BridgeAck cancelled =
      bridge_->execute(bridge_command::kTraderCancel, session, trader_origin_arguments(""));
  EXPECT_EQ(cancelled.pure_ai->orders(), 1);  // the hybrid order is not the trader's to cancel
  EXPECT_EQ(cancelled.pure_ai->hybrid().orders(), 1);

  // The broker-side expiry removes the hybrid entry.
  clock_.advance(601);
  // The order was set to expire 600 s after it was built. The clock has moved at least 601 s
  // since, and the pass lets the service act on it.
  sync();
  EXPECT_EQ(bridge_->read_fresh_state().pure_ai.hybrid().orders(), 0);
}

// ---- market ----

TEST_F(Mt5BridgeTest, BrokerClockBarsAreBroughtToUtc) {
  // broker_offset is what the service adds to its bar times, declared is what the file claims
  // about that, and expected is what the bridge must use. Where the claim and the bars disagree,
  // the bars win.
  const struct {
    long long broker_offset;
    std::optional<long long> declared;
    bool in_time_normalization;
    bool milliseconds;
    long long expected;
  } cases[] = {
      {10800, std::nullopt, false, false, 10800},  // inferred
      {10800, 7200, false, false, 10800},          // declared, repaired
      {7200, 7200, false, false, 7200},            // declared and right
      {10800, 7200, true, false, 10800},           // declared inside time_normalization
      {10800, std::nullopt, false, true, 10800},   // milliseconds
      {0, std::nullopt, false, true, 0},          {-14400, std::nullopt, false, false, -14400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broker_offset);
    FakeMt5Options options;
    options.broker_offset_seconds = c.broker_offset;
    options.declared_offset_seconds = c.declared;
    options.declare_in_time_normalization = c.in_time_normalization;
    options.times_in_milliseconds = c.milliseconds;
    start(options);
    std::optional<MarketSnapshot> market = bridge_->read_market("XAUUSD", 0);
    // Stopping the service right after the read keeps market.json as it was, so the second reading
    // of the file at the end of the loop compares like with like.
    service_->stop();
    ASSERT_TRUE(market);
    ASSERT_TRUE(market->time_normalization);
    EXPECT_EQ(market->time_normalization->broker_utc_offset_seconds, double(c.expected));
    EXPECT_EQ(market->time_normalization->source,
              c.expected != 0 ? "broker_server_epoch" : "utc_epoch");
    // Integer division cuts the clock to the start of its minute, where the newest one-minute bar
    // must begin once the offset is removed. The hour bar below is checked the same way with 3600.
    const long long minute = static_cast<long long>(clock_.now()) / 60 * 60;
    const PriceBar& newest = market->m1.back();
    EXPECT_EQ(newest.time, minute);
    EXPECT_EQ(newest.time_utc, minute);
    // With an offset of 10800 the file holds minute + 10800. time_source must keep that number as
    // delivered, times 1000 where the service writes milliseconds, while time holds the corrected
    // seconds.
    const long long delivered = minute + c.broker_offset;
    EXPECT_EQ(newest.time_source, c.milliseconds ? Json(delivered * 1000) : Json(delivered));
    EXPECT_EQ(market->h1.back().time, static_cast<long long>(clock_.now()) / 3600 * 3600);
    EXPECT_EQ(market->m1.size(), 240u);
    EXPECT_EQ(market->d1.size(), 240u);
    EXPECT_EQ(market->latest_bar_time_utc, minute);
    EXPECT_LE(*market->latest_bar_age_seconds, 60);
    EXPECT_EQ(market->bar_clock_skew_seconds, 0);
    EXPECT_EQ(market->source, "MT5 Broker");
    // The date and time up to the seconds take 19 characters, so what remains from there is the
    // zone suffix.
    EXPECT_EQ(market->latest_bar_time_beijing.substr(19), "+08:00");
    EXPECT_EQ(market->symbol_rules.contract_size, 100.0);
    // What the read takes out of the parsed file equals reading a copy of it.
    const Json file = foundation::read_json_file(bridge_->paths().market);
    MarketSnapshot copied = MarketSnapshot::from_json(file);
    // The quote age is taken from the first reading and not measured again, so the two snapshots
    // can differ only in how the bars were read and shifted.
    normalize_market_times(copied, file, broker_utc_offset(file, clock_.now()),
                           *market->quote_age_seconds, clock_.now());
    EXPECT_EQ(market->to_json(), copied.to_json());
  }
}

TEST(BrokerOffset, InferenceRepairAndLastResort) {
  const double now = 1773115509.0;
  auto market = [&](double lead, Json declared) {
    // The only bar is 30 s old in true time and is then moved forward by lead, the amount by which
    // the broker's clock runs ahead. A lead of 10800 thus puts it 10770 s after now.
    Json m = Json{{"m1", Json::array({Json{{"time", now - 30 + lead}}})}};
    // A null leaves the key out altogether, which is the case where the offset has to be inferred
    // from the bar.
    if (!declared.is_null()) m["broker_utc_offset_seconds"] = declared;
    return m;
  };
  // Worked through: a bar 10770 s ahead is nearest to three hours, so 10800. A declared 7200 would
  // still leave it 3570 s in the future, over the 1800 s allowed, and is replaced. With a lead of
  // 7800 the remainder is 570 s, so the declared value stands. Text that reads as a number is
  // accepted.
  const struct {
    double lead;
    Json declared;
    long long expected;
  } cases[] = {
      {0, nullptr, 0},
      {10800, nullptr, 10800},
      {10800, 7200, 10800},
      {7200, 7200, 7200},
      {7200, "7200", 7200},
      {7200 + 600, 7200, 7200},  // declared bar 570 s ahead: still within
                                 // 1800 s
      {4600, nullptr, 3600},     // d 1000 s past the hour: only the last resort takes it
      {61230, nullptr, 61200},   // beyond 14 h: only the last resort
      {90000, nullptr, 0},       // beyond a day: nothing
      {10800, "abc", 10800},     // unreadable declared counts 0
      {0, 999999, 86400},        // clamped
      {3000, nullptr, 3600},     // 630 s short of the hour, bar 630 s old: plausible
  };
  for (const auto& c : cases) {
    EXPECT_EQ(broker_utc_offset(market(c.lead, c.declared), now), c.expected)
        << c.lead << " " << c.declared;
  }
  // Within time_normalization.
  Json inner = market(10800, nullptr);
  inner["time_normalization"] = Json{{"broker_utc_offset_seconds", 10800}};
  EXPECT_EQ(broker_utc_offset(inner, now), 10800);
}

TEST(BrokerOffset, FutureBarAgesAndBarsLeftAsDelivered) {
  const double now = 1773115509.0;
  // The time is passed as JSON so that a test can deliver a number or text; the prices are fixed
  // because just the times matter here.
  auto bar = [](Json time) {
    return Json{{"time", time}, {"open", 1}, {"high", 2}, {"low", 0.5}, {"close", 1.5}};
  };
  Json delivered = Json{{"symbol", "XAUUSD"},
                        {"m1", Json::array({bar(now + 200)})},
                        {"h4", Json::array({bar(-5), bar(0)})}};
  MarketSnapshot snapshot = MarketSnapshot::from_json(delivered);
  normalize_market_times(snapshot, delivered, 0, 0.5, now);
  // A bar 200 s in the future has no usable age, so the age becomes a very large number that no
  // freshness limit would pass. The signed difference, now minus bar, is kept apart as the skew of
  // -200.
  EXPECT_EQ(snapshot.latest_bar_age_seconds, 999999);
  EXPECT_EQ(snapshot.bar_clock_skew_seconds, -200);
  EXPECT_EQ(snapshot.latest_bar_time_utc, 1773115709);
  EXPECT_EQ(snapshot.time_normalization->broker_utc_offset_seconds, 0.0);
  EXPECT_EQ(snapshot.time_normalization->source, "utc_epoch");
  EXPECT_EQ(snapshot.time_normalization->heartbeat_utc, 1773115509);
  EXPECT_EQ(snapshot.h4[0].time, -5);  // left as it is
  // A zero or negative time is not converted, so no original value is recorded and no UTC time is
  // set; an absent field here means "left alone".
  EXPECT_EQ(snapshot.h4[0].time_source, std::nullopt);
  EXPECT_EQ(snapshot.h4[1].time_utc, std::nullopt);
  EXPECT_EQ(snapshot.source, "MT5 Broker");
  EXPECT_EQ(snapshot.quote_age_seconds, 0.5);

  // Seconds as text and milliseconds, both on a clock one hour ahead.
  Json text = Json{{"m1", Json::array({bar("1773115409"), bar(1773115409000LL)})}};
  MarketSnapshot read = MarketSnapshot::from_json(text);
  normalize_market_times(read, text, 3600, 0.0, now);
  // Both forms give 1773115409 s, less the 3600 s offset, which is 1773111809. That lies 3700 s
  // before now, and for a bar in the past age and skew are equal.
  EXPECT_EQ(read.m1[0].time, 1773111809);
  // The delivered form is kept with its type, so text stays text and is not turned into the number
  // it was read as.
  EXPECT_EQ(read.m1[0].time_source, Json("1773115409"));
  EXPECT_EQ(read.m1[1].time, 1773111809);
  EXPECT_EQ(read.latest_bar_age_seconds, 3700);
  EXPECT_EQ(read.bar_clock_skew_seconds, 3700);
  EXPECT_EQ(read.time_normalization->source, "broker_server_epoch");
  EXPECT_EQ(read.latest_bar_time_beijing, "2026-03-10T11:03:29+08:00");
}

TEST_F(Mt5BridgeTest, MarketSymbolRequestsAndForeignSymbols) {
  FakeMt5Options options;
  options.bars = 30;  // this test polls for whole seconds of the manual clock
  start(options);
  // Names that are blank or hold a control character are dropped without an error, and no request
  // file is left behind.
  for (const char* bad : {"", "   ", "XAU\tUSD"}) {
    bridge_->request_market_symbol(bad);
    EXPECT_FALSE(fs::exists(root_ / "market_symbol.json")) << bad;
  }
  // 64 characters is the longest name accepted; 65 is dropped as a whole and not shortened.
  bridge_->request_market_symbol(std::string(65, 'X'));
  EXPECT_FALSE(fs::exists(root_ / "market_symbol.json"));
  bridge_->request_market_symbol(std::string(64, 'X'));
  EXPECT_TRUE(fs::exists(root_ / "market_symbol.json"));

  // The service follows the request; case is ignored.
  std::optional<MarketSnapshot> eur = bridge_->read_market(" eurusd ", 2);
  ASSERT_TRUE(eur);
  // The surrounding blanks are trimmed before the request is written, but the letter case is kept
  // as given.
  EXPECT_EQ(eur->symbol, "eurusd");
  EXPECT_EQ(foundation::read_json_file(root_ / "market_symbol.json").at("symbol"), "eurusd");

  // Another symbol is published whatever is asked.
  service_->set_market_symbol_override("EURUSD");
  sync();
  std::optional<MarketSnapshot> other = bridge_->read_market("XAUUSD", 0);
  // read_market hands over a usable snapshot even when it is for another symbol, so its callers
  // must check the symbol themselves. read_trade_market makes that check and returns nothing.
  ASSERT_TRUE(other);
  EXPECT_EQ(other->symbol, "EURUSD");
  EXPECT_FALSE(bridge_->read_trade_market("XAUUSD", 0));
  const double before = clock_.monotonic();
  EXPECT_FALSE(bridge_->read_trade_market("XAUUSD", 20));  // capped at 8 s
  // The wait asked for was 20 s; ending between 8 and 8.5 s shows the cap together with the length
  // of one last poll.
  EXPECT_GE(clock_.monotonic() - before, 8.0);
  EXPECT_LT(clock_.monotonic() - before, 8.5);
  ASSERT_TRUE(bridge_->read_market("", 0));
  service_->set_market_symbol_override(std::nullopt);
  // The override is gone but nothing has been synced, so this call relies on its own 3 s of
  // polling for the service to publish the requested symbol.
  std::optional<MarketSnapshot> gold = bridge_->read_trade_market("xauusd", 3);
  ASSERT_TRUE(gold);
  EXPECT_EQ(foundation::ascii_upper(gold->symbol), "XAUUSD");
}

TEST_F(Mt5BridgeTest, TradeMarketRefusesStaleOrCrossedQuotes) {
  start();
  ASSERT_TRUE(bridge_->read_trade_market("XAUUSD", 0));

  // A quote 6 s old passes for read_market but not for trading, and one 11 s old passes for
  // neither, so the trading limit is the stricter of the two.
  service_->set_market_age(6);
  sync();
  EXPECT_TRUE(bridge_->read_market("XAUUSD", 0));  // usable for analysis
  EXPECT_FALSE(bridge_->read_trade_market("XAUUSD", 0));
  service_->set_market_age(11);
  sync();
  EXPECT_FALSE(bridge_->read_market("XAUUSD", 0));
  service_->set_market_age(0);

  // Each pair is bid then ask. A bid above the ask and a bid of zero are refused, while equal
  // prices are accepted, so the comparison must not demand a spread.
  service_->set_quote(std::make_pair(2650.5, 2650.3));
  sync();
  EXPECT_FALSE(bridge_->read_trade_market("XAUUSD", 0));
  service_->set_quote(std::make_pair(0.0, 2650.3));
  sync();
  EXPECT_FALSE(bridge_->read_trade_market("XAUUSD", 0));
  service_->set_quote(std::make_pair(2650.3, 2650.3));
  sync();
  EXPECT_TRUE(bridge_->read_trade_market("XAUUSD", 0));

  service_->set_torn(MailboxFile::kMarket, true);
  sync();
  EXPECT_FALSE(bridge_->read_market("XAUUSD", 0));
}

TEST_F(Mt5BridgeTest, IncompleteMarketFilesAreNotUsable) {
  fs::create_directories(root_);
  bridge_ = std::make_unique<Mt5Bridge>(root_, clock_);
  const Json bar =
      Json{{"time", clock_.now() - 30}, {"open", 1}, {"high", 2}, {"low", 0.5}, {"close", 1.5}};
  auto write = [&](Json market) {
    publish_mailbox_file(root_ / "market.json", market);
    // Stamped with the clock's present time so that the file's age cannot be the cause of a
    // refusal below.
    set_mtime(root_ / "market.json", clock_.now());
  };
  Json full = Json{{"symbol", "XAUUSD"}, {"bid", 1.0}, {"ask", 1.1}};
  for (const char* key : {"m1", "m5", "m15", "h1"}) full[key] = Json::array({bar});
  write(full);
  // The control case: the complete file is accepted, so each refusal after it comes from the one
  // part that was taken away.
  ASSERT_TRUE(bridge_->read_market("", 0));
  for (const char* key : {"m1", "m5", "m15", "h1", "symbol"}) {
    Json lacking = full;
    // The std::string makes this a comparison of text; two char pointers would be compared by
    // address.
    lacking[key] = key == std::string("symbol") ? Json("") : Json::array();
    write(lacking);
    EXPECT_FALSE(bridge_->read_market("", 0)) << key;
  }
  Json bad_bar = full;
  // The series is not empty this time, but its bar has a time and no prices. One such bar makes
  // the whole file unusable.
  bad_bar["m5"] = Json::array({Json{{"time", 1}}});
  write(bad_bar);
  EXPECT_FALSE(bridge_->read_market("", 0));
}

// A poller that waits on the manual clock itself (not in lockstep) against a
// service that passes only every 200 ms of real time: a hundred polls of 0.1 s
// would run the clock far past the heartbeat window between two passes, so the
// service's own pacing must hold each sleeper until the service has caught up.
TEST(FakeServicePacing, APollerOnTheManualClockNeverOutrunsTheService) {
  qv::testing::TempDir dir;
  const fs::path root = dir.path() / "mailbox";
  foundation::ManualClock clock;
  FakeMt5Options options;
  // This interval is real time, unlike the 0.1 s polls below, which are on the manual clock.
  options.poll_interval_seconds = 0.2;
  FakeMt5Service service(root, clock, options);
  service.start();
  ASSERT_TRUE(service.sync());
  Mt5Bridge bridge(root, clock);
  ASSERT_TRUE(bridge.read_fresh_state().online);
  const double start = clock.now();
  // A hundred polls of 0.1 s add up to 10 s, more than the 8 s a heartbeat may be old, so a
  // service left behind would show as offline before the loop ends.
  for (int poll = 0; poll < 100; ++poll) {
    clock.sleep(0.1);
    ASSERT_TRUE(bridge.read_fresh_state().online) << "after " << clock.now() - start << " s";
  }
  service.stop();
  // Stopped, it no longer holds anyone back.
  const auto before = std::chrono::steady_clock::now();
  for (int poll = 0; poll < 100; ++poll) clock.sleep(0.1);
  // Measured in real time: the manual clock moves another 10 s, and with nobody to wait for that
  // must take almost none.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  // The last heartbeat is now about 10 s old on the manual clock, so the offline result also shows
  // that the loop above stayed online because the service kept up.
  EXPECT_FALSE(bridge.read_fresh_state().online);
}

}  // namespace
}  // namespace qv::venues
