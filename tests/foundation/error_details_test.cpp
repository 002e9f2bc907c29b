#include "foundation/error_details.h"

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "foundation/json.h"

namespace qv::foundation {
namespace {

// The category a message was given: the text between "[" and "]".
std::string category(const std::string& message) {
  if (!message.starts_with("[")) return "";
  return message.substr(1, message.find(']') - 1);
}

struct Unlisted : std::exception {
  const char* what() const noexcept override { return "something odd"; }
};

TEST(ExplainError, EveryRow) {
  struct Case {
    std::exception_ptr error;
    const char* category;
  };
  const Case cases[] = {
      // 1: already categorised.
      {std::make_exception_ptr(ProviderError("[AI HTTP错误] 429")), "AI HTTP错误"},
      // 2
      {std::make_exception_ptr(PlanValidationError("止损距离过近")), "交易计划校验错误"},
      // 3: by type and by words.
      {std::make_exception_ptr(JsonDecodeError("Expecting value: line 1 column 1 (char 0)")),
       "响应/数据格式错误"},
      {std::make_exception_ptr(Error("bad JSON body")), "响应/数据格式错误"},
      {std::make_exception_ptr(Error("返回格式不对")), "响应/数据格式错误"},
      // 4
      {std::make_exception_ptr(HttpStatusError(503, "Service Unavailable")), "HTTP服务错误"},
      {std::make_exception_ptr(Error("Got HTTP 502 from upstream")), "HTTP服务错误"},
      // 5
      {std::make_exception_ptr(TimeoutError("no answer")), "网络超时"},
      {std::make_exception_ptr(OsError("read stalled", ETIMEDOUT)), "网络超时"},
      {std::make_exception_ptr(ConnectionError(ConnectionError::Kind::Timeout, "late")),
       "网络超时"},
      {std::make_exception_ptr(Error("operation timed out")), "网络超时"},
      {std::make_exception_ptr(Error("请求超时")), "网络超时"},
      // 6
      {std::make_exception_ptr(ConnectionError(ConnectionError::Kind::Refused, "refused")),
       "网络连接错误"},
      {std::make_exception_ptr(ConnectionError(ConnectionError::Kind::Tls, "handshake failed")),
       "网络连接错误"},
      {std::make_exception_ptr(Error("DNS lookup failed")), "网络连接错误"},
      // 7, 8: by errno, also for the standard library's file errors.
      {std::make_exception_ptr(OsError("terminal64.exe missing", ENOENT)), "文件路径错误"},
      {std::make_exception_ptr(std::filesystem::filesystem_error(
           "copy", std::make_error_code(std::errc::no_such_file_or_directory))),
       "文件路径错误"},
      {std::make_exception_ptr(OsError("cannot write here", EACCES)), "文件权限错误"},
      {std::make_exception_ptr(std::system_error(EPERM, std::generic_category(), "rename")),
       "文件权限错误"},
      // 9, 10
      {std::make_exception_ptr(Error("Bridge did not answer")), "MT5桥接错误"},
      {std::make_exception_ptr(Error("桥接服务离线")), "MT5桥接错误"},
      {std::make_exception_ptr(Error("unknown symbol XAUUSDx")), "交易品种错误"},
      {std::make_exception_ptr(Error("品种不存在")), "交易品种错误"},
      // 11: value, type and key errors and their kin.
      {std::make_exception_ptr(ValueError("数量必须大于0")), "参数或数据错误"},
      {std::make_exception_ptr(TypeError("需要数字")), "参数或数据错误"},
      {std::make_exception_ptr(KeyError("price")), "参数或数据错误"},
      {std::make_exception_ptr(ExperiencePackageError("包已损坏")), "参数或数据错误"},
      {std::make_exception_ptr(std::invalid_argument("stoi")), "参数或数据错误"},
      // 12
      {std::make_exception_ptr(Error("engine stopped")), "启动智能交易错误"},
      {std::make_exception_ptr(ExchangeAPIError("下单被拒")), "启动智能交易错误"},
      {std::make_exception_ptr(Unlisted()), "启动智能交易错误"},
  };
  for (const Case& c : cases) {
    std::string message = explain_error(c.error, "启动智能交易");
    EXPECT_EQ(category(message), c.category) << message;
  }
}

// The type decides for failures of a known kind, whatever words their texts hold
// (a path with "json" in it is the usual case); value errors are sorted by words.
TEST(ExplainError, TypeComesBeforeWords) {
  struct Case {
    std::exception_ptr error;
    const char* category;
  };
  const Case cases[] = {
      {std::make_exception_ptr(OsError("cannot open /data/config.json", ENOENT)), "文件路径错误"},
      {std::make_exception_ptr(std::filesystem::filesystem_error(
           "copy", "settings.json", std::make_error_code(std::errc::no_such_file_or_directory))),
       "文件路径错误"},
      {std::make_exception_ptr(OsError("cannot write network/state.json", EACCES)), "文件权限错误"},
      {std::make_exception_ptr(HttpStatusError(502, "bad json from the bridge")), "HTTP服务错误"},
      {std::make_exception_ptr(TimeoutError("no answer from http proxy")), "网络超时"},
      {std::make_exception_ptr(
           ConnectionError(ConnectionError::Kind::Refused, "connect to json timeout host")),
       "网络连接错误"},
      {std::make_exception_ptr(JsonDecodeError("connection timed out in symbol")),
       "响应/数据格式错误"},
      {std::make_exception_ptr(PlanValidationError("JSON格式 symbol 超时")), "交易计划校验错误"},
      // An OS error of no row of its own is not sorted by the words of its path.
      {std::make_exception_ptr(OsError("cannot write bridge/config.json", ENOSPC)),
       "启动智能交易错误"},
      {std::make_exception_ptr(ValueError("bad json in the answer")), "响应/数据格式错误"},
      {std::make_exception_ptr(ValueError("unknown symbol")), "交易品种错误"},
  };
  for (const Case& c : cases) {
    std::string message = explain_error(c.error, "启动智能交易");
    EXPECT_EQ(category(message), c.category) << message;
  }
}

// A refusal that carries an inner step's explained failure is explained by
// that failure, not by a word of its own sentence ("品种" here).
TEST(ExplainError, AnInnerCategoryWinsOverTheOuterWords) {
  const std::string offline =
      "请先在设置中选择并测试交易所账户和品种（[交易所连接错误] Binance网络连接失败（已尝试官方线路 2/2）："
      "Could not resolve host: fapi.binance.com。本轮不会执行新的交易）";
  struct Case {
    std::string text;
    const char* category;
  };
  const Case cases[] = {
      {offline, "网络连接错误"},
      {"交易所品种读取失败（[网络超时] read timed out）", "网络超时"},
      {"交易所品种读取失败（[HTTP服务错误] Binance HTTP 503）", "HTTP服务错误"},
      // An inner category of no kind of its own leaves the words to decide.
      {"品种不可用（[交易所账户错误] 账户不存在）", "交易品种错误"},
  };
  for (const Case& c : cases) {
    const std::string message = explain_error(Error(c.text), "启动智能交易", ErrorFollowUp::kOneOff);
    EXPECT_EQ(category(message), c.category) << message;
  }
  EXPECT_EQ(explain_error(Error(offline), "启动智能交易", ErrorFollowUp::kOneOff),
            "[网络连接错误] " + offline + "。请检查系统代理、DNS、TLS证书和API地址是否可访问。");
}

TEST(ExplainError, ExactTexts) {
  EXPECT_EQ(explain_error(ProviderError("[AI HTTP错误] 模型不存在")), "[AI HTTP错误] 模型不存在");
  EXPECT_EQ(
      explain_error(Error("  engine stopped \n"), "启动智能交易"),
      "[启动智能交易错误] engine stopped。本轮不会执行新的交易；程序将按状态自动重试或等待处理。");
  EXPECT_EQ(explain_error(Error("engine stopped")),
            "[系统错误] engine stopped。本轮不会执行新的交易；程序将按状态自动重试或等待处理。");
  // An empty message is replaced by the type's name.
  EXPECT_EQ(explain_error(KeyError("")),
            "[参数或数据错误] KeyError。输入或上游返回值不符合程序要求，本轮不会执行交易。");
  EXPECT_EQ(explain_error(PlanValidationError("止损无效")),
            "[交易计划校验错误] 止损无效。AI计划未通过确定性安全校验，本轮不会下单。");
  // A symbol an exchange does not list: no broker suffix to check there.
  EXPECT_EQ(explain_error(Error("交易所不支持或已下架品种：NOSUCHUSDT"), "启动智能交易"),
            "[交易品种错误] 交易所不支持或已下架品种：NOSUCHUSDT。请检查交易所合约名称，并在设置中刷新品种后选择。");
  EXPECT_EQ(explain_error(Error("品种不存在")), "[交易品种错误] 品种不存在。请检查完整品种名及经纪商后缀。");
}

// The failure's text is one sentence of the message (no "。。" after a text that
// ends its own sentence), and only a loop that tries again promises a retry.
TEST(ExplainError, OneSentenceAndARetryOnlyWhereOneFollows) {
  const std::string refusal = "当前未配置MT5。请选择交易员模式的币圈交易所，或先在设置中配置MT5。";
  const auto loop = ErrorFollowUp::kRetriedByState;
  const auto control = ErrorFollowUp::kOneOff;
  const struct {
    std::exception_ptr error;
    const char* area;
    ErrorFollowUp follow_up;
    std::string message;
  } cases[] = {
      {std::make_exception_ptr(Error(refusal)), "启动智能交易", control,
       "[启动智能交易错误] " + refusal + "本次操作未完成；请按提示处理后再试。"},
      {std::make_exception_ptr(Error(refusal)), "交易员模式循环", loop,
       "[交易员模式循环错误] " + refusal + "本轮不会执行新的交易；程序将按状态自动重试或等待处理。"},
      {std::make_exception_ptr(Error("engine stopped")), "关闭智能交易", control,
       "[关闭智能交易错误] engine stopped。本次操作未完成；请按提示处理后再试。"},
      {std::make_exception_ptr(OsError("磁盘已满", ENOSPC)), "只看分析", control,
       "[只看分析错误] 磁盘已满。本次操作未完成；请按提示处理后再试。"},
      {std::make_exception_ptr(TimeoutError("no answer")), "打开MT5", control,
       "[网络超时] no answer。请检查系统代理/TUN、中转站稳定性和服务商响应速度后再试。"},
      {std::make_exception_ptr(TimeoutError("请求超时。")), "交易员模式循环", loop,
       "[网络超时] 请求超时。程序会自动重试；请检查系统代理/TUN、中转站稳定性和服务商响应速度。"},
      {std::make_exception_ptr(PlanValidationError("止损无效。")), "系统", loop,
       "[交易计划校验错误] 止损无效。AI计划未通过确定性安全校验，本轮不会下单。"},
      {std::make_exception_ptr(Error("桥接服务离线！")), "系统", control,
       "[MT5桥接错误] 桥接服务离线！请确认MT5与桥接服务正在运行，并检查图表品种。"},
      {std::make_exception_ptr(ValueError("数量无效？")), "系统", loop,
       "[参数或数据错误] 数量无效？输入或上游返回值不符合程序要求，本轮不会执行交易。"},
      {std::make_exception_ptr(OsError("找不到文件。", ENOENT)), "系统", control,
       "[文件路径错误] 找不到文件。请在设置中重新自动识别或选择正确文件。"},
      {std::make_exception_ptr(42), "界面操作", control,
       "[界面操作错误] Exception。本次操作未完成；请按提示处理后再试。"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(explain_error(c.error, c.area, c.follow_up), c.message);
  }
  // The same for a failure passed by reference.
  EXPECT_EQ(explain_error(Error(refusal), "启动智能交易", control), cases[0].message);
}

TEST(ExplainError, HttpNeedsTheBlank) {
  EXPECT_EQ(category(explain_error(Error("http 404 not found"))), "HTTP服务错误");
  EXPECT_EQ(category(explain_error(Error("HTTP404"))), "系统错误");
}

TEST(ExplainError, NonStandardAndEmptyCaptures) {
  EXPECT_EQ(category(explain_error(std::make_exception_ptr(42), "AI连接")), "AI连接错误");
  EXPECT_EQ(category(explain_error(std::exception_ptr(), "AI连接")), "AI连接错误");
  try {
    Json parsed = Json::parse("{bad");
    ADD_FAILURE() << parsed;
  } catch (const std::exception& e) {
    // The JSON library's own bracketed prefix is no category of ours.
    EXPECT_EQ(category(explain_error(e)), "响应/数据格式错误");
  }
  try {
    std::string text = Json(nullptr).get<std::string>();
    ADD_FAILURE() << text;
  } catch (const std::exception& e) {
    EXPECT_EQ(category(explain_error(e)), "参数或数据错误") << explain_error(e);
  }
}

}  // namespace
}  // namespace qv::foundation
