#include "foundation/ai_client.h"

#include "foundation/provider_settings.h"
#include "foundation/text.h"

namespace qv::foundation {

std::optional<std::string> infer_role(std::string_view prompt) {
  const std::string head = to_upper(cp_cut(prompt, 600));
  auto has = [&head](std::string_view marker) { return contains(head, marker); };
  if (has("YOU ARE AI2") || has("FINAL PLANNER")) return "ai2";
  if (has("YOU ARE AI4") || has("MANAGE EXACTLY ONE") || has("MONITORING ONE UNFILLED")) {
    return "ai4";
  }
  if (has("YOU ARE AI3") || has("ASYNCHRONOUS CAUSAL AUDITOR") || has("AUDIT UP TO")) {
    return "ai3";
  }
  if (has("AI1")) return "ai1";
  return std::nullopt;
}

AiClient::AiClient(std::filesystem::path config_path, const SecretProtector& protector,
                   ProviderEnv env)
    : config_path_(std::move(config_path)), protector_(&protector), env_(std::move(env)) {}

Json AiClient::request(std::string_view prompt, const Json& content, double timeout,
                       std::optional<std::string> role) const {
  Json settings = load_secret_json(config_path_, Json::object(), *protector_);
  if (!role) role = infer_role(prompt);
  Json provider =
      provider_for_role(settings, role ? std::optional<std::string_view>(*role) : std::nullopt);
  return request_json(provider, prompt, content, timeout, false, false, env_);
}

}  // namespace qv::foundation
