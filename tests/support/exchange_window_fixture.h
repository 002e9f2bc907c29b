#pragma once
// The window's exchange setup for a user without MT5, shared by the window
// tests and the probe a person drives: a fake Binance or OKX venue, the fake
// AI provider with standing answers (a long limit entry below the market that
// later reviews keep), the venue keys stored as the account manager stores
// them, and the options that point the program's own engines at the fakes.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "foundation/json.h"
#include "foundation/secret_store.h"
#include "shell/app.h"
#include "support/fake_ai_provider.h"
#include "support/fake_binance.h"
#include "support/fake_okx.h"

namespace qv::venues {
class ExchangeAPI;
}

namespace qv::testing {

inline constexpr const char* kWindowVenueKey = "gui-key-1";
inline constexpr const char* kWindowVenueSecret = "GUISECRET42";
inline constexpr const char* kWindowVenuePass = "Gui#phrase1";

struct WindowVenue {
  std::string exchange;
  std::string symbol;
  const char* price;   // the market at the start
  const char* entry;   // a long limit entry below it
  const char* stop;
  const char* take_profit;
  const char* below;   // the entry's lower cancel line
  const char* above;   // its upper cancel line
  const char* fill;    // a price that fills the entry
  const char* far;     // a resting price far below the market (the user's own order)
  const char* quantity;
  std::string ladder_symbol;  // the martingale ladder's symbol
  std::string other_symbol;   // a second perpetual of the venue, for a change of the trader's symbol
};
inline void PrintTo(const WindowVenue& v, std::ostream* os) { *os << v.exchange; }

extern const WindowVenue kWindowBinance;
extern const WindowVenue kWindowOkx;

class ExchangeWindowSetup {
 public:
  // Everything lives under `root`, the program's data root.
  ExchangeWindowSetup(std::filesystem::path root, WindowVenue venue);
  ~ExchangeWindowSetup();
  ExchangeWindowSetup(const ExchangeWindowSetup&) = delete;
  ExchangeWindowSetup& operator=(const ExchangeWindowSetup&) = delete;

  // Starts the fake venue at the venue's price, finishes the guide, stores the
  // AI provider's settings and gives the roles their standing answers.
  // `review_minutes` is how long the entry rests and when the trader reviews
  // an open trade again.
  void prepare(int review_minutes = 30);
  // The roles' standing answers: a long limit entry below the market.
  void answers(int review_minutes = 30);

  std::vector<std::string> base_urls() const;
  void set_price(const char* price);
  void set_price(const std::string& symbol, const std::string& price);
  // Every venue answer held this long (real seconds); 0: at once.
  void set_answer_delay(double seconds);
  Json credentials() const;
  // The account as the user stored it, sealed by the window's protector.
  std::string store_account();
  // Settings of a user without MT5: no terminal, the trader on the exchange.
  void write_config(const std::string& account_id, const Json& extra = Json::object());
  // The martingale ladder on the exchange account as well.
  void write_martingale_config(const std::string& account_id);
  void set_mode(const std::string& mode);
  // The program's engines on the fakes; the caller sets how the window shows.
  shell::AppOptions app_options();

  // A fresh read of the venue by a client of its own.
  std::unique_ptr<venues::ExchangeAPI> venue_client();
  struct Book {
    Json positions = Json::array();
    Json own_orders = Json::array();
    Json foreign_orders = Json::array();
  };
  Book read_venue() { return read_venue(venue.symbol); }
  Book read_venue(const std::string& symbol);

  // AI1 sees a range and AI2 answers a long ladder below the venue's bid, at
  // the spacing the ladder's own policy asks for (read by a probe of its own).
  // Returns the number of levels, or nothing when the venue gave no market.
  std::optional<std::size_t> answer_ladder(int levels, int review_minutes = 30);
  // A price of the ladder's symbol that fills its first level only (after
  // answer_ladder), between the first and the second level.
  std::string ladder_fill_price() const;

  WindowVenue venue;
  std::filesystem::path root;
  foundation::SecretProtector protector;
  std::unique_ptr<FakeBinance> binance;
  std::unique_ptr<FakeOkx> okx;
  FakeAiProvider ai;
  std::vector<double> ladder_levels;  // the entry prices answer_ladder gave, nearest first
};

}  // namespace qv::testing
