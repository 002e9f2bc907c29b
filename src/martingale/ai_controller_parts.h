#pragma once
// What the AI controller's two source files share: the name of the execution
// quote's source and the rounding of AI figures to two decimals. Included by
// ai_controller.cpp (which defines the rounding) and ai_analysis.cpp.
namespace qv::martingale::ai_controller_parts {

constexpr const char* kExecutionSource = "MT5 Broker";

double round2(double v);

}  // namespace qv::martingale::ai_controller_parts
