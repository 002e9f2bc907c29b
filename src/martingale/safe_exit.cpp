/*
 * Moves a running exit forward one step per call until the account, or the ladder's own sides, is
 * flat. _progress_safe_exit builds a SafeExitPass, which waits for the loss line or AI4's target,
 * sends the close, follows it while CLOSING, and ends in _finish_safe_exit, where the exit event
 * is completed and the state reset. AI4 assessments run on a worker and return their result
 * through state_ under lock_, with a lock file per key. The remaining methods wind down a ladder
 * past its authorization, confirm single side closes and give the last exit as context.
 */
#include "martingale/controller.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>

#include <fmt/format.h>

#include "foundation/digest.h"
#include "foundation/maintenance.h"
#include "foundation/numbers.h"
#include "foundation/text.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"

namespace qv::martingale {
namespace fs = std::filesystem;
namespace fnd = qv::foundation;
using venues::AccountState;
using venues::OwnedMartingaleView;

namespace {

// As closing_loss_limit this lifts the line: any finite floating profit is below it, so only a
// target, an immediate exit or a commitment can close.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

const char* py_bool(bool v) { return v ? "True" : "False"; }

bool ack_ok(const venues::BridgeAck& ack) { return ack.succeeded(); }

// What a venue of its own reports of a side beyond our part: the user's, left
// as it is. Empty when there is none (and always on MT5).
std::string users_part_left(const OwnedMartingaleView& view) {
  std::vector<std::string> parts;
  for (const char* side : {"long", "short"}) {
    // A missing or non-finite volume reads as 0 and adds nothing. A long_foreign_volume of 0.3
    // gives the part "LONG 0.3".
    const double volume = fnd::finite_or(fnd::field(view.raw, std::string(side) + "_foreign_volume"), 0.0);
    if (volume > 0) parts.push_back(fmt::format("{} {:g}", fnd::ascii_upper(side), volume));
  }
  if (parts.empty()) return "";
  return "；交易所上非本策略持仓" + fnd::join(parts, "、") + "未处理";
}

}  // namespace

// ---------------------------------------------------------------- safe exit

std::string Controller::close_ladder_sides(const std::string& session) {
  // An empty result means both sides were acknowledged and a fresh read shows none of our
  // positions or orders; any other result is the message to display while the exit stays open for
  // the next tick.
  const auto s = settings();
  bool all_ok = true;
  for (const char* side : {"LONG", "SHORT"}) {
    try {
      const venues::BridgeAck ack = bridge_->close_martingale_side(session, own_side_args(side, *s));
      if (ack_ok(ack)) {
        logger_->info("Martingale side close acknowledged side={}", side);
      } else {
        // A refusal does not stop the loop, so the other side still gets its close in this tick.
        // An OsError below does stop it, because the command got no answer at all.
        logger_->warn("Martingale side close refused side={}: {}", side,
                      _bridge_ack_detail(std::optional<venues::BridgeAck>(ack), "no detail"));
        all_ok = false;
      }
    } catch (const fnd::OsError& e) {
      logger_->warn("Martingale side close unanswered side={}: {}", side, e.what());
      return std::string("AI挂单模式安全退出命令失败，下一轮重试：") + e.what();
    }
  }
  if (!all_ok) return "AI挂单安全退出尚未全部确认，下一轮继续重试；MT5保持开启";
  // An acknowledgement alone does not end the exit: the venue may accept a close and still hold
  // positions, so the outcome is taken from a fresh read.
  return own_sides_left({"LONG", "SHORT"});
}

// Empty text means nothing of ours is left on the given sides. An unreadable view counts as not
// finished, so a failed read can never be mistaken for a flat ladder.
std::string Controller::own_sides_left(const std::vector<std::string>& sides) {
  // A dry run changes nothing at the venue: its acknowledgements are the whole outcome.
  if (settings()->dry_run) return "";
  std::optional<OwnedMartingaleView> view;
  try {
    view = fresh_own_view();
  } catch (const std::exception& e) {
    logger_->warn("Fresh account read after the ladder close failed: {}", e.what());
  }
  if (!view) return "AI马丁平仓撤单已送达，但暂时无法读取MT5最新持仓挂单；下一轮继续确认并重试";
  std::vector<std::string> left;
  for (const auto& side : sides) {
    // Orders count as well as positions: a resting order could still fill after the exit was
    // declared done.
    const auto [positions, orders] = own_side_counts(*view, side);
    if (positions > 0 || orders > 0) {
      left.push_back(fmt::format("{}持仓{}笔、挂单{}笔", side, positions, orders));
    }
  }
  if (left.empty()) return "";
  return "AI马丁平仓撤单已送达，但MT5仍显示" + fnd::join(left, "；") + "；下一轮继续平仓撤单并确认";
}

// Gives the positions and orders of one side that a close must clear. With 5 orders of which 2 are
// the hybrid executor's, the result is 3 orders outside hybrid mode and 5 in it.
std::pair<long long, long long> Controller::own_side_counts(const OwnedMartingaleView& view,
                                                            const std::string& side) const {
  const auto counts = view.side(side);
  long long positions = counts.positions, orders = counts.orders;
  // The plain counts take in the hybrid executor's tagged orders; a plain
  // close leaves those alone, so they are not ours to wait for.
  if (runtime_mode_ != "hybrid") {
    if (const auto hybrid = view.hybrid_side(side)) {
      // Clamped at 0 so that a tagged count larger than the plain one cannot produce a negative
      // remainder.
      positions = std::max<long long>(0, positions - hybrid->positions);
      orders = std::max<long long>(0, orders - hybrid->orders);
    }
  }
  return {positions, orders};
}

// Call with lock_ held, after the sides were seen flat and the plan was cleared from state_, since
// the save below writes the state as it then stands. A refused or failed confirmation is only
// logged and does not reopen the exit.
void Controller::settle_flat_ladder(const std::string& session) {
  if (settings()->dry_run) return;
  // The plan leaves the file first: a venue that keeps a per-side ledger fills
  // an empty one from a plan still on file at its next read.
  save_locked();
  // The venue may offer no such ledger, in which case the save was all there was to do.
  venues::LadderFlatConfirmation* flat = bridge_->flat_confirmation();
  if (!flat) return;
  for (const char* side : {"LONG", "SHORT"}) {
    try {
      const venues::BridgeAck ack = flat->confirm_martingale_side_flat(session, side);
      if (!ack_ok(ack)) logger_->warn("Martingale flat side not confirmed side={}: {}", side, ack.detail());
    } catch (const std::exception& e) {
      logger_->warn("Martingale flat side not confirmed side={}: {}", side, e.what());
    }
  }
}

// One step of a running exit, under the engine lock. What the steps share travels here.
struct Controller::SafeExitPass {
  // The pass keeps references to the controller and the account, and session refers into that
  // account, so both must outlive it. The settings are taken once, so the whole step works with
  // one configuration even if it is replaced meanwhile.
  SafeExitPass(Controller& controller, const AccountState& account_state)
      : c(controller),
        account(account_state),
        s(controller.settings()),
        ladder(controller.ladder_mode()),
        session(account.bridge_session),
        floating(account.floating_profit),
        whole_close(controller.bridge_->close_all()) {}

