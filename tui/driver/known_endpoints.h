#pragma once
// The base URLs of the provider endpoints that the connect catalog lists by
// name and that the connect wizard recognises when it suggests a key
// variable. One definition, so the two never drift apart.

namespace nuvrel::tui::driver {

inline constexpr char kXiaomiMiMoBaseURL[] = "https://api.xiaomimimo.com/v1";
inline constexpr char kXiaomiMiMoTokenPlanCNBaseURL[] = "https://token-plan-cn.xiaomimimo.com/v1";
inline constexpr char kVolcengineArkBaseURL[] = "https://ark.cn-beijing.volces.com/api/v3";
inline constexpr char kVolcengineArkCodingPlanBaseURL[] =
    "https://ark.cn-beijing.volces.com/api/coding/v3";

}  // namespace nuvrel::tui::driver
