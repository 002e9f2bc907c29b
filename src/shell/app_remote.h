#pragma once
// What the Telegram bot reads of the window: the status and analysis texts of
// the active engine and the curve photo. These run on the bot thread, so they
// take only copies: the router's state snapshot, a bridge read and the curve
// store copy the window publishes; never a widget or a window field.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/curve.h"
#include "foundation/json.h"
#include "operator/telegram_bot.h"
#include "shell/mode_router.h"

namespace qv::shell {

struct RemoteInputs {
  std::string mode = kModeMartingale;  // the router's active mode
  ActiveEngine kind = ActiveEngine::martingale;
  Json state;  // the active engine's snapshot
  // A read of the shared MT5 bridge; nothing when the read failed.
  std::function<std::optional<Json>()> bridge;
  // The copy of the curve store the window shows; may be null.
  std::shared_ptr<const foundation::CurveStore> curve;
  double now = 0;
};

// "analysis" gives the analysis text, any other code the status text.
std::string remote_status_text(const std::string& action, const RemoteInputs& in);

// Renders the range of `curve` ("curve_day", "curve_week", "curve_all") to
// `output` and returns its bytes with the caption. Throws for another code or
// when the file cannot be written.
operator_ui::TelegramPhoto remote_curve_photo(const std::string& action,
                                              const foundation::CurveStore* curve,
                                              const std::filesystem::path& output);

}  // namespace qv::shell