  // The texts of a flat account's end, by the way it ends.
  struct FlatTexts {
    const char* dry_run;
    const char* ladder;
    const char* terminal_closed;
    const char* terminal_open;
  };

  Controller& c;
  const AccountState& account;
  const std::shared_ptr<const foundation::Config> s;
  const bool ladder;
  const std::string& session;
  // Profit of the whole account. A ladder at its fixed line uses its own sides' profit instead,
  // see exit_ladder_at_line.
  const double floating;
  // EA mode's close-all; none on a venue without the MT5 service's command.
  venues::Mt5CloseAll* const whole_close;

  static constexpr const char* kNoCloseAll = "该交易场所没有全平命令，只能逐方向平仓";

  static bool flat(const AccountState& a) { return a.positions == 0 && a.orders == 0; }
  // Read from the state on each call, so the answer turns false within the same pass once a
  // close-all has moved the mode to CLOSING.
  bool waiting() const { return c.state_.mode == mode::kWaitingExit; }

  // Our ladder's sides closed and seen flat, then the exit ends with `done`.
  void close_ladder_and_finish(const std::string& bridge_session, const char* done) {
    // Without a session no command can be addressed. The mode is left alone, so the next tick
    // tries again.
    if (bridge_session.empty()) {
      c.state_.message = "AI挂单模式等待桥接会话恢复后执行安全退出";
      return;
    }
    if (const std::string failure = c.close_ladder_sides(bridge_session); !failure.empty()) {
      c.state_.message = failure;
      return;
    }
    // The order matters: the plan is dropped only after the sides are flat, and before
    // settle_flat_ladder saves the state. The closing text comes last because it must survive the
    // reset in _finish_safe_exit.
    c.state_.martingale_plan.reset();
    c.settle_flat_ladder(bridge_session);
    c._finish_safe_exit();
    c.state_.message = done + users_part_left(c._martingale_status(account));
  }

  // A ladder's exit at its fixed line counts only our ladder's profit.
  void exit_ladder_at_line() {
    const auto view = c._martingale_status(account);
    const double profit = view.side("long").profit + view.side("short").profit;
    // With a line of -10, a ladder at -25.00 waits while one at -10.00 or better closes. An
    // immediate exit skips the comparison. A ladder without positions has profit 0 and so passes a
    // negative line at once.
    if (!c.state_.closing_immediate_exit && profit < s->exit_max_floating_loss) {
      c.state_.message = fmt::format(
          "AI挂单模式安全退出等待：AI马丁浮动盈亏{:.2f}，达到{:g}后退出；其他订单不参与计算", profit,
          s->exit_max_floating_loss);
      return;
    }
    if (session.empty()) {
      c.state_.message = "AI挂单模式等待桥接会话恢复后执行安全退出";
      return;
    }
    close_ladder_and_finish(session, "AI马丁持仓和挂单已安全退出；MT5保持开启，EA及用户手动订单未处理");
  }

  // A flat account ends the exit: a ladder keeps the terminal, EA mode closes it.
  // The account read may be a cached one (a read-error grace, a session
  // debounce) while the venue still holds our side, so a ladder ends as every
  // other ladder end does: its sides closed and seen flat on a fresh read.
  void end_flat(const FlatTexts& texts, bool dry_run_drops_plan, const std::string& bridge_session) {
    // A dry run sends nothing and leaves the terminal running; the state alone is brought to its
    // end. The plan is dropped only where the caller asks for it.
    if (s->dry_run) {
      if (dry_run_drops_plan && ladder) c.state_.martingale_plan.reset();
      c._finish_safe_exit();
      c.state_.message = texts.dry_run;
    } else if (ladder) {
      close_ladder_and_finish(bridge_session, texts.ladder);
    } else {
      // The exit is finished only once the terminal is seen closed. Until then mode and event stay
      // as they are, so a later tick comes back here and stops it again.
      c._stop_mt5();
      if (c._wait_mt5_closed(kTerminalWait)) {
        c._finish_safe_exit();
        c.state_.message = texts.terminal_closed;
      } else {
        c.state_.message = texts.terminal_open;
      }
    }
  }

