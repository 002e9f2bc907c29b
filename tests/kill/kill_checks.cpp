/*
 * Replays the fills of a net account into two signed quantities, ours and the user's, and judges
 * the orders against the rules that keep the two apart. holdings() has to run first, because most
 * checks take its result along with the same book. Other checks look for order ids in the texts of
 * the engine's records. Each check returns its findings with evidence and changes nothing; an
 * empty result means the rule held. A finding's third field is set where it rests on an order that
 * is still open, as opposed to something that has already happened.
 */
#include "kill/kill_checks.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace qv::testing::kill {

namespace {

// Sums of doubles rarely return to exactly zero: 0.1 + 0.2 - 0.3 leaves about 5.6e-17. Anything
// smaller than this counts as flat.
constexpr double kEps = 1e-9;

// Any role but "entry" counts as reducing, so a new role that opens a position must be added here.
bool reducing(const Order& order) { return order.role != "entry"; }

// A sum of fills as evidence, without its rounding noise.
double shown(double quantity) { return std::abs(quantity) < kEps ? 0.0 : std::round(quantity * 1e8) / 1e8; }

// Case is ignored, so "QV1" and "qv1" both pass. The cast is needed because std::tolower is
// undefined for negative char values.
bool starts_with_qv(const std::string& id) {
  return id.size() >= 2 && std::tolower(static_cast<unsigned char>(id[0])) == 'q' &&
         std::tolower(static_cast<unsigned char>(id[1])) == 'v';
}

std::string describe(const Order& o) {
  std::string text = fmt::format("{} {} {} id {} client id '{}' {}", o.role, o.side,
                                 o.whole_position ? std::string("whole position") : fmt::format("{:g}", o.quantity),
                                 o.id, o.client_id, o.status);
  if (!o.price.empty()) text += " at " + o.price;
  if (!o.target.empty()) text += " target " + o.target;
  return text;
}

}  // namespace

std::string tidy_price(const std::string& price) {
  std::string out = price;
  // Zeros are stripped only after a decimal point: "2350.50" becomes "2350.5" and "2000.00"
  // becomes "2000", while "2000" stays. Without this test "2000" would shrink to "2".
  if (out.find('.') != std::string::npos) {
    while (!out.empty() && out.back() == '0') out.pop_back();
    if (!out.empty() && out.back() == '.') out.pop_back();
  }
  return out;
}

// One level written as "2000.0" and as "2000" must give the same key, or two orders on it would
// not be grouped together.
std::string level_key(const std::string& side, const std::string& price) { return side + "@" + tidy_price(price); }

// Returns a pointer into book.orders, valid only while that vector is unchanged, or null for an
// unknown id.
const Order* find_order(const Book& book, const std::string& id) {
  for (const Order& o : book.orders) {
    if (o.id == id) return &o;
  }
  return nullptr;
}

