#pragma once
// The edge agent's configuration file (YAML): its record, the broker address table, and the
// document the service writes. Keys of the file that the record does not name are kept.
#include <yaml-cpp/yaml.h>

#include <string>

#include "common/result.hpp"

namespace cloud {

inline constexpr const char* kAgentConfPath =
    "/opt/kestal/edgeservice/var/db/edgeservice/agent-conf/service.yml";
inline constexpr const char* kCertCA = "/var/db/edgeservice/cert/ca.pem";
inline constexpr const char* kCertKey = "/var/db/edgeservice/cert/client.key";
inline constexpr const char* kCertCert = "/var/db/edgeservice/cert/client.pem";

struct Mqtt {
    std::string Address;
    std::string Username;
    std::string Password;
    std::string CA;
    std::string Key;
    std::string Cert;
};
struct Logger {
    std::string Path;
    std::string Level;
};
struct AgentConf {
    Mqtt Remote;  // remote.mqtt
    Logger Log;   // logger
    // The whole document as read, for the keys outside the record (a null node when none).
    YAML::Node document;
};

struct AgentRead {
    AgentConf conf;
    common::Status status;  // the first problem met; fields read before it are kept
};
// Empty text is an empty record. A document that is not well-formed YAML gives nothing.
AgentRead ParseAgentConf(const std::string& text);

// The document in block style, two spaces per level, record keys in record order (address
// left out when empty), texts that would read back as another type quoted, then the keys
// of the original document that the record does not name.
std::string EmitAgentConf(const AgentConf& conf);

// True when a plain YAML scalar with this text would not read back as a text.
bool NeedsQuotes(const std::string& text);

struct BrokerHosts {
    std::string publicHost;
    std::string internalHost;
    std::string currentEmqx;
};
struct BrokerChoice {
    std::string address;
    bool certificates = false;  // the three certificate paths go in (else all empty)
};
// The new broker address for the address read from the file.
BrokerChoice ChooseBroker(const std::string& current, bool certificatesPresent,
                          const BrokerHosts& hosts);

}  // namespace cloud