  // The adaptive exit waits for AI4's first assessment unless the line is already crossed.
  bool awaiting_first_assessment() {
    // Outside the trading session no request is started, but the line test below still applies.
    // The call starts a worker at most; its answer is seen by a later tick.
    if (c._in_trading_session()) c._maybe_run_closing_ai(account);
    // A failed assessment clears the probability too, so this wait also covers the time until a
    // retry succeeds. At or above the line the exit goes on to close_when_due without AI4.
    if (!c.state_.closing_recovery_probability && floating < c.state_.closing_loss_limit) {
      c.state_.message = "AI4正在首次评估短期回撤概率，规则仍实时监测当前退出线";
      return true;
    }
    return false;
  }

  // The exit line, AI4's target or a committed exit closes: the ladder its own
  // sides, EA mode the whole account by one close-all.
  void close_when_due() {
    // A target counts only in an adaptive exit, so a value left from elsewhere cannot trigger a
    // plain one.
    const bool at_target = c.state_.adaptive_closing && c.state_.closing_target_floating_profit &&
                           floating >= *c.state_.closing_target_floating_profit;
    // Four independent reasons to close; the wait needs all of them absent. Under a line of -10 a
    // floating profit of -12 waits and -10 closes. With the line lifted to infinity and a target
    // of -3, a profit of -5 waits and -3 closes.
    if (!c.state_.exit_committed && !c.state_.closing_immediate_exit && !at_target &&
        floating < c.state_.closing_loss_limit) {
      const std::string currency = account.currency.empty() ? s->account_currency : account.currency;
      c.state_.message = fmt::format("等待退出：当前浮盈亏 {:.2f} {}", floating, currency);
      return;
    }
    if (session.empty()) {
      c.state_.message = "安全桥接会话无效，禁止发送平仓命令";
      return;
    }
    // A ladder closes its sides within this step and never enters CLOSING from here; if something
    // is left it stays in WAITING_EXIT and repeats the test on the next tick.
    if (ladder) {
      close_ladder_and_finish(session, "AI挂单模式已平掉AI马丁持仓并撤销AI马丁挂单；MT5保持开启，其他订单未处理");
      return;
    }
    send_close_all();
  }

  void send_close_all() {
    if (!whole_close) {
      c.state_.message = kNoCloseAll;
      return;
    }
    std::string id;
    try {
      id = whole_close->send_close_all(s->dry_run, session);
    } catch (const fnd::OsError& e) {
      // The mode remains WAITING_EXIT after a failed write. Taking back the commitment means the
      // next tick tests the line again unless an immediate exit or target is due.
      c.state_.exit_committed = false;
      c.state_.message = std::string("平仓命令写入失败，下一轮立即重试：") + e.what();
      c.logger_->error("Could not write close-all command: {}", e.what());
      return;
    }
    // From here the exit no longer depends on profit: CLOSING skips the line, and the command id
    // and start time let follow_close_all look for the acknowledgement and space the resends.
    c.state_.exit_committed = true;
    c.state_.close_command_id = id;
    c.close_started_at_ = c.clock_.now();
    c.state_.mode = mode::kClosing;
    c.state_.message = "已发送全平和撤单命令，等待确认";
    c.logger_->info("Close-all command sent id={} dry_run={}", id, py_bool(s->dry_run));
  }

  // CLOSING: the close-all has been sent; a fresh read ends it once flat, and
  // an unacknowledged one is sent again after its spacing.
  void follow_close_all() {
    static constexpr FlatTexts kClosedTexts{"演练模式：已验证退出流程，不关闭 MT5", "AI挂单模式已确认清空，MT5保持开启",
                                            "仓位与挂单已清空，MT5 已确认关闭", "仓位已清空，但MT5尚未退出，继续重试关闭"};
    // Read anew rather than taken from the cached account, because the outcome of the command is
    // what is being checked. Its session is passed on for the same reason: the bridge may have
    // reconnected since the close was sent.
    const AccountState fresh = c.bridge_->read_state();
    if (fresh.online && flat(fresh)) {
      end_flat(kClosedTexts, false, fresh.bridge_session);
      return;
    }
    if (!c.state_.close_command_id.empty() && whole_close &&
        whole_close->acknowledged(c.state_.close_command_id)) {
      // Reached with an account that is flat but not online, as the online case has returned
      // above. If it is not flat yet, the step only waits.
      if (flat(fresh)) end_flat(kClosedTexts, false, fresh.bridge_session);
      return;  // an acknowledged close-all is not sent again
    }
    // Measured from the last send or failed attempt, since resend_close renews close_started_at_
    // in both cases.
    if (c.clock_.now() - c.close_started_at_ <= kCloseAllResend) return;
    if (!fresh.online || fresh.bridge_session.empty()) {
      c.state_.message = "退出已锁定：等待桥接恢复后立即重发全平撤单命令";
      return;
    }
    resend_close(fresh.bridge_session);
  }

