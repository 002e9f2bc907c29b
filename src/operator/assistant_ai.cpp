/*
 * Answers questions about the trading program through the AI provider and, in separate calls,
 * carries out setting changes and repairs. A question gathers host state, logs, knowledge,
 * preferences and settings into one JSON context, runs it through the scrubber and sends it; the
 * reply comes back as text and, at times, a setting proposal. Asking changes no setting: a
 * proposal must be handed back to apply_setting_proposal, which checks it again against the mode
 * and values then in use. A repair also goes from an offer to a second call that rechecks the
 * current state.
 */
#include "operator/assistant_ai.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "foundation/errors.h"
#include "foundation/provider_settings.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "operator/settings_save.h"

namespace qv::operator_ui {
namespace fs = std::filesystem;
namespace fnd = qv::foundation;
using fnd::Error;

namespace {

// The roles whose outputs and preferences enter the context, and also the words capture_preference
// looks for in a question. The assistant's own knowledge role, "ai5", is deliberately not in the
// list because it is never a target here.
constexpr const char* kRoles[] = {"ai1", "ai2", "ai3", "ai4"};

// The allowlist for the per-engine catalog in sanitized_settings. A key outside this list is not
// copied into the catalog, so a new setting stays out of it until it is added here.
const char* kPublicSettingKeys[] = {
    "trading_symbol", "account_currency", "martingale_venue", "martingale_execution_mode",
    "martingale_ai_direction_mode", "martingale_ai_start_volume", "martingale_ai_volume_multiplier",
    "martingale_ai_max_pending_per_side", "martingale_ai_stop_enabled", "pure_ai_venue",
    "pure_ai_timeframe_profile", "pure_ai_trade_frequency", "pure_ai_sizing_mode",
    "pure_ai_fixed_volume", "pure_ai_max_risk_pct", "pure_ai_market_min_confidence",
    "pure_ai_pending_min_confidence", "pure_ai_stop_min_confidence", "pure_ai_min_reward_risk",
    "ai4_enabled", "martingale_ai_trailing_stop_enabled", "time_constraints_enabled",
    "weekend_filter_enabled", "trading_start_hour_beijing", "trading_end_hour_beijing"};

// Returns a reference, not a copy, so the object passed in must outlive the result.
const Json& at(const Json& object, std::string_view key) { return fnd::field(object, key); }

// Replaces null only: false, 0 and an empty string are real values and pass through.
Json or_value(const Json& value, Json fallback) { return value.is_null() ? fallback : value; }

// Counts matches that do not overlap, since each search resumes after the last match: "！！！" holds
// "！" three times. The word must not be empty, or the search position would never advance.
std::size_t count_of(std::string_view text, std::string_view word) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(word); pos != std::string_view::npos;
       pos = text.find(word, pos + word.size())) {
    ++n;
  }
  return n;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// Numbers compare by value as doubles, so 1 from a proposal equals 1.0 from the config and is not
// taken for a changed setting. Other types must match exactly.
bool same_value(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  return a == b;
}

// The error_code overloads report an unreachable or malformed location as false instead of
// throwing, so a bad path cannot stop the settings summary.
bool file_exists(const fs::path& p, bool folder) {
  if (p.empty()) return false;
  std::error_code ec;
  return folder ? fs::is_directory(p, ec) : fs::is_regular_file(p, ec);
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here.
// options_ must therefore be declared before protector_, clock_ and knowledge_, which read it.
AssistantAI::AssistantAI(fs::path root, std::shared_ptr<fnd::SharedConfig> config, AssistantHost& host,
                         AssistantOptions options)
    : root_(std::move(root)),
      config_(std::move(config)),
      host_(host),
      options_(std::move(options)),
      protector_(options_.protector ? *options_.protector : fnd::default_protector()),
      clock_(options_.clock ? *options_.clock : fnd::system_clock()),
      knowledge_(options_.knowledge) {
  // Without a supplied knowledge base one is opened on the same root and clock. This has to wait
  // for the body, when both members are ready.
  if (!knowledge_) knowledge_ = std::make_shared<fnd::KnowledgeBase>(root_, clock_);
  if (!options_.write_config) {
    options_.write_config = [](const fs::path& path, const Json& keys) {
      fnd::update_config_file(path, keys);
    };
  }
}

std::string AssistantAI::active_mode() { return host_.snapshot().active_mode; }

// Every credential the program holds that could reach a log line or a record.
SecretScrubber AssistantAI::scrubber() const {
  std::vector<std::string> secrets;
  const auto settings = config_->snapshot();
  try {
    const Json provider = fnd::load_secret_json(settings->provider_config, Json::object(), protector_);
    auto collect = [&](const Json& block) { secrets.push_back(fnd::to_trimmed_text(at(block, "api_key"))); };
    const Json& common = at(provider, "provider");
    collect(common);
    // The per-role blocks may sit inside "provider" or beside it at the top level; the inner one
    // wins when it is an object. Each role block can carry its own api_key, so collecting the
    // common key alone would leave those out of the scrubber.
    const Json& advanced = at(common, "advanced").is_object() ? at(common, "advanced") : at(provider, "advanced");
    if (advanced.is_object()) {
      for (const auto& [role, block] : advanced.items()) collect(block);
    }
  } catch (const std::exception&) {
  }
  const TelegramSettings telegram = read_telegram_settings(root_ / "private" / "telegram.json", protector_);
  secrets.push_back(telegram.token);
  return SecretScrubber(std::move(secrets));
}

// Looks for the newest decision in three places: the state's latest_decision, then ai2 inside
// last_result, then the snapshot's last_ai2. The first source yields action and duration, the
// other two yield execution, direction and entry type, so readers must accept both shapes. With
// none of them the result is null.
Json AssistantAI::decision_snapshot(const AssistantSnapshot& snapshot) {
  const Json& latest = at(snapshot.state, "latest_decision");
  if (latest.is_object()) {
    return {{"action", at(latest, "action")},
            {"duration_minutes", at(latest, "duration_minutes")},
            {"confidence", at(latest, "confidence")},
            {"reason", at(latest, "reason")}};
  }
  const Json& card_ai2 = at(at(snapshot.state, "last_result"), "ai2");
  const Json& ai2 = card_ai2.is_object() ? card_ai2 : snapshot.last_ai2;
  if (ai2.is_object()) {
    std::string reason = fnd::to_text(at(ai2, "reason"));
    // The summary stands in for an empty reason, so the model still gets an explanation of the
    // decision.
    if (reason.empty()) reason = fnd::to_text(at(ai2, "summary"));
    return {{"execution", at(ai2, "execution")},
            {"direction", at(ai2, "direction")},
            {"entry_type", at(ai2, "entry_type")},
            {"confidence", at(ai2, "confidence")},
            {"reason", fnd::cp_cut(reason, 500)}};
  }
  return nullptr;
}

Json AssistantAI::diagnostic_snapshot(const AssistantSnapshot& snapshot) {
  AssistantBridgeRead bridge;
  try {
    // A bridge read that throws is replaced by a default one, so diagnostics can still be given
    // when the bridge itself is the problem being asked about.
    bridge = host_.read_engine_bridge();
  } catch (const std::exception&) {
    bridge = {};
  }
  const Json& state = snapshot.state;
  bool smart = false;
  // The presence of "enabled" decides, not its value: {"enabled": false, "smart_enabled": true}
  // gives false. "smart_enabled" counts only when "enabled" is absent.
  if (state.contains("enabled")) {
    smart = fnd::truthy(state["enabled"]);
  } else if (state.contains("smart_enabled")) {
    smart = fnd::truthy(state["smart_enabled"]);
  }
  // One branch is a temporary, so the conditional yields a new Json in either case; binding it to
  // the const reference keeps it alive until the end of the method.
  const Json& engine_settings = snapshot.engine_settings.empty() ? Json(config_->snapshot()->to_json())
                                                                 : snapshot.engine_settings;
  return {{"active_mode", snapshot.active_mode},
          {"engine_mode", fnd::to_text(at(state, "mode"))},
          {"engine_message", fnd::to_text(at(state, "message"))},
          {"smart_enabled", smart},
          {"bridge_online", bridge.online},
          {"bridge_symbol", bridge.symbol},
          {"configured_symbol", fnd::to_text(at(engine_settings, "trading_symbol"))},
          {"positions", bridge.positions},
          {"orders", bridge.orders},
          {"next_analysis_at", or_value(at(state, "next_analysis_at"), 0)}};
}

// Describes the setup for the model without handing over credentials or paths: keys, the bot
// token, the Telegram identity and the MT5 locations appear only as yes/no facts.
Json AssistantAI::sanitized_settings(const AssistantSnapshot& snapshot) {
  const auto config = config_->snapshot();
  const std::string& mode = snapshot.active_mode;
  Json provider = Json::object();
  try {
    provider = fnd::provider_for_role(
        fnd::load_secret_json(config->provider_config, Json::object(), protector_), std::nullopt);
  } catch (const std::exception&) {
    provider = Json::object();
  }
  const TelegramSettings telegram = read_telegram_settings(root_ / "private" / "telegram.json", protector_);

  Json active = Json::object();
  // The lookup by values.at throws for an absent key, so whitelist_values must supply a value for
  // every editable setting that the mode allows.
  const Json values = whitelist_values(*config);
  for (const EditableSetting& s : editable_settings()) {
    if (setting_allowed_in_mode(s.key, mode)) active[std::string(s.key)] = values.at(std::string(s.key));
  }
  Json catalog = Json::object();
  // All three engines are listed whatever the active mode, so the assistant can explain modes that
  // are not running. An engine without a stored record gets an empty object, and absent keys are
  // skipped, not written as null.
  for (const char* engine : {"martingale", "pure_ai", "hybrid"}) {
    Json pub = Json::object();
    const Json& record = at(snapshot.mode_settings, engine);
    if (record.is_object()) {
      for (const char* key : kPublicSettingKeys) {
        if (record.contains(key)) pub[key] = record[key];
      }
    }
    catalog[engine] = std::move(pub);
  }
  // Stays null outside martingale mode, so these values are not mistaken for settings in force.
  Json martingale = nullptr;
  if (mode == "martingale") {
    martingale = {{"execution_mode", config->martingale_execution_mode},
                  {"start_volume", config->martingale_ai_start_volume},
                  {"volume_multiplier", config->martingale_ai_volume_multiplier},
                  {"max_pending_per_side", config->martingale_ai_max_pending_per_side},
                  {"direction_mode", config->martingale_ai_direction_mode},
                  {"single_side_profit_target", config->martingale_ai_single_side_profit_target},
                  {"remote_stop_enabled", config->martingale_ai_stop_enabled}};
  }
  return {
      {"active_mode", mode},
      {"symbol", config->trading_symbol},
      {"currency", config->account_currency},
      {"time_filter_enabled", config->time_constraints_enabled},
      {"trading_hours_beijing", Json::array({config->trading_start_hour_beijing, config->trading_end_hour_beijing})},
      {"mt5_executable_exists", file_exists(config->mt5_executable, false)},
      {"mt5_data_dir_exists", file_exists(config->mt5_data_dir, true)},
      {"ai_provider", fnd::to_text(at(provider, "name"))},
      {"ai_model", fnd::to_text(at(provider, "model"))},
      {"ai_api_configured", !fnd::to_trimmed_text(at(provider, "api_key")).empty()},
      {"telegram_bot_configured", !telegram.token.empty()},
      {"telegram_identity_configured", !telegram.allowed_username.empty() || !telegram.allowed_chat_id.empty()},
      {"telegram_chat_bound", !telegram.allowed_chat_id.empty()},
      {"active_mode_settings", std::move(active)},
      {"mode_settings_catalog", std::move(catalog)},
      {"martingale_ai_settings", std::move(martingale)},
      {"pure_ai_venue", mode == "pure_ai" ? Json(config->pure_ai_venue) : Json(nullptr)},
      {"note",
       "该目录仅用于解释各模式的公开设置，并不表示这些模式同时运行；其中不含任何密钥、凭据、账户密码或文件路径。"
       "写入设置仍只限当前模式的白名单，并需要用户第二次确认。"},
  };
}

Json AssistantAI::build_context(const std::string& question, const Json& history,
                                const std::string& response_style) {
  // One snapshot serves the whole context, so the mode, outputs, runtime state and log folders all
  // describe the same moment.
  const AssistantSnapshot snap = host_.snapshot();
  const std::string& mode = snap.active_mode;
  const double now = clock_.now();

  Json recent = Json::array();
  if (history.is_array()) {
    // Keeps the last 8 turns: a history of 11 starts at index 3. Entries that are not objects are
    // dropped without reaching further back, so fewer than 8 may remain.
    const std::size_t from = history.size() > 8 ? history.size() - 8 : 0;
    for (std::size_t i = from; i < history.size(); ++i) {
      const Json& entry = history[i];
      if (!entry.is_object()) continue;
      recent.push_back({{"role", fnd::to_text(at(entry, "role"))}, {"content", fnd::to_text(at(entry, "content"))}});
    }
  }

  Json outputs = {{"active_trading_mode", mode}};
  // The modes differ on purpose: martingale takes ai3 from its review folder instead of the
  // snapshot, pure_ai leaves out roles without output, and the remaining cases write null for
  // them.
  for (const char* role : kRoles) {
    if (mode == "martingale" && std::string_view(role) == "ai3") {
      outputs["ai3"] = latest_ai3_review(snap.scope.ai3_root);
    } else if (mode == "pure_ai") {
      if (snap.ai_outputs.contains(role)) outputs[role] = snap.ai_outputs[role];
    } else {
      outputs[role] = or_value(at(snap.ai_outputs, role), nullptr);
    }
  }
  // Adds pure_ai outputs stored under names beyond the four roles; entries already set above are
  // not overwritten.
  if (mode == "pure_ai") {
    for (auto it = snap.ai_outputs.begin(); it != snap.ai_outputs.end(); ++it) {
      if (!outputs.contains(it.key())) outputs[it.key()] = it.value();
    }
  }

  const Json& st = snap.state;
  Json runtime;
  // In pure_ai the decision is the engine's last_plan and the AI times are added; the other modes
  // go through decision_snapshot.
  if (mode == "pure_ai") {
    runtime = {{"mode", at(st, "mode")},
               {"message", at(st, "message")},
               {"smart_enabled", at(st, "enabled")},
               {"next_analysis_at", at(st, "next_analysis_at")},
               {"latest_decision", at(st, "last_plan")},
               {"latest_ai_times", at(st, "last_ai_times")}};
  } else if (mode == "hybrid") {
    runtime = {{"mode", st.empty() ? Json("") : at(st, "mode")},
               {"message", at(st, "message")},
               {"smart_enabled", fnd::truthy(at(st, "enabled"))},
               {"next_analysis_at", or_value(at(st, "next_analysis_at"), 0)},
               {"latest_decision", decision_snapshot(snap)}};
  } else {
    runtime = {{"mode", at(st, "mode")},
               {"message", at(st, "message")},
               {"smart_enabled", at(st, "smart_enabled")},
               {"next_analysis_at", at(st, "next_analysis_at")},
               {"latest_decision", decision_snapshot(snap)}};
  }

  // Built anew for each question, so a key saved since the last one is covered. It is used twice:
  // by the evidence timeline as it gathers lines, and over the finished context.
  const SecretScrubber scrub = scrubber();
  Json knowledge = Json::array();
  for (const fnd::KnowledgeExcerpt& e : knowledge_->retrieve("ai5", question, 6, 6000)) {
    knowledge.push_back(e.to_json());
  }
  Json preferences = Json::object();
  for (const char* role : kRoles) {
    Json list = Json::array();
    for (const fnd::UserPreference& p : knowledge_->active_scoped_preferences(role, mode)) {
      list.push_back(p.to_json());
    }
    preferences[role] = std::move(list);
  }

  Json context = {
      {"question", question},
      {"response_style", response_style},
      {"recent_conversation", std::move(recent)},
      {"software_paths",
       {{"knowledge_folder", "本机共享知识库（仅发送相关检索片段）"},
        {"logs_folder", "当前作用域日志（仅发送脱敏记录）"},
        {"settings", "主界面 → 设置"}}},
      {"latest_ai_outputs", std::move(outputs)},
      {"latest_log_records", latest_mode_logs(snap.scope.role_log_root)},
      {"requested_scope_log_records", requested_scope_logs(root_, question)},
      {"runtime_state", std::move(runtime)},
      {"evidence_timeline",
       evidence_timeline({snap.scope.evidence_dir, snap.scope.evidence_suffix, root_ / "logs" / "pelloravine.log"},
                         now, requested_window_seconds(question), scrub)},
      {"sanitized_settings", sanitized_settings(snap)},
      {"editable_setting_schema", editable_setting_schema(mode)},
      {"software_diagnostics", diagnostic_snapshot(snap)},
      {"relevant_shared_knowledge", std::move(knowledge)},
      {"active_trading_mode", mode},
      {"active_user_preferences", std::move(preferences)},
  };
  // Records and outputs are quoted whole: nothing that reads as a credential leaves.
  return scrub.value(context);
}

AssistantResult AssistantAI::ask_result(const std::string& question, const Json& history,
                                        const std::string& response_style) {
  const auto config = config_->snapshot();
  const Json settings = fnd::load_secret_json(config->provider_config, Json::object(), protector_);
  const Json provider = fnd::provider_for_role(settings, "ai1");
  // Checked before the context is built, so a setup without a key fails at once with a clear
  // message, before logs are read or a request is sent.
  if (fnd::to_trimmed_text(at(provider, "api_key")).empty()) throw Error("请先在设置中填写并测试AI API");

  const Json context = build_context(question, history, response_style);
  // The reply is judged under the mode the context was built with, even if the user switches mode
  // while the request is running.
  const std::string mode = fnd::to_text(at(context, "active_trading_mode"));
  const Json reply = fnd::request_json(provider, kAssistantPrompt, context, options_.timeout_seconds, false,
                                       false, options_.provider_env);

  AssistantResult result;
  // Takes the first of the three keys that is not blank after trimming: {"answer": " ", "message":
  // "ok"} gives "ok".
  for (const char* key : {"answer", "response", "message"}) {
    result.answer = fnd::trim(fnd::to_text(at(reply, key)));
    if (!result.answer.empty()) break;
  }
  if (result.answer.empty()) result.answer = "已完成分析。";

  std::vector<SettingChange> changes = validated_setting_changes(at(reply, "setting_changes"), mode);
  // Changes read directly from the question are a fallback, used only when the model returned none
  // that pass validation.
  if (changes.empty()) changes = explicit_setting_changes(question, mode);
  // Reads the config again after the request, which can take as long as its time-out, so the
  // proposal is built on the values in use now.
  if (auto proposal = build_setting_proposal(changes, mode, *config_->snapshot())) {
    result.setting_proposal = proposal_to_json(*proposal);
  }
  return result;
}

// Returns the text alone; a setting proposal in the result is dropped, so callers that need one
// must use ask_result.
std::string AssistantAI::ask(const std::string& question, const Json& history,
                             const std::string& response_style) {
  return ask_result(question, history, response_style).answer;
}

void AssistantAI::remember_preference(const std::string& question) { capture_preference(question); }

std::string AssistantAI::answer(const std::string& question, const Json& history) {
  return ask(question, history, "telegram_direct");
}

// Stores a preference only when the text names at least one AI and also takes a recognised stance;
// otherwise nothing is written and the result is empty.
std::optional<fnd::UserPreference> AssistantAI::capture_preference(const std::string& question) {
  const std::string text = fnd::trim(question);
  const std::string lower = fnd::to_lower(text);
  std::vector<std::string> targets;
  for (const char* role : kRoles) {
    if (lower.find(role) != std::string::npos) targets.push_back(role);
  }
  // Replaces the list instead of adding to it. "AI1234" contains "ai1", so the loop above alone
  // would have aimed it at ai1 only.
  if (contains_any(text, {"四个AI", "全部AI", "所有AI", "ai1234", "AI1234"})) targets = {"all"};
  if (targets.empty()) return std::nullopt;

  const bool cautious = contains_any(text, {"不要那么激进", "更谨慎", "保守一点", "降低激进"});
  const bool active = contains_any(text, {"不要那么保守", "积极一点", "激进一点", "放宽一点"});
  const bool neutral = contains_any(text, {"恢复中性", "取消偏好", "保持中性"});
  if (!cautious && !active && !neutral) return std::nullopt;
  // When several stances appear, neutral wins over cautious and cautious over active, so a mixed
  // message resolves to the more careful reading.
  const std::string direction = neutral    ? "neutral"
                                : cautious ? "slightly_more_conservative"
                                           : "slightly_less_conservative";
  // Urgent words raise the weight by 4 each and polite ones lower it by 2, from 15, within 8 to
  // 40. "AI2更谨慎，立刻！" has two urgent marks: weight 23 for 24 hours. "AI2保守一点" has one polite word,
  // "一点": weight 13 for 168 hours.
  std::size_t urgent = 0, polite = 0;
  for (std::string_view w : {"!", "！", "立刻", "马上", "非常", "一定", "严重", "紧急"}) urgent += count_of(text, w);
  for (std::string_view w : {"稍微", "一点", "可以考虑", "参考"}) polite += count_of(text, w);
  const long long weight = std::clamp<long long>(15 + 4 * static_cast<long long>(urgent) -
                                                     2 * static_cast<long long>(polite),
                                                 8, 40);
  const double hours = urgent >= 2 ? 24 : urgent == 1 ? 72 : 168;
  return knowledge_->add_preference(targets, direction, "[" + active_mode() + "] " + text,
                                    static_cast<int>(weight), hours);
}

// Applies a confirmed proposal in a fixed order: validate, compare with current values, check the
// combination, then write. Every refusal before the write concerns the proposal as a whole, so one
// stale entry rejects all its changes.
std::string AssistantAI::apply_setting_proposal(const Json& proposal) {
  const std::string mode = active_mode();
  const Json& raw = changes_of_proposal(proposal);
  // Validated again under the mode active now, since the proposal comes back from outside and the
  // mode may have changed since it was made.
  std::vector<SettingChange> changes = validated_setting_changes(raw, mode);
  if (changes.empty()) throw Error("没有可执行的设置变更");

  const auto current = config_->snapshot();
  const Json values = whitelist_values(*current);
  Json prospective = values;
  for (SettingChange& change : changes) {
    // The value the user saw as "before" must still be the value in use.
    Json shown = nullptr;
    for (const Json& entry : raw) {
      if (entry.is_object() && fnd::to_text(at(entry, "key")) == change.key) {
        shown = at(entry, "old_value");
        break;
      }
    }
    const std::string label(find_editable_setting(change.key)->label);
    if (!same_value(shown, values.at(change.key))) throw Error(label + "已在其他窗口改变，请重新提出调整");
    change.old_value = shown;
    change.label = label;
    prospective[change.key] = change.value;
  }
  // Judges the full set of values with the changes merged in, because settings that are valid one
  // by one can conflict together.
  if (std::string refusal = prospective_settings_refusal(prospective); !refusal.empty()) throw Error(refusal);

  Json keys = Json::object();
  for (const SettingChange& change : changes) keys[change.key] = change.value;
  // The host switches the profile before config.json is written; if it throws, this method has
  // written nothing yet.
  if (keys.contains("pure_ai_timeframe_profile")) {
    const std::string venue = current->pure_ai_venue == "exchange" ? "exchange" : "mt5";
    host_.switch_timeframe_profile(venue, keys["pure_ai_timeframe_profile"].get<std::string>());
  }
  try {
    options_.write_config(root_ / "config.json", keys);
  } catch (const std::exception& error) {
    throw Error(std::string("写入设置失败：") + error.what());
  }
  // Memory follows the file: when the write fails, the throw above leaves the shared config as it
  // was, so running code does not use values that were never saved.
  const auto saved = config_->update([&](fnd::Config& config) {
    for (auto it = keys.begin(); it != keys.end(); ++it) config.set(it.key(), it.value());
  });
  // Compares with the values captured before the update; reading the config here would always find
  // them equal. The host's switch is thus called only on a real change.
  if (keys.contains("analysis_only") && !same_value(keys["analysis_only"], values.at("analysis_only"))) {
    host_.set_analysis_only(keys["analysis_only"].get<bool>());
  }
  if (keys.contains("ai4_enabled") && !same_value(keys["ai4_enabled"], values.at("ai4_enabled"))) {
    host_.set_ai4_enabled(keys["ai4_enabled"].get<bool>());
  }
  host_.settings_changed(*saved);
  return setting_confirmation_text(changes);
}

std::optional<RepairOffer> AssistantAI::safe_repair_proposal(const std::string& question) {
  return safe_repair_offer(question, active_mode());
}

// Carries out one of three named repairs, rechecking mode and action because the offer may be old
// or altered. retry_ai needs nothing from the bridge; the other two require it online with no
// positions and no orders.
std::string AssistantAI::apply_safe_repair(const RepairOffer& offer) {
  const AssistantSnapshot snap = host_.snapshot();
  if (snap.active_mode != "pure_ai") throw Error("当前模式仅支持解释和诊断，不能由AI助手执行运行修复");
  if (offer.action != "retry_ai" && offer.action != "sync_mt5_symbol" && offer.action != "reset_pure_ai_retry") {
    throw Error("该修复动作不在允许范围内");
  }
  AssistantBridgeRead bridge;
  try {
    bridge = host_.read_mt5_bridge();
  } catch (const std::exception&) {
    bridge = {};
  }
  if (offer.action == "retry_ai") {
    host_.retry_analysis();
    return "已安排立即重新分析；若AI供应商仍异常，系统会安全跳过下单并自动重试。";
  }
  if (offer.action == "sync_mt5_symbol") {
    if (!bridge.online) throw Error("MT5桥接尚未在线，无法同步品种");
    if (bridge.positions > 0 || bridge.orders > 0) throw Error("账户仍有仓位或挂单，禁止自动修改品种");
    const std::string& symbol = bridge.symbol;
    // The prefix test ignores case and allows broker suffixes, so "xauusd.m" passes; the name is
    // then adopted in its own spelling, not in upper case.
    if (!fnd::to_upper(symbol).starts_with("XAUUSD")) {
      throw Error("桥接当前读取到 " + (symbol.empty() ? std::string("空") : fnd::cp_cut(symbol, 60)) +
                  "，不是可确认的黄金品种");
    }
    // The mailbox is outside input: the name must pass the rule of the settings save.
    if (!acceptable_symbol(symbol)) throw Error("桥接当前读取到的品种名称含有不允许的字符或过长，未写入设置");
    host_.adopt_mt5_symbol(symbol);
    return "已把交易员模式MT5品种同步为 " + symbol + "。";
  }
  // The active mode alone is not enough for this reset: the snapshot's engine must be pure_ai too.
  if (snap.engine != "pure_ai") throw Error("当前不是交易员模式 · MT5");
  if (!bridge.online || bridge.positions > 0 || bridge.orders > 0) {
    throw Error("只有桥接在线且账户完全空仓时才能重置临时状态");
  }
  host_.reset_trader_wait();
  return "已清理交易员模式本地临时等待状态并安排重新分析；安全锁未被绕过。";
}

}  // namespace qv::operator_ui