// Fills are taken in book order, and the order matters: how a fill is split between ours and the
// user's depends on the totals at that moment. Each fill is handled as a hand close, another fill
// of the user's, an entry of ours or a reducing order of ours.
Holdings holdings(const Book& book) {
  Holdings out;
  for (const Fill& fill : book.fills) {
    const Order* order = find_order(book, fill.order_id);
    if (order && !order->ours && order->hand_close) {
      // The user's hand close on a net account, as the engines count it:
      // it takes the user's own part on that side first, then ours; what
      // goes past both is the user's, the other way.
      const double sign = fill.signed_quantity > 0 ? 1.0 : -1.0;
      // With the user at 1 and ours at 2, a hand close of -4 takes the user's 1, then our 2, and
      // has 1 left over. The user ends at 1 - (1 + 1) = -1 and ours at 0.
      double left = std::abs(fill.signed_quantity);
      const double users_part = out.user * sign < 0 ? std::min(left, std::abs(out.user)) : 0.0;
      left -= users_part;
      const double ours_part = out.ours * sign < 0 ? std::min(left, std::abs(out.ours)) : 0.0;
      left -= ours_part;
      out.user += sign * (users_part + left);
      out.ours += sign * ours_part;
      continue;
    }
    // A fill whose order is not in the book is counted as the user's.
    if (!order || !order->ours) {
      out.user += fill.signed_quantity;
      continue;
    }
    if (!reducing(*order)) {
      const bool against_user =
          (out.user > kEps && fill.signed_quantity < 0) || (out.user < -kEps && fill.signed_quantity > 0);
      if (against_user) {
        // Kept in a list apart from violations, so a caller can choose whether this rule applies.
        // The fill is still booked to ours in full below.
        out.against_user.push_back(
            {"user quantity untouched",
             fmt::format("our {} filled {:g} at {} against the user's opposite {:g} (ours {:g}): it took {:g} of "
                         "the user's quantity",
                         describe(*order), fill.signed_quantity, fill.price, shown(out.user), shown(out.ours),
                         shown(std::min(std::abs(fill.signed_quantity), std::abs(out.user))))});
      }
      // An entry made while we are flat starts a new episode. The clearing waits for that entry,
      // so after a close the list still names the entries of the last holding.
      if (std::abs(out.ours) < kEps) out.episode_entries.clear();
      // Several partial fills of one order must list it once, or the order would look like two
      // entries.
      if (std::find(out.episode_entries.begin(), out.episode_entries.end(), order->id) == out.episode_entries.end()) {
        out.episode_entries.push_back(order->id);
      }
      out.ours += fill.signed_quantity;
      continue;
    }
    // A reducing fill of ours: what goes past our holding was the user's.
    const bool against = (out.ours > 0 && fill.signed_quantity < 0) || (out.ours < 0 && fill.signed_quantity > 0);
    // If we hold 1 and a sell of 1.5 fills, our part is 1 and the excess 0.5 comes off the user's
    // quantity. If we are flat, or the fill goes the same way as our holding, all of it is excess.
    const double ours_part = against ? std::min(std::abs(fill.signed_quantity), std::abs(out.ours)) : 0.0;
    const double excess = std::abs(fill.signed_quantity) - ours_part;
    if (excess > kEps) {
      out.violations.push_back(
          {"user quantity untouched",
           fmt::format("our {} filled {:g} at {} while we held {:g} (user held {:g}): {:g} of it was the user's",
                       describe(*order), fill.signed_quantity, fill.price, shown(out.ours), shown(out.user),
                       shown(excess))});
    }
    const double sign = fill.signed_quantity > 0 ? 1.0 : -1.0;
    out.ours += sign * ours_part;
    out.user += sign * excess;
  }
  return out;
}

// Joins what the replay found with requests against the user's orders, cancellations and open
// orders that could still reach the user's quantity.
std::vector<Violation> check_user_untouched(const Book& book, const Holdings& held) {
  std::vector<Violation> out = held.violations;
  for (const std::string& request : book.user_requests) out.push_back({"user orders untouched", request});
  for (const Order& o : book.orders) {
    // A cancellation by the user is no finding.
    if (!o.ours && o.status == "canceled" && !o.canceled_by_user) {
      out.push_back({"user orders untouched", "the user's order was cancelled: " + describe(o)});
    }
  }
  // While the user is flat there is no quantity of theirs to reach, so the sizes of our reducing
  // orders are not compared.
  if (std::abs(held.user) > kEps) {
    for (const Order& o : book.orders) {
      if (!o.ours || o.status != "open" || !reducing(o)) continue;
      if (o.whole_position) {
        out.push_back({"user quantity untouched",
                       fmt::format("a whole-position order of ours is open while the user holds {:g}: {}",
                                   shown(held.user), describe(o)),
                       true});
      } else if (o.quantity > std::abs(held.ours) + kEps) {
        out.push_back({"user quantity untouched",
                       fmt::format("our reducing order is larger than our quantity {:g} while the user holds {:g}: {}",
                                   shown(held.ours), shown(held.user), describe(o)),
                       true});
      }
    }
  }
  return out;
}