  void resend_close(const std::string& bridge_session) {
    // The start time is renewed before the sides are closed, so a refused or failed attempt also
    // waits out the spacing. Even an empty failure leaves the exit open here; the next fresh read
    // in follow_close_all decides whether it is over.
    if (ladder) {
      // The whole-account close belongs to EA mode only; a ladder closes its own sides.
      c.close_started_at_ = c.clock_.now();
      const std::string failure = c.close_ladder_sides(bridge_session);
      c.state_.message = failure.empty() ? "退出已锁定：持续平掉AI马丁持仓并撤销AI马丁挂单" : failure;
      return;
    }
    if (!whole_close) {
      c.state_.message = kNoCloseAll;
      return;
    }
    try {
      // The new id replaces the earlier one, so only the latest command's acknowledgement is
      // looked for afterwards. If the write fails the old id stays in force.
      c.state_.close_command_id = whole_close->send_close_all(s->dry_run, bridge_session);
      c.close_started_at_ = c.clock_.now();
      c.state_.message = "退出已锁定：持续全平撤单并关闭MT5，不再等待浮亏返回";
      c.logger_->warn("Committed close-all retry id={}", c.state_.close_command_id);
    } catch (const fnd::OsError& e) {
      c.close_started_at_ = c.clock_.now();
      c.state_.message = std::string("退出命令重试写入失败，5秒后继续：") + e.what();
      c.logger_->error("Could not retry close-all command: {}", e.what());
    }
  }
};

// Takes one step and returns; repeated calls carry the exit to its end. lock_ is held throughout,
// and called methods such as _finish_safe_exit lock it again, so it has to be a recursive mutex.
void Controller::_progress_safe_exit() {
  std::lock_guard guard(lock_);
  if (!state_.exit_active() || !state_.mt5_open) return;
  // A copy, so the references held by the pass stay valid and its figures stay the same if
  // state_.account is replaced during the step.
  const AccountState account = state_.account.value_or(AccountState{});
  if (!account.online) {
    state_.message = "等待 MT5 安全桥接上线，暂不关闭";
    return;
  }
  SafeExitPass pass(*this, account);
  // The checks run in this order on purpose. A ladder at its fixed line must be judged by its own
  // profit before the account-wide tests, and a flat account must end before AI4 is asked about
  // positions that no longer exist. What remains after the waiting cases is CLOSING.
  if (pass.ladder && pass.waiting() && !state_.adaptive_closing) {
    pass.exit_ladder_at_line();
    return;
  }
  if (pass.waiting() && SafeExitPass::flat(account)) {
    static constexpr SafeExitPass::FlatTexts kFlatTexts{"演练模式：账户已空仓空单", "AI挂单模式安全退出完成，MT5保持开启",
                                                        "账户已空仓空单，MT5已确认关闭", "账户已空仓空单，继续等待MT5关闭"};
    pass.end_flat(kFlatTexts, true, pass.session);
    return;
  }
  if (pass.waiting() && state_.adaptive_closing && pass.awaiting_first_assessment()) return;
  if (pass.waiting()) {
    pass.close_when_due();
    return;
  }
  pass.follow_close_all();
}

// Completes the open exit event, updates the run of stop losses and clears all closing fields.
// Calling it without an event in progress still resets the state but leaves the stop-loss count
// untouched.
void Controller::_finish_safe_exit() {
  std::lock_guard guard(lock_);
  const auto s = settings();
  // Only an event still in progress is completed, so a second call cannot count the same stop loss
  // twice.
  if (state_.recent_exit_event && state_.recent_exit_event->value("status", "") == "EXIT_IN_PROGRESS") {
    Json event = *state_.recent_exit_event;
    const ExitCompletion done = _exit_completion(event);
    const std::optional<double> loss = done.loss;
    event["completion_time_beijing"] = fnd::iso_beijing(clock_.now());
    event["completion_balance"] = done.balance;
    event["actual_realized_loss"] = loss ? Json(*loss) : Json(nullptr);
    event["status"] = "EXIT_COMPLETED";
    // Merged last, so an extra key of the same name overrides the values set above.
    for (auto it = done.extra.begin(); it != done.extra.end(); ++it) event[it.key()] = it.value();
    // The kind comes from the code that closed, never from a reason text.
    const bool stop_loss = event.value("exit_kind", "") == "stop_loss";
    // A stop loss with a realized loss of 15 raises a count of 2 to 3, up to the cap of 20. A loss
    // of 0, an unknown loss or another exit kind breaks the run and puts the count back to 0.
    if (stop_loss && loss && *loss > 0.0) {
      state_.consecutive_stop_losses =
          std::min(state_.consecutive_stop_losses + 1, kMaxConsecutiveStopLosses);
    } else {
      state_.consecutive_stop_losses = 0;
    }
    state_.recent_exit_event = std::move(event);
  }
  state_.exit_committed = false;
  state_.drop_closing_assessment(s->exit_max_floating_loss, "");
  state_.exit_reason.clear();
  // An exit caused by high drawdown ends its observation period too. With smart trading on it goes
  // straight back to analysis, and the zero time makes that due at once; other exits end in IDLE
  // and keep next_analysis_at.
  if (state_.high_drawdown_exit_active) {
    state_.observation_until.reset();
    state_.high_drawdown_exit_active = false;
    state_.mode = state_.smart_enabled ? mode::kAnalyzing : mode::kIdle;
    state_.next_analysis_at = 0.0;
  } else {
    state_.mode = mode::kIdle;
  }
}

// Estimates the realized loss from the balance drop since the trigger: 1000 to 985 gives 15, while
// 1000 to 1020 gives 0, not -20. A balance of 0 on either end is taken as unknown and leaves the
// loss empty, which is different from a loss of 0.
Controller::ExitCompletion Controller::_exit_completion(const Json& event) {
  ExitCompletion done;
  done.balance = bridge_->read_state().balance;
  const double trigger_balance = fnd::finite_or(fnd::field(event, "trigger_balance"), 0.0);
  if (trigger_balance != 0.0 && done.balance != 0.0) done.loss = std::max(0.0, trigger_balance - done.balance);
  return done;
}

// ---------------------------------------------------------------- AI4 closing assessment

std::string Controller::ai4_key(const std::string& job, const std::string& login,
                                const std::string& symbol, const std::string& scope) const {
  // Hashing gives a name of fixed length that fits a file name whatever characters the login or
  // symbol contains. The same four parts give the same key in any process, which is what makes the
  // lock file shared.
  return fnd::sha256_hex(job + "|" + login + "|" + symbol + "|" + scope);
}

// Returns true when the caller now owns the lock and must see that release_ai4_lock is called with
// the same key. False means another job holds it or the file could not be created.
bool Controller::take_ai4_lock(const std::string& key) {
  const fs::path path = ai4_lock_dir_ / (key + ".lock");
  const std::string body = fmt::format("{{\"pid\": {}, \"time\": {}}}", ::getpid(), clock_.now());
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_EXCL makes creation fail if the file exists, so of several contenders just one succeeds.
    // The file's existence is the lock; its body is information only and is not read here.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const ssize_t written = ::write(fd, body.data(), body.size());
      (void)written;
      ::close(fd);
      return true;
    }
    if (errno != EEXIST) return false;
    // A lock older than the takeover age belongs to a job that died.
    struct stat info {};
    // The file vanished between open and stat, so its holder has released it: go round and try to
    // create it again. The two attempts bound the loop when others keep taking it.
    if (::stat(path.c_str(), &info) != 0) continue;
    if (clock_.now() - static_cast<double>(info.st_mtime) < kAi4LockTakeover) return false;
    std::error_code ec;
    fs::remove(path, ec);
  }
  return false;
}

