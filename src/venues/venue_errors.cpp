#include "venues/venue_errors.h"

#include <array>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/text.h"

namespace qv::venues {
namespace {

struct Row {
  std::string_view code;
  VenueCodeMeaning meaning;
};

constexpr std::array kRows = {
    Row{"-1002", {"Binance", "该API Key无权执行此请求，请在Binance的API管理中开启合约交易权限"}},
    Row{"-1021", {"Binance", "请求时间超出交易所允许的时间窗口，请同步本机系统时间后再试"}},
    Row{"-1022", {"Binance", "签名无效：API Secret与API Key不匹配，或复制得不完整"}},
    Row{"-2008", {"Binance", "API Key不存在：请检查是否复制完整，或该Key已被删除"}},
    Row{"-2014", {"Binance", "API Key格式无效：请检查是否复制完整、没有多余的字符"}},
    Row{"-2015",
        {"Binance",
         "API Key无效、本机IP不在该Key的IP白名单中，或该Key没有合约交易权限；请在Binance的API管理中逐项核对"}},
    Row{"50030", {"OKX", "该API Key无权使用此接口，请在OKX的API管理中开启读取和交易权限"}},
    Row{"50100", {"OKX", "该API Key已被OKX冻结，请联系OKX客服或换用新的API Key"}},
    Row{"50101",
        {"OKX", "API Key与当前环境不匹配：实盘的Key不能用于模拟盘，模拟盘的Key也不能用于实盘，请核对“测试网/模拟盘”的勾选"}},
    Row{"50102", {"OKX", "请求时间戳已过期，请同步本机系统时间后再试"}},
    Row{"50104", {"OKX", "缺少Passphrase：请填写创建该API Key时设置的Passphrase"}},
    Row{"50105", {"OKX", "Passphrase错误：请填写创建该API Key时设置的Passphrase（不是账户登录密码）"}},
    Row{"50110", {"OKX", "本机IP不在该API Key的IP白名单中，请在OKX的API管理中加入本机的出口IP"}},
    Row{"50111", {"OKX", "API Key无效：请检查是否复制完整，以及该Key是否属于OKX"}},
    Row{"50112", {"OKX", "请求时间戳无效，请同步本机系统时间后再试"}},
    Row{"50113", {"OKX", "签名无效：API Secret与API Key不匹配，或复制得不完整"}},
    Row{"50119", {"OKX", "API Key不存在：请检查是否复制完整，或该Key已被删除"}},
};

}  // namespace

std::optional<VenueCodeMeaning> venue_code_meaning(std::string_view venue_code) {
  const std::string code = foundation::trim(venue_code);
  for (const Row& row : kRows) {
    if (row.code == code) return row.meaning;
  }
  return std::nullopt;
}

std::string explain_venue_failure(const std::exception& failure) {
  try {
    if (const auto* venue = dynamic_cast<const foundation::ExchangeAPIError*>(&failure)) {
      if (const std::optional<VenueCodeMeaning> known = venue_code_meaning(venue->venue_code())) {
        return fmt::format("{}返回错误码 {}：{}。", known->venue, foundation::trim(venue->venue_code()),
                           known->meaning);
      }
    }
    return failure.what();
  } catch (...) {
    return "交易所请求失败";
  }
}

}  // namespace qv::venues
