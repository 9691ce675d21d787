// Process entry: settings, start-up steps, route table, then serve until killed.
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "app/routes.hpp"
#include "camera/gmsl.hpp"
#include "common/settings.hpp"
#include "device/metrics.hpp"
#include "docker/handlers.hpp"

int main() {
    // A client that goes away mid-answer must not end the service.
    ::signal(SIGPIPE, SIG_IGN);
    auto settings = common::LoadSettings("conf/settings.cfg");
    if (!settings.ok()) {
        std::fprintf(stderr, "settings: %s\n", settings.error().c_str());
        return 1;
    }
    common::SetDeviceRoot(settings->DeviceRoot);
    device::metrics::InitCpuUsage();
    docker::initDockerDaemon(settings->DefaultInsecureRegistry);
    camera::InitGmsl();

    auto engine = app::InitRouter(*settings);
    if (auto listening = engine->Listen(settings->ListenAddress); !listening.ok()) {
        std::fprintf(stderr, "%s\n", listening.error().c_str());
        return 1;
    }
    engine->Serve();
    return 0;
}