// Removes the file by name, whoever wrote it, so call it only after take_ai4_lock returned true
// for this key. A file already gone is not an error.
void Controller::release_ai4_lock(const std::string& key) {
  std::error_code ec;
  fs::remove(ai4_lock_dir_ / (key + ".lock"), ec);
}

// Starts at most one assessment and returns without waiting for it. The busy flag guards within
// this controller, the time sets the spacing, and the lock file covers other jobs with the same
// key.
void Controller::_maybe_run_closing_ai(const AccountState& account) {
  std::lock_guard guard(lock_);
  const double now = clock_.now();
  if (state_.closing_ai_busy || now < state_.next_closing_analysis_at) return;
  const auto s = settings();
  const std::string key = ai4_key("closing", account.login, s->trading_symbol, "adaptive_closing");
  if (!take_ai4_lock(key)) {
    state_.next_closing_analysis_at = now + kClosingLockedRetry;
    return;
  }
  const auto market = bridge_->read_market(s->trading_symbol, 1.0);
  // The symbol is compared without regard to case. A missing bar age is accepted; only a known age
  // above the limit rejects the market.
  const bool usable = market && fnd::casefold(market->symbol) == fnd::casefold(s->trading_symbol) &&
                      !(market->latest_bar_age_seconds &&
                        static_cast<double>(*market->latest_bar_age_seconds) > kClosingMarketMaxBarAge);
  if (!usable) {
    // No worker will run, so the lock must be given back here. The exit falls back to the fixed
    // line, which needs no AI4 to work.
    release_ai4_lock(key);
    state_.closing_recovery_probability.reset();
    state_.closing_immediate_exit = false;
    state_.closing_loss_limit = s->exit_max_floating_loss;
    state_.closing_level = level::kFixedLimitAi4Retry;
    state_.next_closing_analysis_at = now + kClosingFailedRetry;
    state_.message = "AI4行情不可用；固定安全浮亏线仍在实时监测，60秒后重试";
    return;
  }
  // Set before the start, so a worker that finishes quickly clears the flag after it was set and
  // not before.
  state_.closing_ai_busy = true;
  state_.next_closing_analysis_at = now + kClosingSpacing;
  const bool first = !state_.closing_recovery_probability.has_value();
  const double timeout = first ? 120.0 : 60.0;
  // The worker outlives this call, so it gets copies of market and account; the caller's account
  // ends with its step.
  const venues::MarketSnapshot snapshot = *market;
  // From a successful start on, _run_closing_ai owns the lock file and releases it on its way out.
  const bool started = workers_.start("martingale-ai4-close", [this, snapshot, account, timeout, first, key] {
    _run_closing_ai(snapshot, account, timeout, first, key);
  });
  // Undo what the worker would have undone. The next analysis time stays, so the new attempt waits
  // out the normal spacing.
  if (!started) {
    state_.closing_ai_busy = false;
    release_ai4_lock(key);
  }
}

