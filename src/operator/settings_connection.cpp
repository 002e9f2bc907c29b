/*
 * Runs a live test of one AI provider and builds the per-role provider map for the settings. Both
 * normalise the typed values first and treat a provider lacking model, address or key as
 * incomplete. A test passes the field check, the address check, one request and, after a network
 * failure, a second one; each outcome is returned as the title and text of a box. Exceptions from
 * the request are caught, so callers read ok for success and started to tell an early refusal from
 * a failed call.
 */
#include "operator/settings_connection.h"

#include <stdexcept>

#include "foundation/error_details.h"
#include "foundation/provider_client.h"
#include "foundation/provider_settings.h"
#include "foundation/text.h"
#include "foundation/values.h"
#include "operator/settings_address.h"

namespace qv::operator_ui {

ProviderRequest default_provider_request() {
  return [](const Json& provider, std::string_view prompt, const Json& content, double timeout,
            bool display_only, bool direct) {
    return foundation::request_json(provider, prompt, content, timeout, display_only, direct);
  };
}

namespace {

// A substring search on lower-cased text: "Connection reset" matches, "invalid key" does not.
bool speaks_of_network(const std::string& text) {
  const std::string lower = foundation::to_lower(text);
  for (const char* word : {"网络", "dns", "tls", "连接", "超时", "timed out", "connection"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

ConnectionResult run_connection_test(const ConnectionTest& test, const ProviderRequest& request) {
  const bool common = test.role.empty();
  const std::string role_upper = foundation::ascii_upper(test.role);
  const std::string base_url = foundation::normalize_base_url(Json(test.base_url));
  const std::string model = foundation::normalize_provider_value(Json(test.model));
  const std::string api_key = foundation::normalize_provider_value(Json(test.api_key));
  if (base_url.empty() || model.empty() || api_key.empty()) {
    if (common) return {.title = "AI连接测试", .text = "请先填写 API 地址、模型名称和 API Key。"};
    return {.title = "高级接口", .text = "请完整填写 " + role_upper + " 的模型、API地址和Key"};
  }
  // The key goes nowhere that would carry it in clear or to a look-alike host.
  if (auto refusal = ai_address_refusal(base_url, common ? "" : role_upper)) {
    return {.title = common ? "AI连接测试" : "高级接口", .text = *refusal};
  }

  Json provider = {{"name", "自动识别"}, {"base_url", base_url}, {"model", model},
                   {"api_key", api_key}, {"api_format", "auto"}, {"request_attempts", 1}};
  if (common) provider["max_tokens"] = 64;
  const Json content = {{"test", true}};
  const std::string area = common ? "AI连接" : role_upper;

  std::exception_ptr failure;
  // Keeps only the latest exception, so after a failed retry the user is told about the second
  // failure.
  auto attempt = [&](bool direct) {
    try {
      request(provider, "只返回JSON对象。", content, kConnectionTestTimeout, /*display_only=*/true, direct);
      return true;
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
  };
  bool ok = attempt(false);
  if (!ok) {
    std::string text;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      // Copied out because the exception is only in reach inside the handler. Something not
      // derived from std::exception leaves the text empty, which rules out a retry.
      text = e.what();
    } catch (...) {
    }
    if (speaks_of_network(text)) ok = attempt(true);
  }
  if (ok) {
    if (common) return {.ok = true, .started = true, .title = "AI连接成功", .text = "已用真实分析兼容层成功调用模型：" + model};
    return {.ok = true, .started = true, .title = "高级接口测试成功", .text = role_upper + " 接口可用"};
  }
  // failure is set here, since ok is false only after an exception was caught.
  const std::string explained = foundation::cp_cut(foundation::explain_error(failure, area, foundation::ErrorFollowUp::kOneOff), 1000);
  return {.started = true, .title = common ? "AI连接失败" : "高级接口测试失败", .text = explained};
}

Json build_role_providers(const Json& groups) {
  Json out = Json::object();
  for (const char* role : kRoles) {
    const Json& group = foundation::field(groups, role);
    const std::string model = foundation::normalize_provider_value(foundation::field(group, "model"));
    const std::string url = foundation::normalize_base_url(foundation::field(group, "base_url"));
    const std::string key = foundation::normalize_provider_value(foundation::field(group, "api_key"));
    // A role with a model and address but no key gets no entry at all, rather than a partial one.
    if (model.empty() || url.empty() || key.empty()) continue;
    out[role] = {{"model", model}, {"base_url", url}, {"api_key", key}, {"name", "自动识别"}, {"api_format", "auto"}};
  }
  return out;
}

}  // namespace qv::operator_ui
