/*
 * Keeps the process-wide copy of the cloud address, bound user and broker value, refreshed from
 * the settings file each time getServerInfo reads it, and carries out a binding. A binding holds
 * bindMutex_ for its whole run. It refreshes the current values, writes the user into the settings
 * file, and rewrites the agent's MQTT section from the broker choice and the client credentials.
 * It then reloads, enables and restarts the agent through systemctl. Each file is read and written
 * under its PathLock, so other writers of that file wait out the whole read-change-write cycle.
 */
#include "cloud/cloud.hpp"

#include <utility>

#include "cloud/agent.hpp"
#include "common/atomic_file.hpp"
#include "common/exec.hpp"
#include "common/kvfile.hpp"
#include "common/settings.hpp"

namespace cloud {

// Members are set in declaration order, so config_ already holds the moved value when the other
// two read it; the parameter itself is moved-from by then.
Cloud::Cloud(CloudConfig config)
    : config_(std::move(config)),
      currentAddress_(config_.DefaultServerAddress),
      currentEmqx_("tcp://" + config_.PublicBrokerHost) {}

Cloud::ServerInfo Cloud::getServerInfo() {
    ServerInfo info{config_.DefaultServerAddress, config_.DefaultAppID};
    common::KeyValueRead read;
    {
        // The file lock is released before currentMutex_ is taken, so this method never holds both
        // at once.
        std::lock_guard fileLock(common::PathLock(config_.serverCfgPath));
        read = common::ReadINI(config_.serverCfgPath);
    }
    if (!read.status.ok()) {
        return info;
    }
    const common::KeyValueMap& map = read.map;
    // Only keys present in the file replace a current value; a file without "user" leaves the
    // previous user, empty at start.
    std::lock_guard lock(currentMutex_);
    if (auto it = map.find("address"); it != map.end()) {
        info.address = it->second;
        currentAddress_ = it->second;
    }
    if (auto it = map.find("appid"); it != map.end()) {
        info.appid = it->second;
    }
    if (auto it = map.find("user"); it != map.end()) {
        currentUser_ = it->second;
    }
    if (auto it = map.find("emqx"); it != map.end()) {
        currentEmqx_ = it->second;
    }
    return info;
}

std::string Cloud::CurrentAddress() const {
    std::lock_guard lock(currentMutex_);
    return currentAddress_;
}
std::string Cloud::CurrentUser() const {
    std::lock_guard lock(currentMutex_);
    return currentUser_;
}
std::string Cloud::CurrentEmqx() const {
    std::lock_guard lock(currentMutex_);
    return currentEmqx_;
}

std::vector<std::string> Cloud::SetBaetylConf(const std::string& userName,
                                              const std::string& clientID,
                                              const std::string& token) {
    std::lock_guard bindLock(bindMutex_);
    std::vector<std::string> errors;
    // Called for its side effect: it refreshes currentEmqx_ before ChooseBroker reads it below.
    // Its returned address and appid are not used.
    getServerInfo();

    {
        std::lock_guard fileLock(common::PathLock(config_.serverCfgPath));
        common::KeyValueRead read = common::ReadINI(config_.serverCfgPath);
        // A failed read is only recorded; the write still goes ahead with read.map plus the user.
        if (!read.status.ok()) {
            errors.push_back(read.status.error());
        }
        read.map["user"] = userName;
        if (common::Status s = common::WriteINI(config_.serverCfgPath, read.map); !s.ok()) {
            errors.push_back(s.error());
        }
    }

    const std::string agentPath = common::DevicePath(kAgentConfPath);
    {
        std::lock_guard fileLock(common::PathLock(agentPath));
        std::string text;
        // An unreadable file leaves text empty, which parses as an empty record, so the file is
        // rebuilt from the record fields alone.
        if (auto content = common::ReadWholeFile(agentPath); content.ok()) {
            text = std::move(*content);
        } else {
            errors.push_back(content.error());
        }
        AgentRead read = ParseAgentConf(text);
        if (!read.status.ok()) {
            errors.push_back(read.status.error());
        }
        AgentConf& conf = read.conf;
        // Certificates count as present only when all three files exist.
        const bool certificates = common::FileExist(common::DevicePath(kCertCA)) &&
                                  common::FileExist(common::DevicePath(kCertKey)) &&
                                  common::FileExist(common::DevicePath(kCertCert));
        const BrokerChoice choice =
            ChooseBroker(conf.Remote.Address, certificates,
                         {config_.PublicBrokerHost, config_.InternalBrokerHost, CurrentEmqx()});
        conf.Remote.Address = choice.address;
        conf.Remote.CA = choice.certificates ? kCertCA : "";
        conf.Remote.Key = choice.certificates ? kCertKey : "";
        conf.Remote.Cert = choice.certificates ? kCertCert : "";
        conf.Remote.Username = clientID;
        conf.Remote.Password = token;
        // The file holds the broker password: a new file is readable by its owner only.
        // Failures here are not reported; the agent is restarted all the same.
        const std::string document = EmitAgentConf(conf);
        // Only a new file is given 0600; an existing file keeps the mode it has.
        if (common::FileExist(agentPath)) {
            (void)common::WriteFileAtomic(agentPath, document);
        } else {
            (void)common::WriteFileAtomic(agentPath, document, 0600);
        }
    }

    // daemon-reload takes no unit name, while enable and restart name the agent's unit. The exit
    // results are ignored, and these steps run even when the file writes failed.
    for (const char* step : {"daemon-reload", "enable", "restart"}) {
        std::vector<std::string> args = {step};
        if (std::string_view(step) != "daemon-reload") {
            args.push_back("kestal-edgeservice");
        }
        (void)common::Exec("systemctl", args);
    }
    return errors;
}

}  // namespace cloud
