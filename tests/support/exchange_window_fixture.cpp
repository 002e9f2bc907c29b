/*
 * Sets up one fake trading venue and a fake AI provider under a data root, so that the program's
 * own engines can run against them. prepare comes first: it creates the one fake that the price,
 * delay, credential and URL helpers then look for, and seals the provider settings. store_account
 * returns the id that the config writers put into config.json, and app_options hands the engines
 * the fakes' URLs and the same protector that sealed the files. answer_ladder adds a martingale
 * plan worked out from the venue's live market, and ladder_fill_price reads the levels it left
 * behind.
 */
#include "support/exchange_window_fixture.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "exchange/exchange_martingale_bridge.h"
#include "exchange/exchange_prompts.h"
#include "foundation/clock.h"
#include "foundation/values.h"
#include "martingale/prompts.h"
#include "rules/martingale_ai_pending.h"
#include "support/httplib_client.h"
#include "support/temp_dir.h"
#include "venues/exchange_accounts.h"
#include "venues/exchange_api.h"

namespace qv::testing {

namespace fs = std::filesystem;

// The prices must keep the order below < stop < fill < entry < price < above < take_profit, here
// 2940 < 2950 < 2985 < 2990 < 3000 < 3040 < 3100. A new price that breaks it would make the
// standing plan inconsistent, for example a fill that also hits the stop. The ladder runs on
// BTCUSDT, so its price moves apart from the trader's ETHUSDT.
const WindowVenue kWindowBinance{"binance", "ETHUSDT", "3000", "2990", "2950", "3100",    "2940",
                                 "3040",    "2985",    "1000", "0.5",  "BTCUSDT", "BTCUSDT"};
// The ladder shares the trader's symbol here, unlike on Binance, so one set_price call on it moves
// the market for both strategies.
const WindowVenue kWindowOkx{"okx",   "BTC-USDT-SWAP", "50000", "49900", "49000",         "52000",        "48900",
                             "50400", "49850",         "20000", "2",     "BTC-USDT-SWAP", "ETH-USDT-SWAP"};

// The members are initialised in the order the class declares them, so root is already set when
// protector builds its key folder from it. The path has to come from root, because root_folder has
// been moved from by then. The fixed machine identity keeps the sealing independent of the host
// that runs the tests.
ExchangeWindowSetup::ExchangeWindowSetup(fs::path root_folder, WindowVenue v)
    : venue(std::move(v)),
      root(std::move(root_folder)),
      protector(root / "keys", foundation::MachineIdentity{"id", "user", "/home/u", "host"}) {}

ExchangeWindowSetup::~ExchangeWindowSetup() = default;

// Leaves one of binance and okx set and the other null on a fresh setup; the other methods branch
// on these pointers. An exchange name other than "binance" gets the OKX fake.
void ExchangeWindowSetup::prepare(int review_minutes) {
  if (venue.exchange == "binance") {
    binance = std::make_unique<FakeBinance>(kWindowVenueKey, kWindowVenueSecret, foundation::system_clock());
  } else {
    okx = std::make_unique<FakeOkx>(kWindowVenueKey, kWindowVenueSecret, kWindowVenuePass, foundation::system_clock());
  }
  // Has to follow the creation of the fake, since set_price does nothing while both pointers are
  // null.
  set_price(venue.price);
  write_text(root / "private/onboarding.json", R"({"completed": true, "guide_version": 6})");
  // Sealed with the protector that app_options passes on, so the engines can open the file with
  // the same keys.
  foundation::save_secret_json(root / "private/provider.json",
                               Json{{"provider", {{"base_url", ai.base_url()},
                                                  {"model", "m"},
                                                  {"api_key", "k"},
                                                  {"api_format", "openai_chat"}}}},
                               protector);
  answers(review_minutes);
}

// Clears the earlier answers before giving the new set, so a second call with another
// review_minutes replaces the first. Call it before answer_ladder, whose answers go into the same
// provider.
void ExchangeWindowSetup::answers(int review_minutes) {
  ai.clear_prompt_answers();
  ai.answer_for_prompt(std::string(exchange::EXCHANGE_AI1_ROLE_MARKER),
                       R"({"summary": "上行结构", "regime": "trend", "first_leg_direction": "LONG", "confidence": 72})");
  // Built from the venue's own prices, so one plan serves both exchanges. The cancel lines enclose
  // the entry: on Binance it rests at 2990 between 2940 and 3040.
  ai.answer_for_prompt(
      std::string(exchange::EXCHANGE_AI2_ROLE_MARKER),
      Json{{"action", "PLAN_LONG"},
           {"side", "LONG"},
           {"entry_type", "LIMIT"},
           {"entry_price", venue.entry},
           {"stop_price", venue.stop},
           {"take_profit_price", venue.take_profit},
           {"confidence", 80},
           {"expires_minutes", review_minutes},
           {"reason", "回踩支撑"},
           {"pending_expected_path", {{"summary", "回踩后反弹"}, {"stages", {"回踩", "反弹"}}}},
           {"pending_invalidation",
            {{"cancel_if_below", venue.below},
             {"cancel_if_above", venue.above},
             {"lower_reason", "支撑失守"},
             {"upper_reason", "价格远离"}}}}
          .dump());
  ai.answer_for_prompt(std::string(exchange::EXCHANGE_PENDING_ROLE_MARKER),
                       R"({"action":"KEEP_PENDING","confidence":60,"reason":"仍可成交"})");
  ai.answer_for_prompt(std::string(exchange::EXCHANGE_AI4_ROLE_MARKER),
                       Json{{"action", "HOLD"}, {"confidence", 60}, {"next_review_minutes", review_minutes},
                            {"reason", "持有"}}
                           .dump());
  ai.answer_for_prompt(std::string(exchange::EXCHANGE_AI3_ROLE_MARKER), R"({"calibration_direction": "neutral"})");
  ai.answer_for_prompt(std::string(exchange::EXCHANGE_AI3_DAILY_ROLE_MARKER), R"({"grade": "B"})");
}

// Needs prepare to have run, as okx is dereferenced whenever binance is null.
std::vector<std::string> ExchangeWindowSetup::base_urls() const {
  return binance ? binance->base_urls() : okx->base_urls();
}

void ExchangeWindowSetup::set_price(const char* price) { set_price(venue.symbol, price); }

void ExchangeWindowSetup::set_price(const std::string& symbol, const std::string& price) {
  if (binance) binance->set_price(symbol, price);
  if (okx) okx->set_price(symbol, price);
}

void ExchangeWindowSetup::set_answer_delay(double seconds) {
  if (binance) binance->set_answer_delay(seconds);
  if (okx) okx->set_answer_delay(seconds);
}

// The passphrase depends on the okx pointer, not on the exchange name, so prepare must come before
// this for an OKX account.
Json ExchangeWindowSetup::credentials() const {
  Json out{{"api_key", kWindowVenueKey}, {"api_secret", kWindowVenueSecret}};
  if (okx) out["passphrase"] = kWindowVenuePass;
  return out;
}

// The store is local to the call, and its lambdas borrow this object's protector. The returned id
// is what write_config expects.
std::string ExchangeWindowSetup::store_account() {
  venues::ExchangeAccountStore store(
      root, [this](const std::string& data) { return protector.protect(data); },
      [this](const std::string& data) { return protector.unprotect(data); });
  return store.save(venue.exchange, "main", credentials());
}

void ExchangeWindowSetup::write_config(const std::string& account_id, const Json& extra) {
  Json config = {{"pure_ai_venue", "exchange"},
                 {"pure_ai_exchange_account_id", account_id},
                 {"pure_ai_exchange_symbol", venue.symbol},
                 {"time_constraints_enabled", false},
                 {"mt5_executable", (root / "no-mt5/terminal64.exe").string()},
                 {"mt5_data_dir", (root / "no-mt5-data").string()},
                 {"curve_refresh_seconds", 0}};
  // Merged last, so a key in extra wins over the default above it.
  config.update(extra);
  write_text(root / "config.json", foundation::to_json_text(config));
}

// Goes through write_config, so it writes the complete file, with trader and ladder on the same
// account.
void ExchangeWindowSetup::write_martingale_config(const std::string& account_id) {
  write_config(account_id, Json{{"martingale_venue", "exchange"},
                                {"martingale_exchange_account_id", account_id},
                                {"martingale_exchange_symbol", venue.ladder_symbol},
                                {"dry_run", false},
                                {"martingale_ai_start_volume", 0.01},
                                {"martingale_ai_volume_multiplier", 2.0},
                                {"high_drawdown_safe_exit", 1000.0},
                                {"max_single_position_volume_safe_exit", 10.0}});
}

void ExchangeWindowSetup::set_mode(const std::string& mode) {
  write_text(root / "data/active_mode.json", foundation::to_json_text(Json{{"active_mode", mode}}));
}

// Call after prepare, because the venue URLs come from the running fake. The options hold a plain
// pointer to protector, so this setup must outlive whatever uses them.
shell::AppOptions ExchangeWindowSetup::app_options() {
  shell::AppOptions options;  // the engines the program ships
  options.root = root;
  options.install_root = root / "install";
  options.telegram_api_base = "http://127.0.0.1:9";  // no token: the bot never calls
  options.protector = &protector;
  options.venue_http = make_test_http_client();
  options.venue_base_urls = base_urls();
  options.calendar_base_url = "http://127.0.0.1:1";
  return options;
}

std::unique_ptr<venues::ExchangeAPI> ExchangeWindowSetup::venue_client() {
  Json account{{"exchange", venue.exchange}, {"testnet", false}, {"credentials", credentials()}};
  return venues::create_exchange_api(account, {foundation::system_clock(), make_test_http_client(), base_urls()});
}

// Sorts each order by is_quorvantis_order, so a test can tell the program's orders from the
// user's.
ExchangeWindowSetup::Book ExchangeWindowSetup::read_venue(const std::string& symbol) {
  auto client = venue_client();
  Book out;
  out.positions = client->positions(symbol);
  for (const Json& row : client->orders(symbol)) {
    (venues::is_quorvantis_order(row) ? out.own_orders : out.foreign_orders).push_back(row);
  }
  return out;
}

// Reads the market through a bridge with its own folder, account store and config, leaving the
// program's files under root alone. The levels then follow from the same spacing policy function,
// and both martingale roles get their answers.
std::optional<std::size_t> ExchangeWindowSetup::answer_ladder(int levels, int review_minutes) {
  const fs::path probe = root / "probe";
  auto accounts = std::make_shared<venues::ExchangeAccountStore>(
      probe, [](const std::string& d) { return "sealed:" + d; }, [](const std::string& d) { return d.substr(7); });
  foundation::Config settings;
  settings.martingale_venue = "exchange";
  settings.martingale_exchange_account_id = accounts->save(venue.exchange, "probe", credentials());
  settings.martingale_exchange_symbol = venue.ladder_symbol;
  settings.trading_symbol = venue.ladder_symbol;
  exchange::ExchangeMartingaleBridgeOptions o;
  o.root = probe;
  o.config = std::make_shared<foundation::SharedConfig>(settings);
  o.accounts = accounts;
  o.venue_http = make_test_http_client();
  o.venue_base_urls = base_urls();
  exchange::ExchangeMartingaleBridge bridge(std::move(o));
  bridge.connect();
  const auto market = bridge.read_market();
  // Returns before ladder_levels and the answers are touched, so an earlier ladder stays in place.
  if (!market) return std::nullopt;
  const auto policy = rules::adaptive_spacing_policy(venue.ladder_symbol, market->to_json(), 0.1, 0.2);
  Json orders = Json::array();
  // The extra 0.5 keeps the first level beyond the policy's minimum distance even after rounding,
  // which shifts it by at most 0.05.
  double price = market->bid - policy.first_entry_minimum_distance - 0.5;
  const double lo = std::max(policy.minimum_spacing, 0.3);
  // Keeps hi above lo even when the policy's maximum is not: with lo at 0.3, hi is at least 0.45.
  const double hi = std::max(policy.normal_maximum_spacing, lo * 1.5);
  ladder_levels.clear();
  for (int i = 0; i < levels; ++i) {
    const double entry = std::round(price * 10) / 10;
    ladder_levels.push_back(entry);
    orders.push_back({{"side", "LONG"}, {"entry_price", entry}, {"reason", "结构支撑" + std::to_string(i + 1)}});
    // Steps alternate between 35% and 80% of the range from lo to hi: with 10 and 20 they are
    // 13.5, then 18. The subtraction works on the unrounded price, so rounding errors do not add
    // up.
    price -= lo + (hi - lo) * (i % 2 == 0 ? 0.35 : 0.8);
  }
  ai.answer_for_prompt(std::string(martingale::MARKET_ROLE_MARKER),
                       R"({"summary": "双向震荡", "trend_risk": 20, "pretrend_warning": "false",
                          "structure_assessment": {"regime": "mature range"},
                          "scenario_probabilities": {"next_30m_large_trend_probability": 20, "sustained_trend_probability": 10}})");
  ai.answer_for_prompt(std::string(martingale::CONTROL_ROLE_MARKER),
                       Json{{"action", "ALLOW_EA"}, {"duration_minutes", review_minutes}, {"confidence", 80},
                            {"reason", "区间"}, {"pending_orders", orders}, {"pending_expiry_minutes", review_minutes},
                            {"expected_path", "区间往返"}}
                           .dump());
  return orders.size();
}

// Gives an empty string when no ladder has been answered.
std::string ExchangeWindowSetup::ladder_fill_price() const {
  if (ladder_levels.empty()) return "";
  // The placed level may sit a tick off its answer: a tenth of the way to the
  // next level is past the first and well short of the second.
  const double first = ladder_levels.front();
  // A single level has no neighbour, so a gap of 10 is assumed: 2990 gives 2989.0. With levels at
  // 2990 and 2970 the result is 2988.0.
  const double next = ladder_levels.size() > 1 ? ladder_levels[1] : first - 10;
  return fmt::format("{:.1f}", first - (first - next) * 0.1);
}

}  // namespace qv::testing