// Runs on the worker. The request is made without lock_, so ticks continue to watch the exit line
// while AI4 thinks; the result is applied afterwards under the lock and only if the exit still
// wants it.
void Controller::_run_closing_ai(const venues::MarketSnapshot& market, const AccountState& account,
                                 double timeout_seconds, bool first_assessment,
                                 const std::string& lock_key) {
  logger_->info("AI4 assessment started first={} timeout_seconds={}", py_bool(first_assessment),
                fnd::py_float_text(timeout_seconds));
  const auto s = settings();
  const double line = s->exit_max_floating_loss;
  bool smart = false;
  {
    std::lock_guard guard(lock_);
    smart = state_.smart_enabled;
  }
  const bool filtered = !_in_trading_session();
  // A suppressed run makes no request but still goes through the fallback below, so the busy flag,
  // lock file and next time are settled in one place.
  const bool suppressed = !smart || !s->ai4_enabled || filtered;
  // A plain pair rather than optional<double>: GCC at -O3 warns falsely on the latter.
  bool assessed = false;
  double probability = 0.0;
  double recommended = line;
  double target_price = 0.0;
  if (!suppressed) {
    try {
      if (!closing_assessor_) throw fnd::ValueError("AI4平仓评估未接入");
      const Json answer = closing_assessor_(market, account, timeout_seconds, line);
      const Json& p = fnd::field(answer, "recovery_to_minus_60_probability");
      // A missing probability is no assessment, not a probability of 0.
      if (!fnd::read_finite(p)) throw fnd::ValueError("AI4未给出回撤恢复概率");
      probability = fnd::read_probability(p);
      assessed = true;
      recommended = fnd::finite_or(fnd::field(answer, "recommended_exit_floating_profit"), line);
      target_price = fnd::finite_or(fnd::field(answer, "most_likely_recovery_price"), 0.0);
      // The first non-zero price wins: the likely recovery price, then the configured one. The
      // price for -60 is used only when the line itself is -60, as it would not match any other
      // line.
      if (target_price == 0.0) target_price = fnd::finite_or(fnd::field(answer, "configured_target_price"), 0.0);
      if (target_price == 0.0 && std::fabs(line - -60.0) < 0.0001) {
        target_price = fnd::finite_or(fnd::field(answer, "target_price_to_minus_60"),
                                      account.target_price_to_minus_60);
      }
    } catch (const std::exception& e) {
      logger_->warn("AI4 closing assessment failed; retaining deterministic safe-loss line: {}", e.what());
      // The request may throw after some values were read; the flag alone decides, so partial
      // values are not used.
      assessed = false;
    }
  }

  std::lock_guard guard(lock_);
  // The exit may have ended, been committed or lost its adaptive form during the request. Applying
  // the answer then would alter a state it was not made for, so only the busy flag and the lock
  // file are cleared.
  if (state_.mode != mode::kWaitingExit || !state_.adaptive_closing) {
    state_.closing_ai_busy = false;
    logger_->info("Ignored stale AI4 result probability={}",
                  assessed ? fnd::py_float_text(probability) : std::string("None"));
    release_ai4_lock(lock_key);
    publish_locked();
    return;
  }
  const double now = clock_.now();
  if (!assessed) {
    state_.closing_ai_busy = false;
    // Everything a former assessment set is withdrawn together. Keeping an infinite line without
    // its target, for example, would leave the exit with nothing to reach.
    state_.closing_recovery_probability.reset();
    state_.closing_target_floating_profit.reset();
    state_.closing_target_price.reset();
    state_.closing_loss_limit = line;
    state_.closing_immediate_exit = false;
    state_.closing_level = level::kFixedLimitAi4Retry;
    if (suppressed && filtered) {
      // Inside the time filter the next try waits for the session to open. If that time cannot be
      // determined, the idle interval keeps retries going.
      try {
        state_.next_closing_analysis_at = _next_session_start();
      } catch (const std::exception&) {
        state_.next_closing_analysis_at = now + kClosingIdleRetry;
      }
      state_.message = "时间过滤或智能交易已关闭；固定安全浮亏线仍在实时监测，AI4暂不请求";
    } else if (suppressed) {
      state_.next_closing_analysis_at = now + kClosingIdleRetry;
      state_.message = "AI4未启用或智能交易已关闭；固定安全浮亏线仍在实时监测";
    } else {
      state_.next_closing_analysis_at = now + kClosingFailedRetry;
      state_.message = "AI4评估失败；固定安全浮亏线仍在实时监测，60秒后重试";
    }
    release_ai4_lock(lock_key);
    save_locked();
    return;
  }
  const double p = probability;
  state_.closing_recovery_probability = p;
  // Probabilities are on the percent scale, as the message prints p with a percent sign unchanged.
  // The thresholds are tested from recovery through expansion to immediate exit, and the first
  // match wins.
  if (p >= s->ai4_recovery_probability) {
    // Keeps the target between the line and the cap. With a line of -10 a recommendation of -25
    // becomes -10, so AI4 cannot accept a worse result than the line; if line and cap conflict,
    // the line wins.
    state_.closing_target_floating_profit = std::max(line, std::min(recommended, kClosingTargetCap));
    if (target_price > 0) state_.closing_target_price = target_price;
    state_.closing_loss_limit = kInfinity;
    state_.closing_immediate_exit = false;
    state_.closing_level = level::kTargetRecovery;
  } else if (p >= s->ai4_expand_1_probability || p >= s->ai4_expand_2_probability) {
    const bool first_level = p >= s->ai4_expand_1_probability;
    // The absolute value lets the setting be written as 80 or -80; both give a line of -80.
    const double loss = std::fabs(first_level ? s->ai4_expand_1_loss : s->ai4_expand_2_loss);
    state_.closing_target_floating_profit.reset();
    state_.closing_target_price.reset();
    // A lower line accepts a larger loss and so closes sooner: at -80 a floating profit of -50 is
    // already due. The minimum keeps the lowest line so far, so a later -70 leaves -80 in place,
    // while a lifted line comes down from infinity.
    state_.closing_loss_limit = std::min(state_.closing_loss_limit, -loss);
    state_.closing_immediate_exit = false;
    state_.closing_level = first_level ? level::kExpandedLevel1 : level::kExpandedLevel2;
  } else {
    state_.closing_target_floating_profit.reset();
    state_.closing_target_price.reset();
    // The line is not changed: the flag alone makes close_when_due act on the next tick.
    state_.closing_immediate_exit = true;
    state_.closing_level = level::kImmediate;
  }
  state_.closing_ai_busy = false;
  std::string target_text;
  // The branch order matters: an immediate exit may carry a lifted line from an earlier
  // assessment, which must not be printed as the target.
  if (state_.closing_target_floating_profit) {
    target_text = fmt::format("实时浮盈亏达到 {:.0f} {}", *state_.closing_target_floating_profit,
                              s->account_currency);
  } else if (state_.closing_immediate_exit) {
    target_text = "立即退出";
  } else {
    target_text = fmt::format("{:.0f} {}", state_.closing_loss_limit, s->account_currency);
  }
  state_.message = fmt::format("AI4级别 {}，回到 {:g} 概率 {:.0f}%，退出目标 {}", state_.closing_level, line, p,
                               target_text);
  logger_->info("AI4 applied probability={:.1f} level={} closing_loss_limit={} immediate={}", p,
                state_.closing_level, fnd::py_float_text(state_.closing_loss_limit),
                py_bool(state_.closing_immediate_exit));
  release_ai4_lock(lock_key);
  save_locked();
}

// ---------------------------------------------------------------- ladder expiry

