#pragma once
// The base URLs of the provider endpoints that /connect offers by name. The
// wizard and the driver both match typed base URLs against them, so each
// endpoint has exactly one fixed URL, the provider adapter's own.

#include "sdk/model/providers/endpoints.h"

namespace nuvrel::tui::driver {

// Xiaomi MiMo: the pay-as-you-go API and the token-plan API on its own host.
inline constexpr const char* kXiaomiAPICNBaseURL = sdk::model::providers::kMimoDefaultBaseURL;
inline constexpr const char* kXiaomiTokenPlanCNBaseURL =
    sdk::model::providers::kMimoTokenPlanBaseURL;
// Volcengine Ark: the standard API and the coding-plan API on the same host.
inline constexpr const char* kVolcengineStandardBaseURL =
    sdk::model::providers::kVolcengineDefaultBaseURL;
inline constexpr const char* kVolcengineCodingPlanBaseURL =
    sdk::model::providers::kVolcengineCodingPlanBaseURL;

}  // namespace nuvrel::tui::driver
