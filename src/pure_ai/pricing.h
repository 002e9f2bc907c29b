#pragma once
// Order pricing, sizing and risk checks of the MT5 trader: prices onto the
// broker's grid and off round numbers, an entry too close to the quote moved
// out, price checks against the quote, the broker distance and the noise
// floors, lots from the balance and the tick value, and the loss caps of one
// order and of all layers. Exact decimals throughout.
//
// Run failures are foundation::Error with the Chinese text the user reads;
// safe refusals are foundation::PlanValidationError.
#include <string>
#include <utility>
#include <vector>

#include "foundation/config.h"
#include "foundation/decimal.h"
#include "foundation/json.h"
#include "rules/models.h"
#include "venues/bridge.h"
#include "venues/market_data.h"

namespace qv::pure_ai {

using foundation::Decimal;

// The rules a read without (or with empty) symbol_rules stands on: two digits,
// tick 0.01, lots 0.01..100 by 0.01, no stop level and no tick value.
venues::SymbolRules default_symbol_rules();
// The read's rules, or the defaults when it carries none.
venues::SymbolRules rules_or_default(const venues::SymbolRules& rules);

// tick_size, else point (a missing or zero tick size); 0 when neither.
Decimal tick_of(const venues::SymbolRules& rules);
// stops_level_points x point (missing level 0, missing point 0.01).
Decimal broker_min_distance(const venues::SymbolRules& rules);
// The first of calculated_tick_loss, tick_value_loss, tick_value,
// tick_value_profit above 0; 0 when none is.
Decimal _tick_loss_value(const venues::SymbolRules& rules);
// The smaller of pure_ai_max_risk_pct and pure_ai_absolute_max_risk_pct.
Decimal configured_risk_cap(const foundation::Config& config);

struct Prices {
  Decimal entry, stop, take;
};

// Nearest tick (half to even), then whole numbers nudged 7 ticks away (only for
// ticks below 1), then the grid again. Throws Error "经纪商Tick Size无效".
Prices _snap_prices(const std::string& side, const std::string& entry_type, const Decimal& entry,
                    const Decimal& stop, const Decimal& take, const venues::SymbolRules& rules);

// Moves a LIMIT or STOP_MARKET entry that sits closer to the quote than `floor`
// out to the floor, on the grid, when the price order survives; (entry, moved).
std::pair<Decimal, bool> repair_entry_to_floor(const std::string& side, const std::string& entry_type,
                                               const Decimal& entry, const Decimal& stop,
                                               const Decimal& take, const Decimal& bid,
                                               const Decimal& ask, const Decimal& tick,
                                               const Decimal& floor);
// The repair with the floor of the settings' profile and the context: the
// largest of the broker distance, 3 spreads and half the stop floor. Never throws.
std::pair<Decimal, bool> _repair_limit_entry(const foundation::Config& config, const std::string& side,
                                             const std::string& entry_type, const Decimal& entry,
                                             const Decimal& stop, const Decimal& take,
                                             const Decimal& bid, const Decimal& ask,
                                             const venues::SymbolRules& rules,
                                             const Json& context = Json::object());

// Price order, quote side, broker distance and reward-to-risk (run failures),
// then with rule protection on the noise floors (PlanValidationError).
void validate_prices_with_floors(bool protection, const std::string& side,
                                 const std::string& entry_type, const Decimal& entry,
                                 const Decimal& stop, const Decimal& take, const Decimal& bid,
                                 const Decimal& ask, const venues::SymbolRules& rules,
                                 const rules::DistanceFloors& floors);
void _validate_prices(const foundation::Config& config, const std::string& side,
                      const std::string& entry_type, const Decimal& entry, const Decimal& stop,
                      const Decimal& take, const Decimal& bid, const Decimal& ask,
                      const venues::SymbolRules& rules, const Json& context = Json::object());

// What sizing reads of the account.
struct SizingAccount {
  Decimal balance;
  std::string currency;
  static SizingAccount of(const venues::AccountState& account);
};

// Lots for the plan: fixed volume or balance x effective risk / loss per lot,
// floored to the step, capped by the maximum. Refuses below the minimum
// (PlanValidationError); run failures without a risk or tick data.
Decimal _volume(const foundation::Config& config, const rules::TradePlan& plan,
                const SizingAccount& account, const venues::SymbolRules& rules);

// The loss of one order (and, below, of all layers) against the cap. In fixed
// mode without tick data the order check passes and `warning` is set.
void _validate_account_risk(const foundation::Config& config, const Decimal& entry,
                            const Decimal& stop, const Decimal& volume,
                            const SizingAccount& account, const venues::SymbolRules& rules,
                            std::string* warning = nullptr);
struct LayerRisk {
  Decimal entry, stop, volume;
};
void _validate_total_account_risk(const foundation::Config& config,
                                  const std::vector<LayerRisk>& entries,
                                  const SizingAccount& account, const venues::SymbolRules& rules);

// The sizing context given to the AI roles. `records`: the learning-eligible
// lifecycle records, oldest first (the last 20 are used). `symbol_rules` as the
// read carries them (no defaults).
Json _position_sizing_context(const foundation::Config& config, const Json& context,
                              const venues::SymbolRules& symbol_rules, const SizingAccount& account,
                              const Json& profile, const std::vector<Json>& records);

// The failure text of an acknowledgement: error, else retcode_description,
// else "MT5桥接拒绝命令".
std::string _ack_error(const venues::BridgeAck& ack);

// Whether a refused or waiting plan blames a stop inside the noise.
bool _is_stop_distance_wait(const Json& plan);
// Seconds before a plan refused with `message` is tried again.
int _plan_validation_retry_seconds(const foundation::Config& config, const std::string& message);

// Decimal text with four or two decimals (half to even), as the messages show it.
std::string fixed4(const Decimal& value);
std::string fixed2(const Decimal& value);

}  // namespace qv::pure_ai