void Controller::_monitor_expired_ai_martingale(const AccountState& account, Json& plan,
                                                const OwnedMartingaleView& status) {
  std::lock_guard guard(lock_);
  const auto s = settings();
  const std::string& session = account.bridge_session;
  if (session.empty()) {
    state_.message = "AI马丁授权已到期，等待桥接恢复后执行安全退出";
    return;
  }
  std::vector<std::string> sides;
  for (const char* side : {"LONG", "SHORT"}) {
    // Only the sides the plan contains are cancelled and closed.
    if (fnd::field(plan, "sides").contains(side)) sides.push_back(side);
  }
  const auto l = status.side("long");
  const auto sh = status.side("short");
  auto end_plan = [&] { end_plan_locked(); };
  auto side_args = [&](const std::string& side) { return own_side_args(side, *s); };

  // The flag stops the cancel from being sent again each tick after it was acknowledged. Orders go
  // first so that none can open a new position while the rest is wound down.
  if (l.orders + sh.orders > 0 && !fnd::is_json_true(fnd::field(plan, "pending_cancel_confirmed"))) {
    bool all_ok = true;
    for (const auto& side : sides) {
      try {
        // The call stands left of && so that it is made even after an earlier refusal; swapped, a
        // refused LONG would leave SHORT untried.
        all_ok = ack_ok(bridge_->cancel_martingale_pending(session, side_args(side))) && all_ok;
      } catch (const fnd::OsError& e) {
        state_.message = std::string("AI马丁授权已到期，但撤销剩余挂单失败，正在重试：") + e.what();
        return;
      }
    }
    if (!all_ok) {
      state_.message = "AI马丁授权已到期，MT5尚未确认撤销全部剩余挂单，正在重试";
      return;
    }
    plan["pending_cancel_confirmed"] = true;
    state_.martingale_plan = plan;
  }
  // What a fresh read still shows of the plan's sides; orders left over are
  // cancelled again on the next tick.
  auto sides_left = [&] {
    std::string left = own_sides_left(sides);
    if (!left.empty()) {
      // Without the flag the cancel stage runs again; kept, orders that survived an acknowledged
      // cancel would not be cancelled again.
      plan.erase("pending_cancel_confirmed");
      state_.martingale_plan = plan;
    }
    return left;
  };

  // The status passed in may be older than the commands just sent, so the flat result is confirmed
  // by a fresh read before the plan is given up.
  if (l.positions + sh.positions == 0) {
    if (std::string left = sides_left(); !left.empty()) {
      state_.message = "AI马丁授权已到期：" + left;
      return;
    }
    end_plan();
    settle_flat_ladder(session);
    state_.message = "AI马丁授权时间已到，未持仓挂单已撤销，准备重新分析";
    save_locked();
    return;
  }
  const double profit = l.profit + sh.profit;
  const double floor = s->exit_max_floating_loss;
  if (s->ai4_enabled) {
    state_.message = fmt::format(
        "AI马丁授权时间已到，剩余挂单已撤销；当前策略浮盈亏 {:.2f}，安全退出线 {:.2f}，进入AI4退出评级", profit, floor);
    request_safe_exit("AI马丁授权时间结束", true);
    save_locked();
    return;
  }
  // With a floor of -10 a ladder at -25 waits and one at -10 goes on to the close. The wait is
  // repeated each tick, but the event and closing fields are set only on the first, when no exit
  // is active yet.
  if (profit < floor) {
    if (!state_.exit_active()) {
      // The wait is an exit of its own: it gets its own event, so the finish
      // completes this exit and not an earlier one.
      record_exit_event("AI马丁授权时间结束", ExitKind::kSafeExit);
      state_.exit_reason = "AI马丁授权时间结束";
      state_.exit_committed = false;
      state_.adaptive_closing = false;
      state_.closing_immediate_exit = false;
      state_.closing_loss_limit = floor;
      if (state_.closing_level.empty()) state_.closing_level = level::kFixedLimit;
    }
    state_.mode = mode::kWaitingExit;
    state_.message = fmt::format(
        "AI马丁授权已到期，剩余挂单已撤；当前策略浮盈亏 {:.2f}，等待恢复到安全线 {:.2f} 后仅平AI马丁持仓", profit, floor);
    return;
  }
  int answered = 0;
  bool all_ok = true;
  for (const auto& side : sides) {
    const auto counts = status.side(side);
    // A side without positions needs no close command; its orders were handled by the cancel
    // stage.
    if (counts.positions == 0) continue;
    try {
      all_ok = ack_ok(bridge_->close_martingale_side(session, side_args(side))) && all_ok;
      ++answered;
    } catch (const fnd::OsError& e) {
      state_.message = std::string("AI马丁已回到安全浮亏内，但平仓命令失败，正在重试：") + e.what();
      return;
    }
  }
  // Requires at least one command sent and every one acknowledged, so an empty round does not pass
  // as a completed close.
  if (answered > 0 && all_ok) {
    if (std::string left = sides_left(); !left.empty()) {
      state_.message = "AI马丁已回到安全浮亏内：" + left;
      return;
    }
    // Read before end_plan, which may change the mode that exit_active() looks at.
    const bool was_exit = state_.exit_active();
    end_plan();
    settle_flat_ladder(session);
    if (was_exit) {
      // The AI4-off wait above opened an exit; it ends here.
      const std::string mode_after = state_.mode;
      const double next_after = state_.next_analysis_at;
      // Completes the event opened by the wait, but also resets the mode to IDLE or ANALYZING. The
      // mode and analysis time left by end_plan are therefore saved around the call and put back.
      _finish_safe_exit();
      state_.mode = mode_after;
      state_.next_analysis_at = next_after;
    }
    state_.message = "AI马丁授权时间已到且已回到安全浮亏内，已仅平AI马丁持仓并重新分析";
    save_locked();
  } else {
    state_.message = "AI马丁已回到安全浮亏内，MT5尚未确认全部平仓，正在重试";
  }
}

