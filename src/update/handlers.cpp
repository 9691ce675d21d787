/*
 * Implements the update HTTP handlers; each replies with an envelope carrying a numeric code and a
 * message. CheckUpdateAPI runs apt-get update and apt list, matches the candidates against the
 * installed packages, and stores the result as the update plan in GetPlans(). UpdateAPI installs
 * that plan through RunAndStream and appends a history line when the run ends cleanly.
 * GetAssignHistoryInfoAPI stores a rollback plan that BackToHistoryVersionAPI later installs with
 * downgrades allowed. The updatePending flag ties a check that found upgrades to the history line
 * of the next run.
 */
#include "update/handlers.hpp"

#include "api/envelope.hpp"
#include "common/exec.hpp"
#include "common/kvfile.hpp"
#include "common/settings.hpp"
#include "common/text.hpp"
#include "update/config.hpp"
#include "update/plan.hpp"
#include "update/runner.hpp"

namespace update {

namespace {

// apt-get update, then the candidate list; the status is apt-get update's when it fails.
constexpr const char* kCheckScript = "apt-get update || exit; apt list; exit 0";

}  // namespace

void GetCurrentDebInfoAPI(http::Context& ctx) {
    auto debs = getDebsInfo();
    if (!debs) {
        api::SendEnvelope(ctx, 0, "获取deb信息失败");
        return;
    }
    api::SendEnvelope(ctx, 1, "获取deb信息成功", ToJson(*debs));
}

void GetHistoryVersionsAPI(http::Context& ctx) {
    // kUpdateCfgFile is a relative path, so the history is read from the process's working
    // directory.
    auto content = common::ReadWholeFile(kUpdateCfgFile);
    if (!content) {
        api::SendEnvelope(ctx, 0, "获取失败");
        return;
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const VersionInfo& info : ParseHistory(*content)) {
        list.push_back(ToJson(info));
    }
    api::SendEnvelope(ctx, 1, "获取成功", std::move(list));
}

void CheckUpdateAPI(http::Context& ctx) {
    // Only the exact query value "true" moves the source to a newer suite first; any other value,
    // or no value, skips this.
    if (ctx.Query("update_apt_src") == "true") {
        const NewestSuite suite = getUpdateAptSoure();
        if (suite.newer) {
            updateNewAptSource(suite.current, suite.newest);
        }
    }
    if (!common::FileExist(common::DevicePath(kSourceListFile))) {
        api::SendEnvelope(ctx, 0, "该设备不支持更新");
        return;
    }

    common::RunOptions options;
    options.newProcessGroup = true;
    options.timeout = GetConfig().checkTimeout;
    // A new process group with the configured timeout lets the shell and its apt children be
    // stopped together.
    const common::RunOutcome outcome = common::Run("sh", {"-c", kCheckScript}, options);
    if (outcome.timedOut) {
        // The process group is gone already; apt processes it left elsewhere go too.
        killApt();
        api::SendEnvelope(ctx, 0, "获取更新信息超时");
        return;
    }
    if (!outcome.status) {
        // A negative exit status with no signal means the shell never ran, so a generic message
        // replaces the launch error.
        const bool started = outcome.exitStatus >= 0 || outcome.signal != 0;
        api::SendEnvelope(ctx, 0, started ? outcome.status.error() : "获取deb信息失败");
        return;
    }
    // The script exits 0 once apt-get update succeeds, so errors from apt list only show as E:
    // text on stderr; any such text gives code 3.
    if (outcome.err.find("E:") != std::string::npos) {
        api::SendEnvelope(ctx, 3, "获取软件源出现错误，请检测配置");
        return;
    }
    auto installed = getDebsInfo();
    if (!installed) {
        api::SendEnvelope(ctx, 0, "获取deb信息失败");
        return;
    }

    std::vector<DebInfo> plan;
    std::vector<DebInfo> upgrades;
    // Each line reads "name/suites=candidate". A line that Split does not turn into exactly two
    // parts is skipped, and the name is cut at the first '/'. Example: "pkg/stable=2.0" gives name
    // pkg and candidate 2.0.
    for (const std::string& line : common::Split(FilterAptList(outcome.out), "\n")) {
        const auto parts = common::Split(line, "=");
        if (parts.size() != 2) {
            continue;
        }
        std::string_view name = common::TrimSpace(parts[0]);
        name = name.substr(0, name.find('/'));
        const std::string candidate(common::TrimSpace(parts[1]));
        // Every installed entry with that name joins the plan, even when it already has the
        // candidate version; only entries whose versions differ count as upgrades.
        for (const DebInfo& deb : *installed) {
            if (deb.Name != name) {
                continue;
            }
            DebInfo entry{deb.Name, deb.Version, candidate};
            plan.push_back(entry);
            if (deb.Version != candidate) {
                upgrades.push_back(std::move(entry));
            }
        }
    }
    {
        // Replaces the previous plan, so UpdateAPI installs every matched package at its candidate
        // version, not just the upgrades.
        std::lock_guard lock(GetPlans().lock);
        GetPlans().updateVersion.AptDebs = plan;
    }
    if (upgrades.empty()) {
        api::SendEnvelope(ctx, 2, "现在己经是最新版本", ToJson(upgrades));
        return;
    }
    // Set before replying, so the next UpdateAPI run records a history line; warnings still count
    // as upgrades found, with code 4.
    updatePending = true;
    if (outcome.err.find("W:") != std::string::npos) {
        api::SendEnvelope(ctx, 4, "可能存在未签名仓库或者其他警告信息", ToJson(upgrades));
        return;
    }
    api::SendEnvelope(ctx, 1, "有可更新的安装包", ToJson(upgrades));
}

void UpdateAPI(http::Context& ctx) {
    // With sh -c, the word after the script becomes $0, so each name=version argument lands in the
    // install command's "$@".
    std::vector<std::string> args = {"-c", kUpdateScript, "sh"};
    {
        std::lock_guard lock(GetPlans().lock);
        // With no check before, the plan is empty and apt-get install gets no packages.
        for (const DebInfo& deb : GetPlans().updateVersion.AptDebs) {
            args.push_back(deb.Name + "=" + deb.NewVersion);
        }
    }
    bool failed = false;
    auto onLine = [&](const std::string& line) {
        if (line.find("E:") != std::string::npos) {
            failed = true;
        }
    };
    auto onEnd = [&] {
        // exchange(false) consumes the flag, so one check yields at most one history line; a
        // failed run leaves the flag set.
        if (failed || !updatePending.exchange(false)) {
            return;
        }
        std::lock_guard lock(GetPlans().lock);
        VersionInfo& record = GetPlans().updateVersion;
        // The record keeps the plan's Version fields, which are the versions installed at check
        // time. Its ID is one past the line count of update.cfg.
        record.Time = NowText();
        record.ID = getVersionLength() + 1;
        if (const auto source = getKestalSourceVersion()) {
            record.Jetpack = source->Version;
        }
        // A failed append is not reported: the run's result stands.
        (void)writeupdateCfgFile(kUpdateCfgFile, record);
    };
    RunAndStream(ctx, "sh", std::move(args), onLine, onEnd);
}

void StopUpdataAPI(http::Context& ctx) {
    // Only raises the flag; runCmd acts on it when the next stdout line arrives.
    stopUpdate = true;
    api::SendEnvelope(ctx, 1, "停止更新");
}

void GetAssignHistoryInfoAPI(http::Context& ctx) {
    VersionInfo body;
    if (!api::BindJSONBody(ctx, body)) {
        return;
    }
    auto installed = getDebsInfo();
    if (!installed) {
        api::SendEnvelope(ctx, 0, "查看信息失败");
        return;
    }
    std::vector<DebInfo> plan;
    bool changes = false;
    for (const DebInfo& entry : body.AptDebs) {
        for (const DebInfo& deb : *installed) {
            if (deb.Name != entry.Name) {
                continue;
            }
            // The requested version becomes NewVersion and the installed one becomes Version;
            // requested packages that are not installed are left out.
            plan.push_back(DebInfo{entry.Name, deb.Version, entry.Version});
            if (deb.Version != entry.Version) {
                changes = true;
            }
        }
    }
    {
        std::lock_guard lock(GetPlans().lock);
        // Jetpack and the package list are replaced together under the lock, so a rollback never
        // mixes two requests.
        GetPlans().assignVersion.Jetpack = body.Jetpack;
        GetPlans().assignVersion.AptDebs = plan;
    }
    if (changes) {
        api::SendEnvelope(ctx, 1, "可以进行回退", ToJson(plan));
        return;
    }
    api::SendEnvelope(ctx, 2, "现在版本与该历史版本相同", ToJson(plan));
}

void BackToHistoryVersionAPI(http::Context& ctx) {
    VersionInfo plan;
    {
        std::lock_guard lock(GetPlans().lock);
        plan = GetPlans().assignVersion;
    }
    // A missing source gives an empty current suite, so any non-empty requested Jetpack triggers a
    // source switch before the rollback.
    const auto source = getKestalSourceVersion();
    const std::string current = source ? source->Version : std::string();
    if (current != plan.Jetpack) {
        updateNewAptSource(current, plan.Jetpack);
    }
    const std::string bash = common::DevicePath("/bin/bash");
    std::vector<std::string> args = {"-c", kRollbackScript, "bash"};
    for (const DebInfo& deb : plan.AptDebs) {
        args.push_back(deb.Name + "=" + deb.NewVersion);
    }
    // No onEnd is passed, so a rollback writes no history line.
    RunAndStream(ctx, bash, std::move(args), [](const std::string&) {});
}

void RestartSystemAPI(http::Context& ctx) {
    const common::RunOutcome outcome = common::Run(common::DevicePath("/sbin/reboot"), {});
    // Code 2 is sent when the reboot command cannot start or reports failure.
    if (!outcome.status) {
        api::SendEnvelope(ctx, 2, "重启失败");
        return;
    }
    api::SendEnvelope(ctx, 1, "重启成功");
}

}  // namespace update
