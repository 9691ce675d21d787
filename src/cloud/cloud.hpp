#pragma once
// Cloud binding: the cloud settings file conf/server.cfg with the process-wide current
// values read from it, the form request to the cloud, and the edge agent's configuration.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/lenient_json.hpp"
#include "common/result.hpp"

namespace cloud {

inline constexpr const char* kServerCfgPath = "conf/server.cfg";

struct CloudConfig {
    std::string DefaultServerAddress;
    std::string DefaultAppID;
    std::string PublicBrokerHost;
    std::string InternalBrokerHost;
    std::chrono::seconds requestTimeout{60};
    std::string serverCfgPath = kServerCfgPath;  // relative to the working directory
};

struct BindData {
    std::string UserName;
    std::string CliendID;
    std::string Token;
};

struct Server {
    std::string Address;
    std::string AppID;
    std::string Sn;
};

struct HTTPResponse {
    int64_t Code = 0;
    std::string Message;
};

// Sends fields as a multipart/form-data body (random boundary) with the given method. The
// server certificate is checked against the system's trusted roots (or the bundle named by
// CURL_CA_BUNDLE / SSL_CERT_FILE / SSL_CERT_DIR, as the curl tool reads them); proxies come
// from the environment. An answer that is not JSON gives code 0 and an empty message; the
// HTTP status is not looked at. Fails only when no answer arrived (the transport's text).
common::Result<HTTPResponse> PostWithFormData(const std::string& method, const std::string& url,
                                              const std::map<std::string, std::string>& fields,
                                              std::chrono::seconds timeout);

// The cloud settings and the current address, user and broker value of the process.
class Cloud {
  public:
    explicit Cloud(CloudConfig config);

    const CloudConfig& Config() const { return config_; }

    struct ServerInfo {
        std::string address;
        std::string appid;
    };
    // Reads conf/server.cfg: its address and appid (defaults for missing keys); address,
    // user and emqx found in the file replace the current values. A failed read leaves them.
    ServerInfo getServerInfo();

    std::string CurrentAddress() const;
    std::string CurrentUser() const;
    std::string CurrentEmqx() const;

    // Records the user in conf/server.cfg, rewrites the agent's MQTT settings and restarts
    // the agent. Returns the error texts met on the way (the caller prints them); none of
    // them stops the later steps. Bindings run one at a time.
    std::vector<std::string> SetBaetylConf(const std::string& userName, const std::string& clientID,
                                           const std::string& token);

  private:
    const CloudConfig config_;
    mutable std::mutex currentMutex_;  // guards currentAddress_, currentUser_, currentEmqx_
    std::string currentAddress_;
    std::string currentUser_;
    std::string currentEmqx_;
    std::mutex bindMutex_;  // serialises SetBaetylConf (both files and the agent restart)
};

}  // namespace cloud

template <>
struct api::Fields<cloud::BindData> {
    static constexpr auto kList =
        std::make_tuple(api::Field("username", &cloud::BindData::UserName),
                        api::Field("cliend_id", &cloud::BindData::CliendID),
                        api::Field("token", &cloud::BindData::Token));
};
template <>
struct api::Fields<cloud::Server> {
    static constexpr auto kList = std::make_tuple(api::Field("address", &cloud::Server::Address),
                                                  api::Field("appid", &cloud::Server::AppID),
                                                  api::Field("sn", &cloud::Server::Sn));
};
template <>
struct api::Fields<cloud::HTTPResponse> {
    static constexpr auto kList =
        std::make_tuple(api::Field("code", &cloud::HTTPResponse::Code),
                        api::Field("message", &cloud::HTTPResponse::Message));
};