// Adds one entry to the plan's history and keeps the newest 100: the 101st push removes the
// oldest. The plan is changed in place and not saved here.
void Controller::append_plan_event(Json& plan, const std::string& stage, const std::string& action,
                                   const std::string& side, const Json& detail) {
  Json event = Json::object();
  event["event_id"] = random_hex_id();
  event["timestamp"] = fnd::iso_utc(clock_.now());
  event["stage"] = stage;
  event["action"] = action;
  event["side"] = fnd::ascii_upper(side);
  event["detail"] = detail;
  // A missing or malformed list is replaced by an empty one before the reference is taken, so the
  // push below has an array to work on.
  if (!plan["lifecycle_events"].is_array()) plan["lifecycle_events"] = Json::array();
  Json& events = plan["lifecycle_events"];
  events.push_back(std::move(event));
  while (events.size() > 100) events.erase(events.begin());
}

// Returns true just once per close, when the side is first seen empty; CONFIRMED is not among the
// accepted states, so later calls return false. The counts are the caller's current view of the
// venue, and plan is changed in place for the caller to store.
bool Controller::_confirm_martingale_side_exit(Json& plan, const std::string& side,
                                               long long position_count, long long order_count,
                                               const Json& closed_detail) {
  std::lock_guard guard(lock_);
  const std::string key = fnd::ascii_upper(side);
  if (!plan.is_object() || !plan["sides"].is_object() || !plan["sides"].contains(key)) return false;
  Json& side_plan = plan["sides"][key];
  if (!side_plan.is_object()) return false;
  const std::string close_state = fnd::ascii_upper(fnd::to_text(fnd::field(side_plan, "close_state")));
  if (close_state != "EXIT_SYNC" && close_state != "REQUESTED" && close_state != "ACKNOWLEDGED") {
    return false;
  }
  const double now = clock_.now();
  if (position_count > 0 || order_count > 0) {
    // The close was acknowledged but something is still open, so the side goes back to waiting for
    // the venue to catch up.
    if (close_state == "ACKNOWLEDGED") side_plan["close_state"] = "EXIT_SYNC";
    const Json& retry = fnd::field(side_plan, "close_retry_at");
    const double retry_at = retry.is_number() ? retry.get<double>() : 0.0;
    // The first such call only sets a deadline. Once it passes, close_state is emptied, which
    // takes the side out of the states followed here, and the retry is logged. Clearing the
    // deadline lets a later close start its own wait.
    if (retry_at == 0.0) {
      side_plan["close_retry_at"] = now + kSideRetry;
    } else if (now >= retry_at) {
      side_plan["close_state"] = "";
      side_plan["close_retry_at"] = nullptr;
      append_plan_event(plan, "bridge_retry", "close", key,
                        Json{{"reason", "broker_state_still_open_after_ack"},
                             {"positions", position_count},
                             {"orders", order_count}});
    }
    return false;
  }
  side_plan["close_state"] = "CONFIRMED";
  side_plan["close_confirmed_at"] = fnd::iso_utc(now);
  // The first 12 characters of the plan id serve as the tag that closed deals are compared with.
  const std::string plan_tag = fnd::cp_cut(fnd::to_text(fnd::field(plan, "plan_id")), 12);
  Json detail = Json::object();
  // Both tag and side must match, and an empty tag matches nothing, so the profit of another plan
  // or of the opposite side is not booked here. Without a match the close is still confirmed and
  // its profit marked as pending.
  if (closed_detail.is_object() && !plan_tag.empty() &&
      fnd::to_text(fnd::field(closed_detail, "plan_tag")) == plan_tag &&
      fnd::ascii_upper(fnd::to_text(fnd::field(closed_detail, "side"))) == key) {
    for (const char* k : {"plan_tag", "position_identifier", "side", "realized_pnl", "commission", "swap",
                          "fee", "close_time"}) {
      // Absent values are left out rather than written as null. terminal_pnl is set from the same
      // record and may be null if it carries no realized_pnl.
      const Json& v = fnd::field(closed_detail, k);
      if (!v.is_null()) detail[k] = v;
    }
    side_plan["terminal_pnl"] = fnd::field(closed_detail, "realized_pnl");
    side_plan["terminal_pnl_source"] = "mt5_deal_history";
  } else {
    detail = Json{{"positions", position_count},
                  {"orders", order_count},
                  {"terminal_pnl", "awaiting_matching_mt5_deal_history"}};
    side_plan["terminal_pnl_source"] = "pending_mt5_deal_history";
  }
  append_plan_event(plan, "broker_confirmed", "close", key, detail);
  return true;
}

// Gives a copy of the last exit with its age and reading advice, or nothing if the event is
// missing, has no readable time or is too old. The stored event is not changed.
std::optional<Json> Controller::_recent_exit_context() const {
  std::lock_guard guard(lock_);
  if (!state_.recent_exit_event || !state_.recent_exit_event->is_object()) return std::nullopt;
  const Json& event = *state_.recent_exit_event;
  std::string when = fnd::to_trimmed_text(fnd::field(event, "completion_time_beijing"));
  // An exit still in progress has no completion time yet, so its age counts from the trigger.
  if (when.empty()) when = fnd::to_trimmed_text(fnd::field(event, "trigger_time_beijing"));
  const auto t = fnd::parse_iso_time(when, fnd::BEIJING);
  if (!t) return std::nullopt;
  const double age = (_beijing_now() - *t) / 60.0;
  // A time in the future is rejected as well. An exit completed at 10:00:00 and read at 10:45:30
  // has an age of 45.5 minutes.
  if (age < 0.0 || age > kRecentExitMinutes) return std::nullopt;
  Json out = event;
  out["event_age_minutes"] = fnd::py_round(age, 1);
  out["maximum_effective_age_minutes"] = 120;
  out["instruction"] =
      "Use this event as time-decaying context, not an automatic pause. It may strongly inform the first 60 "
      "minutes; from 60 to 120 minutes it is only a light secondary reference. Never pause solely because a "
      "realized loss occurred. Current same-source market structure and evidence of regime reset must dominate.";
  return out;
}

}  // namespace qv::martingale
