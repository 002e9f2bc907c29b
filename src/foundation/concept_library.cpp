/*
 * Holds one long prompt text as a string_view over a literal, with no code to run and nothing to
 * free. Including the header matters even here: a const at namespace scope has internal linkage by
 * default, and the extern declaration seen first is what lets other source files link to it.
 */
#include "foundation/concept_library.h"

namespace qv::foundation {

// Inside the raw literal every character counts, line breaks included, and a backslash is no
// escape. A closing parenthesis directly followed by a double quote would end the text early, so
// an edit must not bring that pair in. The opening and closing paragraphs govern the lists between
// them: terms such as DOM, Footprint, Open Interest and Funding Rate stand in the volume group,
// yet the last paragraph allows them only when their inputs are supplied. A new term that needs
// data beyond OHLCV bars therefore belongs in that paragraph too. size() counts bytes, not
// characters, and a Chinese character takes several.
const std::string_view MARKET_CONCEPT_LIBRARY = R"(
Market concept library (shared vocabulary, not a checklist):
Use only the concepts that the supplied data actually supports. Never output a checklist of terms, never force a label onto price action that does not show it, never invent order-book, footprint or news data, and never treat a named pattern as sufficient on its own. Confirm every concept you use by price progress and follow-through, by location, by volume or Delta when they are available, by volatility, by time, and by multi-timeframe structure. A term is a hypothesis about the market until the evidence confirms it.

Regime/structure: 上涨趋势, 下跌趋势, 震荡, 区间整理, 趋势延续, 趋势反转, 趋势衰减, 更高高点(HH), 更高低点(HL), 更低高点(LH), 更低低点(LL), Swing High, Swing Low, 摆动结构, 市场结构, 内部结构, 外部结构, 主要趋势, 次级回调, 修正浪, 推动浪, ABC修正, Measured Move, Failure Swing, 双顶, 双底, 头肩顶, 头肩底, 三角收敛, 楔形, 通道, 上升通道, 下降通道, 宽幅震荡, 窄幅震荡, 平衡区, 失衡区, V形反转, 圆弧底, 结构破坏, 结构确认, Higher Timeframe Bias, Lower Timeframe Trigger, 多周期共振, 趋势强度, 趋势成熟度, Range Expansion, Range Contraction, 高低点序列, 趋势中继

Levels/price action: 支撑位, 阻力位, 支撑转换阻力, 阻力转换支撑, 关键价位, 前高, 前低, 日内高点, 日内低点, 前日高低点, 周高低点, 整数关口, Demand Zone, Supply Zone, 趋势线, 水平通道, 旗形, 三角旗, 矩形整理, Pin Bar, 锤子线, 射击之星, 十字星(Doji), 吞没形态(Engulfing), 内包线(Inside Bar), 外包线(Outside Bar), 长上影线, 长下影线, 实体收盘, 收盘确认, 假突破K线, 连续阳线, 连续阴线, 缩量回调, 放量突破, Acceptance, Rejection, 价格拒绝, 价格接受, 二次测试, 三推形态, 楔形反转, 缺口回补, 区间边缘, 区间中轴, Confluence, 价格反应, 突破前压缩

Breakout/liquidity/SMC: 有效突破, 假突破, 回踩确认, 突破失败, 突破回踩, 流动性扫盘, 止损猎杀(Stop Hunt), 流动性池, 买方流动性(BSL), 卖方流动性(SSL), 等高点(Equal Highs), 等低点(Equal Lows), BOS, CHoCH, MSS, FVG, 反向FVG(IFVG), Order Block, Breaker Block, Mitigation Block, 溢价区(Premium), 折价区(Discount), 均衡价(Equilibrium), OTE, Displacement, Inducement, Liquidity Sweep, Liquidity Void, 失衡(Imbalance), 收复(Reclaim), 内部流动性, 外部流动性, 扫盘后反转, 扫盘后延续, Judas Swing, Power of Three(AMD), Killzone, 伦敦开盘, 纽约开盘

Volume/order flow: Delta, Cumulative Delta, 主动买入, 主动卖出, Taker Buy Volume, Taker Sell Volume, Volume Profile, POC, VAH, VAL, 价值区(Value Area), HVN, LVN, 成交量分布, 成交量峰, 成交量真空, 吸收(Absorption), 耗竭(Exhaustion), 主动性买盘, 主动性卖盘, 被困多头, 被困空头, 显著订单流区, 大单事件, Footprint, DOM, 挂单簿, 冰山单(Iceberg), Time and Sales, VWAP, 锚定VWAP(Anchored VWAP), VWAP偏离, Open Interest, 持仓量变化, Funding Rate, 资金费率, 基差(Basis), 爆仓数据(Liquidations), 量价背离, Delta背离, 力度与结果(Effort vs Result), 放量滞涨, 缩量新高, 成交量确认, 订单流方向, 买卖失衡

Volatility/momentum: ATR, ATR扩张, ATR收缩, 波动率收缩, 波动率扩张, Compression, Expansion, 真实波幅, 日内波幅, 波动率突变, Momentum Shift, 动能衰减, 动能加速, Directional Efficiency, 趋势效率, 趋势衰竭, 超买, 超卖, RSI背离, MACD背离, 布林带收口, 布林带开口, Keltner通道, 均线发散, 均线粘合, 快速拉升, 快速下杀, 末端加速, 波动聚集, 噪音区间, 止损缓冲

Auction/Wyckoff/behavior: 价格发现, Balance, Imbalance, Mean Reversion, Auction Market Theory(AMT), 双边拍卖, 单边拍卖, 初始平衡(IB), 初始平衡扩展, 开盘区间, 公允价格, 不公允价格, 过度延伸, Wyckoff累积, Wyckoff派发, Spring, Upthrust, Sign of Strength(SOS), Sign of Weakness(SOW), 恐慌抛售(SC), 买入高潮(BC), 自动反弹(AR), 二次测试(ST), Last Point of Support(LPS), Last Point of Supply(LPSY), 吸筹, 派发, 再吸筹, 再派发, Composite Operator, 聪明钱, 散户追涨杀跌

Traps/sentiment/positioning: 多头陷阱, 空头陷阱, 诱多, 诱空, 获利回吐, 止损盘, 逼空(Short Squeeze), 逼多(Long Squeeze), Liquidation Cascade, 踩踏, 拥挤交易, 仓位拥挤, 风险偏好, 避险情绪, 恐慌情绪, 贪婪情绪, 追高, 抄底, FOMO, 情绪反转

Gaps/divergence/session: 跳空缺口, 突破缺口, Exhaustion Gap, 持续缺口, 开盘驱动, 开盘测试, 亚洲盘区间, 伦敦盘突破, 纽约盘反转, Hidden Divergence, Regular Divergence, 周末跳空

Interpretation discipline: every pattern needs its confirmation and its invalidation before it carries weight. Tell a genuine breakout from a failed one, real absorption from false absorption, continuation from reversal, and a mature range from a pause inside a trend. DOM, footprint, time and sales, iceberg orders, open interest, funding, basis, liquidation data and option/Gamma concepts may be used only when those inputs are actually supplied; otherwise declare them unavailable and never infer them from OHLCV bars.
)";

}  // namespace qv::foundation
