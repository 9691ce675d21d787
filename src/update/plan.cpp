/*
 * Defines the shared flags and the single, lazily built Plans.
 */
#include "update/plan.hpp"

namespace update {

std::atomic<bool> updatePending{false};
std::atomic<bool> stopUpdate{false};

Plans& GetPlans() {
    static Plans plans;
    return plans;
}

}  // namespace update