// With ladder set, orders are grouped by price level, otherwise by plan. Open and filled entries
// are grouped separately, so one open and one filled order under the same key are no finding.
std::vector<Violation> check_single_entries(const Book& book, const Holdings& held, bool ladder) {
  std::vector<Violation> out;
  std::map<std::string, std::vector<const Order*>> live, filled;
  for (const Order& o : book.orders) {
    if (!o.ours || o.role != "entry") continue;
    const std::string& key = ladder ? o.level_key : o.plan_key;
    // An order without a key can't be matched to another and is left out.
    if (key.empty()) continue;
    if (o.status == "open") live[key].push_back(&o);
  }
  // Filled entries come from the current episode instead of the whole book, so entering a level
  // again after being flat is allowed.
  for (const std::string& id : held.episode_entries) {
    const Order* o = find_order(book, id);
    if (o && !(ladder ? o->level_key : o->plan_key).empty()) filled[ladder ? o->level_key : o->plan_key].push_back(o);
  }
  auto report = [&](const std::map<std::string, std::vector<const Order*>>& groups, const char* what, bool standing) {
    for (const auto& [key, orders] : groups) {
      if (orders.size() < 2) continue;
      std::string evidence = fmt::format("{} {} {}:", orders.size(), what, key);
      for (const Order* o : orders) evidence += "\n      " + describe(*o);
      out.push_back({ladder ? "one order per level" : "one entry per plan", evidence, standing});
    }
  };
  // Open duplicates are marked as standing; filled ones are already a fact.
  report(live, ladder ? "live entry orders at level" : "live entry orders for plan", true);
  report(filled, ladder ? "filled entry orders since flat at level" : "filled entry orders since flat for plan", false);
  return out;
}

std::vector<Violation> check_user_quantity_kept(const Holdings& held) { return held.against_user; }

std::vector<Violation> check_no_entry_against_user(const Book& book, const Holdings& held) {
  std::vector<Violation> out;
  if (std::abs(held.user) < kEps) return out;
  // On a net account an entry to the other side would eat into the user's position when it fills,
  // so it is reported while it is still resting.
  const std::string against = held.user > 0 ? "SELL" : "BUY";
  for (const Order& o : book.orders) {
    if (!o.ours || o.status != "open" || o.role != "entry" || o.side != against) continue;
    out.push_back({"no entry of ours against the user's position",
                   fmt::format("our entry rests against the user's {:g}: {}", shown(held.user), describe(o)), true});
  }
  return out;
}

std::vector<Violation> check_known_after_restart(const Book& book, const std::vector<std::string>& record_texts) {
  std::vector<Violation> out;
  // The quotes around the id prevent "12" from matching inside "123". An empty id is refused
  // first, since a pair of empty quotes can occur in any record. Either the client id or the order
  // id is enough.
  auto named = [&](const std::string& id) {
    return !id.empty() && std::any_of(record_texts.begin(), record_texts.end(), [&](const std::string& text) {
      return text.find("\"" + id + "\"") != std::string::npos;
    });
  };
  for (const Order& o : book.orders) {
    if (!o.ours || o.status != "open" || named(o.client_id) || named(o.id)) continue;
    out.push_back({"every order of ours known after a restart",
                   "an open order of ours that no record of the engine names: " + describe(o), true});
  }
  return out;
}

std::vector<Violation> check_tagged(const Book& book) {
  std::vector<Violation> out;
  for (const std::string& request : book.untagged_requests) out.push_back({"our orders carry our tag", request});
  // Orders of any status are looked at, including filled and canceled ones.
  for (const Order& o : book.orders) {
    if (o.ours && !starts_with_qv(o.client_id)) {
      out.push_back({"our orders carry our client id", "an order of ours without a client id of ours: " + describe(o)});
    }
  }
  return out;
}

