#pragma once
// HTTP handlers of the software update (all behind the login guard).
#include "http/context.hpp"
#include "update/inventory.hpp"
#include "update/source.hpp"

namespace update {

void GetCurrentDebInfoAPI(http::Context& ctx);     // GET /api/upgrade/debs
void GetHistoryVersionsAPI(http::Context& ctx);    // GET /api/upgrade/historyversion
void CheckUpdateAPI(http::Context& ctx);           // GET /api/upgrade/check
void UpdateAPI(http::Context& ctx);                // GET /api/upgrade/update
void StopUpdataAPI(http::Context& ctx);            // GET /api/upgrade/stop
void GetAssignHistoryInfoAPI(http::Context& ctx);  // POST /api/upgrade/assignhistory
void BackToHistoryVersionAPI(http::Context& ctx);  // GET /api/upgrade/back
void RestartSystemAPI(http::Context& ctx);         // GET /api/upgrade/reboot
// GetNewAptSourceVersion (GET /api/upgrade/newversion) is in update/source.hpp.

}  // namespace update
