#pragma once
// HTTP handlers of the camera and synchronisation settings. The work is done by the plain
// functions of gmsl.hpp and sync.hpp; these read the request and send the api::Reply.
#include "http/context.hpp"

namespace camera {

// GET: the camera catalogue in the envelope.
void GetGmslJsonAPI(http::Context& ctx);
// GET: the current GMSL state (the record itself, no envelope).
void GetGmslInfoAPI(http::Context& ctx);
// POST: a JSON list of camera entries; rewrites the camera file and tells the daemon.
void SendMsgToGmslAPI(http::Context& ctx);
// GET: the synchronisation settings (the record itself, no envelope).
void GetDataR5InfoAPI(http::Context& ctx);
// POST: a synchronisation configuration; rewrites the sync file and tells the daemon.
void SetDataR5InfoAPI(http::Context& ctx);

}  // namespace camera
