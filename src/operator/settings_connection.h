#pragma once
// The AI connection tests of the settings dialog (the common provider and one
// per role) and the per-role provider map. Display-only calls with a 15 s
// time-out; the address is checked before any request carries the key. The
// test blocks, so the dialog runs it on a worker and posts the result back.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.h"

namespace qv::operator_ui {

inline constexpr double kConnectionTestTimeout = 15.0;
inline constexpr const char* kRoles[] = {"ai1", "ai2", "ai3", "ai4"};

// The AI call as request_json has it: provider, prompt, content, time-out,
// display_only, direct_connection.
using ProviderRequest =
    std::function<Json(const Json&, std::string_view, const Json&, double, bool, bool)>;
ProviderRequest default_provider_request();

struct ConnectionTest {
  std::string base_url, model, api_key;  // as typed
  std::string role;                      // "" for the common provider, else "ai1".."ai4"
};

struct ConnectionResult {
  bool ok = false;
  bool started = false;  // false: refused before any request
  std::string title;     // the box to show
  std::string text;
};

// Normalises, checks the fields and the address, sends the test request and
// retries once without the proxy when the failure speaks of the network.
ConnectionResult run_connection_test(const ConnectionTest& test,
                                     const ProviderRequest& request = default_provider_request());

// The per-role map from the four groups of the per-role dialog (role -> model,
// base_url, api_key as typed): only complete groups get an entry.
Json build_role_providers(const Json& groups);

}  // namespace qv::operator_ui
