#include "venues/venue_errors.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/errors.h"
#include "venues/exchange_api.h"

namespace qv::venues {
namespace {

// The account check shows a venue's refusal by its code in a sentence; the
// venue's English answer is left out, whatever layer raised it.
TEST(VenueErrors, KnownCodesReadAsASentenceWithTheCode) {
  struct Case {
    std::string code;
    std::string text;  // what the venue layer raised
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"-2015", R"(Binance HTTP 401: {"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."})",
       "Binance返回错误码 -2015：API Key无效、本机IP不在该Key的IP白名单中，或该Key没有合约交易权限；"
       "请在Binance的API管理中逐项核对。"},
      {"-1022", R"(Binance HTTP 400: {"code":-1022,"msg":"Signature for this request is not valid."})",
       "Binance返回错误码 -1022：签名无效：API Secret与API Key不匹配，或复制得不完整。"},
      {"50111", R"(OKX HTTP 401: {"msg":"Invalid OK-ACCESS-KEY","code":"50111"})",
       "OKX返回错误码 50111：API Key无效：请检查是否复制完整，以及该Key是否属于OKX。"},
      {"50113", "OKX 50113: Invalid Sign", "OKX返回错误码 50113：签名无效：API Secret与API Key不匹配，或复制得不完整。"},
      {"50105", "OKX HTTP 401: {}",
       "OKX返回错误码 50105：Passphrase错误：请填写创建该API Key时设置的Passphrase（不是账户登录密码）。"},
      {"50110", "OKX 50110: Your IP 1.2.3.4 is not included in your API key's IP whitelist.",
       "OKX返回错误码 50110：本机IP不在该API Key的IP白名单中，请在OKX的API管理中加入本机的出口IP。"},
      {"50030", "OKX 50030: No permission to use this API",
       "OKX返回错误码 50030：该API Key无权使用此接口，请在OKX的API管理中开启读取和交易权限。"},
      {"50101", "OKX HTTP 401: APIKey does not match current environment.",
       "OKX返回错误码 50101：API Key与当前环境不匹配：实盘的Key不能用于模拟盘，模拟盘的Key也不能用于实盘，"
       "请核对“测试网/模拟盘”的勾选。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(explain_venue_failure(foundation::ExchangeAPIError(c.text, c.code, 401)), c.shown);
    // A subclass of the venue error (the outcome-unknown one) reads the same.
    EXPECT_EQ(explain_venue_failure(ExchangeOutcomeUnknownError(c.text, c.code)), c.shown);
  }
}

TEST(VenueErrors, AnythingElseKeepsItsOwnText) {
  EXPECT_EQ(explain_venue_failure(foundation::ExchangeAPIError("OKX 51001: Instrument ID does not exist", "51001")),
            "OKX 51001: Instrument ID does not exist");
  EXPECT_EQ(explain_venue_failure(foundation::ExchangeAPIError("Binance网络连接失败（已尝试官方线路 2/2）：refused")),
            "Binance网络连接失败（已尝试官方线路 2/2）：refused");
  EXPECT_EQ(explain_venue_failure(std::runtime_error("未读取到可交易品种")), "未读取到可交易品种");
  EXPECT_FALSE(venue_code_meaning(""));
  EXPECT_EQ(venue_code_meaning(" -2015 ")->venue, "Binance");
}

}  // namespace
}  // namespace qv::venues
