#pragma once
// HTTP handlers of the cloud binding pages.
#include "cloud/cloud.hpp"
#include "http/context.hpp"

namespace cloud {

// GET /api/system/sn: serial number, cloud address and application identifier.
void GetDeviceSn(Cloud& cloud, http::Context& ctx);
// POST /api/jet/bind: binds through the cloud, then configures the edge agent.
void BindingUser(Cloud& cloud, http::Context& ctx);
// POST /api/jet/setbinddata: configures the edge agent from binding data the browser holds.
void SetBindData(Cloud& cloud, http::Context& ctx);
// GET /api/jet/bindData: the bound user and the agent's broker password.
void GetAgent(Cloud& cloud, http::Context& ctx);

}  // namespace cloud
