#pragma once
// AiClient: the AI access object of the trader engines. It binds the path of
// the protected provider settings file and reads it afresh on every request,
// so a change saved in the settings dialog applies to the next request. It
// holds no mutable state: one client may serve several threads at once.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/json.h"
#include "foundation/provider_client.h"
#include "foundation/secret_store.h"

namespace qv::foundation {

// The role a system prompt speaks to, from its first 600 characters: "ai1" to
// "ai4", or nullopt (the common provider).
std::optional<std::string> infer_role(std::string_view prompt);

class AiClient {
 public:
  explicit AiClient(std::filesystem::path config_path,
                    const SecretProtector& protector = default_protector(), ProviderEnv env = {});

  // The JSON object answered by the role's provider. Throws SecretStoreError
  // when the settings file cannot be read, ProviderError for every AI failure.
  Json request(std::string_view prompt, const Json& content, double timeout = 120,
               std::optional<std::string> role = std::nullopt) const;

  const std::filesystem::path& config_path() const { return config_path_; }

 private:
  std::filesystem::path config_path_;
  const SecretProtector* protector_;
  ProviderEnv env_;
};

}  // namespace qv::foundation
