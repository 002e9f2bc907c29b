/*
 * Records what the AIs and the order flow did and runs the AI3 reviews over those records. _log
 * writes the files that review_evidence and _daily_review later read back, so a review sees what
 * earlier calls left on disk. The rolling review, the daily review and the knowledge distilling
 * each run on workers_ behind a busy flag of their own. Both reviews must pass
 * _claim_filter_ai3_review before they ask the AI, then write the answer to a file and hand it to
 * _record_ai. Engine state is read and changed inside with_state, and a failed job ends as a
 * logged warning.
 */
#include "exchange/exchange_engine.h"

#include <algorithm>
#include <cmath>

#include "exchange/exchange_prompts.h"
#include "exchange/exchange_records.h"
#include "foundation/ai_client.h"
#include "foundation/error_details.h"
#include "foundation/experience_import.h"
#include "foundation/knowledge_base.h"
#include "foundation/maintenance.h"
#include "foundation/text.h"
#include "foundation/topic_memory.h"
#include "foundation/trading_clock.h"
#include "foundation/values.h"
#include "rules/execution_feedback.h"
#include "rules/frequency.h"
#include "rules/trade_lifecycle.h"
#include "venues/direction_context.h"

namespace qv::exchange {
namespace fs = std::filesystem;
namespace fd = qv::foundation;
using foundation::Error;

// ---------------------------------------------------------------- records and reviews

fs::path ExchangeEngine::_log(const std::string& folder, const Json& payload) {
  // This line is logged before the folder check below, so order events show up even when no
  // account log is set.
  if (folder == "orders") {
    // One plain line per order event beside the record: what happened and why.
    std::string why;
    for (const char* key : {"error", "reason", "consumed_target_ratio", "blocker_category"}) {
      const Json& v = fd::field(payload, key);
      if (fd::is_missing(v)) continue;
      // Scrubbing runs before the cut to 300, so an address is replaced whole and never cut
      // halfway first. Two present fields read as "error=timeout; reason=retry".
      why += std::string(why.empty() ? "" : "; ") + key + "=" + fd::cp_cut(scrub_venue_text(fd::to_text(v)), 300);
    }
    logger_->info("Exchange order event {}{}{}", fd::to_text(fd::field(payload, "event")), why.empty() ? "" : ": ",
                  why);
  }
  // Folder, account and symbol are copied in one step so that they belong together. The file is
  // then written outside the state callback.
  auto where = with_state([&](ExchangeState&) {
    return std::make_tuple(account_log_, account_id_, symbol_);
  });
  if (std::get<0>(where).empty()) return {};
  return write_exchange_record(std::get<0>(where), folder, std::get<1>(where), std::get<2>(where),
                               payload, clock_.now());
}

void ExchangeEngine::_record_ai(const std::string& role, const Json& output, const Json& input) {
  const double now = clock_.now();
  // Memory is updated before the file is written, so the latest answer is kept even if _log
  // throws. Rolling and daily reviews both use the role "ai3", so the later one replaces the
  // earlier here.
  with_state([&](ExchangeState& st) {
    st.last_ai[role] = output;
    st.last_ai_times[role] = fd::iso_time(now, fd::local_utc_offset(now));
  });
  _log(role, Json{{"input", input}, {"output", output}});
}

std::string ExchangeEngine::venue_name() const {
  std::lock_guard guard(state_mutex_);
  return exchange_;
}

Json ExchangeEngine::imported_experience(const char* role) const {
  const fs::path data = account_data();
  // Null stands both for having no account folder and for having no excerpt to load.
  if (data.empty()) return nullptr;
  const auto excerpt = fd::load_imported_experience(data, std::string_view(role));
  return excerpt ? excerpt->to_json() : Json(nullptr);
}

Json ExchangeEngine::knowledge_excerpts(const char* role, const std::string& query, int limit,
                                        int chars) const {
  Json out = Json::array();
  for (const auto& excerpt : knowledge_->retrieve(role, query, limit, chars)) out.push_back(excerpt.to_json());
  return out;
}

// During a session every call passes and nothing is stored. Outside it, one call passes for each
// run of the same account, symbol and next session start, and repeats get false. Both reviews draw
// on this one claim, so whichever comes first takes it.
bool ExchangeEngine::_claim_filter_ai3_review() {
  if (_in_trading_session()) return true;
  std::string start;
  try {
    start = fd::iso_beijing(std::floor(_next_session_start()));
  } catch (const std::exception&) {
    // Without a known start the key still has a fixed last part, so repeats are held back in this
    // case too.
    start = "unknown";
  }
  const std::string key = account_id() + "|" + symbol() + "|" + start;
  std::lock_guard engine(lock_);
  const bool fresh = with_state([&](ExchangeState&) {
    if (last_filter_ai3_key_ == key) return false;
    last_filter_ai3_key_ = key;
    return true;
  });
  if (fresh) _save();
  return fresh;
}

Json ExchangeEngine::review_evidence(const Json& market) {
  const fs::path log = account_log();
  const std::string key = profile_key();
  const Json profile = exchange_profile(*settings());
  const double now = clock_.now();
  const auto journal = lifecycle();
  Json evidence = Json::object();
  // The true asks for compacted records, which keeps the evidence sent to the AI short.
  evidence["ai1"] = Json(newest_records(log / "ai1", 12, true));
  evidence["ai2"] = Json(newest_records(log / "ai2", 12, true));
  evidence["ai4"] = Json(newest_records(log / "ai4", 30, true));
  evidence["orders"] = Json(newest_records(log / "orders", 30, true));
  evidence["current_market"] = market;
  // The direction context and the execution feedback below take full records, because
  // compact_record drops every field outside its lists.
  evidence["recent_direction_context"] =
      venues::build_direction_context(Json(newest_records(log / "ai2", 12)),
                                      Json(newest_records(log / "orders", 30)));
  evidence["relevant_shared_knowledge"] =
      knowledge_excerpts("ai3", symbol() + " review loss attribution forecast decision", 2, 2000);
  evidence["completed_trade_lifecycles"] = journal ? Json(journal->recent(20)) : Json::array();
  const Json open = journal ? journal->active() : Json(nullptr);
  // An empty object is turned into null, so "no open trade" has one form whether or not a journal
  // exists.
  evidence["active_trade_lifecycle"] = open.is_object() && !open.empty() ? open : Json(nullptr);
  evidence["deterministic_execution_feedback"] = rules::build_execution_feedback(
      Json(newest_records(log / "orders", 40)), Json(newest_records(log / "ai1", 12)),
      rules::FeedbackScope{venue_name(), symbol(), key}, now);
  const Json fallback = with_state([&](ExchangeState&) { return intraday_fallback_; });
  if (!fallback.is_null()) evidence["intraday_focus_fallback"] = fallback;
  rules::FrequencyReviewOptions options;
  options.now = now;
  options.entry_times = entry_times();
  options.position_opened_at = status().position_opened_at;
  options.mode = "pure_ai_exchange";
  // The limit is far above the default of 100, which on a busy day would drop the oldest orders
  // and lower the counts. The same `now` picks the day here and goes into the options.
  evidence["frequency_review"] = rules::build_frequency_review(
      Json(trading_day_records(log / "orders", fd::trading_day_key(now), 100000)), profile, options);
  evidence["timeframe_profile"] = profile;
  evidence["imported_ai_experience"] = imported_experience("ai3");
  return evidence;
}

bool ExchangeEngine::_review_async(const Json& market) {
  bool expected = false;
  // The exchange succeeds for one caller while the flag is false, and others return at once. The
  // flag then goes to start_holding with the job; `market` is captured by copy because the
  // caller's reference may end before the job runs.
  if (!review_busy_.compare_exchange_strong(expected, true)) return false;  // one at a time
  return workers_.start_holding(review_busy_, "exchange-ai3", [this, market] { _run_review(market); });
}

void ExchangeEngine::_run_review(const Json& market) {
  try {
    const Json evidence = review_evidence(market);
    // The claim follows the evidence, so a failure while gathering it does not use the claim up. A
    // failure in the request after this point does not give it back.
    if (!_claim_filter_ai3_review()) return;
    Json answer = ai_->request(EXCHANGE_AI3_PROMPT, evidence, 90, std::string("ai3"));
    // The answer is normalised against the same frequency review that the AI was shown.
    answer = rules::normalize_frequency_feedback(answer, fd::field(evidence, "frequency_review"));
    answer["review_time_utc"] = fd::iso_utc(clock_.now());
    answer["feedback_scope"] = "completed_ai1_ai2_cycle_for_next_decision";
    const fs::path path = with_state([&](ExchangeState&) { return feedback_path_; });
    if (path.empty()) return;
    fd::AtomicWriteOptions options;
    options.temp_name = "latest_ai3.tmp";
    // The feedback file comes first: if this write throws, neither the in-memory answer nor the
    // ai3 record changes.
    fd::write_json_atomic(path, answer, fd::kFileJson, options);
    _record_ai("ai3", answer, evidence);
    _save();
  } catch (const std::exception& e) {
    logger_->warn("Exchange AI3 failed: {}", scrub_venue_text(fd::explain_error(e, "交易所AI3滚动复盘")));
  }
}

bool ExchangeEngine::_daily_review_async(const std::string& trading_day) {
  bool expected = false;
  // This flag is separate from review_busy_, so a daily review can run beside a rolling one.
  if (!daily_busy_.compare_exchange_strong(expected, true)) return false;
  return workers_.start_holding(daily_busy_, "exchange-daily",
                                [this, trading_day] { _daily_review(trading_day); });
}

void ExchangeEngine::_daily_review(const std::string& trading_day) {
  try {
    const fs::path log = account_log();
    if (log.empty()) return;
    const Json profile = exchange_profile(*settings());
    Json evidence = Json::object();
    for (const char* folder : {"ai1", "ai2", "ai4", "orders"}) {
      evidence[folder] = Json(trading_day_records(log / folder, trading_day, 100));
    }
    const auto journal = lifecycle();
    evidence["completed_trade_lifecycles"] =
        journal ? Json(journal->for_trading_day(trading_day)) : Json::array();
    rules::FrequencyReviewOptions options;
    options.now = clock_.now();
    options.entry_times = entry_times();
    options.position_opened_at = status().position_opened_at;
    options.mode = "pure_ai_exchange";
    options.trading_day = trading_day;
    const Json review = rules::build_frequency_review(evidence["orders"], profile, options);
    const fs::path daily = log / "ai3" / "daily";
    fs::create_directories(daily);
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(daily, ec)) {
      if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
    // The files are named by trading day as YYYY-MM-DD, so reverse name order puts the newest
    // first.
    std::sort(files.rbegin(), files.rend());
    Json priors = Json::array();
    for (const auto& path : files) {
      // The test counts parsed summaries, not files tried. If the newest of seven files does not
      // parse, the next five are used.
      if (priors.size() >= 5) break;
      try {
        priors.push_back(fd::parse_json(fd::read_file_bytes(path)));
      } catch (const std::exception&) {
      }
    }
    if (!_claim_filter_ai3_review()) return;
    const auto topics = topic_memory();
    const Json fallback = with_state([&](ExchangeState&) { return intraday_fallback_; });
    Json payload = Json::object();
    payload["trading_day"] = trading_day;
    payload["timeframe_profile"] = profile;
    payload["evidence"] = evidence;
    payload["frequency_review"] = review;
    payload["intraday_focus_fallback"] = fallback;
    payload["prior_daily_summaries_with_decay"] = priors;
    payload["existing_topic_memory"] = topics ? topics->snapshot() : Json::array();
    payload["imported_ai_experience"] = imported_experience("ai3");
    payload["relevant_shared_knowledge"] =
        knowledge_excerpts("ai3", "daily review errors successes calibration", 2, 2200);
    Json answer = ai_->request(EXCHANGE_AI3_DAILY_PROMPT, payload, 180, std::string("ai3"));
    answer = rules::normalize_frequency_feedback(answer, review);
    // The AI may leave this key out; it is then derived from the computed review and the answer's
    // own adjustment.
    if (!answer.contains("next_day_frequency_reference")) {
      answer["next_day_frequency_reference"] = rules::daily_frequency_reference(
          review, fd::field(answer, "next_cycle_frequency_adjustment"));
    }
    if (!answer.contains("trading_day")) answer["trading_day"] = trading_day;
    // The topics are updated before the file is written, so the saved summary carries the memory
    // including this day. The snapshot sent to the AI was taken before that.
    if (topics) {
      answer["cumulative_topic_memory"] =
          topics->update(trading_day, fd::field(answer, "calibration_topics"));
    }
    fd::AtomicWriteOptions write_options;
    write_options.temp_name = trading_day + ".json.tmp";
    // The name comes from the argument, whatever day the answer states, so another run for the
    // same day replaces the file.
    fd::write_json_atomic(daily / (trading_day + ".json"), answer, fd::kFileJson, write_options);
    // A short marker is logged as input in place of the whole payload. This record is a .txt file
    // in "ai3", apart from the .json summaries in "daily" that are read as priors.
    _record_ai("ai3", answer, Json{{"kind", "daily"}});
  } catch (const std::exception& e) {
    logger_->warn("Exchange AI3 daily failed: {}", scrub_venue_text(fd::explain_error(e, "交易所AI3日终复盘")));
  }
}

bool ExchangeEngine::_distill_user_knowledge_async() {
  // The session test precedes the flag, so a refusal out of hours leaves the flag untouched.
  if (!_in_trading_session()) return false;
  bool expected = false;
  if (!knowledge_busy_.compare_exchange_strong(expected, true)) return false;
  // The time is stored when the scan is claimed, not when it ends, so a failed scan counts as
  // well.
  last_knowledge_scan_.store(clock_.now());
  return workers_.start_holding(knowledge_busy_, "exchange-knowledge-distiller", [this] {
    try {
      const auto names = knowledge_->distill_new_user_documents(*ai_);
      if (!names.empty()) logger_->info("Distilled new user knowledge: {}", fmt::join(names, ", "));
    } catch (const std::exception& e) {
      logger_->warn("User knowledge distillation failed: {}", fd::explain_error(e, "知识蒸馏"));
    }
  });
}

}  // namespace qv::exchange
