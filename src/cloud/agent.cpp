/*
 * Reads and writes the agent's YAML configuration and picks its MQTT broker address.
 * ParseAgentConf keeps the whole loaded document and copies out the remote.mqtt and logger texts,
 * recording only the first type error while still reading the rest. EmitAgentConf writes those
 * fields back in a fixed order, then re-emits every unknown member from the kept document so it
 * survives a round trip. NeedsQuotes, with IsNumber and IsDate, picks the texts that a YAML 1.1
 * reader would take for null, a boolean, a number or a time stamp.
 */
#include "cloud/agent.hpp"

#include <cctype>
#include <set>
#include <string_view>

namespace cloud {

namespace {

// Reads the text at key of the mapping n into out; a value that is not a scalar is an error.
void ReadText(const YAML::Node& n, const char* key, std::string& out, common::Status& status) {
    // Leaves out unchanged when n is not a mapping, the key is absent or its value is null, so
    // defaults survive; after a type error out is unchanged too.
    if (!n.IsMap()) {
        return;
    }
    const YAML::Node v = n[key];
    if (!v || v.IsNull()) {
        return;
    }
    if (!v.IsScalar()) {
        // Only the first error is kept; later ones are dropped.
        if (status.ok()) {
            status = common::Fail(std::string("yaml: the value of \"") + key + "\" is not a text");
        }
        return;
    }
    out = v.Scalar();
}

// A mapping member that must itself be a mapping; an undefined node when absent or another type.
YAML::Node Section(const YAML::Node& n, const char* key, common::Status& status) {
    // An undefined node is not a mapping, so Section can be chained: a missing remote makes the
    // mqtt lookup undefined too, without an error.
    if (!n.IsMap()) {
        return YAML::Node(YAML::NodeType::Undefined);
    }
    const YAML::Node v = n[key];
    if (!v || v.IsNull()) {
        return YAML::Node(YAML::NodeType::Undefined);
    }
    if (!v.IsMap()) {
        if (status.ok()) {
            status =
                common::Fail(std::string("yaml: the value of \"") + key + "\" is not a mapping");
        }
        return YAML::Node(YAML::NodeType::Undefined);
    }
    return v;
}

void Text(YAML::Emitter& out, const std::string& key, const std::string& value) {
    out << YAML::Key << key << YAML::Value;
    // Example: yes, 8883 and 2001-12-14 are written quoted so that they read back as text, and an
    // empty value is written "" rather than as a null.
    if (value.empty() || NeedsQuotes(value)) {
        out << YAML::DoubleQuoted << value;
    } else {
        out << value;
    }
}

// The members of the mapping n whose keys are not in known, as they were read.
void Extras(YAML::Emitter& out, const YAML::Node& n, const std::set<std::string>& known) {
    if (!n || !n.IsMap()) {
        return;
    }
    for (const auto& kv : n) {
        // Non-scalar keys are never among the known ones, so they are always copied.
        if (kv.first.IsScalar() && known.count(kv.first.Scalar()) != 0) {
            continue;
        }
        out << YAML::Key << kv.first << YAML::Value << kv.second;
    }
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Runs of the characters that pred accepts (and "_"), from i; false when there is none.
template <class Pred>
bool Run(std::string_view s, size_t& i, Pred pred) {
    const size_t start = i;
    // An underscore counts only after the first accepted character: 1_000 is one run, while _1 is
    // none.
    while (i < s.size() && (pred(s[i]) || (i > start && s[i] == '_'))) {
        ++i;
    }
    return i > start;
}

// Integers (binary, octal, hexadecimal, decimal), floats and base-60 numbers.
bool IsNumber(std::string_view s) {
    // The sign is skipped once; body holds the rest for the prefix test, while the runs index into
    // s.
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    const std::string_view body = s.substr(i);
    auto all = [&](std::string_view prefix, auto pred) {
        if (body.substr(0, prefix.size()) != prefix) {
            return false;
        }
        size_t j = i + prefix.size();
        return Run(s, j, pred) && j == s.size();
    };
    // A prefixed integer needs at least one digit after the prefix and nothing else: -0x1F passes
    // and 0x does not.
    if (all("0b", [](char c) { return c == '0' || c == '1'; }) ||
        all("0x", [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }) ||
        all("0o", [](char c) { return c >= '0' && c <= '7'; })) {
        return true;
    }
    bool digits = Run(s, i, IsDigit);
    // Each group after a colon takes one or two digits, and a third digit fails the final end
    // test: 1:20 passes and 1:200 does not.
    if (digits && i < s.size() && s[i] == ':') {  // base 60: 1:20, 190:20:30.15
        while (i < s.size() && s[i] == ':') {
            ++i;
            const size_t start = i;
            while (i < s.size() && IsDigit(s[i]) && i - start < 2) {
                ++i;
            }
            if (i == start) {
                return false;
            }
        }
        if (i < s.size() && s[i] == '.') {
            ++i;
            Run(s, i, IsDigit);
        }
        return i == s.size();
    }
    // Digits on either side of the point are enough: "5." and ".5" pass, and a lone point does
    // not.
    if (i < s.size() && s[i] == '.') {
        ++i;
        const bool fraction = Run(s, i, IsDigit);
        digits = digits || fraction;
    }
    if (!digits) {
        return false;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            ++i;
        }
        const size_t start = i;
        while (i < s.size() && IsDigit(s[i])) {
            ++i;
        }
        // An exponent must have digits: 1e5 passes and 1e does not.
        if (i == start) {
            return false;
        }
    }
    return i == s.size();
}

// 2001-12-14, 2001-12-14T21:59:43.10-05:00, 2001-12-14 21:59:43.10 -5
bool IsDate(std::string_view s) {
    size_t i = 0;
    auto digits = [&](size_t min, size_t max) {
        const size_t start = i;
        while (i < s.size() && IsDigit(s[i]) && i - start < max) {
            ++i;
        }
        return i - start >= min;
    };
    // Requires a four-digit year and a one- or two-digit month and day, so 2001-1-2 passes; after
    // the day only the end or a T, t or space is checked.
    if (!digits(4, 4) || i >= s.size() || s[i++] != '-' || !digits(1, 2) || i >= s.size() ||
        s[i++] != '-' || !digits(1, 2)) {
        return false;
    }
    return i == s.size() || s[i] == 'T' || s[i] == 't' || s[i] == ' ';
}

}  // namespace

AgentRead ParseAgentConf(const std::string& text) {
    AgentRead read;
    YAML::Node doc;
    try {
        doc = YAML::Load(text);
    } catch (const YAML::Exception& e) {
        read.status = common::Fail(std::string("yaml: ") + e.what());
        return read;
    }
    // An empty text gives an empty document: the status stays ok, the configuration keeps its
    // defaults and no document is kept.
    if (!doc || doc.IsNull()) {
        return read;
    }
    if (!doc.IsMap()) {
        read.status = common::Fail("yaml: the document is not a mapping");
        return read;
    }
    // The document is kept before any field is read, so even after a type error EmitAgentConf
    // still has the members to copy.
    read.conf.document = doc;
    common::Status& status = read.status;
    const YAML::Node mqtt = Section(Section(doc, "remote", status), "mqtt", status);
    if (mqtt) {
        Mqtt& m = read.conf.Remote;
        ReadText(mqtt, "address", m.Address, status);
        ReadText(mqtt, "username", m.Username, status);
        ReadText(mqtt, "password", m.Password, status);
        ReadText(mqtt, "ca", m.CA, status);
        ReadText(mqtt, "key", m.Key, status);
        ReadText(mqtt, "cert", m.Cert, status);
    }
    const YAML::Node logger = Section(doc, "logger", status);
    if (logger) {
        ReadText(logger, "path", read.conf.Log.Path, status);
        ReadText(logger, "level", read.conf.Log.Level, status);
    }
    return read;
}

std::string EmitAgentConf(const AgentConf& conf) {
    const YAML::Node& doc = conf.document;
    // Without a kept mapping, the lookups below yield nodes that Extras skips, so only the known
    // fields are written.
    const bool hasDoc = doc && doc.IsMap();
    auto member = [&](const YAML::Node& n, const char* key) {
        return (n && n.IsMap()) ? n[key] : YAML::Node(YAML::NodeType::Undefined);
    };
    const YAML::Node remote = hasDoc ? member(doc, "remote") : YAML::Node();
    const YAML::Node mqtt = member(remote, "mqtt");
    const YAML::Node logger = hasDoc ? member(doc, "logger") : YAML::Node();

    YAML::Emitter out;
    out.SetIndent(2);
    out << YAML::BeginMap;
    out << YAML::Key << "remote" << YAML::Value << YAML::BeginMap;
    out << YAML::Key << "mqtt" << YAML::Value << YAML::BeginMap;
    const Mqtt& m = conf.Remote;
    // Only the address is left out when empty; every other known field is always written, an empty
    // one as "".
    if (!m.Address.empty()) {
        Text(out, "address", m.Address);
    }
    Text(out, "username", m.Username);
    Text(out, "password", m.Password);
    Text(out, "ca", m.CA);
    Text(out, "key", m.Key);
    Text(out, "cert", m.Cert);
    Extras(out, mqtt, {"address", "username", "password", "ca", "key", "cert"});
    out << YAML::EndMap;
    Extras(out, remote, {"mqtt"});
    out << YAML::EndMap;
    out << YAML::Key << "logger" << YAML::Value << YAML::BeginMap;
    Text(out, "path", conf.Log.Path);
    Text(out, "level", conf.Log.Level);
    Extras(out, logger, {"path", "level"});
    out << YAML::EndMap;
    // Unknown top-level members follow remote and logger, in the order of the kept document.
    if (hasDoc) {
        Extras(out, doc, {"remote", "logger"});
    }
    out << YAML::EndMap;
    return std::string(out.c_str()) + "\n";
}

bool NeedsQuotes(const std::string& text) {
    // What a YAML 1.1 reader resolves to null, a boolean, a number (base 60 included), a
    // time stamp or the merge key.
    static const std::set<std::string_view> kWords = {
        "~",     "null",  "Null",  "NULL",  "y",     "Y",    "yes",  "Yes",   "YES",   "n",
        "N",     "no",    "No",    "NO",    "true",  "True", "TRUE", "false", "False", "FALSE",
        "on",    "On",    "ON",    "off",   "Off",   "OFF",  ".inf", ".Inf",  ".INF",  "+.inf",
        "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN",  "<<"};
    if (text.empty() || kWords.count(text) != 0) {
        return true;
    }
    return IsNumber(text) || IsDate(text);
}

BrokerChoice ChooseBroker(const std::string& current, bool certificatesPresent,
                          const BrokerHosts& hosts) {
    const std::string publicTLS = "mqtts://" + hosts.publicHost + ":8883";
    const std::string publicPlain = "tcp://" + hosts.publicHost + ":1883";
    const std::string internalTLS = "mqtts://" + hosts.internalHost + ":8883";
    const std::string internalPlain = "tcp://" + hosts.internalHost + ":1883";
    const std::string internalBare = "tcp://" + hosts.internalHost;
    // An empty or public TLS address becomes public TLS with the second member true when
    // certificates are present, otherwise public plain; this test comes first, so it wins even
    // when currentEmqx equals the public TLS address.
    if (current.empty() || current == publicTLS) {
        return certificatesPresent ? BrokerChoice{publicTLS, true} : BrokerChoice{publicPlain};
    }
    // The configured currentEmqx and the plain addresses, the port-less internal one included, are
    // kept as they are.
    if (current == hosts.currentEmqx || current == publicPlain || current == internalPlain ||
        current == internalBare) {
        return {current};
    }
    if (current == internalTLS) {
        return certificatesPresent ? BrokerChoice{internalTLS, true} : BrokerChoice{internalPlain};
    }
    // Any other address falls back to public plain.
    return {publicPlain};
}

}  // namespace cloud
