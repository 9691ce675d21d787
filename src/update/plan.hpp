#pragma once
// Process-wide state shared by the check, the update run and the rollback.
#include <atomic>
#include <mutex>

#include "update/types.hpp"

namespace update {

struct Plans {
    std::mutex lock;            // guards updateVersion and assignVersion
    VersionInfo updateVersion;  // update plan: filled by the check, recorded by the run
    VersionInfo assignVersion;  // rollback plan: filled by the assign request
};
Plans& GetPlans();

// Set by a check that found upgrades; cleared when an update run records its history line.
extern std::atomic<bool> updatePending;
// Set by the stop request; cleared when a run starts.
extern std::atomic<bool> stopUpdate;

}  // namespace update
