#include "foundation/error_details.h"

#include <cxxabi.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <typeinfo>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/errors.h"
#include "foundation/text.h"

namespace qv::foundation {

namespace {

std::string demangled_type(const std::exception& exc) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(exc).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : typeid(exc).name();
  std::free(name);
  return out;
}

std::string type_name_of(const std::exception& exc) {
  if (const auto* e = dynamic_cast<const Error*>(&exc)) return e->type_name();
  return demangled_type(exc);
}

// The errno-like code of an OS failure, also for std::filesystem / std::system_error.
std::error_condition os_condition(const std::exception& exc) {
  if (const auto* e = dynamic_cast<const OsError*>(&exc)) {
    return std::generic_category().default_error_condition(e->error_number());
  }
  if (const auto* e = dynamic_cast<const std::system_error*>(&exc)) {
    return e->code().default_error_condition();
  }
  return {};
}

bool is_json_parse_error(const std::exception& exc) {
  return dynamic_cast<const JsonDecodeError*>(&exc) != nullptr ||
         dynamic_cast<const nlohmann::json::parse_error*>(&exc) != nullptr;
}

bool is_timeout(const std::exception& exc) {
  if (const auto* e = dynamic_cast<const OsError*>(&exc); e != nullptr && e->timed_out()) {
    return true;
  }
  if (const auto* e = dynamic_cast<const ConnectionError*>(&exc)) {
    return e->kind() == ConnectionError::Kind::Timeout;
  }
  return os_condition(exc) == std::errc::timed_out;
}

bool is_connection_error(const std::exception& exc) {
  const auto* e = dynamic_cast<const ConnectionError*>(&exc);
  return e != nullptr && e->kind() != ConnectionError::Kind::Timeout;
}

bool is_not_found(const std::exception& exc) {
  if (const auto* e = dynamic_cast<const OsError*>(&exc)) return e->not_found();
  return os_condition(exc) == std::errc::no_such_file_or_directory;
}

bool is_permission_denied(const std::exception& exc) {
  if (const auto* e = dynamic_cast<const OsError*>(&exc)) return e->permission_denied();
  std::error_condition c = os_condition(exc);
  return c == std::errc::permission_denied || c == std::errc::operation_not_permitted;
}

// A bad argument or a missing key: our value, type and key errors, and the
// standard and JSON library kinds of the same meaning.
bool is_argument_error(const std::exception& exc) {
  return dynamic_cast<const ValueError*>(&exc) != nullptr ||
         dynamic_cast<const TypeError*>(&exc) != nullptr ||
         dynamic_cast<const KeyError*>(&exc) != nullptr ||
         dynamic_cast<const std::invalid_argument*>(&exc) != nullptr ||
         dynamic_cast<const std::out_of_range*>(&exc) != nullptr ||
         dynamic_cast<const nlohmann::json::type_error*>(&exc) != nullptr ||
         dynamic_cast<const nlohmann::json::out_of_range*>(&exc) != nullptr;
}

bool is_os_error(const std::exception& exc) {
  return dynamic_cast<const OsError*>(&exc) != nullptr ||
         dynamic_cast<const std::system_error*>(&exc) != nullptr;
}

// The failure's text as a sentence of the message: a text that already ends a
// sentence keeps its own mark, so the message never reads "。。".
std::string sentence(std::string_view text) {
  for (std::string_view mark : {"。", "！", "？"}) {
    if (text.ends_with(mark)) return std::string(text);
  }
  return std::string(text) + "。";
}

std::string format_row(std::string_view text) {
  return fmt::format(
      "[响应/数据格式错误] {}请检查模型是否按要求返回JSON；中转站需兼容Chat "
      "Completions响应结构。",
      sentence(text));
}
std::string http_row(std::string_view text) {
  return fmt::format(
      "[HTTP服务错误] {}请根据状态码检查模型名称、API地址、额度、权限或服务商状态。",
      sentence(text));
}
std::string timeout_row(std::string_view text, ErrorFollowUp follow_up) {
  if (follow_up == ErrorFollowUp::kOneOff) {
    return fmt::format(
        "[网络超时] {}请检查系统代理/TUN、中转站稳定性和服务商响应速度后再试。", sentence(text));
  }
  return fmt::format(
      "[网络超时] {}程序会自动重试；请检查系统代理/TUN、中转站稳定性和服务商响应速度。",
      sentence(text));
}
std::string connection_row(std::string_view text) {
  return fmt::format("[网络连接错误] {}请检查系统代理、DNS、TLS证书和API地址是否可访问。",
                     sentence(text));
}
std::string area_row(std::string_view text, std::string_view area, ErrorFollowUp follow_up) {
  if (follow_up == ErrorFollowUp::kOneOff) {
    return fmt::format("[{}错误] {}本次操作未完成；请按提示处理后再试。", area, sentence(text));
  }
  return fmt::format("[{}错误] {}本轮不会执行新的交易；程序将按状态自动重试或等待处理。", area,
                     sentence(text));
}

// The row a failure's type decides. OS errors carry paths, whose words
// ("config.json", "connection_test/") say nothing about the failure, so an OS
// error of no row of its own is not searched for words either.
std::optional<std::string> explain_by_type(const std::exception& exc, std::string_view text,
                                           std::string_view area, ErrorFollowUp follow_up) {
  if (dynamic_cast<const PlanValidationError*>(&exc) != nullptr) {
    return fmt::format("[交易计划校验错误] {}AI计划未通过确定性安全校验，本轮不会下单。",
                       sentence(text));
  }
  if (is_json_parse_error(exc)) return format_row(text);
  if (dynamic_cast<const HttpStatusError*>(&exc) != nullptr) return http_row(text);
  if (is_timeout(exc)) return timeout_row(text, follow_up);
  if (is_connection_error(exc)) return connection_row(text);
  if (is_not_found(exc)) {
    return fmt::format("[文件路径错误] {}请在设置中重新自动识别或选择正确文件。", sentence(text));
  }
  if (is_permission_denied(exc)) {
    return fmt::format("[文件权限错误] {}请确认目录可写、文件未被其他程序占用。", sentence(text));
  }
  if (is_os_error(exc)) return area_row(text, area, follow_up);
  return std::nullopt;
}

// A refusal that carries the explained failure of an inner step, as in
// "…（[交易所连接错误] …）", takes the inner category: the cause wins over a
// word of the outer sentence.
std::optional<std::string> explain_by_inner_category(std::string_view text, ErrorFollowUp follow_up) {
  for (std::size_t open = text.find('['); open != std::string_view::npos; open = text.find('[', open + 1)) {
    const std::size_t close = text.find(']', open);
    if (close == std::string_view::npos) break;
    const std::string_view category = text.substr(open + 1, close - open - 1);
    if (category.find("超时") != std::string_view::npos) return timeout_row(text, follow_up);
    if (category.find("连接") != std::string_view::npos || category.find("网络") != std::string_view::npos) {
      return connection_row(text);
    }
    if (category.starts_with("HTTP")) return http_row(text);
  }
  return std::nullopt;
}

std::string explain(const std::exception* exc, std::string text, std::string_view area,
                    ErrorFollowUp follow_up) {
  if (text.starts_with("[")) return text;
  if (exc != nullptr) {
    if (std::optional<std::string> row = explain_by_type(*exc, text, area, follow_up)) {
      return *row;
    }
  }
  if (std::optional<std::string> row = explain_by_inner_category(text, follow_up)) return *row;

  // No type tells the kind: words in the text do.
  const std::string lower = to_lower(text);
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  auto says = [&](std::string_view word) { return text.find(word) != std::string::npos; };
  if (has("json") || says("格式")) return format_row(text);
  if (has("http ")) return http_row(text);
  if (has("timed out") || has("timeout") || says("超时")) return timeout_row(text, follow_up);
  if (has("dns") || has("ssl") || has("connection") || has("network")) return connection_row(text);
  if (has("bridge") || says("桥接")) {
    return fmt::format("[MT5桥接错误] {}请确认MT5与桥接服务正在运行，并检查图表品种。",
                       sentence(text));
  }
  if (has("symbol") || says("品种")) {
    // An exchange's contracts have no broker suffix: the advice names the venue's form.
    if (says("交易所")) return fmt::format("[交易品种错误] {}请检查交易所合约名称，并在设置中刷新品种后选择。", sentence(text));
    return fmt::format("[交易品种错误] {}请检查完整品种名及经纪商后缀。", sentence(text));
  }
  if (exc != nullptr && is_argument_error(*exc)) {
    return fmt::format("[参数或数据错误] {}输入或上游返回值不符合程序要求，本轮不会执行交易。",
                       sentence(text));
  }
  return area_row(text, area, follow_up);
}

// The JSON library starts its texts with "[json.exception.<kind>.<id>] ", which
// would pass for one of our categories; its own kind is told by its type instead.
std::string message_of(const std::exception& exc) {
  std::string text = trim(exc.what());
  if (dynamic_cast<const nlohmann::json::exception*>(&exc) != nullptr &&
      text.starts_with("[json.exception.")) {
    std::size_t end = text.find(']');
    if (end != std::string::npos) text = trim(std::string_view(text).substr(end + 1));
  }
  return text;
}

}  // namespace

std::string explain_error(const std::exception& exc, std::string_view area,
                          ErrorFollowUp follow_up) {
  try {
    std::string text = message_of(exc);
    if (text.empty()) text = type_name_of(exc);
    return explain(&exc, std::move(text), area, follow_up);
  } catch (...) {
    return fmt::format("[{}错误] {}", area, "Exception");
  }
}

std::string explain_error(const std::exception_ptr& exc, std::string_view area,
                          ErrorFollowUp follow_up) {
  if (!exc) return explain(nullptr, "Exception", area, follow_up);
  try {
    std::rethrow_exception(exc);
  } catch (const std::exception& e) {
    return explain_error(e, area, follow_up);
  } catch (...) {
    return explain(nullptr, "Exception", area, follow_up);
  }
}

}  // namespace qv::foundation