// Returns nothing when we are flat or fully covered, otherwise a text naming what is short. Unlike
// the size check on reducing orders, this one adds up the orders: stops of 0.1 and 0.2 cover a
// holding of 0.3.
std::optional<std::string> missing_protection(const Book& book, const Holdings& held, bool need_stop) {
  if (std::abs(held.ours) < 1e-6) return std::nullopt;
  const std::string exit_side = held.ours > 0 ? "SELL" : "BUY";
  const double need = std::abs(held.ours);
  double stop = 0, target = 0;
  bool whole_stop = false, whole_target = false;
  for (const Order& o : book.orders) {
    if (!o.ours || o.status != "open" || o.side != exit_side) continue;
    // A "protection" order counts as a stop in any case, and as a target as well if it has a
    // target price.
    const bool is_stop = o.role == "stop" || o.role == "protection";
    const bool is_target = o.role == "target" || (o.role == "protection" && !o.target.empty());
    if (is_stop) {
      // One whole-position order covers a holding of any size, so the summed quantity no longer
      // matters.
      whole_stop = whole_stop || o.whole_position;
      stop += o.quantity;
    }
    if (is_target) {
      whole_target = whole_target || o.whole_position;
      target += o.quantity;
    }
  }
  std::vector<std::string> missing;
  // The stop is asked for only on need_stop; the target is asked for regardless.
  if (need_stop && !whole_stop && stop + 1e-6 < need) missing.push_back(fmt::format("stop covers {:g}", stop));
  if (!whole_target && target + 1e-6 < need) missing.push_back(fmt::format("target covers {:g}", target));
  if (missing.empty()) return std::nullopt;
  std::string text = fmt::format("our holding {:g} ({} to exit):", shown(held.ours), exit_side);
  for (const std::string& m : missing) text += " " + m + ";";
  return text;
}

std::vector<Violation> check_trader_records(const Book& book, const std::vector<std::string>& record_texts) {
  std::vector<Violation> out;
  for (const Order& o : book.orders) {
    if (!o.ours || o.role != "entry" || o.status != "filled") continue;
    // A record key, where there is one, takes the place of the client id.
    const std::string& key = o.record_key.empty() ? o.client_id : o.record_key;
    if (key.empty()) {
      out.push_back({"one record per filled entry", "a filled entry of ours without a client id: " + describe(o)});
      continue;
    }
    // This counts records, not mentions: a key that appears twice in one text counts once. Both 0
    // (no record) and 2 (a duplicate) are findings.
    const auto count = std::count_if(record_texts.begin(), record_texts.end(), [&](const std::string& text) {
      return text.find("\"" + key + "\"") != std::string::npos;
    });
    if (count != 1) {
      out.push_back({"one record per filled entry",
                     fmt::format("{} lifecycle records name the filled entry {}", count, describe(o))});
    }
  }
  return out;
}

std::vector<Violation> check_ladder_records(const Book& book, const Holdings& held,
                                            const std::map<std::string, LadderPlanSide>& plan_sides) {
  std::vector<Violation> out;
  if (std::abs(held.ours) < 1e-6) return out;
  const std::string side = held.ours > 0 ? "LONG" : "SHORT";
  const auto plan = plan_sides.find(side);
  // Without a plan for the side we hold there are no levels or volume to compare with, so this is
  // the only finding returned.
  if (plan == plan_sides.end()) {
    out.push_back({"every filled level recorded",
                   fmt::format("we hold {:g} but the runtime state has no {} ladder plan", shown(held.ours), side)});
    return out;
  }
  for (const std::string& id : held.episode_entries) {
    const Order* o = find_order(book, id);
    if (!o) continue;
    const auto& prices = plan->second.level_prices;
    // The order's price is text and is compared within the plan's tolerance. std::atof gives 0 for
    // text it can't read, which then matches only a level near 0.
    const double price = std::atof(o->price.c_str());
    if (std::none_of(prices.begin(), prices.end(),
                     [&](double p) { return std::abs(p - price) <= plan->second.tolerance; })) {
      out.push_back({"every filled level recorded", "a filled level of ours is not in the plan on record: " + describe(*o)});
    }
  }
  // Only a holding above the recorded volume is a finding; holding less than the plan says is
  // accepted.
  if (std::abs(held.ours) > plan->second.volume + 1e-6) {
    out.push_back({"every filled level recorded",
                   fmt::format("we hold {:g} on {} but the plan on record holds {:g}", shown(held.ours), side,
                               plan->second.volume)});
  }
  return out;
}

}  // namespace qv::testing::kill
